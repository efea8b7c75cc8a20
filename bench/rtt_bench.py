#!/usr/bin/python3
"""Round trips per message: postrider and other SMTP clients through a latency relay.

  bench/rtt_bench.py [--postrider PATH] [--rtt-ms 25] [--messages 20] [--reps 3]
                     [--modes plain,login,plain-auth] [--tools postrider,smtplib,...]
                     [--no-new-connections] [--no-pipelining-offer] [--dialogues]
                     [--json FILE]

Every client sends to Debian's aiosmtpd (run in this process) through bench/rtt_relay.py,
which holds each chunk D/2 ms in each direction (one round trip = D ms) and counts the round
trips of each connection: the connect, plus every client burst that begins after server
bytes were delivered to the client and that the server answered before the client closed
(a close_notify sent after "221" is no wait). --dialogues prints the bursts of each
one-message connection. The server offers PIPELINING unless --no-pipelining-offer.

Modes:
  plain       no TLS, no login
  login       STARTTLS (required by the server) + AUTH LOGIN, certificate from a test CA
              made with openssl in a temporary folder, verified by every client
  plain-auth  as login, but with AUTH PLAIN where the client lets one choose (the table
              shows the mechanism the server actually saw)

Clients: postrider, smtp-source (Postfix, no TLS: plain only), smtplib, curl, msmtp,
swaks, swaks --pipeline. All send the same message bytes (the message postrider builds,
captured once) from the same sender to the same recipient. Per client and mode:
  RT first     round trips for one message on a new connection (the whole connection)
  RT further   (RT of N messages on one kept connection - RT of 1) / (N - 1); only for
               clients that can keep a connection: postrider "Connect Send.. Disconnect",
               smtp-source -d, smtplib with one SMTP object, curl with N uploads in one
               command (it reuses the connection); msmtp and swaks send one message per run
  wall 1       wall time of that one-message run, process start included
  wall N kept  N messages over one connection (one process)
  wall N new   N messages, each on its own connection: in one process where the client
               does that (postrider "Send" xN, smtplib, smtp-source), else N runs
Counts are taken from the same runs as the wall times. Medians over --reps; the clients
take turns within each repetition. Needs python3-aiosmtpd, openssl, postfix, curl, msmtp,
swaks, libnet-ssleay-perl (scripts/setup.sh installs them). Timings are reported, never
judged.
"""

import argparse
import json
import logging
import os
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

try:
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword
except ImportError as exc:
    sys.exit("python3-aiosmtpd is missing (%s); run scripts/setup.sh" % exc)

logging.getLogger("mail.log").setLevel(logging.CRITICAL)

HOST = "127.0.0.1"
FROM = "sender@example.org"
TO = "rcpt@example.org"
USER, PASSWORD = "bench", "Bench-pw-1"
RUN_TIMEOUT = 180                       # seconds for one client run
RELAY_LIFETIME = 3600                   # the relay stops by itself after this
HERE = os.path.dirname(os.path.abspath(__file__))
MODES = ("plain", "login", "plain-auth")
TOOLS = ("postrider", "smtp-source", "smtplib", "curl", "msmtp", "swaks", "swaks-pipeline")


# ---------------------------------------------------------------- server

class _Handler:
    def __init__(self, offer_pipelining):
        self.offer_pipelining = offer_pipelining
        self.lock = threading.Lock()
        self.messages = []              # (mail_from, rcpt_tos, size)
        self.contents = []              # message bytes as received, dot-unstuffed
        self.mechanisms = []            # (mechanism, accepted)

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.offer_pipelining:
            responses.insert(len(responses) - 1, "250-PIPELINING")
        return responses

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.messages.append((envelope.mail_from, list(envelope.rcpt_tos),
                                  len(envelope.original_content)))
            self.contents.append(envelope.original_content)
        return "250 2.0.0 Message accepted"

    def take(self):
        with self.lock:
            m, a = self.messages, self.mechanisms
            self.messages, self.mechanisms, self.contents = [], [], []
        return m, a


