#!/usr/bin/python3
"""Send benchmarks: postrider against Postfix's smtp-source, Python smtplib and curl, all
sending to one Postfix smtp-sink on loopback.

  bench/smtp_bench.py [--postrider PATH] [--baseline PATH] [--reps N] [--no-500mb]
                      [--only small|large] [--pin CPU]

--pin CPU runs every sender and the sink under "taskset -c CPU": the sender and the sink
then share one CPU and take turns, so the figures measure CPU work per message rather than
how well two processes overlap, and other jobs on the other CPUs disturb them less. The
header names the peers compared (with their versions), the CPU count, the CPUs the bench
may use, the pinning and the load average before and after. --baseline PATH adds a second
postrider build (say, one of main) to the small-message cases as "baseline", so before and
after are measured side by side in one run.

Small messages (~1 KB body):
  one connection   N=500 messages in one session: postrider "Connect Send x500 Disconnect"
                   in one process; smtp-source -d (one session); smtplib, one SMTP object.
  own connection   N=200 messages, each with its own connection, all from one process:
                   postrider "Send x200" (no Connect); smtp-source without -d; smtplib
                   with a new SMTP object per message.
  Each tool runs as its own process. The per-message cost is (t(N) - t(1)) / (N - 1), so
  process start-up, the first connection and library loading drop out; medians and means
  are over --reps pairs of runs, and the tools take turns within each repetition, in an
  order shuffled each time.
  single send      the t(1) runs of "own connection": one process, one message on one new
                   connection, wall time with process start-up (postrider "Send").

Large attachment: a 50 MB random file as Base64 (postrider EncodeType=0, curl -F with
encoder=base64, Python email + smtplib) and as UUencode (postrider EncodeType=1); postrider
also with 500 MB. Wall time and peak RSS (from /usr/bin/time -v) per run.

Timings are reported, never judged. Needs postfix (smtp-sink, smtp-source), curl and time,
which scripts/setup.sh installs.
"""

import argparse
import os
import random
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HOST = "127.0.0.1"
FROM = "sender@example.org"
TO = "rcpt@example.org"
SMALL_N_ONE = 500
SMALL_N_EACH = 200
PIN = []                                # "taskset -c CPU" before every command, or nothing

SMTPLIB_SCRIPT = r"""
import smtplib, sys
host, port, n, mode, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
msg = open(path, "rb").read()
if mode == "one":
    s = smtplib.SMTP(host, port)
    for _ in range(n):
        s.sendmail("%(from)s", ["%(to)s"], msg)
    s.quit()
else:
    for _ in range(n):
        s = smtplib.SMTP(host, port)
        s.sendmail("%(from)s", ["%(to)s"], msg)
        s.quit()
""" % {"from": FROM, "to": TO}

EMAIL_SCRIPT = r"""
import email.message, smtplib, sys
host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
m = email.message.EmailMessage()
m["From"] = "%(from)s"; m["To"] = "%(to)s"; m["Subject"] = "attachment"
m.set_content("See the file.")
with open(path, "rb") as f:
    m.add_attachment(f.read(), maintype="application", subtype="octet-stream", filename="file.bin")
with smtplib.SMTP(host, port) as s:
    s.send_message(m)
""" % {"from": FROM, "to": TO}


