"""Runs one mail-sending command against aiosmtpd and checks that its message arrived.

    /usr/bin/python3 tests/e2e/sendcheck.py SUBJECT COMMAND [ARG]...

Every "{port}" in the arguments becomes the server's port. The command must exit 0 within
the time limit, and the server must have received exactly one message, from
sender@example.org to rcpt@example.org, with SUBJECT. Used by scripts/test-install.sh to run
programs built outside this tree against the installed library.
"""

import subprocess
import sys

from smtpserver import SmtpServer

LIMIT = 60                              # seconds for the command


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    subject, command = argv[1], argv[2:]
    with SmtpServer() as server:
        args = [a.replace("{port}", str(server.port)) for a in command]
        try:
            run = subprocess.run(args, capture_output=True, text=True, timeout=LIMIT)
        except subprocess.TimeoutExpired:
            print("sendcheck: %s did not finish within %d s" % (args[0], LIMIT), file=sys.stderr)
            return 1
        sys.stdout.write(run.stdout)
        sys.stderr.write(run.stderr)
        messages = server.messages
    problems = []
    if run.returncode != 0:
        problems.append("exit status %d" % run.returncode)
    if len(messages) != 1:
        problems.append("%d messages arrived, not 1" % len(messages))
    else:
        m = messages[0]
        if m.mail_from != "sender@example.org" or m.rcpt_tos != ["rcpt@example.org"]:
            problems.append("envelope %s -> %s" % (m.mail_from, m.rcpt_tos))
        if m.parsed()["Subject"] != subject:
            problems.append("subject %r" % m.parsed()["Subject"])
    if problems:
        print("sendcheck: %s: %s" % (args[0], "; ".join(problems)), file=sys.stderr)
        return 1
    print("sendcheck: %s: the message arrived" % args[0])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
