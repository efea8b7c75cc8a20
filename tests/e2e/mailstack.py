"""Postfix and Dovecot from Debian as a private mail system on loopback, for the end-to-end
tests. Nothing of the machine's own mail system is used or touched: each instance has its
own configuration, queue, mail and log folders in a temporary folder, listens on free
loopback ports, and runs under timeout(1) so it ends even if the test process is killed.

Postfix smtpd listens three times:
  submission  STARTTLS required, login required (Dovecot SASL, PLAIN and LOGIN, offered
              only after STARTTLS)
  smtps       TLS from the first byte, login required
  mx          plain SMTP with optional STARTTLS, no login (mail for the local domain only)
and delivers mail for example.org into one Maildir per recipient, which the tests read back.

Dovecot serves POP3 (plain with STLS, and TLS from the first byte) for POP3 before SMTP,
and SASL for Postfix over a loopback TCP port.

Exim (Debian's exim4-daemon-light, which cannot be installed beside Postfix, unpacked by
scripts/setup.sh into .cache/exim4 of the source tree) offers plaintext PLAIN and LOGIN
without TLS and delivers the same way.

All need root (the daemons drop privileges to their own users); the tests skip with a
message when not run as root.
"""

import email
import email.policy
import email.utils
import os
import pwd
import random
import socket
import subprocess
import tempfile
import time
import unittest

from testpki import make_pki

HOST = "127.0.0.1"
LIFETIME = 600                  # seconds; the servers end by themselves after this
USERS = {"anna": "S3cret pw!", "bert": "Zweites-Pw-2"}
LOCAL_DOMAIN = "example.org"
MAILBOXES = ("rcpt", "cc", "bcc", "anna", "bert")

POSTFIX_DAEMONS = "/usr/lib/postfix/sbin"
EXIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".cache", "exim4",
                    "usr", "sbin", "exim4")


# The message every test sends, give or take: display names, a Cc, text beyond ASCII, a
# line that starts with a dot.
MESSAGE_PROPS = {
    "from": "anna@example.org", "FromDisplayName": "Anna Äpfel",
    "Recipient": "rcpt@example.org", "RecipientDisplayName": "Rita Empfänger",
    "CcRecipient": "cc@example.org", "Subject": "Grüße aus dem Test",
    "Message": "Erste Zeile\r\n.Punkt am Anfang\r\nLetzte Zeile äöü"}


def make_attachment(folder, size):
    """A file of size pseudo-random bytes: (path, bytes)."""
    data = random.Random(size).randbytes(size)
    path = os.path.join(folder, "Bericht-Maerz 2026.bin")
    with open(path, "wb") as f:
        f.write(data)
    return path, data


def check_message(test, msg, attachment=None):
    """The delivered message (parsed) against MESSAGE_PROPS and the attachment."""
    test.assertEqual(msg["Subject"], "Grüße aus dem Test")
    test.assertEqual(email.utils.parseaddr(msg["From"]), ("Anna Äpfel", "anna@example.org"))
    test.assertEqual(email.utils.parseaddr(msg["To"]), ("Rita Empfänger", "rcpt@example.org"))
    test.assertEqual(email.utils.parseaddr(msg["Cc"])[1], "cc@example.org")
    test.assertTrue(msg["Message-ID"])
    body = msg.get_body(("plain",))
    # Maildir keeps lines with LF; the leading dot was stuffed on the wire and removed.
    test.assertEqual(body.get_content().replace("\r\n", "\n").rstrip("\n"),
                     "Erste Zeile\n.Punkt am Anfang\nLetzte Zeile äöü")
    parts = list(msg.iter_attachments())
    if attachment is None:
        test.assertEqual(parts, [])
        return
    path, data = attachment
    test.assertEqual(len(parts), 1)
    test.assertEqual(parts[0].get_filename(), os.path.basename(path))
    test.assertEqual(parts[0].get_content(), data)


def require_root(what):
    if os.geteuid() != 0:
        raise unittest.SkipTest(
            "%s needs root (its daemons drop to their own users); run the end-to-end tests "
            "as root, as CI does" % what)


