"""Logins against Debian's aiosmtpd as shipped: LOGIN and PLAIN from its own code, XOAUTH2 and
OAUTHBEARER through handler methods that check the token and answer a bad one with the
error flow of RFC 7628 (334 with a Base64 JSON error, the client's closing response, 535).

postrider speaks every one of these mechanisms: a login that does not work fails its tests,
none is skipped."""

import base64
import json
import socket
import unittest

from smtpserver import TOKEN_ERROR, SmtpServer, TokenLogin, run_postrider, server_args

USER, PASSWORD = "mailuser@example.org", "s3cret pass"
TOKEN = "ya29.A0ARrdaM-test_token~1+2/3=="


def send(srv, *extra, **props):
    return run_postrider(*server_args(srv.port, UseAuthentication="true", **props), "--trace",
                         *extra, "Send")


def client_lines(run):
    """The commands postrider sent, as its trace shows them."""
    return [l.split("C: ", 1)[1] for l in run.stderr.splitlines() if "C: " in l]


def server_lines(run):
    return [l.split("S: ", 1)[1] for l in run.stderr.splitlines() if "S: " in l]


class LoginTests(unittest.TestCase):

    def test_login_in_upper_case_answers_both_prompts(self):
        # aiosmtpd matches mechanism names exactly and prompts "User Name" and "Password".
        with SmtpServer(auth=(USER, PASSWORD)) as srv:
            run = send(srv, Username=USER, Password=PASSWORD)
            self.assertEqual(run.returncode, 0, str(run))
            self.assertEqual(srv.auth_commands, ["LOGIN"])
            self.assertIn("AUTH LOGIN", client_lines(run))
            mechanism, data, ok = srv.auth_attempts[-1]
            self.assertEqual((mechanism, data.login, data.password, ok),
                             ("LOGIN", USER.encode(), PASSWORD.encode(), True))
            self.assertEqual(len(srv.messages), 1)
            self.assertNotIn(PASSWORD, run.stderr)
            self.assertNotIn(base64.b64encode(PASSWORD.encode()).decode(), run.stderr)

    def test_login_chosen_when_every_mechanism_is_offered(self):
        with SmtpServer(auth=(USER, PASSWORD), token=(USER, TOKEN)) as srv:
            run = send(srv, Username=USER, Password=PASSWORD)
            self.assertEqual(run.returncode, 0, str(run))
            self.assertEqual(srv.auth_commands, ["LOGIN"])
            self.assertEqual(len(srv.messages), 1)


class SecretFromCommandTests(unittest.TestCase):

    def test_password_from_a_command(self):
        with SmtpServer(auth=(USER, PASSWORD)) as srv:
            # The helper prints the password with a line end, as password managers do.
            run = send(srv, "--Password:command=printf '%s\\n' '" + PASSWORD + "'", Username=USER)
            self.assertEqual(run.returncode, 0, str(run))
            mechanism, data, ok = srv.auth_attempts[-1]
            self.assertEqual((data.password, ok), (PASSWORD.encode(), True))
            self.assertEqual(len(srv.messages), 1)

    def test_failing_command_sends_nothing(self):
        for command in ("exit 1", "kill -9 $$", "/nonexistent/token-helper"):
            with self.subTest(command=command), SmtpServer(auth=(USER, PASSWORD)) as srv:
                run = send(srv, "--Password:command=" + command, Username=USER)
                self.assertEqual(run.returncode, 2, str(run))
                self.assertEqual(run.stdout, "")
                self.assertIn("the command for Password failed", run.stderr)
                self.assertEqual(srv.greetings, [])
                self.assertEqual(srv.messages, [])


