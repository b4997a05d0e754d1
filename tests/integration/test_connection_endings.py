"""How conversations end: a client that is still sending when the daemon ends
the connection gets its reply and a clean end of file, never a reset; a
client's end of file means it sends no more, not that it stopped listening;
a client that is gone is noticed in every wait and everything its connection
opened is freed."""

import ctypes
import os
import signal
import socket
import struct
import threading
import time
import unittest

import vxfaults
import vxsuite
from vxharness import SLOW, endpoint, make_config, wait_until

MIB = 1 << 20
LIMIT = 25 * MIB
ZERO = struct.pack('>I', 0)
LIMIT_ERROR = b'INSTREAM size limit exceeded. ERROR\n'
PROTOCOL_ERROR = b'PROTOCOL ERROR: ancillary data sent without FILDES. ERROR\n'
NO_ANSWER = vxsuite.marker('NOANSWER')

ENDPOINTS = dict(vxsuite.ENDPOINTS,
                 tcp25=('tcp', dict(stream_max_length=LIMIT)),
                 local25=('local', dict(stream_max_length=LIMIT)))

TIMED_OUT = b'COMMAND READ TIMED OUT\n'
# Conversation steps besides the bytes a client sends.
SHUT = 'shut'      # the client half-closes
CLOSE = 'close'    # the client closes, reading nothing more
PAUSE = 0.05       # lets the daemon take what came so far on its own


