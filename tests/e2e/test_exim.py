"""postrider against Exim (Debian's exim4-daemon-light, unpacked beside Postfix) with plaintext
PLAIN and LOGIN authenticators and no TLS: mail delivered into a Maildir and read back.

Skipped only when Exim itself cannot run here (not root, not unpacked, its user missing)."""

import tempfile
import unittest

from mailstack import MESSAGE_PROPS, USERS, Exim, check_message, make_attachment
from smtpserver import run_postrider

USER = "anna"
PASSWORD = USERS[USER]
EXIM = None


def setUpModule():
    global EXIM
    exim = Exim()
    EXIM = exim.__enter__()
    unittest.addModuleCleanup(exim.__exit__, None, None, None)


class EximTests(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="larkpost-e2e-")
        self.addCleanup(self.tmp.cleanup)

    def send(self, expect_exit=0, **props):
        args = dict(MESSAGE_PROPS, SMTPHost="127.0.0.1", SMTPPort=EXIM.port)
        args.update(props)
        before = EXIM.delivered()
        run = run_postrider(*["--%s=%s" % kv for kv in args.items()], "--trace", "Send")
        self.assertEqual(run.returncode, expect_exit, str(run) + EXIM.log()[-2000:])
        return run, before

    def test_login_delivers(self):
        att = make_attachment(self.tmp.name, 50000)
        run, before = self.send(UseAuthentication="true", Username=USER, Password=PASSWORD,
                                Attachment=att[0])
        got = EXIM.wait_for_messages(1, before)
        self.assertEqual(len(got), 1, str(run) + EXIM.log()[-2000:])
        check_message(self, got[0][0], att)
        self.assertIn("A=login_server:%s" % USER, EXIM.log())
        self.assertIn("C: AUTH LOGIN", run.stderr)
        self.assertNotIn(PASSWORD, run.stderr)
        # The Cc copy went to its own mailbox.
        self.assertTrue(EXIM.wait_for_messages(1, (), mailbox="cc"))

    def test_wrong_password_delivers_nothing(self):
        run, before = self.send(expect_exit=1, UseAuthentication="true", Username=USER,
                                Password="falsch")
        self.assertIn("Status: Host Login Failed!", run.lines)
        self.assertEqual(len(run.failures()), 1, str(run))
        self.assertIn("535", run.failures()[0])
        self.assertEqual(EXIM.wait_for_messages(1, before, seconds=1), [])

    def test_without_login_refused(self):
        run, before = self.send(expect_exit=1)
        self.assertEqual(len(run.failures()), 1, str(run))
        self.assertIn("authentication required", run.failures()[0])
        self.assertEqual(EXIM.wait_for_messages(1, before, seconds=1), [])

    def test_plain_delivers(self):
        run, before = self.send(UseAuthentication="true", AuthMechanism="PLAIN",
                                Username="bert", Password=USERS["bert"])
        got = EXIM.wait_for_messages(1, before)
        self.assertEqual(len(got), 1, str(run) + EXIM.log()[-2000:])
        check_message(self, got[0][0])
        self.assertIn("A=plain_server:bert", EXIM.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
