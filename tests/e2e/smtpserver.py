"""Real SMTP servers on loopback for the end-to-end tests, and a runner for postrider.

SmtpServer runs Debian's aiosmtpd in this process and keeps every message it takes as
bytes, with its envelope. SmtpSink runs Postfix's smtp-sink as a child process that dumps
each message to a file. Both listen on 127.0.0.1 on a free port and stop on every path
(use them as context managers).

Both packages are installed by scripts/setup.sh, so a missing one is an error, not a skip.
Nothing here decides from postrider's own behaviour whether a test runs: a login or any
other feature of the client that does not work fails its tests.
"""

import base64
import collections
import email
import email.policy
import json
import logging
import os
import pwd
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time

try:
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import MISSING, AuthResult, LoginPassword
except ImportError as exc:  # pragma: no cover - depends on the machine
    raise SystemExit(
        "python3-aiosmtpd is missing (%s); scripts/setup.sh installs it" % exc)

# aiosmtpd warns about its own deprecated internals on every login.
logging.getLogger("mail.log").setLevel(logging.ERROR)

HOST = "127.0.0.1"
POSTRIDER_TIMEOUT = 120
SINK_LIFETIME = 300                     # seconds


class Received:
    """One message as the server took it."""

    def __init__(self, mail_from, rcpt_tos, content, peer):
        self.mail_from = mail_from
        self.rcpt_tos = list(rcpt_tos)
        self.content = content          # bytes, dot-unstuffed, lines end in CR LF
        self.peer = peer                # (address, port) of the client connection

    def parsed(self):
        return email.message_from_bytes(self.content, policy=email.policy.default)

    def body_bytes(self):
        """Everything after the header's empty line, as received."""
        head, sep, body = self.content.partition(b"\r\n\r\n")
        if not sep:
            raise AssertionError("message has no empty line after its header")
        return body


# What a token login carried: the user, the bearer token, and for OAUTHBEARER the host and
# port the client says it connected to (None for XOAUTH2).
TokenLogin = collections.namedtuple("TokenLogin", "login token host port")

# The error a refused token login gets back: a JSON object as RFC 7628 3.2.2 describes.
TOKEN_ERROR = {"status": "invalid_token", "schemes": "bearer",
               "scope": "https://mail.example.org/"}

# What must end a failed token login after the error challenge: OAUTHBEARER a single ^A
# (RFC 7628 3.2.3), XOAUTH2 an empty response.
_TOKEN_FAILURE_ACK = {"XOAUTH2": b"", "OAUTHBEARER": b"\x01"}


def _parse_xoauth2(raw):
    """user=U ^A auth=Bearer T ^A ^A, or None when it is not that."""
    if not raw.endswith(b"\x01\x01"):
        return None
    fields = raw[:-2].split(b"\x01")
    if len(fields) != 2 or not fields[0].startswith(b"user=") or not fields[1].startswith(b"auth="):
        return None
    return TokenLogin(fields[0][5:].decode("utf-8", "replace"), _bearer(fields[1][5:]), None, None)


def _parse_oauthbearer(raw):
    """RFC 7628 3.1: gs2-header ^A *(key=value ^A) ^A, or None when it is not that."""
    gs2, sep, rest = raw.partition(b"\x01")
    if not sep or not gs2.startswith(b"n,") or not gs2.endswith(b",") or not rest.endswith(b"\x01"):
        return None
    authzid = gs2[2:-1]
    if authzid and not authzid.startswith(b"a="):
        return None
    user = authzid[2:].replace(b"=2C", b",").replace(b"=3D", b"=").decode("utf-8", "replace")
    pairs = rest[:-1].split(b"\x01")
    if pairs[-1] != b"":
        return None
    values = {}
    for pair in pairs[:-1]:
        key, eq, value = pair.partition(b"=")
        if not eq or not key.isalpha():
            return None
        values[key.decode()] = value.decode("utf-8", "replace")
    if "auth" not in values:
        return None
    port = values.get("port")
    return TokenLogin(user, _bearer(values["auth"].encode()), values.get("host"),
                      int(port) if port and port.isdigit() else port)