class _Controller(Controller):
    """Serves on a socket bound beforehand, so the port is free for sure."""

    def __init__(self, handler, sock, **kwargs):
        self._sock = sock
        super().__init__(handler, hostname=HOST, port=sock.getsockname()[1], **kwargs)

    def factory(self):
        # aiosmtpd as shipped: the clients must meet it as it is.
        return SMTP(self.handler, **self.SMTP_kwargs)

    def _create_server(self):
        return self.loop.create_server(self._factory_invoker, sock=self._sock)


class Server:
    def __init__(self, tls, pki, offer_pipelining):
        self.handler = _Handler(offer_pipelining)
        self.tls, self.pki = tls, pki
        self.controller = None

    def _authenticate(self, server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and (auth_data.login, auth_data.password) == (USER.encode(), PASSWORD.encode()))
        with self.handler.lock:
            self.handler.mechanisms.append((mechanism, ok))
        return AuthResult(success=ok, handled=False)

    def __enter__(self):
        sock = socket.socket()
        try:
            sock.bind((HOST, 0))
            kwargs = dict(decode_data=False, ready_timeout=10)
            if self.tls:
                ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
                ctx.load_cert_chain(self.pki["server"], self.pki["key"])
                kwargs.update(tls_context=ctx, require_starttls=True,
                              authenticator=self._authenticate, auth_require_tls=True)
            self.controller = _Controller(self.handler, sock, **kwargs)
            self.controller.start()
        except BaseException:
            sock.close()
            if self.controller is not None:
                self.controller.stop(no_assert=True)
            raise
        return self

    def __exit__(self, *exc):
        self.controller.stop(no_assert=True)

    @property
    def port(self):
        return self.controller.port


def make_pki(d):
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=d, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", "/CN=Lark Post bench CA")
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return {"ca": os.path.join(d, "ca.pem"), "server": os.path.join(d, "server.pem"),
            "key": os.path.join(d, "server.key")}


# ---------------------------------------------------------------- relay

class RelayProcess:
    """bench/rtt_relay.py as a child: stops with our stdin pipe, its lifetime, or by PID."""

    def __init__(self, target_port, rtt_ms, tmp):
        self.log_path = os.path.join(tmp, "relay-%d.jsonl" % target_port)
        self.args = ["/usr/bin/python3", os.path.join(HERE, "rtt_relay.py"),
                     "--target", "%s:%d" % (HOST, target_port), "--rtt-ms", str(rtt_ms),
                     "--log", self.log_path, "--lifetime", str(RELAY_LIFETIME), "--stdin-eof-stops"]
        self.offset = 0

    def __enter__(self):
        self.proc = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            line = self.proc.stdout.readline().decode()
            if not line.startswith("LISTEN "):
                raise RuntimeError("relay did not start")
            self.port = int(line.split()[1])
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, 9)
                self.proc.wait()
        self.proc.stdout.close()

    def take(self, timeout=15):
        """Records of the connections opened since the last call, once all have ended."""
        deadline = time.monotonic() + timeout
        while True:
            opened, records = set(), []
            with open(self.log_path) as f:
                f.seek(self.offset)
                text = f.read()
            complete = text[:text.rfind("\n") + 1]
            for line in complete.splitlines():
                obj = json.loads(line)
                if "open" in obj:
                    opened.add(obj["open"])
                else:
                    records.append(obj)
            if opened == {r["id"] for r in records}:
                self.offset += len(complete.encode())
                return records
            if time.monotonic() > deadline:
                raise RuntimeError("relay connections did not end: %s" % sorted(opened))
            time.sleep(0.05)


# ---------------------------------------------------------------- clients

