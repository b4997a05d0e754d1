"""Client commands through real sockets: styles, command words, arguments,
sessions, the read timer, passed descriptors and the reply backlog.

Each table row is (bytes sent in steps, the exact bytes expected after each
step, how it ends). A row that waits proves it by its next step being
answered; every row ends with the daemon closing the connection.
"""

import os
import re
import socket
import threading
import time
import unittest

from vxharness import (SLOW, VexadTestCase, connect_local, connect_tcp, endpoint, free_port,
                       make_config, run_alone)
from vxfrontend import read_to_end


def daemon_version():
    status, out, _ = run_alone(['--version'])
    assert status == 0, out
    return re.search(r'(\d+\.\d+\.\d+\.\d+)', out).group(1).encode()


VERSION = b'VexaD: ' + daemon_version()
COMMANDS = (b'SCAN RELOAD PING CONTSCAN VERSIONCOMMANDS VERSION STREAM END SHUTDOWN MULTISCAN '
            b'FILDES STATS IDSESSION INSTREAM')
UNKNOWN = b'UNKNOWN COMMAND'
INVALID = b'Command invalid inside IDSESSION. ERROR'
PLAIN_IN_SESSION = (b'Only nCMDS\\n and zCMDS\\0 are accepted inside IDSESSION. ERROR\n'
                    b'%d: Error processing command. ERROR\n')
PROTOCOL_ERROR = b'PROTOCOL ERROR: ancillary data sent without FILDES. ERROR'
TIMED_OUT = b'COMMAND READ TIMED OUT\n'
# The log text of the error a connection ends with when a client breaks a bound.
BAD_SIZE = 'Invalid IPC message size'

# (name, [(sent, expected), ...]); the connection then closes.
SINGLE_COMMANDS = [
    ('newline PING', [(b'nPING\n', b'PONG\n')]),
    ('NUL PING', [(b'zPING\0', b'PONG\0')]),
    ('plain PING with CR LF', [(b'PING\r\n', b'PONG\n')]),
    ('plain PING alone', [(b'PING', b'PONG\n')]),
    ('carriage returns before the line feed', [(b'nPING\r\r\n', b'PONG\n')]),
    ('PING with an argument', [(b'nPING x\n', UNKNOWN + b'\n')]),
    ('words are case-sensitive', [(b'nping\n', UNKNOWN + b'\n')]),
    ('END outside a session', [(b'nEND\n', UNKNOWN + b'\n')]),
    ('CR stays in a NUL-style word', [(b'zPING\r\0', UNKNOWN + b'\0')]),
    ('empty newline word', [(b'n\n', UNKNOWN + b'\n')]),
    ('plain partial word', [(b'PI', UNKNOWN + b'\n')]),
    ('VERSION', [(b'nVERSION\n', VERSION + b'\n')]),
    ('VERSION NUL style', [(b'zVERSION\0', VERSION + b'\0')]),
    ('plain VERSION', [(b'VERSION\n', VERSION + b'\n')]),
    ('VERSIONCOMMANDS', [(b'nVERSIONCOMMANDS\n', VERSION + b'| COMMANDS: ' + COMMANDS + b'\n')]),
    ('STATS', [(b'zSTATS\0', b'Statistic is not available\nEND\0')]),
    ('plain STATS', [(b'STATS\n', UNKNOWN + b'\n')]),
    ('plain IDSESSION', [(b'IDSESSION\n', UNKNOWN + b'\n')]),
    ('plain INSTREAM', [(b'INSTREAM\n', UNKNOWN + b'\n')]),
    ('plain VERSIONCOMMANDS', [(b'VERSIONCOMMANDS\n', UNKNOWN + b'\n')]),
    ('SHUTDOWN', [(b'nSHUTDOWN\n', b'')]),
    ('SHUTDOWN with an argument', [(b'nSHUTDOWN now\n', b'')]),
    ('SCAN without a path', [(b'nSCAN\n', UNKNOWN + b'\n')]),
    ('MULTISCAN without a path', [(b'zMULTISCAN\0', UNKNOWN + b'\0')]),
    ('FILDES with an argument', [(b'nFILDES 3\n', UNKNOWN + b'\n')]),
    ('INSTREAM with an argument', [(b'nINSTREAM x\n', UNKNOWN + b'\n')]),
    ('STREAM with an argument', [(b'nSTREAM x\n', UNKNOWN + b'\n')]),
    ('IDSESSION with an argument', [(b'nIDSESSION x\n', UNKNOWN + b'\n')]),
    ('RELOAD with an argument', [(b'zRELOAD x\0', UNKNOWN + b'\0')]),
    ('STATS with an argument', [(b'nSTATS x\n', UNKNOWN + b'\n')]),
    ('VERSION with an argument', [(b'nVERSION x\n', UNKNOWN + b'\n')]),
    ('VERSIONCOMMANDS with an argument', [(b'nVERSIONCOMMANDS x\n', UNKNOWN + b'\n')]),
    ('plain PING with an argument', [(b'PING x\n', UNKNOWN + b'\n')]),
    ('CONTSCAN without a path', [(b'nCONTSCAN\n', UNKNOWN + b'\n')]),
    ('plain SHUTDOWN', [(b'SHUTDOWN\n', b'')]),
    ('one command per connection', [(b'nPING\nnPING\n', b'PONG\n')]),
    ('plain word runs to the first blank', [(b'PING\nSCAN /x\n', UNKNOWN + b'\n')]),
    ('16 bytes wait for the separator',
     [(b'nVERSIONCOMMANDS', b''), (b'\n', VERSION + b'| COMMANDS: ' + COMMANDS + b'\n')]),
    ('a word in pieces', [(b'nVERSIO', b''), (b'N\n', VERSION + b'\n')]),
    ('17 bytes end the connection', [(b'nVERSIONCOMMANDSX', b'')]),
    ('17 NUL-style bytes end the connection', [(b'zAAAAAAAAAAAAAAAA', b'')]),
    ('NUL style waits for a NUL', [(b'zPING\n', b''), (b'\0', UNKNOWN + b'\0')]),
]