def need(tool):
    path = shutil.which(tool) or os.path.join("/usr/sbin", tool)
    if not os.path.exists(path):
        sys.exit("%s is missing; run scripts/setup.sh" % tool)
    return path


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class Sink:
    """smtp-sink as a plain child process, ended by its PID."""

    def __init__(self, pin):
        self.pin = pin

    def __enter__(self):
        self.port = free_port()
        cmd = self.pin + [need("smtp-sink")]
        if os.geteuid() == 0:
            cmd += ["-u", "nobody"]
        cmd += ["-c", "%s:%d" % (HOST, self.port), "1000"]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection((HOST, self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.__exit__()
                    sys.exit("smtp-sink did not start")
                time.sleep(0.02)
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, 9)
        self.proc.wait()


def run(cmd, expect_successes=None):
    # Output goes to a file, not a pipe: a reader woken for every event line would compete
    # for the CPU with the sender and the sink.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        t0 = time.perf_counter()
        p = subprocess.run(PIN + cmd, stdout=out, stderr=err)
        dt = time.perf_counter() - t0
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read(), err.read()
    if p.returncode != 0:
        sys.exit("failed (%d): %s\n%s%s" % (p.returncode, " ".join(cmd[:6]),
                                            stdout.decode()[-2000:], stderr.decode()[-2000:]))
    if expect_successes is not None:
        got = stdout.count(b"SendSuccesful\n")
        if got != expect_successes:
            sys.exit("expected %d sends, saw %d: %s" % (expect_successes, got, " ".join(cmd[:6])))
    return dt


def run_with_rss(cmd, expect_successes=None):
    with tempfile.NamedTemporaryFile("r", prefix="bench-time-") as out:
        dt = run(["/usr/bin/time", "-v", "-o", out.name] + cmd, expect_successes)
        text = out.read()
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
    return dt, rss


def postrider_base(postrider, port, **props):
    base = {"SMTPHost": HOST, "SMTPPort": port, "from": FROM, "Recipient": TO,
            "Subject": "bench"}
    base.update(props)
    return [postrider] + ["--%s=%s" % (k, v) for k, v in base.items()]


def small_cases(postrider, baseline, port, body_path, msg_path):
    src = need("smtp-source")
    py = "/usr/bin/python3"
    source = [src, "-f", FROM, "-t", TO, "-s", "1", "-l", "1024"]
    builds = [("postrider", postrider)] + ([("baseline", baseline)] if baseline else [])

    def post(path):
        return postrider_base(path, port) + ["--Message:file=" + body_path]

    def kept(path):
        return lambda n: (post(path) + ["Connect"] + ["Send"] * n + ["Disconnect"], n)

    def each(path):
        return lambda n: (post(path) + ["Send"] * n, n)

    return [
        ("one connection", SMALL_N_ONE, [(name, kept(path)) for name, path in builds] + [
            ("smtp-source", lambda n: (source + ["-d", "-m", str(n), "%s:%d" % (HOST, port)], None)),
            ("smtplib", lambda n: ([py, "-c", SMTPLIB_SCRIPT, HOST, str(port), str(n), "one", msg_path], None)),
        ]),
        ("own connection", SMALL_N_EACH, [(name, each(path)) for name, path in builds] + [
            ("smtp-source", lambda n: (source + ["-m", str(n), "%s:%d" % (HOST, port)], None)),
            ("smtplib", lambda n: ([py, "-c", SMTPLIB_SCRIPT, HOST, str(port), str(n), "each", msg_path], None)),
        ]),
    ]


def bench_small(postrider, baseline, port, reps, tmp):
    line = "The quick brown fox jumps over the lazy dog, again and again.\r\n"
    body = line * 16                                  # 1,024 bytes
    body_path = os.path.join(tmp, "body.txt")
    with open(body_path, "w", newline="") as f:
        f.write(body)
    msg_path = os.path.join(tmp, "msg.eml")
    with open(msg_path, "wb") as f:
        f.write(("From: <%s>\r\nTo: <%s>\r\nSubject: bench\r\n\r\n%s" % (FROM, TO, body)).encode())

    print("== Small messages (1,024-byte body) to smtp-sink, %d repetitions ==" % reps)
    results = {}
    for title, n, tools in small_cases(postrider, baseline, port, body_path, msg_path):
        print("-- %s, N=%d --" % (title, n))
        print("%-12s %12s %12s %14s %14s" % ("tool", "t(1) med s", "t(N) med s",
                                            "ms/msg median", "ms/msg mean"))
        # The tools take turns within each repetition, so a change in the machine's load
        # hits all of them alike rather than whichever happened to run at the time. The
        # order is shuffled each time (with a fixed seed): a run finds caches warmer after
        # a run of a related tool (two postrider builds share Qt) than after Python.
        samples = {name: ([], [], []) for name, _ in tools}
        order = random.Random(1)
        for _ in range(reps):
            for name, make in order.sample(tools, len(tools)):
                t1s, tns, per = samples[name]
                cmd1, ok1 = make(1)
                cmdn, okn = make(n)
                t1 = run(cmd1, ok1)
                tn = run(cmdn, okn)
                t1s.append(t1)
                tns.append(tn)
                per.append((tn - t1) / (n - 1) * 1000)
        for name, _ in tools:
            t1s, tns, per = samples[name]
            results[(title, name)] = statistics.median(per)
            print("%-12s %12.4f %12.4f %14.3f %14.3f" % (name, statistics.median(t1s), statistics.median(tns),
                                                        statistics.median(per), statistics.mean(per)))
        for mine in [name for name, _ in tools if name in ("postrider", "baseline")]:
            for other in ("smtp-source", "smtplib"):
                print("   %-9s / %-11s = %.2f" % (mine, other, results[(title, mine)] / results[(title, other)]))
        if title == "own connection":
            single = {name: samples[name][0] for name, _ in tools}
    # The t(1) runs of "own connection" are exactly one process sending one message.
    print("-- single send: one process, one message, new connection, wall with start-up --")
    print("%-12s %12s %12s" % ("tool", "median ms", "min ms"))
    for name in single:
        print("%-12s %12.2f %12.2f" % (name, statistics.median(single[name]) * 1000,
                                       min(single[name]) * 1000))
    for mine in [name for name in single if name in ("postrider", "baseline")]:
        print("   %-9s / smtp-source = %.2f" % (mine, statistics.median(single[mine])
                                                 / statistics.median(single["smtp-source"])))
    return results


def make_random_file(path, megabytes):
    chunk = 1 << 20
    with open(path, "wb") as f:
        for _ in range(megabytes):
            f.write(os.urandom(chunk))


def bench_large(postrider, port, reps, tmp, with_500):
    f50 = os.path.join(tmp, "random50.bin")
    make_random_file(f50, 50)
    curl = need("curl")
    url = "smtp://%s:%d" % (HOST, port)
    cases = [
        ("postrider Base64 50 MB", postrider_base(postrider, port, Attachment=f50, EncodeType=0,
                                                  Message="See the file.") + ["Send"], 1, reps),
        ("postrider UUencode 50 MB", postrider_base(postrider, port, Attachment=f50, EncodeType=1,
                                                    Message="See the file.") + ["Send"], 1, reps),
        ("curl Base64 50 MB", [curl, "-sS", url, "--mail-from", FROM, "--mail-rcpt", TO,
                               "-F", "=@%s;encoder=base64" % f50], None, reps),
        ("python email+smtplib 50 MB", ["/usr/bin/python3", "-c", EMAIL_SCRIPT, HOST, str(port), f50], None, reps),
        ("smtp-source 70 MB payload (sink intake)", [need("smtp-source"), "-f", FROM, "-t", TO, "-m", "1",
                                                    "-l", str(70 * 1000 * 1000), "%s:%d" % (HOST, port)], None, reps),
    ]
    print()
    print("== 50 MB random attachment to smtp-sink, %d repetitions ==" % reps)
    print("%-42s %10s %10s %12s" % ("sender", "wall med s", "wall min s", "max RSS MB"))
    walls = {}
    for name, cmd, ok, n in cases:
        ts, rss = [], []
        for _ in range(n):
            t, r = run_with_rss(cmd, ok)
            ts.append(t)
            rss.append(r)
        walls[name] = statistics.median(ts)
        print("%-42s %10.3f %10.3f %12.1f" % (name, statistics.median(ts), min(ts), max(rss) / 1024))
    print("   postrider Base64 / curl wall = %.2f" % (walls["postrider Base64 50 MB"] / walls["curl Base64 50 MB"]))
    print("   postrider UUencode / curl wall = %.2f" % (walls["postrider UUencode 50 MB"] / walls["curl Base64 50 MB"]))
    os.remove(f50)

    if with_500:
        f500 = os.path.join(tmp, "random500.bin")
        make_random_file(f500, 500)
        print()
        print("== 500 MB random attachment, postrider, one run each ==")
        for name, enc in (("postrider Base64 500 MB", 0), ("postrider UUencode 500 MB", 1)):
            t, r = run_with_rss(postrider_base(postrider, port, Attachment=f500, EncodeType=enc,
                                               MessageTimeout=600, Message="See the file.") + ["Send"], 1)
            print("%-42s %10.3f %10s %12.1f" % (name, t, "", r / 1024))
        os.remove(f500)


def load_average():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def tool_version(cmd):
    try:
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=10).stdout
        return out.decode(errors="replace").splitlines()[0].strip()
    except (OSError, subprocess.TimeoutExpired, IndexError):
        return "version unknown"