SMTPLIB_SCRIPT = r"""
import smtplib, ssl, sys
host, port, n, kept, mode, ca, user, pwfile, path, frm, to = sys.argv[1:]
port, n, kept = int(port), int(n), kept == "kept"
msg = open(path, "rb").read()
def session():
    s = smtplib.SMTP(host, port, local_hostname="localhost")
    if mode != "plain":
        s.starttls(context=ssl.create_default_context(cafile=ca))
        s.ehlo()
        s.user, s.password = user, open(pwfile).read()
        if mode == "login":
            s.auth("LOGIN", s.auth_login)
        else:
            s.auth("PLAIN", s.auth_plain)
    return s
if kept:
    s = session()
    for _ in range(n):
        s.sendmail(frm, [to], msg)
    s.quit()
else:
    for _ in range(n):
        s = session()
        s.sendmail(frm, [to], msg)
        s.quit()
"""


def need(tool):
    path = shutil.which(tool) or os.path.join("/usr/sbin", tool)
    if not os.path.exists(path):
        sys.exit("%s is missing; run scripts/setup.sh" % tool)
    return path


class Clients:
    """Command lines per client. jobs() returns a list of (argv, stdin path, expected
    "SendSuccesful" lines or None), or None where the client cannot do it."""

    def __init__(self, postrider, files):
        self.postrider = postrider
        self.f = files

    def jobs(self, tool, mode, port, n, kept):
        tls = mode != "plain"
        mech = {"login": "LOGIN", "plain-auth": "PLAIN"}.get(mode)
        f = self.f
        if tool == "postrider":
            props = {"SMTPHost": HOST, "SMTPPort": port, "from": FROM, "Recipient": TO,
                     "Subject": "rtt bench"}
            if tls:
                props.update(TLSMode=1, CACertificates=f["ca"], UseAuthentication="true",
                             Username=USER, AuthMechanism=mech)
            argv = [self.postrider] + ["--%s=%s" % kv for kv in props.items()]
            argv += ["--Message:file=" + f["body"]]
            if tls:
                argv += ["--Password:file=" + f["password"]]
            ops = ["Connect"] + ["Send"] * n + ["Disconnect"] if kept else ["Send"] * n
            return [(argv + ops, None, n)]
        if tool == "smtp-source":
            if tls:
                return None
            argv = [need("smtp-source"), "-f", FROM, "-t", TO, "-F", f["message_lf"], "-m", str(n)]
            return [(argv + (["-d"] if kept else []) + ["%s:%d" % (HOST, port)], None, None)]
        if tool == "smtplib":
            return [(["/usr/bin/python3", "-c", SMTPLIB_SCRIPT, HOST, str(port), str(n),
                      "kept" if kept else "new", mode, f["ca"], USER, f["password"],
                      f["message"], FROM, TO], None, None)]
        if tool == "curl":
            url = "smtp://%s:%d" % (HOST, port)
            argv = [need("curl"), "-sS", "--mail-from", FROM, "--mail-rcpt", TO]
            if tls:
                argv += ["--ssl-reqd", "--cacert", f["ca"], "--user", "%s:%s" % (USER, PASSWORD),
                         "--login-options", "AUTH=" + mech]
            if kept:
                # One upload per URL; curl keeps the connection between them.
                for _ in range(n):
                    argv += ["-T", f["message"], url]
                return [(argv, None, None)]
            return [(argv + ["-T", f["message"], url], None, None)] * n
        if tool == "msmtp":
            if kept:
                return None
            argv = [need("msmtp"), "--host=" + HOST, "--port=%d" % port, "--from=" + FROM,
                    "--domain=localhost"]
            if tls:
                argv += ["--tls=on", "--tls-starttls=on", "--tls-trust-file=" + f["ca"],
                         "--auth=" + mech.lower(), "--user=" + USER,
                         "--passwordeval=cat " + f["password"]]
            else:
                argv += ["--tls=off", "--auth=off"]
            return [(argv + ["--", TO], f["message"], None)] * n
        if tool in ("swaks", "swaks-pipeline"):
            if kept:
                return None
            argv = [need("swaks"), "--server", HOST, "--port", str(port), "--from", FROM,
                    "--to", TO, "--helo", "localhost", "--data", "@" + f["message"]]
            if tool == "swaks-pipeline":
                argv += ["--pipeline"]
            if tls:
                argv += ["-tls", "--tls-verify", "--tls-ca-path", f["ca"], "-a", mech,
                         "-au", USER, "-ap", PASSWORD]
            return [(argv, None, None)] * n
        raise ValueError(tool)


