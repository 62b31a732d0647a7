"""A small client of the desktop protocol (docs/protocol.md), for the browser tests: GBK byte
strings, little-endian frames, the 32-byte font record."""

import socket
import struct
import time

LOGIN, CHAT, PRESENCE, USER_INFO, CONTACT_LIST, REGISTER = 0, 2, 4, 5, 6, 7
REPLAY_ACK, HEARTBEAT = 10, 12


def pack_font(name="", colour=0xFF000008, size=0, bold=False, italic=False,
              underline=False, strike=False):
    raw = name.encode("gbk")[:20]
    style = (1 if bold else 0) | (2 if italic else 0) | (4 if underline else 0) | (8 if strike else 0)
    return struct.pack("<B20s3xIBB2x", len(raw), raw, colour, size, style)


def unpack_font(block):
    length, raw, colour, size, style = struct.unpack("<B20s3xIBB2x", block)
    return {"name": raw[:min(length, 20)].decode("gbk", "replace"), "colour": colour, "size": size,
            "bold": bool(style & 1), "italic": bool(style & 2), "underline": bool(style & 4),
            "strike": bool(style & 8)}


class Frame:
    def __init__(self, type_, from_="", to="", content="", result=0, send_time=0.0, block=None):
        self.type = type_
        self.from_ = from_
        self.to = to
        self.content = content
        self.result = result
        self.send_time = send_time
        self.block = block if block is not None else pack_font()

    def encode(self):
        fields = b"".join(struct.pack("<I", len(s)) + s for s in
                          (self.from_.encode("gbk"), self.to.encode("gbk"), self.content.encode("gbk")))
        body = (struct.pack("<B", self.type) + fields + struct.pack("<Bd", self.result, self.send_time) +
                struct.pack("<I", 32) + self.block)
        return struct.pack("<I", len(body)) + body

    @property
    def font(self):
        return unpack_font(self.block)

    def __repr__(self):
        return f"Frame(type={self.type}, from={self.from_!r}, to={self.to!r}, content={self.content!r}, result={self.result})"


class WireClient:
    """One connection to the server's plain port. Frames that a wait skips are kept for the
    next wait, so no frame is lost between two of them."""

    def __init__(self, port, timeout=20.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.timeout = timeout
        self.buffer = b""
        self.kept = []

    def close(self):
        self.sock.close()

    def send(self, frame):
        self.sock.sendall(frame.encode())

    def _read_frame(self, deadline):
        while True:
            if len(self.buffer) >= 4:
                (length,) = struct.unpack_from("<I", self.buffer)
                if len(self.buffer) >= 4 + length:
                    data = self.buffer[4:4 + length]
                    self.buffer = self.buffer[4 + length:]
                    return self._decode(data)
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no frame in time")
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the server closed the connection")
            self.buffer += chunk

    @staticmethod
    def _decode(data):
        at = 0
        (type_,) = struct.unpack_from("<B", data, at)
        at += 1
        texts = []
        for _ in range(3):
            (length,) = struct.unpack_from("<I", data, at)
            at += 4
            texts.append(data[at:at + length])
            at += length
        result, send_time = struct.unpack_from("<Bd", data, at)
        at += 9 + 4
        block = data[at:at + 32]
        # The contact list reply's Content holds the byte 0xFF between its parts.
        decode = lambda raw: raw.decode("gbk", "replace")
        return Frame(type_, decode(texts[0]), decode(texts[1]),
                     "\xff".join(decode(part) for part in texts[2].split(b"\xff")),
                     result, send_time, block)

    def wait_for(self, predicate, what="frame"):
        for i, frame in enumerate(self.kept):
            if predicate(frame):
                return self.kept.pop(i)
        deadline = time.monotonic() + self.timeout
        while True:
            try:
                frame = self._read_frame(deadline)
            except TimeoutError:
                raise AssertionError(f"no {what} from the server; skipped: {self.kept}") from None
            if predicate(frame):
                return frame
            self.kept.append(frame)

    def login(self, code, password):
        self.send(Frame(LOGIN, code, password))
        return self.wait_for(lambda f: f.type == LOGIN, "login reply")

    def chat(self, to, text, block=None):
        self.send(Frame(CHAT, "", to, text, block=block))


def register(port, code, password, name, face="1.bmp", group="01"):
    client = WireClient(port)
    try:
        content = "".join(f"\x01{k}={v}" for k, v in
                          (("UserCode", code), ("UserName", name), ("UserPass", password),
                           ("UserFace", face), ("GroupCode", group)))
        client.send(Frame(REGISTER, code, "", content))
        return client.wait_for(lambda f: f.type == REGISTER, "registration reply").result
    finally:
        client.close()
