"""aiosmtpd for a test program written in C++: prints its port, serves until standard input
closes (or 120 s pass), then prints every message it took as JSON, read back with Python's
email package. nobody@example.net is refused with 550 5.1.1.

  /usr/bin/python3 tests/e2e/serve_aiosmtpd.py
"""

import json
import os
import select
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smtpserver import SmtpServer  # noqa: E402

LIFETIME = 120


def main():
    refuse = {"nobody@example.net": "550 5.1.1 no such user"}
    with SmtpServer(refuse=refuse) as server:
        print(server.port, flush=True)
        # Until the test closes our input, bounded.
        select.select([sys.stdin], [], [], LIFETIME)
        sys.stdin.read()
        out = []
        for m in server.messages:
            parsed = m.parsed()
            out.append({"mail_from": m.mail_from, "rcpt_tos": m.rcpt_tos,
                        "subject": str(parsed["subject"]), "to": str(parsed["to"]),
                        "body": parsed.get_content().strip(),
                        "defects": len(parsed.defects)})
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