def run_jobs(jobs, env):
    """Runs the jobs one after another; wall time of them all."""
    t0 = time.perf_counter()
    for argv, stdin_path, expect in jobs:
        # Output to files, not pipes: a reader competing for the CPU would disturb timings.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
                open(stdin_path or os.devnull, "rb") as stdin:
            p = subprocess.run(argv, stdin=stdin, stdout=out, stderr=err, env=env,
                               timeout=RUN_TIMEOUT)
            out.seek(0)
            err.seek(0)
            stdout, stderr = out.read(), err.read()
        if p.returncode != 0:
            raise RuntimeError("exit %d: %s\n%s%s" % (p.returncode, " ".join(argv[:8]),
                                                      stdout.decode(errors="replace")[-1500:],
                                                      stderr.decode(errors="replace")[-1500:]))
        if expect is not None and stdout.count(b"SendSuccesful\n") != expect:
            raise RuntimeError("expected %d sends: %s" % (expect, stdout.decode()[-1500:]))
    return time.perf_counter() - t0


# ---------------------------------------------------------------- measuring

def measure(clients, tool, mode, server, relay, n, kept, env):
    jobs = clients.jobs(tool, mode, relay.port, n, kept)
    if jobs is None:
        return None
    server.handler.take()
    relay.take()
    wall = run_jobs(jobs, env)
    records = relay.take()
    # The server has answered every DATA before the client could end, so this is complete.
    messages, mechanisms = server.handler.take()
    if len(messages) != n or any(r != [TO] or f != FROM for f, r, _ in messages):
        raise RuntimeError("%s %s: expected %d messages from %s to %s, got %r"
                           % (tool, mode, n, FROM, TO, messages[:3]))
    if len(records) != (1 if kept else n):
        raise RuntimeError("%s %s: %d connections for %d messages%s"
                           % (tool, mode, len(records), n, " on one" if kept else ""))
    out = {"wall": wall, "round_trips": sum(r["round_trips"] for r in records),
            "connections": len(records), "sizes": sorted({s for _, _, s in messages}),
            "mechanisms": sorted({m for m, ok in mechanisms if ok}),
            "client_bytes": sum(r["bytes"]["C"] for r in records),
            "server_bytes": sum(r["bytes"]["S"] for r in records)}
    if n == 1:
        out["dialogue"] = [r["dialogue"] for r in records]
        out["chunks"] = [r["chunks"] for r in records]
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--postrider", default=os.path.join(HERE, "..", "build", "cli", "postrider"))
    ap.add_argument("--rtt-ms", type=float, default=25.0)
    ap.add_argument("--messages", type=int, default=20)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--modes", default=",".join(MODES))
    ap.add_argument("--tools", default=",".join(TOOLS))
    ap.add_argument("--no-new-connections", action="store_true",
                    help="leave out the N messages on N connections")
    ap.add_argument("--no-pipelining-offer", action="store_true")
    ap.add_argument("--json", help="write every sample here")
    ap.add_argument("--dialogues", action="store_true",
                    help="print each one-message dialogue of the first repetition")
    a = ap.parse_args()
    modes = [m for m in a.modes.split(",") if m]
    tools = [t for t in a.tools.split(",") if t]
    for m in modes:
        if m not in MODES:
            sys.exit("unknown mode %s" % m)
    for t in tools:
        if t not in TOOLS:
            sys.exit("unknown client %s" % t)
    if a.messages < 2:
        sys.exit("--messages must be at least 2")
    postrider = os.path.abspath(a.postrider)
    if "postrider" in tools and not os.access(postrider, os.X_OK):
        sys.exit("postrider not found at %s; build first or pass --postrider" % postrider)
    n = a.messages

    with tempfile.TemporaryDirectory(prefix="larkpost-rtt-") as tmp:
        env = dict(os.environ, XDG_CONFIG_HOME=tmp, HOME=tmp, LC_ALL="C.UTF-8")
        files = prepare_files(tmp, postrider if os.access(postrider, os.X_OK) else None, env)
        clients = Clients(postrider, files)
        print("relay round trip D = %g ms (each chunk held %g ms per direction); server "
              "aiosmtpd %s PIPELINING; %d repetitions; message %d bytes; load average %s"
              % (a.rtt_ms, a.rtt_ms / 2, "without" if a.no_pipelining_offer else "offering",
                 a.reps, os.path.getsize(files["message"]),
                 " ".join(open("/proc/loadavg").read().split()[:3])), flush=True)
        results = {}
        for mode in modes:
            with Server(mode != "plain", files, not a.no_pipelining_offer) as server, \
                    RelayProcess(server.port, a.rtt_ms, tmp) as relay:
                samples = {t: [] for t in tools}
                for rep in range(a.reps):
                    for tool in tools:
                        s = {}
                        for key, count, kept in (("first", 1, False), ("kept1", 1, True),
                                                 ("keptN", n, True), ("newN", n, False)):
                            if key == "newN" and a.no_new_connections:
                                continue
                            try:
                                s[key] = measure(clients, tool, mode, server, relay, count, kept, env)
                            except (RuntimeError, subprocess.TimeoutExpired) as exc:
                                print("  %s %s %s failed: %s" % (mode, tool, key, exc), flush=True)
                                s[key] = {"error": str(exc)[:500]}
                        samples[tool].append(s)
                    print("  %s: repetition %d done" % (mode, rep + 1), flush=True)
                results[mode] = samples
        if a.dialogues:
            print_dialogues(results)
        print_table(results, n, a.rtt_ms)
        if a.json:
            with open(a.json, "w") as f:
                json.dump({"rtt_ms": a.rtt_ms, "messages": n, "reps": a.reps,
                           "pipelining_offered": not a.no_pipelining_offer,
                           "results": results}, f, indent=1)


