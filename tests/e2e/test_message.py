"""postrider against a real SMTP server (aiosmtpd): headers, encoded words, body lines,
envelope, AUTH LOGIN, several messages per connection, refusals, exit codes, --json."""

import email.header
import email.utils
import os
import re
import tempfile
import unittest

from smtpserver import SmtpServer, run_postrider, server_args


def header_names(raw):
    """Header field names in the order written."""
    head = raw.partition(b"\r\n\r\n")[0].decode("latin-1")
    return [line.split(":", 1)[0] for line in head.split("\r\n") if line and line[0] not in " \t"]


def raw_header(raw, name):
    """The unfolded-as-sent text of one header field (continuation lines kept)."""
    head = raw.partition(b"\r\n\r\n")[0].decode("latin-1")
    m = re.search(r"(?m)^%s: ([^\r\n]*(?:\r\n[ \t][^\r\n]*)*)" % re.escape(name), head)
    return m.group(1) if m else None


class ServerTest(unittest.TestCase):
    """One aiosmtpd for the class; each test sees only the messages it caused."""

    server_options = {}

    @classmethod
    def setUpClass(cls):
        cls.server = SmtpServer(**cls.server_options)
        cls.server.__enter__()
        cls.addClassCleanup(cls.server.__exit__, None, None, None)

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="larkpost-e2e-")
        self.addCleanup(self.tmp.cleanup)

    def send(self, *operations, expect_exit=0, json=False, **props):
        before = len(self.server.messages)
        args = (["--json"] if json else []) + server_args(self.server.port, **props)
        run = run_postrider(*(args + list(operations)))
        self.assertEqual(run.returncode, expect_exit, str(run))
        return run, self.server.messages[before:]

    def send_one(self, **props):
        run, got = self.send(**props)
        self.assertIn("SendSuccesful", run.lines, str(run))
        self.assertEqual(len(got), 1, str(run))
        return got[0]

    def body_file(self, text):
        path = os.path.join(self.tmp.name, "body.txt")
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        return path


class HeaderTests(ServerTest):

    def test_full_header_set_and_envelope(self):
        m = self.send_one(**{
            "from": "sender@example.org", "FromDisplayName": "Jürgen \"JJ\" Müller",
            "Recipient": "a@example.org;b@example.org", "RecipientDisplayName": "Foo \"Bar\";",
            "CcRecipient": "c@example.org", "CcDisplayName": "Cee",
            "BccRecipient": "hidden@example.org",
            "ReplyToAddress": "r@example.org", "Priority": 1, "Receipt": "true",
            "Subject": "Grüße"})
        self.assertEqual(m.mail_from, "sender@example.org")
        self.assertEqual(m.rcpt_tos, ["a@example.org", "b@example.org", "c@example.org",
                                      "hidden@example.org"])
        self.assertNotIn(b"hidden", m.content)

        self.assertEqual(header_names(m.content), [
            "Message-ID", "From", "To", "Cc", "Subject", "Reply-to", "Date", "MIME-Version",
            "X-Priority", "X-MSMail-Priority", "Disposition-Notification-To", "Content-Type",
            "Content-Transfer-Encoding"])
        # To: one entry per line, folded with CR LF TAB; quotes in a display name escaped.
        self.assertEqual(raw_header(m.content, "To"),
                         '"Foo \\"Bar\\"" <a@example.org>, \r\n\t"b@example.org" <b@example.org>')
        self.assertEqual(raw_header(m.content, "Subject"), "=?ISO-8859-1?B?R3L832U=?=")

        msg = m.parsed()
        self.assertEqual([(a.display_name, a.addr_spec) for a in msg["To"].addresses],
                         [('Foo "Bar"', "a@example.org"), ("b@example.org", "b@example.org")])
        self.assertEqual([(a.display_name, a.addr_spec) for a in msg["Cc"].addresses],
                         [("Cee", "c@example.org")])
        (frm,) = msg["From"].addresses
        self.assertEqual((frm.display_name, frm.addr_spec), ('Jürgen "JJ" Müller', "sender@example.org"))
        self.assertEqual(msg["Subject"], "Grüße")
        self.assertEqual(raw_header(m.content, "Reply-to"), "<r@example.org>")
        self.assertEqual(msg["Reply-To"].addresses[0].addr_spec, "r@example.org")
        self.assertEqual(msg["X-Priority"], "1")
        self.assertEqual(msg["X-MSMail-Priority"], "High")
        self.assertEqual(raw_header(m.content, "Disposition-Notification-To"),
                         raw_header(m.content, "From"))
        self.assertEqual(msg["MIME-Version"], "1.0")
        self.assertEqual(msg.get_content_type(), "text/plain")
        self.assertEqual(msg.get_content_charset(), "iso-8859-1")
        self.assertRegex(msg["Message-ID"], r"^<\d{17}\.[A-Za-z0-8]{20}@[^>]*>$")
        self.assertIsNotNone(email.utils.parsedate_to_datetime(msg["Date"]).tzinfo)

    def test_defaults_write_no_optional_headers(self):
        m = self.send_one(Priority=3)
        self.assertEqual(header_names(m.content), [
            "Message-ID", "From", "To", "Subject", "Date", "MIME-Version", "Content-Type",
            "Content-Transfer-Encoding"])
        self.assertEqual(raw_header(m.content, "From"), '"sender@example.org" <sender@example.org>')

    def test_only_bcc_gives_empty_to_header(self):
        m = self.send_one(Recipient="", BccRecipient="x@example.org;y@example.org")
        self.assertEqual(m.rcpt_tos, ["x@example.org", "y@example.org"])
        self.assertIn(b"\r\nTo: \r\n", m.content)
        self.assertNotIn(b"x@example.org", m.content)
        self.assertNotIn(b"y@example.org", m.content)

    def test_subject_encoded_words(self):
        # (subject, number of encoded words): 42 characters fit one word.
        rows = [
            ("ascii stays plain", "Plain subject", 0),
            ("grüße", "Grüße", 1),
            ("42 chars 8-bit", "ä" + "x" * 41, 1),
            ("43 chars 8-bit", "Grüße aus Köln, " + "y" * 27, 2),
            ("85 chars 8-bit", "é" * 85, 3),
            ("code 127 counts as 8-bit", "del\x7f", 1),
        ]
        for name, subject, words in rows:
            with self.subTest(name):
                m = self.send_one(Subject=subject)
                raw = raw_header(m.content, "Subject")
                found = re.findall(r"=\?ISO-8859-1\?B\?([A-Za-z0-9+/=]*)\?=", raw)
                self.assertEqual(len(found), words, raw)
                if words:
                    self.assertEqual(raw, "\r\n\t".join("=?ISO-8859-1?B?%s?=" % w for w in found))
                    parts = email.header.decode_header(raw)
                    text = "".join(b.decode(cs) for b, cs in parts)
                    self.assertEqual(text, subject)
                    self.assertTrue(all(cs == "iso-8859-1" for _, cs in parts))
                    # Each word but the last holds 42 characters.
                    for w in found[:-1]:
                        self.assertEqual(len(w), 56)
                else:
                    self.assertEqual(raw, subject)
                self.assertEqual(m.parsed()["Subject"], subject)