SESSIONS = [
    ('session numbers its replies',
     [(b'nIDSESSION\nnPING\nnVERSION\nnEND\n', b'1: PONG\n2: ' + VERSION + b'\n')]),
    ('styles mix per command',
     [(b'zIDSESSION\0zPING\0nVERSION\n', b'1: PONG\0' + b'2: ' + VERSION + b'\n'),
      (b'zSTATS\0', b'3: Statistic is not available\nEND\0'), (b'nEND\n', b'')]),
    ('session in pieces',
     [(b'nIDSESSION\n', b''), (b'nPING\n', b'1: PONG\n'), (b'zPI', b''), (b'NG\0', b'2: PONG\0'),
      (b'nEND\n', b'')]),
    ('RELOAD inside', [(b'nIDSESSION\nnPING\nnRELOAD\n', b'1: PONG\n2: ' + INVALID + b'\n')]),
    ('second IDSESSION', [(b'nIDSESSION\nnIDSESSION\n', b'1: ' + INVALID + b'\n')]),
    ('STREAM inside', [(b'nIDSESSION\nzSTREAM\0', b'1: ' + INVALID + b'\0')]),
    ('unknown word inside', [(b'nIDSESSION\nnFOO\n', b'1: ' + INVALID + b'\n')]),
    ('a rejected command ends the reading',
     [(b'nIDSESSION\nnFOO\nnPING\n', b'1: ' + INVALID + b'\n')]),
    ('SCAN without a path inside', [(b'nIDSESSION\nnSCAN\n', b'1: ' + INVALID + b'\n')]),
    ('END with an argument', [(b'nIDSESSION\nnEND x\n', b'1: ' + INVALID + b'\n')]),
    ('plain command inside', [(b'nIDSESSION\nPING\n', b'1: ' + PLAIN_IN_SESSION % 1)]),
    ('plain command after one', [(b'nIDSESSION\nnPING\nPING\n', b'1: PONG\n2: ' + PLAIN_IN_SESSION % 2)]),
    ('SHUTDOWN inside', [(b'nIDSESSION\n', b''), (b'nPING\n', b'1: PONG\n'), (b'nSHUTDOWN\n', b'')]),
]


