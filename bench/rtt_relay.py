#!/usr/bin/python3
"""A TCP relay on loopback that simulates network latency and records the dialogue.

  bench/rtt_relay.py --target HOST:PORT [--rtt-ms D] [--port P] [--log FILE] [--lifetime S]

Every accepted connection gets its own upstream connection to the target. Each chunk (what
one read returned) is held D/2 ms before it is forwarded, in both directions, so a request
and its answer cost one round trip of about D ms; chunks keep their order and are released
at read time + D/2, so a stream of chunks is delayed, not slowed down. The upstream connect
is also held D/2 ms, so the server's greeting reaches the client about D ms after its
connect: the connect costs one round trip too. The kernel's own TCP handshake is not delayed.

The relay forwards bytes and never looks inside them, so STARTTLS and TLS pass through.

It prints "LISTEN <port>" on standard output once it accepts connections. With --log, it
appends one JSON object per line: {"open": id} when a client connects, and when both sides
are done, the connection's record: chunks as [direction "C" or "S", read time, forward time,
bytes] in seconds since the client connected, EOF times, "round_trips" and "dialogue".

Round trips: the connect, plus every client burst. A burst begins with a client chunk read
after server bytes were delivered to the client since the client's previous chunk, so
writes the client makes without waiting (pipelining, a TLS Finished with the next command)
are one burst whatever their timing; a last burst the server does not answer before the
client closes (a TLS close_notify after "221") is not counted: the client did not wait.

It stops after --lifetime seconds, or when its standard input reaches EOF
if --stdin-eof-stops is given (so it cannot outlive the program that started it).
"""

import argparse
import asyncio
import json
import os
import socket
import sys
import time

IDLE_LIMIT = 120.0          # seconds without traffic before a connection is dropped
CLOSE_GRACE = 1.0           # seconds the server gets to close after the client did
READ_SIZE = 65536


def client_bursts(chunks):
    """The client chunks that begin a burst: read after server bytes were delivered to the
    client since the client's previous chunk. Causality, not mere order: a client chunk read
    while the server's answer is still held in the relay cannot be a reaction to it, so
    pipelined writes (and a TLS Finished followed by the first command) stay one burst.

    chunks: (direction, t_in, t_out, n). Returns (chunk, ms since the last delivery)."""
    out = []
    prev_client = float("-inf")
    server_out = sorted(c[2] for c in chunks if c[0] == "S")
    i = 0
    last = None
    for c in sorted((c for c in chunks if c[0] == "C"), key=lambda c: c[1]):
        delivered = False
        while i < len(server_out) and server_out[i] <= c[1]:
            delivered = delivered or server_out[i] > prev_client
            last = server_out[i]
            i += 1
        if delivered:
            out.append((c, (c[1] - last) * 1000))
        prev_client = c[1]
    return out


def waited_bursts(chunks, client_eof=None):
    """client_bursts() that the server answered before the client closed. A client that
    closes right after its last burst (a TLS close_notify after "221", or QUIT without
    waiting for the reply) did not wait for that one."""
    end = float("inf") if client_eof is None else client_eof
    starts = client_bursts(chunks)
    if starts and not any(c[0] == "S" and starts[-1][0][1] < c[2] <= end for c in chunks):
        starts.pop()
    return starts


def round_trips(chunks, client_eof=None):
    """Round trips the client waited for: the connect plus every waited client burst."""
    return 1 + len(waited_bursts(chunks, client_eof))


def dialogue(chunks, client_eof=None):
    """One line: bytes per burst in order; a counted client burst is ">C<bytes>(+<ms>)",
    ms being the client's delay after the server's last delivery."""
    starts = {id(c): ms for c, ms in waited_bursts(chunks, client_eof)}
    parts = []
    for c in sorted(chunks, key=lambda c: c[1]):
        if id(c) in starts:
            parts.append([">C", c[3], starts[id(c)]])
        elif parts and parts[-1][0].endswith(c[0]):
            parts[-1][1] += c[3]
        else:
            parts.append([c[0], c[3], None])
    return " ".join(["connect"] + ["%s%d%s" % (k, n, "" if ms is None else "(+%.0f)" % ms)
                                   for k, n, ms in parts])


def delay_acks(sock):
    """Leaves Linux's quick-ACK mode, which the kernel re-enters now and then.

    A sender's Nagle algorithm holds a small write until its previous one is acknowledged.
    Over a real link that takes a round trip; a loopback ACK sent at once would release the
    write early and make split writes look pipelined. Delayed (40 ms at least), the ACK
    rides on the held answer when D is below that."""
    if sock is not None and hasattr(socket, "TCP_QUICKACK"):
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 0)
        except OSError:
            pass


