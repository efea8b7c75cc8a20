"""postrider against Postfix's smtpd with Dovecot SASL, and Dovecot POP3 for POP3 before SMTP:
a private instance of each (see mailstack.py), mail delivered into a Maildir and read back.

Skipped only when the mail system itself cannot run here (not root); every login and POP3
before SMTP (on Dovecot's free port, through POP3Port) is tested."""

import time
import tempfile
import unittest

from mailstack import MESSAGE_PROPS, USERS, MailStack, check_message, make_attachment
from smtpserver import run_postrider

USER = "anna"
PASSWORD = USERS[USER]
STACK = None


def setUpModule():
    global STACK
    stack = MailStack()
    STACK = stack.__enter__()
    unittest.addModuleCleanup(stack.__exit__, None, None, None)


class StackTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="larkpost-e2e-")
        self.addCleanup(self.tmp.cleanup)

    def attachment(self, size=70000):
        return make_attachment(self.tmp.name, size)

    def send(self, port, *extra, expect_exit=0, **props):
        args = dict(MESSAGE_PROPS, SMTPHost="localhost", SMTPPort=port,
                    CACertificates=STACK.pki["ca"])
        args.update(props)
        before = STACK.delivered()
        run = run_postrider(*["--%s=%s" % kv for kv in args.items()], "--trace", *extra, "Send")
        self.assertEqual(run.returncode, expect_exit, str(run) + STACK.log()[-3000:])
        return run, before

    def delivered_one(self, run, before, count=1):
        got = STACK.wait_for_messages(count, before)
        self.assertEqual(len(got), count, str(run) + STACK.log()[-3000:])
        return got[0]

    def check_message(self, msg, attachment=None):
        check_message(self, msg, attachment)

    def check_sasl(self, before_log, method):
        self.assertTrue(STACK.wait_for_log("sasl_method=%s, sasl_username=%s" % (method, USER)),
                        STACK.log()[len(before_log):])


class SubmissionTests(StackTest):

    def test_starttls_login_delivers(self):
        log = STACK.log()
        att = self.attachment()
        run, before = self.send(STACK.ports["submission"], TLSMode=1, UseAuthentication="true",
                                Username=USER, Password=PASSWORD, Attachment=att[0])
        self.check_message(self.delivered_one(run, before)[0], att)
        self.check_sasl(log, "LOGIN")
        self.assertIn("C: STARTTLS", run.stderr)
        self.assertIn("C: AUTH LOGIN", run.stderr)
        self.assertNotIn(PASSWORD, run.stderr)

    def test_implicit_tls_login_delivers(self):
        log = STACK.log()
        att = self.attachment(11400 * 3 + 7)
        run, before = self.send(STACK.ports["smtps"], TLSMode=2, UseAuthentication="true",
                                Username=USER, Password=PASSWORD, Attachment=att[0])
        msg, raw = self.delivered_one(run, before)
        self.check_message(msg, att)
        self.check_sasl(log, "LOGIN")
        # Postfix notes the TLS of the session in its Received header.
        self.assertIn(b"using TLS", raw)

    def test_wrong_password_delivers_nothing(self):
        run, before = self.send(STACK.ports["submission"], TLSMode=1, UseAuthentication="true",
                                Username=USER, Password="not the password", expect_exit=1)
        self.assertIn("Status: Host Login Failed!", run.lines)
        self.assertEqual(len(run.failures()), 1, str(run))
        self.assertIn("535", run.failures()[0])
        self.assertEqual(STACK.wait_for_messages(1, before, seconds=1), [])

    def test_without_login_refused(self):
        # The submission port takes mail from logged-in clients only.
        run, before = self.send(STACK.ports["submission"], TLSMode=1, expect_exit=1)
        self.assertEqual(len(run.failures()), 1, str(run))
        self.assertTrue(run.failures()[0].startswith("5"), run.failures())
        self.assertEqual(STACK.wait_for_messages(1, before, seconds=1), [])

    def test_plain_login_delivers(self):
        log = STACK.log()
        run, before = self.send(STACK.ports["submission"], TLSMode=1, UseAuthentication="true",
                                AuthMechanism="PLAIN", Username=USER, Password=PASSWORD)
        self.check_message(self.delivered_one(run, before)[0])
        self.check_sasl(log, "PLAIN")

    def test_plain_over_implicit_tls_delivers(self):
        log = STACK.log()
        run, before = self.send(STACK.ports["smtps"], TLSMode=2, UseAuthentication="true",
                                AuthMechanism="PLAIN", Username="bert", Password=USERS["bert"])
        self.check_message(self.delivered_one(run, before)[0])
        self.assertTrue(STACK.wait_for_log("sasl_method=PLAIN, sasl_username=bert"))

    def test_token_login_not_offered_fails(self):
        run, before = self.send(STACK.ports["submission"], TLSMode=1, UseAuthentication="true",
                                AuthMechanism="XOAUTH2", Username=USER, AccessToken="tok.1",
                                expect_exit=1)
        self.assertEqual(len(run.failures()), 1, str(run))
        self.assertIn("XOAUTH2", run.failures()[0])
        self.assertNotIn("C: AUTH", run.stderr)
        self.assertEqual(STACK.wait_for_messages(1, before, seconds=1), [])


class PopBeforeSmtpTests(StackTest):

    def pop3_logins(self, at_least=0):
        # Dovecot's log process writes a moment after the login itself.
        deadline = time.monotonic() + 5
        while True:
            found = [l for l in STACK.log("dovecot").splitlines()
                     if "pop3-login" in l and "Login: user=<%s>" % USER in l]
            if len(found) >= at_least or time.monotonic() > deadline:
                return found
            time.sleep(0.1)

    def test_stls_then_send(self):
        logins = len(self.pop3_logins())
        run, before = self.send(STACK.ports["mx"], TLSMode=1, UsePopAuthentication="true",
                                POP3Host="localhost", POP3Port=STACK.ports["pop3"],
                                Username=USER, Password=PASSWORD)
        self.assertIn("Status: POP3 Authentication Successful...", run.lines)
        self.check_message(self.delivered_one(run, before)[0])
        new = self.pop3_logins(logins + 1)[logins:]
        self.assertEqual(len(new), 1, STACK.log("dovecot")[-2000:])
        self.assertIn("TLS", new[0])
        self.assertNotIn(PASSWORD, run.stderr)

    def test_implicit_tls_pop3_then_send(self):
        logins = len(self.pop3_logins())
        run, before = self.send(STACK.ports["smtps"], TLSMode=2, UsePopAuthentication="true",
                                POP3Host="localhost", POP3Port=STACK.ports["pop3s"],
                                UseAuthentication="true", Username=USER, Password=PASSWORD)
        self.check_message(self.delivered_one(run, before)[0])
        new = self.pop3_logins(logins + 1)[logins:]
        self.assertEqual(len(new), 1, STACK.log("dovecot")[-2000:])
        self.assertIn("TLS", new[0])

    def test_wrong_pop3_password_sends_nothing(self):
        run, before = self.send(STACK.ports["mx"], TLSMode=1, UsePopAuthentication="true",
                                POP3Host="localhost", POP3Port=STACK.ports["pop3"],
                                Username=USER, Password="wrong", expect_exit=1)
        self.assertEqual(len(run.failures()), 1, str(run))
        self.assertIn("-ERR", run.failures()[0])
        self.assertFalse([l for l in run.stderr.splitlines() if "C: MAIL" in l], run.stderr)
        self.assertEqual(STACK.wait_for_messages(1, before, seconds=1), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
