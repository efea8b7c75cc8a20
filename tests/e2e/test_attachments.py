"""Attachments sent by postrider to a real SMTP server (aiosmtpd), decoded byte for byte:
Base64 MIME parts, UUencode blocks, embedded HTML pictures, several files, awkward names."""

import binascii
import os
import random
import re
import tempfile
import unittest

from smtpserver import SmtpServer, postrider_path, run_postrider, server_args

# Sizes around the 57-byte Base64 line, the 11,400-byte piece, the 45-byte UUencode line
# (14 bytes make a line that starts with "."), and a few MB of random data.
SIZES = [1, 14, 45, 56, 57, 58, 59, 11400, 11401, 3 * 1024 * 1024 + 7]

# A 1x1 GIF.
GIF = (b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00"
       b"\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def uu_blocks(raw):
    """{name: bytes} of every "begin 600 NAME" ... "end" block in a raw message.

    A line is the length character and four characters per three bytes; the last group
    of a line is padded with "=" (not "`"), which binascii does not accept, so each line
    is checked for exactly that padding and decoded without it.
    """
    blocks = {}
    for m in re.finditer(rb"(?m)^begin 600 ([^\r\n]*)\r\n(.*?)^end\r\n", raw, re.S):
        out = bytearray()
        for line in m.group(2).split(b"\r\n")[:-1]:
            n = line[0] - 32 if line[0] != 0x60 else 0
            if not 1 <= n <= 45:
                raise AssertionError("bad UUencode length character in %r" % line[:10])
            full, rest = divmod(n, 3)
            data_chars = 4 * full + (rest + 1 if rest else 0)
            pad = line[1 + data_chars:]
            if pad != b"=" * ((3 - rest) if rest else 0):
                raise AssertionError("bad UUencode line end %r" % line[-8:])
            decoded = binascii.a2b_uu(line[:1 + data_chars])
            if len(decoded) != n:
                raise AssertionError("UUencode line decodes to %d bytes, not %d" % (len(decoded), n))
            out += decoded
        blocks[m.group(1).decode("latin-1")] = bytes(out)
    return blocks


class AttachmentTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.server = SmtpServer()
        cls.server.__enter__()
        cls.addClassCleanup(cls.server.__exit__, None, None, None)

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="larkpost-att-")
        self.addCleanup(self.tmp.cleanup)

    def make_file(self, name, data, folder=""):
        d = os.path.join(self.tmp.name, folder)
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def send_one(self, paths, **props):
        before = len(self.server.messages)
        props.setdefault("Attachment", ";".join(paths))
        run = run_postrider(*server_args(self.server.port, **props))
        self.assertEqual(run.returncode, 0, str(run))
        self.assertIn("SendSuccesful", run.lines, str(run))
        got = self.server.messages[before:]
        self.assertEqual(len(got), 1)
        percents = [int(l.split(": ")[1]) for l in run.lines if l.startswith("Progress: ")]
        self.assertEqual(percents[-1], 100)
        return got[0]

    def test_base64_sizes(self):
        for size in SIZES:
            with self.subTest(size=size):
                data = random_bytes(size, size)
                path = self.make_file("data%d.bin" % size, data)
                m = self.send_one([path], Message="See the file.")
                msg = m.parsed()
                self.assertEqual(msg.get_content_type(), "multipart/mixed")
                body, part = msg.iter_parts()
                self.assertEqual(body.get_content_type(), "text/plain")
                self.assertEqual(body.get_content().rstrip("\r\n"), "See the file.")
                self.assertEqual(part.get_filename(), "data%d.bin" % size)
                self.assertEqual(part.get_content_disposition(), "attachment")
                self.assertEqual(part["Content-Transfer-Encoding"], "base64")
                self.assertIsNone(part["Content-ID"])
                self.assertEqual(part.get_content(), data)
                lines = part.get_payload().split("\r\n")
                self.assertEqual(lines.pop(), "")
                boundary = msg.get_boundary().encode()
                # The last line, its CR LF, an empty line, then the closing boundary.
                self.assertTrue(m.content.endswith(
                    lines[-1].encode() + b"\r\n\r\n--" + boundary + b"--\r\n"))
                self.assertTrue(all(len(l) == 76 for l in lines[:-1]))
                self.assertEqual(len(lines[-1]), 76 if (size % 57 == 0) else ((size % 57 + 2) // 3) * 4)

    def test_uuencode_sizes(self):
        for size in SIZES:
            with self.subTest(size=size):
                data = random_bytes(size, size + 1)
                name = "data%d.bin" % size
                path = self.make_file(name, data)
                m = self.send_one([path], EncodeType=1, Message="See the file.")
                self.assertEqual(uu_blocks(m.content), {name: data})
                head = m.content.partition(b"\r\n\r\n")[0]
                for field in (b"MIME-Version", b"Content-Type", b"Content-Transfer-Encoding"):
                    self.assertNotIn(field, m.content)
                self.assertTrue(head.split(b"\r\n")[-1].startswith(b"Date: "))
                self.assertTrue(m.body_bytes().startswith(b"See the file.\r\n\r\nbegin 600 "))

    def test_several_files_in_order(self):
        files = [("notes.txt", b"plain text\r\nsecond line\r\n"),
                 ("blob.bin", random_bytes(70000, 1)),
                 ("empty-ish.dat", b"\x00")]
        paths = [self.make_file(n, d) for n, d in files]
        with self.subTest("base64"):
            m = self.send_one(paths)
            parts = list(m.parsed().iter_parts())[1:]
            self.assertEqual([(p.get_filename(), p.get_content()) for p in parts],
                             [(n, d if not n.endswith(".txt") else d.decode()) for n, d in files])
            self.assertEqual(parts[0].get_content_type(), "text/plain")
            self.assertEqual(parts[1].get_content_type(), "application/octet-stream")
        with self.subTest("uuencode"):
            m = self.send_one(paths, EncodeType=1)
            self.assertEqual(uu_blocks(m.content), dict(files))
            order = [m.content.index(b"begin 600 " + n.encode()) for n, _ in files]
            self.assertEqual(order, sorted(order))

    def test_embedded_picture_makes_related_message(self):
        logo = self.make_file("logo.gif", GIF)
        other = self.make_file("report.bin", b"not embedded")
        html = ('<html><body><p>Our logo.gif:</p><img src="/some/dir/logo.gif" alt="x">'
                '</body></html>')
        m = self.send_one([logo, other], AsHTML="true", Message=html)
        msg = m.parsed()
        self.assertEqual(msg.get_content_type(), "multipart/related")
        body, pic, rep = msg.iter_parts()
        self.assertEqual(body.get_content_type(), "text/html")
        text = body.get_content()
        self.assertIn('<img src="cid:logo.gif@embedded" alt="x">', text)
        self.assertIn("<p>Our logo.gif:</p>", text)          # outside a tag: unchanged
        self.assertEqual(pic["Content-ID"], "<logo.gif@embedded>")
        self.assertEqual(pic.get_content_type(), "image/gif")
        self.assertEqual(pic.get_content(), GIF)
        self.assertIsNone(rep["Content-ID"])
        self.assertEqual(rep.get_content(), b"not embedded")

    def test_html_without_reference_stays_mixed(self):
        logo = self.make_file("logo.gif", GIF)
        m = self.send_one([logo], AsHTML="true", Message="<p>no picture here</p>")
        msg = m.parsed()
        self.assertEqual(msg.get_content_type(), "multipart/mixed")
        self.assertNotIn(b"Content-ID", m.content)

    def test_awkward_file_names(self):
        # (label, file name, the name as written inside quotes or None when it is encoded,
        #  the name on the UUencode "begin" line)
        rows = [("quote", 'say "hi".bin', 'say \\"hi\\".bin', 'say "hi".bin'),
                ("blanks", "two  blanks .bin", "two  blanks .bin", "two  blanks .bin"),
                # Not ASCII: RFC 2231 for MIME readers, percent-encoded UTF-8 for uudecode.
                ("8-bit", "Grüße.bin", None, "Gr%C3%BC%C3%9Fe.bin")]
        for label, name, quoted, uu_name in rows:
            with self.subTest(label):
                data = random_bytes(100, label)
                path = self.make_file(name, data)
                m = self.send_one([path])
                part = list(m.parsed().iter_parts())[1]
                self.assertEqual(part.get_content(), data)
                self.assertEqual(part.get_filename(), name)
                self.assertEqual(part.get_param("name"), name)
                if quoted is not None:
                    self.assertIn(b'\tname="' + quoted.encode() + b'"\r\n', m.content)
                    self.assertIn(b'\tfilename="' + quoted.encode() + b'"\r\n', m.content)
                else:
                    self.assertTrue(m.content.isascii())
                m = self.send_one([path], EncodeType=1)
                self.assertEqual(uu_blocks(m.content), {uu_name: data})

    def test_file_that_reports_no_size_is_sent_whole(self):
        # /proc/self/cmdline reports size 0 yet holds postrider's own arguments, NUL-ended.
        for encode_type in (0, 1):
            with self.subTest(EncodeType=encode_type):
                args = server_args(self.server.port, Attachment="/proc/self/cmdline",
                                   EncodeType=encode_type)
                expected = b"".join(os.fsencode(a) + b"\0" for a in [postrider_path()] + args)
                before = len(self.server.messages)
                run = run_postrider(*args)
                self.assertEqual(run.returncode, 0, str(run))
                m = self.server.messages[before]
                if encode_type == 0:
                    part = list(m.parsed().iter_parts())[1]
                    self.assertEqual(part.get_filename(), "cmdline")
                    self.assertEqual(part.get_content(), expected)
                else:
                    self.assertEqual(uu_blocks(m.content), {"cmdline": expected})

    def test_missing_file_sends_nothing(self):
        before = len(self.server.messages)
        run = run_postrider(*server_args(self.server.port,
                                         Attachment=os.path.join(self.tmp.name, "gone.bin")))
        self.assertEqual(run.returncode, 1, str(run))
        self.assertEqual(run.failures(), ["The file you tried to attach does not exist\\r\\n"])
        self.assertEqual(len(self.server.messages), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
