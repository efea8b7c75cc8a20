#!/usr/bin/python3
"""Round trips and wall time through the latency relay against a real Postfix (submission port:
STARTTLS required, Dovecot SASL), for postrider and curl, N messages on one kept connection.

  bench/rtt_postfix.py [--rtt-ms 25] [--messages 20]

Needs root (the test mail stack of tests/e2e runs Postfix and Dovecot on free loopback ports)
and a built postrider (build/cli/postrider). Reports, never judges.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from mailstack import USERS, MailStack  # noqa: E402

USER = "anna"
FROM = "anna@example.org"
TO = "rcpt@example.org"


def relay(target_port, rtt_ms, log):
    p = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "rtt_relay.py"), "--target",
                          "127.0.0.1:%d" % target_port, "--rtt-ms", str(rtt_ms), "--log", log,
                          "--lifetime", "300", "--stdin-eof-stops"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    line = p.stdout.readline().decode().split()
    return p, int(line[1])


def records(log):
    out = []
    if os.path.exists(log):
        for line in open(log):
            r = json.loads(line)
            if "round_trips" in r:
                out.append(r)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rtt-ms", type=float, default=25.0)
    ap.add_argument("--messages", type=int, default=20)
    ap.add_argument("--postrider", default=os.path.join(HERE, "..", "build", "cli", "postrider"))
    a = ap.parse_args()
    n = a.messages
    with MailStack() as stack, tempfile.TemporaryDirectory() as tmp:
        msg = os.path.join(tmp, "message.eml")
        with open(msg, "w") as f:
            f.write("From: %s\r\nTo: %s\r\nSubject: rtt\r\n\r\nBody\r\n" % (FROM, TO))
        pw = os.path.join(tmp, "pw")
        with open(pw, "w") as f:
            f.write(USERS[USER])
        print("Postfix submission (STARTTLS + SASL), D = %g ms, %d messages on one connection"
              % (a.rtt_ms, n))
        print("%-10s %-6s %10s %10s" % ("client", "login", "RT total", "wall s"))
        for mech in ("LOGIN", "PLAIN"):
            for tool in ("postrider", "curl"):
                log = os.path.join(tmp, "%s-%s.log" % (tool, mech))
                proc, port = relay(stack.ports["submission"], a.rtt_ms, log)
                if tool == "postrider":
                    argv = [a.postrider, "--SMTPHost=localhost", "--SMTPPort=%d" % port,
                            "--TLSMode=1", "--CACertificates=" + stack.pki["ca"],
                            "--UseAuthentication=true", "--Username=" + USER,
                            "--Password:file=" + pw, "--AuthMechanism=" + mech,
                            "--from=" + FROM, "--Recipient=" + TO, "--Subject=rtt",
                            "--Message=Body", "Connect"] + ["Send"] * n + ["Disconnect"]
                else:
                    argv = ["curl", "-sS", "--mail-from", FROM, "--mail-rcpt", TO, "--ssl-reqd",
                            "--cacert", stack.pki["ca"], "--user", "%s:%s" % (USER, USERS[USER]),
                            "--login-options", "AUTH=" + mech]
                    for _ in range(n):
                        argv += ["-T", msg, "smtp://localhost:%d" % port]
                t0 = time.perf_counter()
                run = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     timeout=120)
                wall = time.perf_counter() - t0
                time.sleep(1.5)
                proc.stdin.close()
                proc.wait(timeout=10)
                rts = sum(r["round_trips"] for r in records(log))
                status = "" if run.returncode == 0 else "  exit %d %s" % (
                    run.returncode, run.stderr.decode(errors="replace")[-200:])
                print("%-10s %-6s %10d %10.3f%s" % (tool, mech, rts, wall, status))


if __name__ == "__main__":
    main()