def prepare_files(tmp, postrider, env):
    pki = make_pki(tmp)
    files = dict(pki)
    line = "The quick brown fox jumps over the lazy dog, again and again.\r\n"
    files["body"] = os.path.join(tmp, "body.txt")
    with open(files["body"], "w", newline="") as f:
        f.write(line * 16)                             # 1,024 bytes
    files["password"] = os.path.join(tmp, "password")
    with open(files["password"], "w") as f:
        f.write(PASSWORD)
    if postrider:
        with Server(False, None, True) as srv:
            subprocess.run([postrider, "--SMTPHost=" + HOST, "--SMTPPort=%d" % srv.port,
                            "--from=" + FROM, "--Recipient=" + TO, "--Subject=rtt bench",
                            "--Message:file=" + files["body"], "Send"],
                           env=env, check=True, stdout=subprocess.DEVNULL, timeout=RUN_TIMEOUT)
            got = list(srv.handler.contents)
        if len(got) != 1:
            sys.exit("could not capture postrider's message")
        message = got[0]
    else:
        message = ("From: <%s>\r\nTo: <%s>\r\nSubject: rtt bench\r\n\r\n%s"
                   % (FROM, TO, line * 16)).encode()
    files["message"] = os.path.join(tmp, "message.eml")
    with open(files["message"], "wb") as f:
        f.write(message)
    # smtp-source -F ends every line with CR LF itself
    files["message_lf"] = os.path.join(tmp, "message-lf.eml")
    with open(files["message_lf"], "wb") as f:
        f.write(message.replace(b"\r\n", b"\n"))
    return files


def med(values):
    return statistics.median(values) if values else None


