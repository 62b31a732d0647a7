// One account's session over the server's WebSocket (/ws, one JSON object per message): the
// login, the heartbeat, the acknowledgement of replayed chats and the reconnect after a lost
// connection. It knows nothing of the page; the page listens to its events:
//   "login"     {result, reply}   the login reply (result 2: logged in)
//   "frame"     {frame}           any other frame from the server, errors included
//   "offline"   {delayMs}         the connection is lost; the next try comes in delayMs
//   "ended"     {reason}          no more tries: "wrong-password", "no-such-user",
//                                 "online-already", "failed", "unreachable", "kicked", "logout"

export const kHeartbeatMs = 30000;
export const kFirstRetryMs = 1000;
export const kLastRetryMs = 60000;

// The wait before reconnect try number attempt (0 first): 1 s doubling up to 60 s, spread by
// a fifth either way so that the clients of a restarted server do not all come back at once.
export function RetryDelay(attempt, random = Math.random) {
  const base = Math.min(kLastRetryMs, kFirstRetryMs * 2 ** Math.min(attempt, 16));
  return Math.round(Math.min(kLastRetryMs, base * (0.8 + 0.4 * random())));
}

export function SocketUrl(where = window.location) {
  return `${where.protocol === "https:" ? "wss:" : "ws:"}//${where.host}/ws`;
}

export class TWebSession extends EventTarget {
  constructor(url) {
    super();
    this.Url = url;
    this.Code = "";
    this.Password = "";
    this.Socket = null;
    this.Wanted = false;       // the user wants to be online: a lost connection is retried
    this.LoggedIn = false;
    this.EverLoggedIn = false;  // a first login that fails ends; a later one is retried
    this.Attempt = 0;
    this.RetryTimer = 0;
    this.HeartbeatTimer = 0;
    this.ReplayAnnounced = 0;  // chats the last type 10 announced
    this.ReplayTaken = 0;
  }

  Login(code, password) {
    this.Stop();
    this.Code = code;
    this.Password = password;
    this.Wanted = true;
    this.EverLoggedIn = false;
    this.Attempt = 0;
    this.Open();
  }

  Logout() {
    this.End("logout");
  }

  Send(frame) {
    if (!this.Socket || this.Socket.readyState !== WebSocket.OPEN)
      return false;
    this.Socket.send(JSON.stringify(frame));
    return true;
  }

  Open() {
    const socket = new WebSocket(this.Url);
    this.Socket = socket;
    socket.onopen = () => {
      socket.send(JSON.stringify(
          {type: 0, from: this.Code, to: this.Password, content: "\u0001ReplayAck=1"}));
    };
    socket.onmessage = event => {
      if (socket !== this.Socket)
        return;
      let frame;
      try {
        frame = JSON.parse(event.data);
      } catch {
        return;
      }
      if (frame && typeof frame === "object")
        this.Take(frame);
    };
    socket.onclose = () => {
      if (socket === this.Socket)
        this.Lost();
    };
  }

  Take(frame) {
    if (frame.error === undefined && frame.type === 0 && !this.LoggedIn) {
      this.TakeLogin(frame);
      return;
    }
    if (frame.error === undefined && frame.type === 13) {
      this.End("kicked");
      return;
    }
    if (frame.error === undefined && frame.type === 10 && frame.from === "*") {
      this.ReplayAnnounced = Number.parseInt(frame.content, 10) || 0;
      this.ReplayTaken = 0;
      return;
    }
    this.dispatchEvent(Object.assign(new Event("frame"), {frame}));
    // Acknowledged once the page has taken them all: a chat not acknowledged comes again at
    // the next login, never lost.
    if (frame.error === undefined && frame.type === 2 && this.ReplayAnnounced > 0 &&
        ++this.ReplayTaken === this.ReplayAnnounced) {
      this.Send({type: 10, content: String(this.ReplayAnnounced)});
      this.ReplayAnnounced = 0;
      this.ReplayTaken = 0;
    }
  }

  TakeLogin(frame) {
    const result = frame.result;
    if (result === 2) {
      this.LoggedIn = true;
      this.EverLoggedIn = true;
      this.Attempt = 0;
      this.HeartbeatTimer = setInterval(() => this.Send({type: 12}), kHeartbeatMs);
      this.dispatchEvent(Object.assign(new Event("login"), {result, reply: frame}));
      return;
    }
    this.dispatchEvent(Object.assign(new Event("login"), {result, reply: frame}));
    // A wrong password or a vanished account will not get better by trying again; a code
    // still online (the old connection not yet timed out) or a failing database may.
    if (result === 1)
      this.End("wrong-password");
    else if (result === 0)
      this.End("no-such-user");
    else if (!this.EverLoggedIn)
      this.End(result === 254 ? "online-already" : "failed");
    else
      this.Socket.close();
  }

  Lost() {
    this.Socket = null;
    this.LoggedIn = false;
    clearInterval(this.HeartbeatTimer);
    this.ReplayAnnounced = 0;
    if (!this.Wanted)
      return;
    if (!this.EverLoggedIn) {
      this.End("unreachable");
      return;
    }
    const delayMs = RetryDelay(this.Attempt++);
    this.RetryTimer = setTimeout(() => {
      this.RetryTimer = 0;
      if (this.Wanted)
        this.Open();
    }, delayMs);
    this.dispatchEvent(Object.assign(new Event("offline"), {delayMs}));
  }

  Stop() {
    this.Wanted = false;
    this.LoggedIn = false;
    clearInterval(this.HeartbeatTimer);
    clearTimeout(this.RetryTimer);
    this.RetryTimer = 0;
    const socket = this.Socket;
    this.Socket = null;
    if (socket)
      socket.close();
  }

  End(reason) {
    this.Stop();
    this.dispatchEvent(Object.assign(new Event("ended"), {reason}));
  }
}