class BodyTests(ServerTest):

    def test_body_lines_arrive_unchanged(self):
        long_word = "x" * 2000
        words = " ".join(["word"] * 400)            # 1999 characters with blanks
        dot_after_cut = "z" * 998 + ".abc"         # the cut leaves a piece starting with "."
        text = "\r\n".join(["First line", ".", ".leading", "..two dots", "", "  indented",
                            "trailing blanks   ", long_word, words, dot_after_cut, "last"])
        m = self.send_one(**{"Message:file": self.body_file(text)})

        wrapped = []
        for line in text.split("\r\n"):
            while len(line) >= 999:
                cut = line.rfind(" ", 0, 998)
                cut = 998 if cut < 0 else cut + 1
                wrapped.append(line[:cut])
                line = line[cut:]
            wrapped.append(line)
        self.assertIn("x" * 998, wrapped)
        self.assertIn(".abc", wrapped)
        expected = ("\r\n".join(wrapped) + "\r\n").encode("latin-1")
        self.assertEqual(m.body_bytes(), expected)
        self.assertTrue(all(len(l) <= 998 for l in m.body_bytes().split(b"\r\n")))
        self.assertEqual(m.parsed()["Content-Transfer-Encoding"], "7bit")

    def test_every_line_break_becomes_crlf(self):
        # Lone LF and lone CR break lines too, so "\n.\n" can never end the data early.
        text = "one\ntwo\rthree\r\nfour\n.\nMAIL FROM:<evil@example.org>"
        m = self.send_one(**{"Message:file": self.body_file(text)})
        self.assertEqual(m.body_bytes(),
                         b"one\r\ntwo\r\nthree\r\nfour\r\n.\r\nMAIL FROM:<evil@example.org>\r\n")
        self.assertEqual(m.mail_from, "sender@example.org")

    def test_eight_bit_body(self):
        text = "Grüße aus Köln\r\nÄÖÜ äöü ß\r\n.ßdot"
        m = self.send_one(**{"Message:file": self.body_file(text)})
        msg = m.parsed()
        self.assertEqual(msg["Content-Transfer-Encoding"], "8bit")
        self.assertEqual(msg.get_content_charset(), "iso-8859-1")
        self.assertEqual(m.body_bytes(), (text + "\r\n").encode("latin-1"))
        self.assertEqual(msg.get_content().replace("\r\n", "\n"), (text + "\r\n").replace("\r\n", "\n"))

    def test_html_body_declares_html_and_content_base(self):
        html = "<html><body><p>Hi</p></body></html>"
        m = self.send_one(AsHTML="true", ContentBase="http://example.org/", Message=html)
        msg = m.parsed()
        self.assertEqual(msg.get_content_type(), "text/html")
        self.assertEqual(msg["Content-Base"], '"http://example.org/"')
        self.assertEqual(m.body_bytes(), html.encode() + b"\r\n")