class Connection:
    def __init__(self, relay, cid, reader, writer):
        self.relay, self.id = relay, cid
        self.c_reader, self.c_writer = reader, writer
        self.t0 = time.monotonic()
        self.chunks = []
        self.eof = {}
        self.last_activity = self.t0

    def now(self):
        return time.monotonic() - self.t0

    async def pump(self, direction, reader, writer, source):
        """Reads chunks and forwards each at its release time; EOF is forwarded in order."""
        hold = self.relay.hold
        delay_acks(source)
        queue = asyncio.Queue()

        async def forward():
            while True:
                item = await queue.get()
                if item is None:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                data, t_in, release = item
                delay = release - time.monotonic() - self.relay.lateness
                if delay > 0:
                    await asyncio.sleep(delay)
                    self.relay.learn(time.monotonic() - release)
                writer.write(data)
                await writer.drain()
                self.chunks.append((direction, t_in, self.now(), len(data)))

        sender = asyncio.ensure_future(forward())
        try:
            while True:
                data = await reader.read(READ_SIZE)
                self.last_activity = time.monotonic()
                delay_acks(source)
                if not data:
                    self.eof[direction] = self.now()
                    queue.put_nowait(None)
                    break
                queue.put_nowait((data, self.now(), time.monotonic() + hold))
            await sender
        except (ConnectionError, OSError):
            self.eof.setdefault(direction, self.now())
        finally:
            if not sender.done():
                sender.cancel()

    async def run(self):
        try:
            await asyncio.sleep(self.relay.hold)
            try:
                s_reader, s_writer = await asyncio.open_connection(*self.relay.target)
            except OSError:
                return
            try:
                pumps = asyncio.gather(
                    self.pump("C", self.c_reader, s_writer, self.c_writer.get_extra_info("socket")),
                    self.pump("S", s_reader, self.c_writer, s_writer.get_extra_info("socket")))
                watch = asyncio.ensure_future(self.watchdog())
                try:
                    await asyncio.wait([pumps, watch], return_when=asyncio.FIRST_COMPLETED)
                finally:
                    watch.cancel()
                    if not pumps.done():
                        pumps.cancel()
                    try:
                        await pumps
                    except (asyncio.CancelledError, ConnectionError, OSError):
                        pass
            finally:
                s_writer.close()
        finally:
            self.c_writer.close()
            self.relay.record(self)

    async def watchdog(self):
        # SMTP clients do not half-close, so a client EOF is the end; a TLS server may wait
        # long for a close_notify that never comes, so it gets CLOSE_GRACE to close first.
        while time.monotonic() - self.last_activity < IDLE_LIMIT:
            if "C" in self.eof and self.now() - self.eof["C"] > self.relay.hold + CLOSE_GRACE:
                return
            await asyncio.sleep(0.1)

    def as_dict(self):
        chunks = sorted(self.chunks, key=lambda c: c[2])
        return {"id": self.id, "chunks": [[d, round(a, 6), round(b, 6), n] for d, a, b, n in chunks],
                "eof": self.eof, "round_trips": round_trips(chunks, self.eof.get("C")),
                "dialogue": dialogue(chunks, self.eof.get("C")),
                "bytes": {"C": sum(c[3] for c in chunks if c[0] == "C"),
                          "S": sum(c[3] for c in chunks if c[0] == "S")}}


class Relay:
    """The relay; usable in-process: await start(), then port; records go to on_record."""

    def __init__(self, target, rtt_ms, host="127.0.0.1", port=0, on_record=None, on_open=None):
        self.target = target
        self.hold = rtt_ms / 2000.0
        self.host, self.port = host, port
        self.on_record, self.on_open = on_record, on_open
        self.next_id = 0
        self.lateness = 0.0         # how late timers wake, learnt: the loop wakes ~1-2 ms late
        self.server = None
        self.tasks = set()

    def learn(self, late):
        self.lateness = min(max(self.lateness + 0.2 * late, 0.0), self.hold / 2)

    async def start(self):
        self.server = await asyncio.start_server(self.accept, self.host, self.port)
        self.port = self.server.sockets[0].getsockname()[1]

    async def accept(self, reader, writer):
        cid = self.next_id
        self.next_id += 1
        if self.on_open:
            self.on_open(cid)
        task = asyncio.current_task()
        self.tasks.add(task)
        try:
            await Connection(self, cid, reader, writer).run()
        finally:
            self.tasks.discard(task)

    def record(self, conn):
        if self.on_record:
            self.on_record(conn.as_dict())

    async def stop(self):
        if self.server:
            self.server.close()
            await self.server.wait_closed()
        tasks = list(self.tasks)
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)


async def amain(a):
    host, _, port = a.target.rpartition(":")
    log = open(a.log, "a", buffering=1) if a.log else None

    def write(obj):
        if log:
            log.write(json.dumps(obj) + "\n")

    relay = Relay((host, int(port)), a.rtt_ms, port=a.port,
                  on_record=write, on_open=lambda cid: write({"open": cid}))
    await relay.start()
    print("LISTEN %d" % relay.port, flush=True)
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    loop.call_later(a.lifetime, lambda: stop.done() or stop.set_result("lifetime"))
    if a.stdin_eof_stops:
        def on_stdin():
            if not os.read(sys.stdin.fileno(), 4096) and not stop.done():
                stop.set_result("stdin")
        loop.add_reader(sys.stdin.fileno(), on_stdin)
    try:
        await stop
    finally:
        await relay.stop()
        if log:
            log.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--target", required=True, help="HOST:PORT of the server")
    ap.add_argument("--rtt-ms", type=float, default=0.0,
                    help="simulated round-trip time; each chunk is held half of it")
    ap.add_argument("--port", type=int, default=0, help="listening port on 127.0.0.1 (0: free)")
    ap.add_argument("--log", help="append JSON lines here")
    ap.add_argument("--lifetime", type=float, default=600.0, help="seconds before it stops")
    ap.add_argument("--stdin-eof-stops", action="store_true")
    a = ap.parse_args()
    if not a.target.startswith("127."):
        sys.exit("the target must be on loopback (127.0.0.0/8)")
    asyncio.run(amain(a))


if __name__ == "__main__":
    main()
