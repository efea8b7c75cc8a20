"""Text in every script, and hostile text, sent by postrider through a real SMTP server
(aiosmtpd) and read back with Python's email package (default policy): subjects, display
names, bodies and file names must come back equal; no line of the message may pass 998
octets, no header may hold raw 8-bit, and a body may not forge MIME parts."""

import datetime
import email.header
import email.utils
import os
import re
import tempfile
import unittest

from smtpserver import SmtpServer, run_postrider, server_args
from test_attachments import GIF, uu_blocks
from test_message import raw_header

# (label, text). Texts start and end with a character other than a blank: readers trim
# those from header values.
TEXTS = [
    ("latin-1", "Grüße aus Köln, ½ °C ¿qué?"),
    ("windows-1252 only", "Preis 5 € „Zitat“ – gut — …"),
    ("cyrillic", "Привет из Lark Post"),
    ("cjk", "山田 太郎"),
    ("emoji", "😀 Grinning 😀😀 👩‍👩‍👧"),
    ("combining marks", "e\u0301te\u0301 n\u0303 A\u030a Z\u0335\u0321"),
    ("mixed", "naïve café — 😀 日本語 Ελληνικά ﷺ"),
    ("c1 control", "before\u0085after"),
    ("very long", " ".join(["日本語のテキスト😀"] * 120)),
    ("long ascii with blanks", " ".join(["word"] * 800)),
    ("long run without blanks", "x" * 3000),
    ("long run of cjk", "語" * 1500),
    ("long runs with blanks between", "a" * 1200 + " " + "b" * 1200 + "  " + "c" * 1200 + " end"),
]

LATIN1_LABELS = {"latin-1", "long ascii with blanks", "long run without blanks",
                 "long runs with blanks between"}


def file_name_for(text):
    """A file name from text that a Linux file system takes: no "/", at most 255 octets."""
    name = text.replace("/", "_")
    while len((name + ".bin").encode("utf-8")) > 255:
        name = name[:-1]
    return name.rstrip() + ".bin"


def body_lines_as_sent(text):
    """Lines of a text that fits ISO-8859-1, cut as the body rules cut them (998, blanks)."""
    out = []
    for line in text.split("\r\n"):
        while len(line) >= 999:
            cut = line.rfind(" ", 0, 998)
            cut = 998 if cut < 0 else cut + 1
            out.append(line[:cut])
            line = line[cut:]
        out.append(line)
    return "\n".join(out)


def display_names(raw, field):
    """(display name, several encoded words) of each entry of an address header, read by RFC 2047 6.2:
    white space between two encoded words is no part of the text. (The email package's
    header registry keeps it inside a phrase, one blank per fold, so it reads a display
    name of more than one encoded word with blanks added, even the ones it writes itself.)"""
    out = []
    for entry in raw_header(raw, field).split(", \r\n\t"):
        phrase = re.sub(r"\s*<[^<>]*>$", "", entry)
        if phrase.startswith('"'):
            text = email.utils.unquote(phrase.replace("\r\n", ""))
        else:
            text = str(email.header.make_header(email.header.decode_header(phrase)))
        out.append((text, not phrase.startswith('"') and "\r\n" in phrase))
    return out


def old_boundaries(start, seconds):
    """Every boundary the date-based scheme would give from start on for seconds."""
    out = []
    serial = (start.date() - datetime.date(1899, 12, 30)).days
    midnight = datetime.datetime.combine(start.date(), datetime.time())
    first = int((start - midnight).total_seconds() * 1000)
    seen = set()
    for ms in range(first, first + seconds * 1000):
        value = round(ms * 125 / 108)
        if value not in seen:
            seen.add(value)
            out.append("----_=_NextPart_000_%08X.%08X" % (serial, value))
    return out


class TextTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.server = SmtpServer()
        cls.server.__enter__()
        cls.addClassCleanup(cls.server.__exit__, None, None, None)

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="larkpost-text-")
        self.addCleanup(self.tmp.cleanup)

    def write(self, name, data):
        path = os.path.join(self.tmp.name, name)
        mode = "wb" if isinstance(data, bytes) else "w"
        with open(path, mode, **({} if isinstance(data, bytes) else
                                 {"encoding": "utf-8", "newline": ""})) as f:
            f.write(data)
        return path

    def send_one(self, **props):
        before = len(self.server.messages)
        run = run_postrider(*server_args(self.server.port, **props))
        self.assertEqual(run.returncode, 0, str(run))
        self.assertIn("SendSuccesful", run.lines, str(run))
        got = self.server.messages[before:]
        self.assertEqual(len(got), 1)
        self.check_wire(got[0].content)
        return got[0]

    def check_wire(self, raw):
        """Line rules for every message: CR LF only, no NUL, nothing over 998 octets, and
        a header block of 7-bit text."""
        self.assertNotIn(b"\0", raw)
        self.assertEqual(raw.count(b"\r"), raw.count(b"\r\n"))
        self.assertEqual(raw.count(b"\n"), raw.count(b"\r\n"))
        for line in raw.split(b"\r\n"):
            self.assertLessEqual(len(line), 998, line[:80])
        head = raw.partition(b"\r\n\r\n")[0]
        self.assertTrue(head.isascii(), head)

    def test_texts_read_back_equal(self):
        for label, text in TEXTS:
            with self.subTest(label):
                name = file_name_for(text)
                data = os.urandom(300)
                m = self.send_one(**{
                    "Subject:file": self.write("subject", text),
                    "FromDisplayName:file": self.write("from", text),
                    "Recipient": "a@example.org;b@example.org",
                    "RecipientDisplayName:file": self.write("to", text + ";" + text[::-1].strip()),
                    "CcRecipient": "c@example.org",
                    "CcDisplayName:file": self.write("cc", text),
                    "Message:file": self.write("body", text + "\r\n.\r\n" + text),
                    "Attachment": self.write(name, data)})
                msg = m.parsed()
                self.assertEqual(msg["Subject"], text)
                names = {"From": [text], "To": [text, text[::-1].strip()], "Cc": [text]}
                for field, expected in names.items():
                    read = display_names(m.content, field)
                    self.assertEqual([t for t, _ in read], expected, field)
                    parsed = [a.display_name for a in msg[field].addresses]
                    for (t, several_words), p in zip(read, parsed):
                        if not several_words:
                            self.assertEqual(p, t, field)
                self.assertEqual([a.addr_spec for a in msg["To"].addresses], ["a@example.org", "b@example.org"])
                self.assertEqual(msg["From"].addresses[0].addr_spec, "sender@example.org")
                body, part = msg.iter_parts()
                expected = text + "\r\n.\r\n" + text
                if label in LATIN1_LABELS:
                    expected = body_lines_as_sent(expected)
                self.assertEqual(body.get_content().replace("\r\n", "\n"), expected.replace("\r\n", "\n") + "\n")
                self.assertEqual(part.get_filename(), name)
                self.assertEqual(part.get_content(), data)
                if label in LATIN1_LABELS:
                    self.assertEqual(body.get_content_charset(), "iso-8859-1")
                    self.assertIn(body["Content-Transfer-Encoding"], ("7bit", "8bit"))
                else:
                    self.assertEqual(body.get_content_charset(), "utf-8")
                    self.assertEqual(body["Content-Transfer-Encoding"], "quoted-printable")
                    # Without 8BITMIME nothing 8-bit goes on the wire at all.
                    self.assertTrue(m.content.isascii())

    def test_code_page_text_as_before(self):
        text = "Grüße aus Köln"
        m = self.send_one(Subject=text, FromDisplayName=text,
                          **{"Message:file": self.write("body", text)})
        head = m.content.partition(b"\r\n\r\n")[0].decode("ascii")
        self.assertIn("\r\nSubject: =?ISO-8859-1?B?R3L832UgYXVzIEv2bG4=?=\r\n", head)
        self.assertIn("\r\nFrom: =?ISO-8859-1?B?R3L832UgYXVzIEv2bG4=?= <sender@example.org>\r\n", head)
        self.assertIn('\r\n\tcharset="iso-8859-1"\r\nContent-Transfer-Encoding: 8bit', head)
        self.assertEqual(m.body_bytes(), text.encode("latin-1") + b"\r\n")

    def test_html_and_embedded_pictures_in_any_script(self):
        for label, text in TEXTS[:8]:
            with self.subTest(label):
                name = file_name_for(text)[:-4] + ".gif"
                pic = self.write(name, GIF)
                html = "<p>%s</p><img src=\"/pictures/%s\" alt=\"%s\">" % (text, name, text)
                m = self.send_one(AsHTML="true", Attachment=pic, **{"Message:file": self.write("body.html", html)})
                msg = m.parsed()
                self.assertEqual(msg.get_content_type(), "multipart/related")
                body, part = msg.iter_parts()
                cid = part["Content-ID"]
                self.assertRegex(cid, MSG_ID)
                self.assertEqual(body.get_content().rstrip("\r\n"),
                                 html.replace("/pictures/" + name, "cid:" + cid[1:-1]))
                self.assertEqual(part.get_filename(), name)
                self.assertEqual(part.get_content(), GIF)

    def test_uuencode_with_text_in_any_script(self):
        for label, text in TEXTS[:8]:
            with self.subTest(label):
                name = file_name_for(text)
                data = os.urandom(200)
                m = self.send_one(EncodeType=1, Subject=text, Attachment=self.write(name, data),
                                  **{"Message:file": self.write("body", text)})
                msg = m.parsed()
                self.assertEqual(msg["Subject"], text)
                uu_name = name if name.isascii() else re.sub(
                    "[^\x20-\x7e]|%", lambda c: "".join("%%%02X" % b for b in c.group().encode()), name)
                if label == "latin-1":
                    # As before: no MIME lines, the body in ISO-8859-1 bytes.
                    self.assertNotIn(b"MIME-Version", m.content)
                    self.assertTrue(m.body_bytes().startswith(text.encode("latin-1") + b"\r\n\r\nbegin 600 "))
                    self.assertEqual(uu_blocks(m.content), {uu_name: data})
                else:
                    self.assertEqual(msg.get_content_charset(), "utf-8")
                    self.assertEqual(msg["Content-Transfer-Encoding"], "quoted-printable")
                    content = msg.get_content()
                    self.assertTrue(content.startswith(text + "\r\n\r\nbegin 600 ")
                                    or content.startswith(text + "\n\nbegin 600 "), content[:200])
                    decoded = content.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")
                    self.assertEqual(uu_blocks(decoded), {uu_name: data})

    def test_nul_in_every_text(self):
        text = "a\0b"
        m = self.send_one(**{
            "Subject:file": self.write("subject", "Sub" + text),
            "FromDisplayName:file": self.write("from", "From" + text),
            "RecipientDisplayName:file": self.write("to", "To" + text),
            "ReplyToAddress:file": self.write("reply", "r\0@example.org"),
            "Message:file": self.write("body", "Body" + text + "\r\nnext")})
        msg = m.parsed()
        self.assertEqual(msg["Subject"], "Suba b")
        self.assertEqual(msg["From"].addresses[0].display_name, "Froma b")
        self.assertEqual(msg["To"].addresses[0].display_name, "Toa b")
        self.assertIn(b"\r\nReply-to: <r @example.org>\r\n", m.content)
        # The body keeps its NUL, quoted-printable: 7bit and 8bit may not carry one.
        self.assertEqual(msg["Content-Transfer-Encoding"], "quoted-printable")
        self.assertEqual(msg.get_content_charset(), "iso-8859-1")
        self.assertEqual(msg.get_content().replace("\r\n", "\n"), "Body" + text + "\nnext\n")

    def test_content_base_quoted_and_encoded(self):
        rows = [("quote", 'http://example.org/a"b/', r'"http://example.org/a\"b/"'),
                ("beyond ascii", "http://bücher.example/straße/", '"http://b%C3%BCcher.example/stra%C3%9Fe/"')]
        for label, base, written in rows:
            with self.subTest(label):
                m = self.send_one(AsHTML="true", ContentBase=base, Message="<p>x</p>")
                self.assertIn(b"\r\nContent-Base: " + written.encode() + b"\r\n", m.content)

    def test_forged_parts_stay_in_the_body(self):
        # The body lists every boundary the old date-based scheme could give in the next
        # seconds, each opening a part that attaches "evil.exe".
        candidates = old_boundaries(datetime.datetime.now(), 3)
        forged = "".join("--%s\r\nContent-Type: application/octet-stream; name=\"evil.exe\"\r\n"
                         "Content-Disposition: attachment; filename=\"evil.exe\"\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\nTVqQAAMAAAAEAAAA\r\n" % b
                         for b in candidates)
        body = "Hello\r\n" + forged + "--" + candidates[-1] + "--\r\n"
        m = self.send_one(Attachment=self.write("real.txt", b"real"), **{"Message:file": self.write("body", body)})
        msg = m.parsed()
        parts = list(msg.iter_parts())
        self.assertEqual(len(parts), 2)
        self.assertEqual([p.get_filename() for p in parts], [None, "real.txt"])
        self.assertNotIn(msg.get_boundary(), body)
        self.assertEqual(parts[0].get_content().replace("\r\n", "\n"), body.replace("\r\n", "\n") + "\n")

    def test_line_break_in_a_picture_name(self):
        # The name's LF once took the CR of a body line break with it into the "cid:" text.
        name = "\nlogo.gif"
        pic = self.write(name, GIF)
        html = '<img src="a\r\nlogo.gif">'
        m = self.send_one(AsHTML="true", Attachment=pic, **{"Message:file": self.write("body.html", html)})
        parts = list(m.parsed().iter_parts())
        self.assertEqual(len(parts), 2)
        self.assertEqual(parts[1].get_content(), GIF)

    def test_rewrite_that_lengthens_a_line(self):
        # 66 references on a line of 990 characters: "cid:...@embedded" makes it 1848.
        pic = self.write("a.gif", GIF)
        html = "<img src=a.gif>" * 66 + "\r\n<p>end</p>"
        m = self.send_one(AsHTML="true", Attachment=pic, **{"Message:file": self.write("body.html", html)})
        body, part = m.parsed().iter_parts()
        self.assertEqual(body["Content-Transfer-Encoding"], "quoted-printable")
        self.assertEqual(body.get_content().replace("\r\n", "\n"),
                         ("<img src=cid:a.gif@embedded>" * 66 + "\r\n<p>end</p>\r\n").replace("\r\n", "\n"))

    def test_hostile_picture_names(self):
        for name in ["logo 1.gif", "x>y.gif", "a@b.gif", "50%.gif", "quote'.gif", ".hidden.gif", "Grüße.gif"]:
            with self.subTest(name):
                pic = self.write(name, GIF)
                html = '<p>x</p><img src="file:///pictures/%s">' % name
                m = self.send_one(AsHTML="true", Attachment=pic, **{"Message:file": self.write("body.html", html)})
                body, part = m.parsed().iter_parts()
                cid = part["Content-ID"]
                self.assertRegex(cid, MSG_ID)
                self.assertEqual(body.get_content().rstrip("\r\n"),
                                 '<p>x</p><img src="cid:%s">' % cid[1:-1])
                self.assertEqual(part.get_filename(), name)


# RFC 5322 3.6.4 without the obsolete forms: "<" dot-atom-text "@" dot-atom-text ">". The
# names of earlier versions (dot-atom-text without "@") stay as they were.
_ATEXT = r"[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]"
_DOT_ATOM = r"%s+(?:\.%s+)*" % (_ATEXT, _ATEXT)
MSG_ID = r"^<%s@%s>$" % (_DOT_ATOM, _DOT_ATOM)


if __name__ == "__main__":
    unittest.main(verbosity=2)