def _bearer(auth):
    """The token of "Bearer T" (the scheme's letter case does not matter), or None."""
    scheme, sep, token = auth.partition(b" ")
    if not sep or scheme.lower() != b"bearer" or not token:
        return None
    return token.decode("ascii", "replace")


class _Handler:
    def __init__(self, refuse, token=None):
        self.refuse = dict(refuse or {})
        self.token = token              # (user, token) that XOAUTH2/OAUTHBEARER accept
        self.lock = threading.Lock()
        self.messages = []
        self.greetings = []             # peer of every HELO/EHLO
        # Mechanism named by every AUTH command, as sent. (aiosmtpd takes every member whose
        # name begins with "auth_" for a mechanism.)
        self.asked_mechanisms = []
        self.token_attempts = []        # (mechanism, TokenLogin or None, outcome)

    async def handle_AUTH(self, server, session, envelope, args):
        with self.lock:
            self.asked_mechanisms.append(args[0])
        return MISSING

    async def auth_XOAUTH2(self, server, args):
        return await self._token_login(server, args, "XOAUTH2", _parse_xoauth2)

    async def auth_OAUTHBEARER(self, server, args):
        return await self._token_login(server, args, "OAUTHBEARER", _parse_oauthbearer)

    async def _token_login(self, server, args, mechanism, parse):
        def record(login, outcome):
            with self.lock:
                self.token_attempts.append((mechanism, login, outcome))

        if len(args) > 1:
            try:
                raw = base64.b64decode(args[1], validate=True)
            except ValueError:
                record(None, "bad base64")
                await server.push("501 5.5.2 Can't decode base64")
                return AuthResult(success=False, handled=True)
        else:
            raw = await server.challenge_auth("")
            if raw is MISSING:
                record(None, "aborted")
                return AuthResult(success=False, handled=True)
        login = parse(raw)
        if login is None:
            record(None, "malformed")
            await server.push("501 5.5.2 Malformed %s message" % mechanism)
            return AuthResult(success=False, handled=True)
        if self.token is not None and (login.login, login.token) == tuple(self.token):
            record(login, "accepted")
            return AuthResult(success=True, auth_data=login)
        # The error flow: a 334 with the JSON error, the client's closing response, then 535.
        answer = await server.challenge_auth(json.dumps(TOKEN_ERROR, separators=(",", ":")))
        if answer is MISSING:
            record(login, "aborted after error")
            return AuthResult(success=False, handled=True)
        if answer != _TOKEN_FAILURE_ACK[mechanism]:
            record(login, "wrong closing response %r" % answer)
            await server.push("501 5.5.2 Unexpected response after the error challenge")
            return AuthResult(success=False, handled=True)
        record(login, "refused")
        return AuthResult(success=False, handled=False,
                          message="535 5.7.8 Username and token not accepted")

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        with self.lock:
            self.greetings.append(session.peer)
        session.host_name = hostname
        return responses

    async def handle_HELO(self, server, session, envelope, hostname):
        with self.lock:
            self.greetings.append(session.peer)
        session.host_name = hostname
        return "250 {}".format(server.hostname)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refuse:
            return self.refuse[address]
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.messages.append(Received(envelope.mail_from, envelope.rcpt_tos,
                                          envelope.original_content, session.peer))
        return "250 2.0.0 Message accepted"


class _BoundController(Controller):
    """A controller that serves on a socket bound beforehand, so port 0 can be used."""

    def __init__(self, handler, sock, **kwargs):
        self._sock = sock
        super().__init__(handler, hostname=HOST, port=sock.getsockname()[1], **kwargs)

    def _create_server(self):
        return self.loop.create_server(self._factory_invoker, sock=self._sock,
                                       ssl=self.ssl_context)