class SessionTests(ServerTest):

    def test_two_sends_over_one_connection(self):
        greetings = len(self.server.greetings)
        run, got = self.send("Connect", "Send", "Send", "Disconnect", Subject="twice")
        self.assertEqual(run.lines.count("SendSuccesful"), 2, str(run))
        self.assertEqual(len(got), 2)
        self.assertEqual(got[0].peer, got[1].peer)
        self.assertEqual(len(self.server.greetings) - greetings, 1)
        ids = [m.parsed()["Message-ID"] for m in got]
        self.assertNotEqual(ids[0], ids[1])
        self.assertEqual(run.lines[-1], "Status: Closing Connection...")

    def test_sends_without_connect_each_open_a_connection(self):
        run, got = self.send("Send", "Send")
        self.assertEqual(len(got), 2, str(run))
        self.assertNotEqual(got[0].peer, got[1].peer)

    def test_json_lines(self):
        run, got = self.send("Get", "SMTPPort", "Send", json=True)
        objs = run.events()
        self.assertEqual(len(objs), len(run.lines))
        self.assertEqual(objs[0], {"operation": "Get", "name": "SMTPPort", "result": self.server.port})
        kinds = {o.get("event") for o in objs if "event" in o}
        self.assertEqual(kinds, {"Status", "Progress", "SendSuccesful"})
        percents = [o["PercentComplete"] for o in objs if o.get("event") == "Progress"]
        self.assertTrue(all(isinstance(p, int) and 0 <= p <= 100 for p in percents))
        self.assertEqual(percents[-1], 100)
        self.assertEqual(objs[-1], {"event": "SendSuccesful"})
        self.assertEqual(len(got), 1)


class RefusalTests(ServerTest):
    server_options = {"refuse": {"nobody@example.org": "550 5.1.1 No such user here"}}

    def test_refused_recipient_fails_the_send(self):
        run, got = self.send(expect_exit=1, json=True,
                             Recipient="ok@example.org;nobody@example.org;later@example.org")
        failed = [o for o in run.events() if o.get("event") == "SendFailed"]
        self.assertEqual(len(failed), 1, str(run))
        self.assertEqual(failed[0]["Explanation"], "550 5.1.1 No such user here\r\n\r\n")
        self.assertNotIn({"event": "SendSuccesful"}, run.events())
        self.assertEqual(got, [])

    def test_usage_errors_send_nothing(self):
        rows = [
            ("unknown property", ["--Bogus=1"]),
            ("misspelt property case", ["--smtphost=127.0.0.1"]),
            ("unknown operation", ["Sned"]),
            ("missing argument", ["Get"]),
            ("unreadable file", ["--Message:file=/nonexistent/larkpost/body.txt"]),
            ("bad integer", ["--SMTPPort=twenty-five"]),
        ]
        for name, extra in rows:
            with self.subTest(name):
                greetings = len(self.server.greetings)
                props = server_args(self.server.port)
                opts = [a for a in extra if a.startswith("--")]
                ops = [a for a in extra if not a.startswith("--")]
                run = run_postrider(*(props + opts + ops))
                self.assertEqual(run.returncode, 2, str(run))
                self.assertEqual(run.stdout, "")
                self.assertEqual(len(run.stderr.strip().splitlines()), 1, run.stderr)
                self.assertEqual(len(self.server.greetings), greetings)


class AuthTests(ServerTest):
    server_options = {"auth": ("mailuser", "s3cret pass")}

    def test_login_succeeds(self):
        m = self.send_one(UseAuthentication="true", Username="mailuser", Password="s3cret pass")
        self.assertEqual(m.mail_from, "sender@example.org")
        mechanism, data, ok = self.server.auth_attempts[-1]
        self.assertEqual((mechanism, data.login, ok), ("LOGIN", b"mailuser", True))

    def test_wrong_password_fails(self):
        run, got = self.send(expect_exit=1, UseAuthentication="true", Username="mailuser",
                             Password="wrong")
        self.assertEqual(run.failures(), ["535 5.7.8 Authentication credentials invalid\\r\\n\\r\\n"],
                         str(run))
        self.assertIn("Status: Host Login Failed!", run.lines)
        self.assertNotIn("SendSuccesful", run.lines)
        self.assertEqual(got, [])
        self.assertFalse(self.server.auth_attempts[-1][2])


if __name__ == "__main__":
    unittest.main(verbosity=2)
