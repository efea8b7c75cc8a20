"""postrider prints each event before it waits for anything: while it waits for the reply
to a command, the lines raised so far are already on its standard output (a pipe here).
A hand-driven server on loopback holds back each reply until it has seen them."""

import socket
import subprocess
import threading
import time
import unittest

from smtpserver import HOST, postrider_path, server_args

WAIT = 10.0                             # seconds for any one step


class Output:
    """Collects a child's standard output as it comes, from a thread of its own."""

    def __init__(self, stream):
        self.lock = threading.Lock()
        self.data = b""
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for chunk in iter(lambda: stream.read1(4096), b""):
            with self.lock:
                self.data += chunk

    def text(self):
        with self.lock:
            return self.data.decode("utf-8", "replace")

    def wait_for(self, line):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if line + "\n" in self.text():
                return True
            time.sleep(0.01)
        return False


class Client:
    def __init__(self, conn):
        self.conn = conn
        self.conn.settimeout(WAIT)
        self.buffer = b""

    def line(self):
        while b"\r\n" not in self.buffer:
            chunk = self.conn.recv(4096)
            if not chunk:
                raise AssertionError("client closed; got %r" % self.buffer)
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\r\n")
        return line.decode("latin-1")

    def say(self, text):
        self.conn.sendall(text.encode() + b"\r\n")


class CliOutputTests(unittest.TestCase):

    def test_lines_are_out_while_postrider_waits(self):
        with socket.socket() as listener:
            listener.bind((HOST, 0))
            listener.listen(1)
            listener.settimeout(WAIT)
            port = listener.getsockname()[1]
            proc = subprocess.Popen([postrider_path()] + server_args(port) + ["Send"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
            self.addCleanup(proc.wait)
            self.addCleanup(lambda: proc.poll() is None and proc.kill())
            out = Output(proc.stdout)
            conn, _ = listener.accept()
            with conn:
                c = Client(conn)
                c.say("220 test ESMTP")
                # (command the client sends, line it must have printed before sending it)
                steps = [("HELO", "Status: Initializing Communications..."),
                         ("MAIL FROM:", "Status: Sending Sender Information..."),
                         ("RCPT TO:", "Status: Sending Recipient Information..."),
                         ("DATA", "Status: Sending Message...")]
                replies = ["250 hello", "250 ok", "250 ok", "354 go ahead"]
                for (command, printed), reply in zip(steps, replies):
                    self.assertTrue(c.line().startswith(command))
                    self.assertTrue(out.wait_for(printed), "%r not printed while waiting:\n%s"
                                    % (printed, out.text()))
                    c.say(reply)
                while c.line() != ".":
                    pass
                c.say("250 queued")
                self.assertEqual(c.line(), "QUIT")
                for printed in ("Progress: 100", "Status: Transmission Complete...",
                                "Status: Closing Connection..."):
                    self.assertTrue(out.wait_for(printed), "%r not printed while waiting:\n%s"
                                    % (printed, out.text()))
                self.assertNotIn("SendSuccesful", out.text())
                c.say("221 bye")
            self.assertEqual(proc.wait(timeout=WAIT), 0)
            out.thread.join(WAIT)
            self.assertTrue(out.text().endswith("SendSuccesful\n"), out.text())


if __name__ == "__main__":
    unittest.main()