def instream_chunks(total, size=MIB):
    """INSTREAM chunks of `size` bytes, `total` bytes in all, no end."""
    block = struct.pack('>I', size) + b'x' * size
    return block * (total // size)


def pidfd_getfd(pid, fd):
    """A duplicate of descriptor fd of process pid."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        dup = libc.syscall(438, pidfd, fd, 0)  # SYS_pidfd_getfd
        if dup < 0:
            raise OSError(ctypes.get_errno(), 'pidfd_getfd')
        return dup
    finally:
        os.close(pidfd)


class EndingsCase(vxfaults.FaultCase):
    def suite_for(self, **kw):
        return self.start_suite(vxsuite.RunDir(), endpoints=ENDPOINTS, **kw)

    def write_whole_then_read(self, client, data):
        """Writes all of data before reading, as most client libraries do;
        returns what arrives up to end of file. A send error or a reset
        fails the row."""
        client.sock.sendall(data)
        return client.recv_all()


class GracefulCloseTest(EndingsCase):
    def test_replies_reach_a_client_that_is_still_sending(self):
        suite = self.suite_for()
        bystander = self.bystander(suite)
        rows = [
            ('INSTREAM past the limit', b'nINSTREAM\n' + instream_chunks(30 * MIB) + ZERO, LIMIT_ERROR),
            ('PING and more', b'nPING\n' + b'y' * (4 * MIB), b'PONG\n'),
            ('unknown command and more', b'nNOSUCH\n' + b'y' * (4 * MIB), b'UNKNOWN COMMAND\n'),
        ]
        for name, data, reply in rows:
            for tag in ('tcp25', 'local25'):
                with self.subTest(name, endpoint=tag):
                    with suite.client(tag) as c:
                        self.assertEqual(self.write_whole_then_read(c, data), reply)
                    suite.wait_fds_back(suite.baseline_fds + 1)
        self.assert_healthy(suite, bystander)
        bystander.finish()

    def test_stream_sender_past_the_limit(self):
        suite = self.suite_for()
        with suite.client('tcp25') as c:
            c.send(b'nSTREAM\n')
            data = self.data_port(c)
            self.assertEqual(self.write_whole_then_read(data, b'x' * (LIMIT + 30 * MIB)), b'')
            data.close()
            self.assertEqual(vxsuite.read_to_end(c), b'stream: OK\n')
        suite.wait_fds_back()

    def test_a_client_that_stops_sending_is_closed_within_the_bound(self):
        suite = self.suite_for()
        for tag in ('tcp25', 'local25'):
            with self.subTest(endpoint=tag):
                with suite.client(tag) as c:
                    c.send(b'nPING\n' + b'y' * MIB)
                    # The reply and end of file come at once; the daemon
                    # then waits for the client's end, within its bound.
                    self.assertEqual(vxsuite.read_to_end(c), b'PONG\n')
                    wait_until(lambda: suite.daemon.fd_count() == suite.baseline_fds, timeout=20,
                               what='the draining connection to be closed')
                    c.sock.settimeout(1)
                    # Closed without a reset: the rest was read.
                    self.assertEqual(c.sock.recv(1), b'')

    def test_sigterm_while_draining_exits_at_once(self):
        suite = self.suite_for()
        c = self.client(suite, 'tcp25')
        c.send(b'nPING\n' + b'y' * MIB)
        self.assertEqual(vxsuite.read_to_end(c), b'PONG\n')
        # Keep the drain busy: only its overall bound (30 s) would end it.
        stop = threading.Event()

        def trickle():
            try:
                while not stop.wait(0.1):
                    c.sock.send(b'z' * 100)
            except OSError:
                pass
        thread = threading.Thread(target=trickle, daemon=True)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(stop.set)
        suite.daemon.wait_log(r'drain\(.*\): draining fd')
        started = time.monotonic()
        self.assertEqual(suite.daemon.stop(timeout=10), 107)
        self.assertLess(time.monotonic() - started, 10 * SLOW)


def converse(client, steps):
    """Plays the steps, then reads to the end: the bytes and how the
    connection ended ('fin' or 'reset'; 'closed' when the client closed)."""
    data = b''
    for step in steps:
        if step == SHUT:
            client.sock.shutdown(socket.SHUT_WR)
        elif step == CLOSE:
            client.close()
            return data, 'closed'
        elif isinstance(step, float):
            time.sleep(step)
        elif isinstance(step, int):
            data += client.recv_exact(step)
        else:
            client.sock.sendall(step)
    while True:
        try:
            piece = client.sock.recv(65536)
        except ConnectionResetError:
            return data, 'reset'
        if not piece:
            return data, 'fin'
        data += piece


# (name, endpoint, steps, the replies allowed, ending)
CONVERSATIONS = [
    ('newline one-shot', 'strict', [b'nPING\n'], b'PONG\n', 'fin'),
    ('NUL one-shot', 'strict', [b'zPING\0'], b'PONG\0', 'fin'),
    ('plain one-shot', 'strict', [b'PING\r\n'], b'PONG\n', 'fin'),
    ('plain partial line', 'strict', [b'PING'], b'PONG\n', 'fin'),
    ('newline one-shot, local', 'local', [b'nVERSION\n'], None, 'fin'),
    ('NUL one-shot, local', 'local', [b'zPING\0'], b'PONG\0', 'fin'),
    ('command in pieces', 'strict', [b'nPI', PAUSE, b'NG', PAUSE, b'\n'], b'PONG\n', 'fin'),
    ('NUL command in pieces', 'local', [b'z', PAUSE, b'PING\0'], b'PONG\0', 'fin'),
    ('a second command after a one-shot', 'strict', [b'nPING\nnPING\n'], b'PONG\n', 'fin'),
    ('bytes after a one-shot', 'strict', [b'nPING\n' + b'y' * 100000], b'PONG\n', 'fin'),
    ('bytes after a one-shot, local', 'local', [b'nPING\nmore'], b'PONG\n', 'fin'),
    ('command word too long', 'strict', [b'n' + b'A' * 40], b'', 'fin'),
    ('session ended by END', 'strict', [b'nIDSESSION\nnPING\nnEND\n'], b'1: PONG\n', 'fin'),
    ('session in pieces', 'local', [b'zIDSESSION\0zPI', PAUSE, b'NG\0', 8, b'zEND\0'], b'1: PONG\0', 'fin'),
    ('session ended by a half-close', 'strict', [b'nIDSESSION\nnPING\n', SHUT], b'1: PONG\n', 'fin'),
    ('session ended by a close', 'local', [b'nIDSESSION\nnPING\n', 8, CLOSE], b'1: PONG\n', 'closed'),
    ('a close without a byte', 'strict', [CLOSE], b'', 'closed'),
    ('a half-close without a byte', 'strict', [SHUT], b'', 'fin'),
    ('a half-close without a byte, local', 'local', [SHUT], b'', 'fin'),
    ('INSTREAM alone', 'strict', [b'nINSTREAM\n' + vxsuite.instream(b'clean data')], b'stream: OK\n', 'fin'),
    ('INSTREAM in pieces', 'local',
     [b'nINSTREAM\n' + vxsuite.chunk(b'x' * 500)[:300], PAUSE, vxsuite.chunk(b'x' * 500)[300:] + ZERO],
     b'stream: OK\n', 'fin'),
    ('INSTREAM in a session', 'strict',
     [b'nIDSESSION\nnINSTREAM\n' + vxsuite.instream(b'x' * 900), 14, b'nPING\nnEND\n'],
     b'1: stream: OK\n2: PONG\n', 'fin'),
    ('read_timeout small, silent', 'quick', [], TIMED_OUT, 'fin'),
    ('read_timeout small, prompt', 'quick', [b'nPING\n'], b'PONG\n', 'fin'),
    ('read_timeout small, in pieces', 'quick', [b'nPI', PAUSE, b'NG\n'], b'PONG\n', 'fin'),
    ('read_timeout 0, silent', 'timeout0', [], TIMED_OUT, 'fin'),
    # Whether the first bytes beat a timer of 0 is a race either way.
    ('read_timeout 0, prompt', 'timeout0', [b'nPING\n'], (b'PONG\n', TIMED_OUT), 'fin'),
]

TABLE_ENDPOINTS = dict(vxsuite.ENDPOINTS, timeout0=('tcp', dict(read_timeout=0, stream_max_length=1 << 20)))


class ConversationTableTest(EndingsCase):
    """Every conversation gives the same bytes and the same ending whether
    the daemon logs at Debug (where it asks for the count of waiting bytes
    before each receive) or not."""

    def suite_logging_at(self, level):
        run_dir = vxsuite.RunDir()
        self.addCleanup(run_dir.cleanup)
        suite = vxsuite.Suite(run_dir, endpoints=TABLE_ENDPOINTS)
        sections = []
        for tag, (kind, fields) in sorted(suite.endpoints.items()):
            if kind == 'local':
                sections.append(endpoint(tag, local=suite.locals[tag], **fields))
            else:
                sections.append(endpoint(tag, port=suite.ports[tag], **fields))
        suite.daemon.write_config(make_config(log_level=level, endpoints=sections, **vxsuite.GLOBAL_FIELDS))
        self.addCleanup(suite.finish)
        return suite.start()

    def test_conversations(self):
        for level in ('LOG_LEVEL_DEBUG', 'LOG_LEVEL_NOTICE'):
            suite = self.suite_logging_at(level)
            for name, tag, steps, replies, ending in CONVERSATIONS:
                with self.subTest(name, level=level):
                    with suite.client(tag) as c:
                        data, end = converse(c, steps)
                    if replies is None:
                        self.assertRegex(data, rb'^VexaD: [^\n]+\n$')
                    else:
                        self.assertIn(data, replies if isinstance(replies, tuple) else (replies,))
                    self.assertEqual(end, ending)
                    suite.wait_fds_back()
            self.assert_serving(suite)


class EndOfFileTest(EndingsCase):
    def test_half_closed_session_gets_every_reply(self):
        suite = self.suite_for()
        clean = suite.tree.write('clean.txt', b'clean\n')
        for tag in ('tcp25', 'local25'):
            with self.subTest(endpoint=tag):
                with suite.client(tag) as c:
                    c.send(b'nIDSESSION\nnPING\nnSCAN %s\n' % clean.encode())
                    c.sock.shutdown(socket.SHUT_WR)
                    self.assertEqual(vxsuite.read_to_end(c), b'1: PONG\n2: %s: OK\n' % clean.encode())
                suite.wait_fds_back()

    def test_fildes_of_a_large_file_with_a_half_close(self):
        suite = self.suite_for()
        big = suite.tree.path('big.bin')
        with open(big, 'wb') as f:
            f.truncate(50 * 1000 * 1000)
        with open(big, 'rb') as f, suite.client('local') as c:
            vxsuite.send_fd(c, b'nFILDES\nx', f.fileno())
            c.sock.shutdown(socket.SHUT_WR)
            reply = vxsuite.read_to_end(c)
        self.assertRegex(reply, rb'^fd\[\d+\]: OK\n$')
        suite.wait_fds_back()

    def test_buffered_instream_under_small_credit_with_a_half_close(self):
        suite = self.suite_for(zomrit_args=['--credit', '100'])
        for tag in ('tcp25', 'local25'):
            with self.subTest(endpoint=tag):
                with suite.client(tag) as c:
                    c.send(b'nINSTREAM\n' + vxsuite.chunk(b'q' * 1000) + ZERO)
                    c.sock.shutdown(socket.SHUT_WR)
                    self.assertEqual(vxsuite.read_to_end(c), b'stream: OK\n')
                suite.wait_fds_back()

    def test_stream_client_half_closed_before_it_connects(self):
        suite = self.suite_for()
        with suite.client('strict') as c:
            c.send(b'nSTREAM\n')
            c.sock.shutdown(socket.SHUT_WR)
            # The data comes after the next statistics report, a second
            # later: the half-close has long been seen by then.
            stats = suite.daemon.count(r'^< \d+ MY_STAT_NOTIFICATION ')
            suite.daemon.wait_transcript(r'^< \d+ MY_STAT_NOTIFICATION ', count=stats + 1)
            data = self.data_port(c)
            data.send(b'stream data\n')
            data.close()
            self.assertEqual(vxsuite.read_to_end(c), b'stream: OK\n')
        suite.wait_fds_back()


class GoneClientTest(EndingsCase):
    def test_instream_with_a_passed_descriptor_leaks_nothing(self):
        suite = self.suite_for()
        with open(suite.tree.write('passed.txt', b'passed\n'), 'rb') as f:
            for _ in range(100):
                with suite.client('local') as c:
                    vxsuite.send_fd(c, b'nINSTREAM\n', f.fileno())
                    self.assertEqual(vxsuite.read_to_end(c), PROTOCOL_ERROR)
        suite.wait_fds_back()
        self.assert_serving(suite)

    def test_clients_that_leave_a_silent_service_are_freed(self):
        suite = self.suite_for()
        silent = suite.tree.write('silent.bin', NO_ANSWER)
        clients = []
        for _ in range(100):
            c = self.client(suite, 'local')
            c.send(b'nSCAN %s\n' % silent.encode())
            clients.append(c)
        suite.gurdek.wait(r'^< \d+ PROXY_SCAN_REQUEST ', count=100)
        for c in clients:
            c.close()
        suite.wait_fds_back()
        self.assert_serving(suite)

    def test_tcp_clients_get_keepalive(self):
        suite = self.suite_for()
        with suite.client('strict') as c:
            c.send(b'nIDSESSION\nnPING\n')
            self.assertEqual(c.recv_until(b'\n'), b'1: PONG\n')
            here = c.sock.getsockname()
            found = None
            for fd, target in suite.daemon.fds().items():
                if not target.startswith('socket:'):
                    continue
                try:
                    dup = pidfd_getfd(suite.daemon.pid, fd)
                except OSError:
                    continue
                with socket.socket(fileno=dup) as s:
                    try:
                        if s.type == socket.SOCK_STREAM and s.getpeername() == here:
                            found = (s.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE),
                                     s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE),
                                     s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL),
                                     s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT))
                    except OSError:
                        pass
            self.assertEqual(found, (1, 60, 10, 3))


if __name__ == '__main__':
    unittest.main()
