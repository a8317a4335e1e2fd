#!/usr/bin/env python3
"""A link with a delay between clients and PostgreSQL, for bench/cancel_compare.sh.

    delay_link.py LISTEN_DIR SERVER_DIR PORT DELAY_MS

Listens on the Unix socket LISTEN_DIR/.s.PGSQL.PORT (so that libpq with host=LISTEN_DIR and
port=PORT reaches it) and forwards each connection to SERVER_DIR/.s.PGSQL.PORT. Every chunk a
client sends is held DELAY_MS milliseconds (a number, 0 or more) from when it came before it goes
on to the server, each connection's chunks in the order they came; what the server sends goes on
to the client at once. A round trip so costs DELAY_MS more, as if the server were that much
further away.

One thread serves every connection (asyncio, on select(), whose timeouts are kept to the
microsecond where epoll's are rounded up to the millisecond): each connection keeps its held
chunks in a queue with the time each is due, and a timer for the first of them, so that a chunk
waits only for the chunks before it on its own connection. A link of threads, one to sleep
through each connection's holds, lost milliseconds to the interpreter's lock whenever another
connection streamed a large answer (the sleeper woke and then waited for the lock). The timers
end some microseconds past their time: each is set `lead` early, lead following what the timers
have overshot of late, so that the chunks go on at their due time on average.

On SIGTERM or SIGINT it writes a line to its standard error, how many connections and chunks it
forwarded and how far from their due time the held chunks went on, and ends.
"""
import asyncio
import collections
import ctypes
import os
import selectors
import signal
import sys


class Link:
    """What the connections share: the delay, the timers' lead, and how the held chunks went."""

    def __init__(self, loop, server_path, delay_ms):
        self.loop = loop
        self.server_path = server_path
        self.delay_ms = delay_ms
        self.delay = delay_ms / 1000.0
        self.lead = 0.0
        self.connections = self.chunks = self.late_ms = 0
        self.total = 0.0
        self.most = 0.0

    def sent(self, late):
        self.chunks += 1
        self.total += late
        self.most = max(self.most, late)
        if late >= 0.001:
            self.late_ms += 1

    def woke(self, late):
        """A timer fired `late` seconds past the time it was set for."""
        self.lead = max(0.0, min(self.lead + 0.1 * (late - self.lead), self.delay / 2))

    def line(self):
        return ("delay_link: %d connections, %d chunks held %g ms each; past their due time by "
                "%.0f us on average, %.0f us at most, %d by 1 ms or more" % (
                    self.connections, self.chunks, self.delay_ms,
                    self.total / max(self.chunks, 1) * 1e6, self.most * 1e6, self.late_ms))


class ServerSide(asyncio.Protocol):
    """A connection's end at the server: what the server sends goes to the client at once."""

    def __init__(self, client_side):
        self.client_side = client_side

    def data_received(self, data):
        self.client_side.client.write(data)

    def eof_received(self):
        self.client_side.ended("server")
        return True

    def connection_lost(self, exc):
        self.client_side.close()

    def pause_writing(self):
        self.client_side.client.pause_reading()

    def resume_writing(self):
        self.client_side.client.resume_reading()


class ClientSide(asyncio.Protocol):
    """A connection from a client: its chunks held on their way to the server."""

    def __init__(self, link):
        self.link = link
        self.client = self.server = self.timer = None
        self.aim = 0.0
        # (due, chunk), in the order they came; a chunk of None is the client's end of writing.
        self.held = collections.deque()
        self.done = set()

    def connection_made(self, transport):
        self.client = transport
        self.link.connections += 1
        transport.pause_reading()
        self.link.loop.create_task(self.connect())

    async def connect(self):
        try:
            self.server, _ = await self.link.loop.create_unix_connection(
                lambda: ServerSide(self), self.link.server_path)
        except OSError as e:
            print("delay_link: cannot reach %s: %s" % (self.link.server_path, e),
                  file=sys.stderr, flush=True)
            self.client.close()
            return
        if not self.client.is_closing():
            self.client.resume_reading()
            self.send_due()

    def data_received(self, data):
        self.hold(data)

    def eof_received(self):
        self.hold(None)
        return True

    def hold(self, data):
        self.held.append((self.link.loop.time() + self.link.delay, data))
        if self.timer is None and self.server:
            self.send_due()

    def fire(self):
        self.timer = None
        self.link.woke(self.link.loop.time() - self.aim)
        self.send_due()

    def send_due(self):
        """Sends the held chunks that are due (within the timers' lead) and sets the timer for
        the next one."""
        now = self.link.loop.time()
        while self.held and self.held[0][0] - self.link.lead <= now:
            due, data = self.held.popleft()
            if data is None:
                self.ended("client")
                continue
            self.link.sent(now - due)
            self.server.write(data)
        if self.held:
            self.aim = self.held[0][0] - self.link.lead
            self.timer = self.link.loop.call_at(self.aim, self.fire)

    def ended(self, side):
        """One side has ended its writing: the other is told so, and once both have, the
        connection is closed."""
        self.done.add(side)
        other = self.client if side == "server" else self.server
        if other.can_write_eof() and not other.is_closing():
            other.write_eof()
        if len(self.done) == 2:
            self.close()

    def connection_lost(self, exc):
        if "client" in self.done or not self.held:
            self.close()
        else:
            # The client went away with chunks still held: they go on, then the end.
            self.held.append((self.held[-1][0], None))

    def close(self):
        if self.timer:
            self.timer.cancel()
            self.timer = None
        for transport in (self.client, self.server):
            if transport and not transport.is_closing():
                transport.close()


def fine_timer():
    """This thread's waits ended within a microsecond of their time where the kernel allows it
    (Linux gives each thread 50 us of slack by default)."""
    try:
        ctypes.CDLL(None).prctl(29, 1, 0, 0, 0)  # PR_SET_TIMERSLACK, 1 ns
    except (OSError, AttributeError):
        pass


def main(argv):
    if len(argv) != 5:
        sys.exit(__doc__)
    listen_dir, server_dir, port, delay_ms = argv[1], argv[2], int(argv[3]), float(argv[4])
    if delay_ms < 0:
        sys.exit("delay_link.py: DELAY_MS must be 0 or more")
    listen_path = os.path.join(listen_dir, ".s.PGSQL.%d" % port)
    fine_timer()
    loop = asyncio.SelectorEventLoop(selectors.SelectSelector())
    asyncio.set_event_loop(loop)
    link = Link(loop, os.path.join(server_dir, ".s.PGSQL.%d" % port), delay_ms)

    def end():
        print(link.line(), file=sys.stderr, flush=True)
        try:
            os.unlink(listen_path)
        except OSError:
            pass
        os._exit(0)

    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, end)
    loop.run_until_complete(loop.create_unix_server(lambda: ClientSide(link), listen_path))
    loop.run_forever()


if __name__ == "__main__":
    main(sys.argv)