class FrontendCase(VexadTestCase):
    """One daemon with a TCP endpoint, a local one, one with a short read
    timer and one with a timer of 0."""

    QUICK_MS = 1500

    def setUp(self):
        super().setUp()
        self.port = free_port()
        self.quick_port = free_port()
        self.zero_port = free_port()
        self.local = self.run_dir.file('vexad.sock')
        config = make_config(read_timeout=60000, endpoints=[
            endpoint('main', port=self.port),
            endpoint('local', local=self.local),
            endpoint('quick', port=self.quick_port, read_timeout=self.QUICK_MS),
            endpoint('zero', port=self.zero_port, read_timeout=0),
        ])
        self.daemon = self.start_daemon(config=config)
        self.baseline_fds = self.daemon.fd_count()

    def exchange(self, client, steps):
        received = b''
        for sent, expected in steps:
            client.send(sent)
            if expected:
                received += client.recv_exact(len(expected))
        received += read_to_end(client)
        return received

    def run_rows(self, rows, connect):
        for name, steps in rows:
            with self.subTest(name):
                with connect() as client:
                    self.assertEqual(self.exchange(client, steps), b''.join(e for _, e in steps))

    def wait_fds_back(self):
        deadline = time.monotonic() + 10 * SLOW
        while self.daemon.fd_count() != self.baseline_fds:
            if time.monotonic() > deadline:
                self.fail('descriptors %d, baseline %d: %r'
                          % (self.daemon.fd_count(), self.baseline_fds, self.daemon.fds()))
            time.sleep(0.01)


class CommandTest(FrontendCase):
    def test_single_commands_tcp(self):
        self.run_rows(SINGLE_COMMANDS, lambda: connect_tcp(self.port))

    def test_single_commands_local(self):
        self.run_rows(SINGLE_COMMANDS, lambda: connect_local(self.local))

    def test_sessions(self):
        self.run_rows(SESSIONS, lambda: connect_tcp(self.port))

    def test_reload_only_answers(self):
        with connect_tcp(self.port) as client:
            self.assertEqual(self.exchange(client, [(b'nRELOAD\n', b'RELOADING\n')]), b'RELOADING\n')
        # A barrier: a later client is served after everything RELOAD did.
        with connect_tcp(self.port) as client:
            self.assertEqual(self.exchange(client, [(b'nPING\n', b'PONG\n')]), b'PONG\n')
        self.assertEqual(self.daemon.count(r'^< \d+ GET_CONFIG_REQUEST'), 1)

    def test_scan_without_path_opens_no_link(self):
        with connect_tcp(self.port) as client:
            self.assertEqual(self.exchange(client, [(b'nSCAN\n', UNKNOWN + b'\n')]), UNKNOWN + b'\n')
        with connect_tcp(self.port) as client:
            self.exchange(client, [(b'nPING\n', b'PONG\n')])
        self.assertEqual(self.daemon.count(r'GET_GURDEK_REQUEST'), 0)
        self.assertNotIn('Creating Gurdek connection', self.daemon.stderr())

    def test_shutdown_ends_only_that_client(self):
        with connect_tcp(self.port) as other:
            other.send(b'nIDSESSION\nnPING\n')
            self.assertEqual(other.recv_exact(8), b'1: PONG\n')
            with connect_tcp(self.port) as client:
                self.assertEqual(self.exchange(client, [(b'nSHUTDOWN\n', b'')]), b'')
            other.send(b'nPING\n')
            self.assertEqual(other.recv_exact(8), b'2: PONG\n')
        with connect_tcp(self.port) as client:
            self.assertEqual(self.exchange(client, [(b'nPING\n', b'PONG\n')]), b'PONG\n')


class ReadTimerTest(FrontendCase):
    def test_silent_client_times_out(self):
        for name, port in (('read_timeout', self.quick_port), ('zero', self.zero_port)):
            with self.subTest(name):
                with connect_tcp(port) as client:
                    self.assertEqual(read_to_end(client), TIMED_OUT)

    def silent_witness(self):
        """A client accepted after the one under test on the quick endpoint:
        once it has timed out, the earlier client's timer has expired too."""
        witness = connect_tcp(self.quick_port)
        self.addCleanup(witness.close)
        return witness

    def test_partial_first_command_cancels_the_timer(self):
        with connect_tcp(self.quick_port) as client:
            client.send(b'nPI')
            witness = self.silent_witness()
            self.assertEqual(read_to_end(witness), TIMED_OUT)
            client.send(b'NG\n')
            self.assertEqual(read_to_end(client), b'PONG\n')

    def test_idle_session_is_never_timed_out(self):
        with connect_tcp(self.quick_port) as client:
            client.send(b'nIDSESSION\nnPING\n')
            self.assertEqual(client.recv_exact(8), b'1: PONG\n')
            witness = self.silent_witness()
            self.assertEqual(read_to_end(witness), TIMED_OUT)
            client.send(b'nPING\nnEND\n')
            self.assertEqual(read_to_end(client), b'2: PONG\n')