class SmtpServer:
    """aiosmtpd on a free loopback port.

    auth: (user, password) to offer AUTH LOGIN and PLAIN (without TLS) and accept only that
    pair.
    token: (user, token) to offer XOAUTH2 and OAUTHBEARER as well and accept only that pair.
    offer: the mechanisms to offer, when not all of those above.
    refuse: {recipient address: reply line} for recipients the server turns down.
    """

    def __init__(self, auth=None, refuse=None, tls=None, certfile=None, keyfile=None,
                 token=None, offer=None):
        """tls: None, "starttls" (required before MAIL, AUTH only after it) or "implicit"."""
        self.handler = _Handler(refuse, token)
        self.auth = auth
        self.token = token
        self.offer = offer
        self.tls = tls
        self.certfile, self.keyfile = certfile, keyfile
        self.auth_attempts = []         # (login, password, accepted)
        self._controller = None

    def _authenticate(self, server, session, envelope, mechanism, auth_data):
        ok = (self.auth is not None and isinstance(auth_data, LoginPassword)
              and (auth_data.login, auth_data.password)
              == (self.auth[0].encode(), self.auth[1].encode()))
        self.auth_attempts.append((mechanism, auth_data, ok))
        # handled=False: aiosmtpd then answers a refusal with its own 535 reply.
        return AuthResult(success=ok, handled=False)

    def __enter__(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind((HOST, 0))
            kwargs = dict(decode_data=False, ready_timeout=10)
            if self.auth or self.token:
                mechanisms = (["LOGIN", "PLAIN"] if self.auth else []) + (
                    ["XOAUTH2", "OAUTHBEARER"] if self.token else [])
                offer = self.offer if self.offer is not None else mechanisms
                kwargs.update(authenticator=self._authenticate, auth_require_tls=bool(self.tls),
                              auth_exclude_mechanism=[
                                  m for m in ("LOGIN", "PLAIN", "XOAUTH2", "OAUTHBEARER")
                                  if m not in offer])
            if self.tls:
                context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
                context.load_cert_chain(self.certfile, self.keyfile)
                if self.tls == "starttls":
                    kwargs.update(tls_context=context, require_starttls=True)
                else:
                    kwargs.update(ssl_context=context)
            self._controller = _BoundController(self.handler, sock, **kwargs)
            self._controller.start()
        except BaseException:
            sock.close()
            if self._controller is not None:
                self._controller.stop(no_assert=True)
            raise
        return self

    def __exit__(self, *exc):
        self._controller.stop(no_assert=True)
        return False

    @property
    def port(self):
        return self._controller.port

    @property
    def messages(self):
        with self.handler.lock:
            return list(self.handler.messages)

    @property
    def greetings(self):
        with self.handler.lock:
            return list(self.handler.greetings)

    @property
    def auth_commands(self):
        with self.handler.lock:
            return list(self.handler.asked_mechanisms)

    @property
    def token_attempts(self):
        with self.handler.lock:
            return list(self.handler.token_attempts)


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def _wait_listening(port, proc, deadline):
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection((HOST, port), timeout=0.5) as s:
                s.sendall(b"QUIT\r\n")
                return True
        except OSError:
            time.sleep(0.02)
    return False


def smtp_sink_command(port, *options):
    """The smtp-sink command line; as root it must drop to "nobody"."""
    exe = shutil.which("smtp-sink") or "/usr/sbin/smtp-sink"
    if not os.path.exists(exe):
        raise AssertionError("smtp-sink is missing; scripts/setup.sh installs postfix")
    cmd = [exe]
    if os.geteuid() == 0:
        cmd += ["-u", "nobody"]
    return cmd + list(options) + ["%s:%d" % (HOST, port), "100"]


class SmtpSink:
    """Postfix's smtp-sink on a free loopback port, dumping each message to a file."""

    def __init__(self):
        self.proc = None
        self.port = None
        self._dir = None

    def __enter__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="larkpost-sink-")
        dump = os.path.join(self._dir.name, "dump")
        os.mkdir(dump)
        if os.geteuid() == 0:
            # The sink writes as "nobody": it must reach the folder and own the dump folder.
            os.chmod(self._dir.name, 0o711)
            nobody = pwd.getpwnam("nobody")
            os.chown(dump, nobody.pw_uid, nobody.pw_gid)
        try:
            for _ in range(5):
                self.port = _free_port()
                # Under timeout(1) so the sink ends even if this process is killed first.
                self.proc = subprocess.Popen(
                    ["timeout", "-s", "KILL", str(SINK_LIFETIME)]
                    + smtp_sink_command(self.port, "-d", dump + "/msg."),
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                if _wait_listening(self.port, self.proc, time.monotonic() + 10):
                    break
                self._stop()
            else:
                raise AssertionError("smtp-sink did not start")
        except BaseException:
            self._stop()
            self._dir.cleanup()
            raise
        self.dump_dir = dump
        return self

    def _stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()       # timeout(1) passes it on as SIGKILL
        if self.proc is not None:
            self.proc.wait(timeout=10)
            if self.proc.stderr:
                self.proc.stderr.close()

    def __exit__(self, *exc):
        self._stop()
        self._dir.cleanup()
        return False

    def dumps(self, count, timeout=10):
        """Contents (bytes) of the dumped message files once there are count complete ones.

        The sink ends each dump with an empty line when the transaction is over.
        """
        deadline = time.monotonic() + timeout
        while True:
            out = []
            for n in sorted(os.listdir(self.dump_dir)):
                with open(os.path.join(self.dump_dir, n), "rb") as f:
                    out.append(f.read())
            done = len(out) >= count and all(d.endswith(b"\n\n") for d in out)
            if done or time.monotonic() > deadline:
                return out
            time.sleep(0.02)


def postrider_path():
    path = os.environ.get("LARKPOST_POSTRIDER")
    if not path:
        here = os.path.dirname(os.path.abspath(__file__))
        path = os.path.join(here, "..", "..", "build", "cli", "postrider")
    if not os.access(path, os.X_OK):
        raise AssertionError("postrider not found at %s (set LARKPOST_POSTRIDER)" % path)
    return path


class Run:
    def __init__(self, completed):
        self.returncode = completed.returncode
        self.stdout = completed.stdout.decode("utf-8")
        self.stderr = completed.stderr.decode("utf-8", "replace")
        self.lines = self.stdout.splitlines()

    def events(self):
        """--json output: one object per line."""
        return [json.loads(line) for line in self.lines]

    def failures(self):
        return [l[len("SendFailed: "):] for l in self.lines if l.startswith("SendFailed: ")]

    def __str__(self):
        return "exit %d\nstdout:\n%s\nstderr:\n%s" % (self.returncode, self.stdout, self.stderr)


def run_postrider(*args, timeout=POSTRIDER_TIMEOUT):
    """Runs postrider with its stored settings kept in a fresh, empty folder."""
    with tempfile.TemporaryDirectory(prefix="larkpost-cfg-") as cfg:
        env = dict(os.environ, XDG_CONFIG_HOME=cfg, LC_ALL="C.UTF-8")
        completed = subprocess.run([postrider_path()] + [str(a) for a in args],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env, timeout=timeout)
    return Run(completed)


def server_args(port, **props):
    """--NAME=VALUE arguments for a send to 127.0.0.1:port; props add or override."""
    base = {"SMTPHost": HOST, "SMTPPort": port, "from": "sender@example.org",
            "Recipient": "rcpt@example.org", "Subject": "Hello", "Message": "Hello there."}
    base.update(props)
    return ["--%s=%s" % (k, v) for k, v in base.items()]