class PlainTests(unittest.TestCase):

    def test_plain_in_one_round_trip(self):
        with SmtpServer(auth=(USER, PASSWORD)) as srv:
            run = send(srv, AuthMechanism="PLAIN", Username=USER, Password=PASSWORD)
            self.assertEqual(run.returncode, 0, str(run))
            self.assertEqual(srv.auth_commands, ["PLAIN"])
            mechanism, data, ok = srv.auth_attempts[-1]
            self.assertEqual((mechanism, data.login, data.password, ok),
                             ("PLAIN", USER.encode(), PASSWORD.encode(), True))
            # The initial response rides on the AUTH line: no challenge in between.
            self.assertFalse([l for l in server_lines(run) if l.startswith("334")], run.stderr)
            self.assertEqual(len(srv.messages), 1)
            self.assertNotIn(PASSWORD, run.stderr)
            self.assertNotIn(base64.b64encode(b"\0" + USER.encode() + b"\0" + PASSWORD.encode())
                             .decode(), run.stderr)

    def test_plain_sends_utf8(self):
        password = "Grüße-€"
        with SmtpServer(auth=(USER, password)) as srv:
            run = send(srv, AuthMechanism="PLAIN", Username=USER, Password=password)
            self.assertEqual(run.returncode, 0, str(run))
            self.assertEqual(srv.auth_attempts[-1][1].password, password.encode("utf-8"))

    def test_automatic_takes_plain_when_login_is_not_offered(self):
        with SmtpServer(auth=(USER, PASSWORD), offer=["PLAIN"]) as srv:
            run = send(srv, Username=USER, Password=PASSWORD)
            self.assertEqual(run.returncode, 0, str(run))
            self.assertEqual(srv.auth_commands, ["PLAIN"])
            self.assertEqual(len(srv.messages), 1)

    def test_wrong_password_fails(self):
        with SmtpServer(auth=(USER, PASSWORD)) as srv:
            run = send(srv, AuthMechanism="PLAIN", Username=USER, Password="wrong")
            self.assertEqual(run.returncode, 1, str(run))
            failures = run.failures()
            self.assertEqual(len(failures), 1, str(run))
            self.assertIn("535", failures[0])
            self.assertEqual(srv.messages, [])

    def test_named_mechanism_not_offered_fails_without_falling_back(self):
        with SmtpServer(auth=(USER, PASSWORD), offer=["LOGIN"]) as srv:
            run = send(srv, AuthMechanism="PLAIN", Username=USER, Password=PASSWORD)
            self.assertEqual(run.returncode, 1, str(run))
            failures = run.failures()
            self.assertEqual(len(failures), 1, str(run))
            self.assertIn("PLAIN", failures[0])
            self.assertEqual(srv.auth_commands, [])
            self.assertFalse([l for l in client_lines(run) if l.upper().startswith("MAIL")])
            self.assertEqual(srv.messages, [])


class TokenTests(unittest.TestCase):
    """XOAUTH2 and OAUTHBEARER; each test names the mechanism it needs."""

    def check_refused(self, srv, run, mechanism):
        self.assertEqual(run.returncode, 1, str(run))
        failures = run.failures()
        self.assertEqual(len(failures), 1, str(run))
        # The server's JSON error, decoded, is in the explanation.
        self.assertIn('"status":"invalid_token"', failures[0].replace('\\"', '"'))
        # "refused": the client closed the error flow with the response the mechanism needs.
        self.assertEqual([(m, o) for m, _, o in srv.token_attempts], [(mechanism, "refused")])
        self.assertEqual(srv.messages, [])

    def test_xoauth2_named(self):
        with SmtpServer(token=(USER, TOKEN)) as srv:
            run = send(srv, AuthMechanism="XOAUTH2", Username=USER, AccessToken=TOKEN)
            self.assertEqual(run.returncode, 0, str(run))
            self.assertEqual(srv.token_attempts,
                             [("XOAUTH2", TokenLogin(USER, TOKEN, None, None), "accepted")])
            self.assertEqual(len(srv.messages), 1)
            self.assertNotIn(TOKEN, run.stderr)

    def test_xoauth2_bad_token_error_flow(self):
        with SmtpServer(token=(USER, TOKEN)) as srv:
            run = send(srv, AuthMechanism="XOAUTH2", Username=USER, AccessToken="expired.token")
            self.check_refused(srv, run, "XOAUTH2")

    def test_automatic_token_takes_xoauth2_without_oauthbearer(self):
        with SmtpServer(auth=(USER, PASSWORD), token=(USER, TOKEN),
                        offer=["LOGIN", "PLAIN", "XOAUTH2"]) as srv:
            run = send(srv, Username=USER, Password=PASSWORD, AccessToken=TOKEN)
            self.assertEqual(run.returncode, 0, str(run))
            self.assertEqual(srv.auth_commands, ["XOAUTH2"])

    def test_automatic_token_prefers_oauthbearer(self):
        with SmtpServer(auth=(USER, PASSWORD), token=(USER, TOKEN)) as srv:
            run = send(srv, Username=USER, Password=PASSWORD, AccessToken=TOKEN)
            self.assertEqual(run.returncode, 0, str(run))
            self.assertEqual(srv.auth_commands, ["OAUTHBEARER"])
            # RFC 7628: the host and port the client connected to.
            self.assertEqual(srv.token_attempts,
                             [("OAUTHBEARER", TokenLogin(USER, TOKEN, "127.0.0.1", srv.port),
                               "accepted")])
            self.assertEqual(len(srv.messages), 1)
            self.assertNotIn(TOKEN, run.stderr)

    def test_oauthbearer_bad_token_error_flow(self):
        with SmtpServer(token=(USER, TOKEN)) as srv:
            run = send(srv, AuthMechanism="OAUTHBEARER", Username=USER, AccessToken="expired")
            self.check_refused(srv, run, "OAUTHBEARER")

    def test_token_mechanism_not_offered_fails(self):
        with SmtpServer(auth=(USER, PASSWORD), token=(USER, TOKEN), offer=["LOGIN", "XOAUTH2"]) as srv:
            run = send(srv, AuthMechanism="OAUTHBEARER", Username=USER, AccessToken=TOKEN)
            self.assertEqual(run.returncode, 1, str(run))
            self.assertEqual(len(run.failures()), 1, str(run))
            self.assertIn("OAUTHBEARER", run.failures()[0])
            self.assertEqual(srv.auth_commands, [])
            self.assertEqual(srv.messages, [])