def summarise(reps, n):
    def ok(key):
        return [s[key] for s in reps if key in s and s[key] is not None and "error" not in s[key]]
    first, kept1, keptn, newn = ok("first"), ok("kept1"), ok("keptN"), ok("newN")
    out = {"rt_first": sorted({s["round_trips"] for s in first}),
           "wall1": med([s["wall"] for s in first]),
           "walln_kept": med([s["wall"] for s in keptn]),
           "walln_new": med([s["wall"] for s in newn]),
           "mech": sorted({m for s in first for m in s["mechanisms"]}),
           "size": sorted({z for s in first for z in s["sizes"]}),
           "errors": sum(1 for s in reps for v in s.values() if v and "error" in v),
           "kept": any(s.get("keptN") is not None for s in reps)}
    pairs = [(a["round_trips"], b["round_trips"]) for a, b in
             ((s.get("kept1"), s.get("keptN")) for s in reps)
             if a and b and "error" not in a and "error" not in b]
    out["rt_further"] = sorted({(b - a) / (n - 1) for a, b in pairs})
    return out


def fmt_set(values, digits=0):
    if not values:
        return "-"
    f = "%%.%df" % digits
    return "/".join(f % v for v in values)


def fmt_s(v):
    return "-" if v is None else "%.3f" % v


def print_dialogues(results):
    print()
    print("One message on a new connection, first repetition: bytes per burst; >C is a counted "
          "client burst, (+ms) its delay after the server's last delivery.")
    for mode, per_tool in results.items():
        for tool, reps in per_tool.items():
            first = reps[0].get("first") if reps else None
            if first and "dialogue" in first:
                print("%-10s %-15s RT %d: %s" % (mode, tool, first["round_trips"],
                                                 " | ".join(first["dialogue"])))


def held_ms(results):
    """Hold per chunk as achieved, from the one-message runs: (median, 90th percentile)."""
    h = sorted((c[2] - c[1]) * 1000 for per_tool in results.values() for reps in per_tool.values()
               for r in reps for k in ("first", "kept1") if r.get(k) and "chunks" in r[k]
               for conn in r[k]["chunks"] for c in conn)
    return (statistics.median(h), h[len(h) * 9 // 10]) if h else (None, None)


def print_table(results, n, rtt_ms):
    print()
    med_hold, p90_hold = held_ms(results)
    if med_hold is not None:
        print("Each chunk was held %.2f ms (median; 90th percentile %.2f ms) for %.2f ms asked."
              % (med_hold, p90_hold, rtt_ms / 2))
    print("Round trips counted at the relay (connect + client bursts after server bytes); "
          "wall times at D = %g ms, medians, process start included." % rtt_ms)
    head = ("mode", "client", "auth", "RT first", "RT further", "wall 1 s", "wall %d kept s" % n,
            "wall %d new s" % n, "msg B")
    widths = (10, 15, 6, 9, 11, 9, 14, 13, 6)
    print("  ".join(h.ljust(w) for h, w in zip(head, widths)))
    for mode, per_tool in results.items():
        for tool, reps in per_tool.items():
            s = summarise(reps, n)
            if not any(k in r for r in reps for k in r if r.get(k) is not None):
                row = (mode, tool, "-", "n/a", "", "", "", "", "")
            else:
                row = (mode, tool, ",".join(s["mech"]) or "-", fmt_set(s["rt_first"]),
                       fmt_set(s["rt_further"], 2) if s["kept"] else "no kept",
                       fmt_s(s["wall1"]), fmt_s(s["walln_kept"]), fmt_s(s["walln_new"]),
                       fmt_set(s["size"]))
            line = "  ".join(str(c).ljust(w) for c, w in zip(row, widths))
            if s["errors"]:
                line += "  (%d failed runs)" % s["errors"]
            print(line)
    print("RT values separated by / differ between repetitions. \"no kept\": the client sends "
          "one message per run, so %d messages took %d runs." % (n, n))


if __name__ == "__main__":
    main()