class DescriptorTest(FrontendCase):
    def setUp(self):
        super().setUp()
        self.passed = self.run_dir.file('passed.txt')
        with open(self.passed, 'w') as f:
            f.write('data\n')

    def send_with_fds(self, client, data, count):
        fds = [os.open(self.passed, os.O_RDONLY) for _ in range(count)]
        try:
            socket.send_fds(client.sock, [data], fds)
        finally:
            for fd in fds:
                os.close(fd)

    # (name, bytes sent before, (bytes, descriptors) sent together, expected,
    # the error the connection ends with, if any)
    ROWS = [
        ('with PING ends a session', b'', (b'nIDSESSION\nnPING\n', 1),
         b'1: PONG\n2: ' + PROTOCOL_ERROR + b'\n', None),
        # Between two commands the style is not known: a line feed.
        ('with PING in a later message', b'nIDSESSION\n', (b'zPING\0', 1),
         b'1: PONG\0' + b'2: ' + PROTOCOL_ERROR + b'\n', None),
        ('with PING outside a session', b'', (b'nPING\n', 1), b'PONG\n', None),
        ('with a partial word', b'', (b'nPI', 1), PROTOCOL_ERROR + b'\n', None),
        ('two in one message', b'', (b'nIDSESSION\nnPING\n', 2), b'', BAD_SIZE),
        ('three in one message', b'', (b'nPING\n', 3), b'', BAD_SIZE),
        ('two in a session', b'nIDSESSION\n', (b'nPING\n', 2), b'', BAD_SIZE),
    ]

    def io_errors(self):
        return re.findall(r'IO error occurred: (.*)', self.daemon.stderr())

    def test_descriptors(self):
        for row, (name, before, (data, count), expected, error) in enumerate(self.ROWS):
            with self.subTest(name):
                errors = self.io_errors()
                with connect_local(self.local) as client:
                    if before:
                        client.send(before)
                    self.send_with_fds(client, data, count)
                    self.assertEqual(read_to_end(client), expected)
                self.wait_fds_back()
                self.assertNotIn(self.passed, self.daemon.fds().values())
                # Once the peer is gone, whatever it logged is there.
                self.daemon.wait_log(r'peer\(\w+\): destroyed$', count=row + 1)
                self.assertEqual(self.io_errors()[len(errors):], [error] if error else [])


class BacklogTest(FrontendCase):
    def test_client_that_does_not_read_is_not_read_either(self):
        # A session client sends PINGs without reading the replies. Once
        # about 1 MiB of replies waits, the daemon reads no more commands, so
        # the client's sends stall far below what it offered; reading the
        # replies lets everything through, in order.
        offered = 16 << 20
        data = b'nIDSESSION\n' + b'nPING\n' * (offered // 6)
        with connect_local(self.local) as client:
            client.sock.setblocking(False)
            sent = 0
            last_progress = time.monotonic()
            while sent < len(data) and time.monotonic() - last_progress < 2 * SLOW:
                try:
                    sent += client.sock.send(data[sent:sent + 65536])
                    last_progress = time.monotonic()
                except BlockingIOError:
                    time.sleep(0.01)
            self.assertLess(sent, 8 << 20, 'the daemon kept reading')
            # Complete the command cut by the last send, then end the session.
            end = 11 + ((sent - 11 + 5) // 6) * 6 if sent > 11 else 11
            pings = (end - 11) // 6
            client.sock.setblocking(True)
            client.sock.settimeout(60 * SLOW)
            sender = threading.Thread(target=lambda: client.sock.sendall(data[sent:end] + b'nEND\n'))
            sender.start()
            received = read_to_end(client)
            sender.join()
        expected = b''.join(b'%d: PONG\n' % i for i in range(1, pings + 1))
        self.assertEqual(len(received), len(expected))
        self.assertEqual(received, expected)


if __name__ == '__main__':
    unittest.main()
