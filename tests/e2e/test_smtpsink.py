"""postrider against a second real server, Postfix's smtp-sink, which dumps each message
(with its envelope as X- header lines) to a file."""

import email
import email.policy
import os
import random
import tempfile
import unittest

from smtpserver import SmtpSink, run_postrider, server_args


def split_dump(dump):
    """(envelope fields, message bytes) of one smtp-sink dump file."""
    envelope = {"X-Mail-Args": [], "X-Rcpt-Args": []}
    lines = dump.split(b"\n")
    i = 0
    while not lines[i].startswith(b"Received: "):
        name, _, value = lines[i].decode().partition(": ")
        envelope.setdefault(name, []).append(value)
        i += 1
    i += 3                                  # the sink's three-line Received header
    message = b"\n".join(lines[i:])
    if not message.endswith(b"\n\n"):
        raise AssertionError("dump does not end with the sink's empty line")
    return envelope, message[:-1]


class SmtpSinkTests(unittest.TestCase):

    def setUp(self):
        self.sink = SmtpSink()
        self.sink.__enter__()
        self.addCleanup(self.sink.__exit__, None, None, None)
        self.tmp = tempfile.TemporaryDirectory(prefix="larkpost-sink-")
        self.addCleanup(self.tmp.cleanup)

    def run_ok(self, *ops, **props):
        run = run_postrider(*(server_args(self.sink.port, **props) + list(ops)))
        self.assertEqual(run.returncode, 0, str(run))
        return run

    def test_plain_message(self):
        body = "Hello,\r\n.\r\n.leading dot\r\nGrüße\r\nbye"
        self.run_ok(**{"Recipient": "a@example.org;b@example.org", "RecipientDisplayName": "Ann;",
                       "CcRecipient": "c@example.org", "BccRecipient": "hidden@example.org",
                       "Subject": "Grüße aus Köln", "Message": body})
        (dump,) = self.sink.dumps(1)
        envelope, raw = split_dump(dump)
        self.assertEqual(envelope["X-Mail-Args"], ["<sender@example.org>"])
        self.assertEqual(envelope["X-Rcpt-Args"], ["<a@example.org>", "<b@example.org>",
                                                   "<c@example.org>", "<hidden@example.org>"])
        self.assertNotIn(b"hidden", raw)
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertEqual([a.addr_spec for a in msg["To"].addresses], ["a@example.org", "b@example.org"])
        self.assertEqual(msg["To"].addresses[0].display_name, "Ann")
        self.assertEqual(msg["Cc"].addresses[0].addr_spec, "c@example.org")
        self.assertEqual(msg["Subject"], "Grüße aus Köln")
        self.assertEqual(msg["Content-Transfer-Encoding"], "8bit")
        # The sink writes lines with LF; the text itself arrives unstuffed and unchanged.
        self.assertEqual(raw.partition(b"\n\n")[2], (body.replace("\r\n", "\n") + "\n").encode("latin-1"))

    def test_two_messages_over_one_connection(self):
        run = self.run_ok("Connect", "Send", "Send", "Disconnect")
        self.assertEqual(run.lines.count("SendSuccesful"), 2)
        dumps = self.sink.dumps(2)
        self.assertEqual(len(dumps), 2)
        ids = {email.message_from_bytes(split_dump(d)[1])["Message-ID"] for d in dumps}
        self.assertEqual(len(ids), 2)

    def test_attachment(self):
        data = random.Random(7).randbytes(200000)
        path = os.path.join(self.tmp.name, "blob.bin")
        with open(path, "wb") as f:
            f.write(data)
        self.run_ok(Attachment=path)
        (dump,) = self.sink.dumps(1)
        msg = email.message_from_bytes(split_dump(dump)[1], policy=email.policy.default)
        part = list(msg.iter_parts())[1]
        self.assertEqual(part.get_filename(), "blob.bin")
        self.assertEqual(part.get_content(), data)


if __name__ == "__main__":
    unittest.main(verbosity=2)
