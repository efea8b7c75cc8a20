"""TLS against Debian's aiosmtpd: STARTTLS (required by the server, AUTH only after it) and
TLS from the first byte, with certificates from a CA made here and trusted through
CACertificates; and the refusals that must never fall back to plain text."""

import tempfile
import unittest

from smtpserver import SmtpServer, run_postrider, server_args
from testpki import make_pki

USER, PASSWORD = "anna", "S3cret-pw"


class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory(prefix="larkpost-pki-")
        cls.pki = make_pki(cls._dir.name)

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def server(self, tls, auth=None):
        return SmtpServer(auth=auth, tls=tls, certfile=self.pki["server"], keyfile=self.pki["key"])

    def test_starttls_login_and_send(self):
        with self.server("starttls", auth=(USER, PASSWORD)) as srv:
            run = run_postrider(*server_args(srv.port, SMTPHost="localhost", TLSMode=1,
                                             CACertificates=self.pki["ca"],
                                             UseAuthentication="true", Username=USER,
                                             Password=PASSWORD),
                                "--trace", "Send")
            self.assertEqual(run.returncode, 0, str(run))
            self.assertIn("SendSuccesful", run.lines)
            self.assertEqual(len(srv.messages), 1)
            self.assertEqual(srv.messages[0].rcpt_tos, ["rcpt@example.org"])
            self.assertTrue(any(ok for _, _, ok in srv.auth_attempts))
            self.assertIn("C: STARTTLS", run.stderr)
            self.assertIn("C: AUTH LOGIN", run.stderr)
            self.assertNotIn(PASSWORD, run.stderr)

    def test_implicit_tls(self):
        with self.server("implicit") as srv:
            run = run_postrider(*server_args(srv.port, SMTPHost="localhost", TLSMode=2,
                                             CACertificates=self.pki["ca"]), "Send")
            self.assertEqual(run.returncode, 0, str(run))
            self.assertEqual(len(srv.messages), 1)

    def test_untrusted_certificate_fails(self):
        for extra in ({}, {"CACertificates": self.pki["otherca"]}):
            with self.subTest(extra=extra), self.server("starttls") as srv:
                run = run_postrider(*server_args(srv.port, SMTPHost="localhost", TLSMode=1, **extra),
                                    "Send")
                self.assertEqual(run.returncode, 1, str(run))
                failures = run.failures()
                self.assertEqual(len(failures), 1, str(run))
                self.assertTrue(failures[0].startswith("TLS handshake failed: "), failures[0])
                self.assertEqual(srv.messages, [])

    def test_plain_server_refused_in_starttls_mode(self):
        with SmtpServer() as srv:
            run = run_postrider(*server_args(srv.port, TLSMode=1), "Send")
            self.assertEqual(run.returncode, 1, str(run))
            self.assertEqual(run.failures(), [
                "The SMTP Host does not offer STARTTLS; nothing was sent unencrypted\\r\\n"])
            self.assertEqual(srv.messages, [])


if __name__ == "__main__":
    unittest.main()
