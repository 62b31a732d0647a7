#!/usr/bin/env python3
"""Loopback port churn: a busy machine's outgoing connections, for running the tests under.

  scripts/port-churn.py [--seconds N] [--workers N] [--hold N]

Opens a listener on 127.0.0.1 port 0 and has worker processes connect to it without pause,
each keeping a rolling window of connections open and closing the oldest (with a reset, so
no TIME_WAIT keeps the port) as it opens new ones. Every connection takes an ephemeral port
of 127.0.0.1 as its source port, so the ephemeral range stays mostly taken and keeps
changing: a test that picks a free port, lets it go and has a server bind it later loses
that race now and then, as it would on a busy build machine. Linux gives outgoing
connections one half of the range first (bind to port 0 takes the other), so the window
defaults to more than half of the range. Runs until killed (SIGTERM, SIGINT) or for
--seconds.

  scripts/port-churn.py & scripts/test.sh; kill %1
"""

import argparse
import collections
import ctypes
import errno
import multiprocessing
import os
import resource
import selectors
import signal
import socket
import struct
import sys
import time

# SO_LINGER on, 0 seconds: close() resets the connection and frees its port at once.
RESET_ON_CLOSE = struct.pack("ii", 1, 0)


def ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def end_with_parent(how):
    """Signal how comes when the parent ends. `kill %1` may reach a wrapper between the shell
    and this program (a version manager's python3 shim) instead of the program itself; and a
    worker must not outlive the main process."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, int(how))  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def raise_open_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY:
        hard = 1 << 20
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def become_child():
    end_with_parent(signal.SIGKILL)
    # The main process's handlers came along with the fork: here a signal just ends it.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    raise_open_files()


def worker(port, hold):
    become_child()
    held = collections.deque()
    while True:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET_ON_CLOSE)
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError as error:
            s.close()
            # Out of ports or descriptors: give some back, then go on.
            if error.errno not in (errno.EADDRNOTAVAIL, errno.EMFILE, errno.ENFILE, errno.EAGAIN):
                raise
            for _ in range(min(len(held), 64)):
                held.popleft().close()
            time.sleep(0.01)
            continue
        held.append(s)
        while len(held) > hold:
            held.popleft().close()


def acceptor(listener, hold):
    become_child()
    accepted = collections.deque()
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ)
    while True:
        selector.select(1.0)
        while True:
            try:
                connection, _ = listener.accept()
            except (BlockingIOError, InterruptedError):
                break
            except OSError:
                # Out of descriptors: the oldest accepted ones go first.
                for _ in range(min(len(accepted), 64)):
                    accepted.popleft().close()
                break
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET_ON_CLOSE)
            accepted.append(connection)
            while len(accepted) > hold:
                accepted.popleft().close()


def main():
    low, high = ephemeral_range()
    parser = argparse.ArgumentParser(
        description="Keep loopback ephemeral ports busy and changing (see the file's header).")
    parser.add_argument("--seconds", type=float, default=0,
                        help="stop after this long (default: run until killed)")
    parser.add_argument("--workers", type=int, default=3,
                        help="connecting processes (default 3)")
    parser.add_argument("--hold", type=int, default=(high - low + 1) * 3 // 5,
                        help="connections open at once, all workers together (default: 60%% of "
                             "the ephemeral range)")
    args = parser.parse_args()
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    signal.signal(signal.SIGINT, lambda *_: stop.append(True))
    parent = os.getppid()
    end_with_parent(signal.SIGTERM)
    if os.getppid() != parent:
        return 0

    limit = raise_open_files()
    # Each connection costs a descriptor in its worker and one in the acceptor.
    hold = max(1, min(args.hold, limit - 256))
    per_worker = max(1, min(hold // max(1, args.workers), limit - 256))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)
    listener.setblocking(False)
    port = listener.getsockname()[1]

    processes = [multiprocessing.Process(target=acceptor, args=(listener, hold), daemon=True)]
    processes += [multiprocessing.Process(target=worker, args=(port, per_worker), daemon=True)
                  for _ in range(args.workers)]
    for process in processes:
        process.start()
    listener.close()
    print(f"port-churn: {args.workers} workers keep about {per_worker * args.workers} "
          f"connections to 127.0.0.1:{port} open and changing (ephemeral ports {low}-{high})",
          file=sys.stderr, flush=True)

    deadline = time.monotonic() + args.seconds if args.seconds > 0 else None
    while not stop and (deadline is None or time.monotonic() < deadline):
        if not all(process.is_alive() for process in processes):
            print("port-churn: a worker ended", file=sys.stderr)
            break
        time.sleep(0.2)
    for process in processes:
        process.terminate()
    for process in processes:
        process.join(5)
    return 0


if __name__ == "__main__":
    sys.exit(main())