class ServerSelfCheck(unittest.TestCase):
    """The token handlers themselves, driven line by line over a socket: the server side is
    proven apart from the client, so a client test that fails points at the client."""

    def dialogue(self, srv, lines):
        with socket.create_connection(("127.0.0.1", srv.port), timeout=10) as s:
            f = s.makefile("rb")

            def reply():
                out = []
                while True:
                    line = f.readline().decode()
                    out.append(line.rstrip("\r\n"))
                    if len(line) < 4 or line[3] != "-":
                        return out
            replies = [reply()]
            for line in lines:
                s.sendall(line.encode() + b"\r\n")
                replies.append(reply())
            return replies

    def test_offers_and_error_flow(self):
        with SmtpServer(token=(USER, TOKEN)) as srv:
            bad = base64.b64encode(b"user=" + USER.encode() + b"\x01auth=Bearer nope\x01\x01").decode()
            good = base64.b64encode(("n,a=%s,\x01host=h\x01port=25\x01auth=Bearer %s\x01\x01"
                                     % (USER, TOKEN)).encode()).decode()
            r = self.dialogue(srv, ["EHLO me", "AUTH XOAUTH2 " + bad, "", "AUTH OAUTHBEARER " + good])
            self.assertIn("250-AUTH OAUTHBEARER XOAUTH2", r[1])
            self.assertTrue(r[2][0].startswith("334 "), r)
            self.assertEqual(json.loads(base64.b64decode(r[2][0][4:])), TOKEN_ERROR)
            self.assertTrue(r[3][0].startswith("535 "), r)
            self.assertTrue(r[4][0].startswith("235 "), r)
            self.assertEqual([o for _, _, o in srv.token_attempts], ["refused", "accepted"])
            self.assertEqual(srv.token_attempts[1][1], TokenLogin(USER, TOKEN, "h", 25))

    def test_wrong_closing_response_is_caught(self):
        with SmtpServer(token=(USER, TOKEN)) as srv:
            bad = base64.b64encode(b"n,,\x01auth=Bearer nope\x01\x01").decode()
            r = self.dialogue(srv, ["EHLO me", "AUTH OAUTHBEARER " + bad, ""])
            self.assertTrue(r[2][0].startswith("334 "), r)
            self.assertTrue(r[3][0].startswith("501 "), r)
            self.assertTrue(srv.token_attempts[0][2].startswith("wrong closing response"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