def free_ports(n):
    """n distinct free loopback ports (bound together, then released)."""
    socks = []
    try:
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((HOST, 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def wait_listening(ports, proc, seconds, what):
    deadline = time.monotonic() + seconds
    pending = list(ports)
    while pending:
        if proc.poll() is not None:
            raise AssertionError("%s ended at start (exit %s)" % (what, proc.returncode))
        try:
            with socket.create_connection((HOST, pending[0]), timeout=0.5):
                pass
            pending.pop(0)
        except OSError:
            if time.monotonic() > deadline:
                raise AssertionError("%s does not listen on port %d" % (what, pending[0]))
            time.sleep(0.05)


def _stop(proc):
    if proc is None:
        return
    if proc.poll() is None:
        proc.terminate()            # timeout(1) passes it on to the server's process group
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


DOVECOT_CONF = """\
protocols = pop3
listen = {host}
base_dir = {d}/run
state_dir = {d}/state
instance_name = larkpost-test-{ports[pop3]}
log_path = {d}/dovecot.log
ssl = yes
ssl_cert = <{pki[server]}
ssl_key = <{pki[key]}
ssl_min_protocol = TLSv1.2
auth_mechanisms = plain login
auth_verbose = yes
mail_location = maildir:{mail}/%u
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {d}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={mail}/%u
}}
service pop3-login {{
  inet_listener pop3 {{
    address = {host}
    port = {ports[pop3]}
  }}
  inet_listener pop3s {{
    address = {host}
    port = {ports[pop3s]}
    ssl = yes
  }}
}}
service auth {{
  inet_listener {{
    address = {host}
    port = {ports[auth]}
  }}
}}
"""

POSTFIX_MAIN = """\
compatibility_level = 3.6
queue_directory = {d}/spool
data_directory = {d}/data
mail_owner = postfix
setgid_group = postdrop
myhostname = mail.larkpost.test
mydestination =
mynetworks =
inet_interfaces = {host}
inet_protocols = ipv4
maillog_file = {d}/maillog
maillog_file_prefixes = {d}
alias_maps =
alias_database =
local_recipient_maps =
biff = no
virtual_mailbox_domains = {domain}
virtual_mailbox_base = {mail}
virtual_mailbox_maps = texthash:{d}/etc/mailboxes
virtual_uid_maps = static:{uid}
virtual_gid_maps = static:{gid}
smtpd_relay_restrictions = permit_sasl_authenticated, reject_unauth_destination
smtpd_tls_cert_file = {pki[server]}
smtpd_tls_key_file = {pki[key]}
smtpd_tls_security_level = may
smtpd_tls_received_header = yes
smtpd_sasl_type = dovecot
smtpd_sasl_path = inet:{host}:{auth_port}
smtpd_sasl_auth_enable = no
"""

# No chroot (the folders are not in a chroot jail); the rest as Debian ships it.
POSTFIX_MASTER = """\
{host}:{ports[submission]} inet n - n - - smtpd
  -o syslog_name=postfix/submission
  -o smtpd_tls_security_level=encrypt
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_tls_auth_only=yes
  -o smtpd_client_restrictions=permit_sasl_authenticated,reject
{host}:{ports[smtps]} inet n - n - - smtpd
  -o syslog_name=postfix/smtps
  -o smtpd_tls_wrappermode=yes
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_client_restrictions=permit_sasl_authenticated,reject
{host}:{ports[mx]} inet n - n - - smtpd
cleanup   unix  n - n - 0 cleanup
qmgr      unix  n - n 300 1 qmgr
tlsmgr    unix  - - n 1000? 1 tlsmgr
rewrite   unix  - - n - - trivial-rewrite
bounce    unix  - - n - 0 bounce
defer     unix  - - n - 0 bounce
trace     unix  - - n - 0 bounce
verify    unix  - - n - 1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n - - proxymap
smtp      unix  - - n - - smtp
showq     unix  n - n - - showq
error     unix  - - n - - error
retry     unix  - - n - - error
discard   unix  - - n - - discard
virtual   unix  - n n - - virtual
anvil     unix  - - n - 1 anvil
scache    unix  - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
"""


class MailStack:
    """Dovecot (POP3, SASL) and Postfix (submission, smtps, mx) on free loopback ports.

    ports: {"submission", "smtps", "mx", "pop3", "pop3s", "auth"}; pki: the test CA's files
    (pki["ca"] is what the client must trust).
    """

    def __init__(self):
        self.dir = None
        self.ports = None
        self.pki = None
        self._dovecot = None
        self._master = None

    def __enter__(self):
        require_root("The Postfix and Dovecot instance")
        for exe in ("/usr/sbin/postfix", POSTFIX_DAEMONS + "/master", "/usr/sbin/dovecot"):
            if not os.path.exists(exe):
                raise AssertionError("%s is missing; scripts/setup.sh installs it" % exe)
        self._tmp = tempfile.TemporaryDirectory(prefix="larkpost-mta-")
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        _stop(self._master)
        _stop(self._dovecot)
        self._tmp.cleanup()
        return False

    def _start(self):
        d = self.dir = self._tmp.name
        os.chmod(d, 0o755)              # the servers' own users walk through it
        pki_dir = os.path.join(d, "pki")
        os.mkdir(pki_dir)
        self.pki = make_pki(pki_dir)
        os.chmod(pki_dir, 0o755)
        for name in ("server.pem", "server.key"):
            os.chmod(os.path.join(pki_dir, name), 0o644)   # a test key, read by smtpd

        nobody = pwd.getpwnam("nobody")
        uid, gid = nobody.pw_uid, nobody.pw_gid
        self.mail_dir = os.path.join(d, "mail")
        os.mkdir(self.mail_dir)
        os.chown(self.mail_dir, uid, gid)
        # POP3 users' mailboxes: Dovecot creates them as that same user.
        os.mkdir(os.path.join(d, "popmail"))
        os.chown(os.path.join(d, "popmail"), uid, gid)

        names = ["submission", "smtps", "mx", "pop3", "pop3s", "auth"]
        self.ports = dict(zip(names, free_ports(len(names))))

        # Dovecot first: Postfix asks it for every login.
        dd = os.path.join(d, "dovecot")
        os.makedirs(os.path.join(dd, "run"))
        os.makedirs(os.path.join(dd, "state"))
        with open(os.path.join(dd, "passwd"), "w") as f:
            f.writelines("%s:{PLAIN}%s\n" % u for u in USERS.items())
        conf = os.path.join(dd, "dovecot.conf")
        with open(conf, "w") as f:
            f.write(DOVECOT_CONF.format(d=dd, host=HOST, ports=self.ports, pki=self.pki,
                                        mail=os.path.join(d, "popmail"), uid=uid, gid=gid))
        self.dovecot_log = os.path.join(dd, "dovecot.log")
        self._dovecot = subprocess.Popen(
            ["timeout", "-s", "KILL", str(LIFETIME), "/usr/sbin/dovecot", "-F", "-c", conf],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        wait_listening([self.ports["pop3"], self.ports["pop3s"], self.ports["auth"]],
                       self._dovecot, 20, "dovecot")

        pd = os.path.join(d, "postfix")
        etc = os.path.join(pd, "etc")
        os.makedirs(etc)
        os.makedirs(os.path.join(pd, "spool"))
        data = os.path.join(pd, "data")
        os.makedirs(data)
        postfix_user = pwd.getpwnam("postfix")
        os.chown(data, postfix_user.pw_uid, postfix_user.pw_gid)
        with open(os.path.join(etc, "main.cf"), "w") as f:
            f.write(POSTFIX_MAIN.format(d=pd, host=HOST, domain=LOCAL_DOMAIN, mail=self.mail_dir,
                                        uid=uid, gid=gid, pki=self.pki,
                                        auth_port=self.ports["auth"]))
        # One Maildir per recipient: rcpt@example.org into mail/rcpt/.
        with open(os.path.join(etc, "mailboxes"), "w") as f:
            f.writelines("%s@%s %s/\n" % (box, LOCAL_DOMAIN, box) for box in MAILBOXES)
        with open(os.path.join(etc, "master.cf"), "w") as f:
            f.write(POSTFIX_MASTER.format(host=HOST, ports=self.ports))
        self.maillog = os.path.join(pd, "maillog")
        # "check" lays out the queue folders with their owners; the master then runs in the
        # foreground, in timeout's process group.
        subprocess.run(["/usr/sbin/postfix", "-c", etc, "check"], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._master = subprocess.Popen(
            ["timeout", "-s", "KILL", str(LIFETIME), POSTFIX_DAEMONS + "/master", "-c", etc, "-d"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        wait_listening([self.ports["submission"], self.ports["smtps"], self.ports["mx"]],
                       self._master, 20, "postfix master")

    # ---- what the servers saw ----

    def delivered(self, mailbox="rcpt"):
        """Names of the message files delivered to mailbox@example.org, oldest first."""
        new = os.path.join(self.mail_dir, mailbox, "new")
        if not os.path.isdir(new):
            return []
        return sorted(os.listdir(new), key=lambda n: os.stat(os.path.join(new, n)).st_mtime_ns)

    def wait_for_messages(self, count, before=(), seconds=30, mailbox="rcpt"):
        """(parsed, raw) of the messages delivered to mailbox since `before` (a delivered()
        list) once there are count of them; fewer when the time runs out."""
        deadline = time.monotonic() + seconds
        while True:
            names = [n for n in self.delivered(mailbox) if n not in set(before)]
            if len(names) >= count or time.monotonic() > deadline:
                return [self.read_message(n, mailbox) for n in names]
            time.sleep(0.05)

    def read_message(self, name, mailbox="rcpt"):
        with open(os.path.join(self.mail_dir, mailbox, "new", name), "rb") as f:
            raw = f.read()
        return email.message_from_bytes(raw, policy=email.policy.default), raw

    def log(self, which="postfix"):
        path = self.maillog if which == "postfix" else self.dovecot_log
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for_log(self, text, which="postfix", seconds=10):
        deadline = time.monotonic() + seconds
        while text not in self.log(which):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True


EXIM_CONF = """\
exim_path = {exim}
exim_user = nobody
exim_group = nogroup
spool_directory = {d}/spool
log_file_path = {d}/log/%slog
primary_hostname = exim.larkpost.test
daemon_smtp_ports = {port}
local_interfaces = {host}
domainlist local_domains = {domain}
acl_smtp_rcpt = acl_check_rcpt
keep_environment =
tls_advertise_hosts =
host_lookup =
rfc1413_hosts =

begin acl
acl_check_rcpt:
  accept authenticated = *
         domains = +local_domains
  deny   message = authentication required

begin routers
local_maildir:
  driver = accept
  domains = +local_domains
  local_parts = {boxes}
  transport = maildir_delivery

begin transports
maildir_delivery:
  driver = appendfile
  directory = {mail}/${{local_part_data}}
  maildir_format
  create_directory
  user = nobody
  group = nogroup
  return_path_add
  envelope_to_add

begin authenticators
plain_server:
  driver = plaintext
  public_name = PLAIN
  server_prompts = :
  server_condition = ${{if and{{{{!eq{{$auth3}}{{}}}}{{eq{{$auth3}}{{${{lookup{{$auth2}}lsearch{{{d}/passwd}}}}}}}}}}}}
  server_set_id = $auth2
login_server:
  driver = plaintext
  public_name = LOGIN
  server_prompts = Username:: : Password::
  server_condition = ${{if and{{{{!eq{{$auth2}}{{}}}}{{eq{{$auth2}}{{${{lookup{{$auth1}}lsearch{{{d}/passwd}}}}}}}}}}}}
  server_set_id = $auth1
"""


class Exim:
    """Exim on a free loopback port: plaintext PLAIN and LOGIN (no TLS), login required,
    mail for example.org delivered into mail/<local part>/."""

    def __init__(self):
        self.port = None
        self._proc = None

    def __enter__(self):
        require_root("The Exim instance")
        if not os.access(EXIM, os.X_OK):
            raise unittest.SkipTest(
                "Exim is not unpacked at .cache/exim4 (scripts/setup.sh fetches Debian's "
                "exim4-daemon-light there; it conflicts with Postfix as an installed package)")
        try:
            pwd.getpwnam("Debian-exim")
        except KeyError:
            raise unittest.SkipTest("the Debian-exim user that Debian's exim4 binary looks up at "
                                    "start is missing (scripts/setup.sh adds it)")
        self._tmp = tempfile.TemporaryDirectory(prefix="larkpost-exim-")
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        _stop(self._proc)
        self._tmp.cleanup()
        return False

    def _start(self):
        d = self.dir = self._tmp.name
        os.chmod(d, 0o755)
        nobody = pwd.getpwnam("nobody")
        for sub in ("spool", "log", "mail"):
            os.mkdir(os.path.join(d, sub))
            os.chown(os.path.join(d, sub), nobody.pw_uid, nobody.pw_gid)
        self.mail_dir = os.path.join(d, "mail")
        self.mainlog = os.path.join(d, "log", "mainlog")
        with open(os.path.join(d, "passwd"), "w") as f:
            f.writelines("%s: %s\n" % u for u in USERS.items())
        os.chmod(os.path.join(d, "passwd"), 0o644)
        self.port = free_ports(1)[0]
        conf = os.path.join(d, "exim.conf")
        with open(conf, "w") as f:
            f.write(EXIM_CONF.format(exim=os.path.realpath(EXIM), d=d, port=self.port, host=HOST,
                                     domain=LOCAL_DOMAIN, mail=self.mail_dir,
                                     boxes=" : ".join(MAILBOXES)))
        # -bdf: the daemon in the foreground, in timeout's process group; -odi: each message
        # delivered by the process that took it.
        self._proc = subprocess.Popen(
            ["timeout", "-s", "KILL", str(LIFETIME), EXIM, "-C", conf, "-bdf", "-odi"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        wait_listening([self.port], self._proc, 20, "exim")

    def delivered(self, mailbox="rcpt"):
        new = os.path.join(self.mail_dir, mailbox, "new")
        if not os.path.isdir(new):
            return []
        return sorted(os.listdir(new), key=lambda n: os.stat(os.path.join(new, n)).st_mtime_ns)

    def wait_for_messages(self, count, before=(), seconds=30, mailbox="rcpt"):
        deadline = time.monotonic() + seconds
        while True:
            names = [n for n in self.delivered(mailbox) if n not in set(before)]
            if len(names) >= count or time.monotonic() > deadline:
                out = []
                for n in names:
                    with open(os.path.join(self.mail_dir, mailbox, "new", n), "rb") as f:
                        raw = f.read()
                    out.append((email.message_from_bytes(raw, policy=email.policy.default), raw))
                return out
            time.sleep(0.05)

    def log(self):
        try:
            with open(self.mainlog, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""