def print_setup(postrider, baseline, only, pin_cpu):
    postfix = "Postfix " + tool_version([need("postconf"), "-h", "mail_version"])
    python = tool_version(["/usr/bin/python3", "--version"])   # the one the Python peers run in
    peers = [("smtp-sink (server)", postfix)]
    if only != "large":
        peers += [("smtp-source", postfix), ("smtplib", python)]
    if only != "small":
        peers += [("curl", tool_version([need("curl"), "--version"])), ("python email+smtplib", python)]
    print("postrider: %s" % postrider)
    if baseline:
        print("baseline:  %s (small messages only)" % baseline)
    for name, version in peers:
        print("peer: %-20s %s" % (name, version))
    allowed = sorted(os.sched_getaffinity(0))
    print("CPUs: %d online, bench may use %s; pinning: %s" % (
        os.cpu_count(), ",".join(map(str, allowed)),
        "every sender and the sink on CPU %d (taskset -c %d)" % (pin_cpu, pin_cpu)
        if pin_cpu is not None else "none"))
    print("load average (1, 5, 15 min) at start: %s" % load_average())


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--postrider", default=os.path.join(here, "..", "build", "cli", "postrider"))
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--no-500mb", action="store_true")
    ap.add_argument("--only", choices=["small", "large"])
    ap.add_argument("--baseline", metavar="PATH",
                    help="a second postrider (say, a build of main) run side by side as \"baseline\"")
    ap.add_argument("--pin", type=int, metavar="CPU",
                    help="run every sender and the sink on this one CPU (taskset -c)")
    a = ap.parse_args()
    postrider = os.path.abspath(a.postrider)
    if not os.access(postrider, os.X_OK):
        sys.exit("postrider not found at %s; build first or pass --postrider" % postrider)
    baseline = os.path.abspath(a.baseline) if a.baseline else None
    if baseline and not os.access(baseline, os.X_OK):
        sys.exit("baseline postrider not found at %s" % baseline)
    need("time")
    if a.pin is not None:
        if a.pin not in os.sched_getaffinity(0):
            sys.exit("CPU %d is not available to this process" % a.pin)
        PIN[:] = [need("taskset"), "-c", str(a.pin)]
    print_setup(postrider, baseline, a.only, a.pin)
    with tempfile.TemporaryDirectory(prefix="larkpost-bench-") as tmp:
        os.environ["XDG_CONFIG_HOME"] = tmp          # no stored settings read or written
        with Sink(PIN) as sink:
            print("smtp-sink pid %d on %s:%d" % (sink.proc.pid, HOST, sink.port))
            if a.only != "large":
                bench_small(postrider, baseline, sink.port, a.reps, tmp)
            if a.only != "small":
                bench_large(postrider, sink.port, max(1, min(a.reps, 3)), tmp, not a.no_500mb)
    print("load average (1, 5, 15 min) at end: %s" % load_average())


if __name__ == "__main__":
    main()
