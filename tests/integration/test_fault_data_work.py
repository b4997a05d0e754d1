"""Work that waits for the network-data link, and the descriptors clients
pass: a session's INSTREAMs held by a service that keeps its answers, a
session that passes thousands of descriptors while no credit comes, clients
that go while their INSTREAM waits for its verdict, verdicts that come
before the data, a passed socket whose close would linger, sessions that
together pass more descriptors than the daemon's limit leaves room for, and
a descriptor the system could not give the daemon. The daemon stays near
its memory at the start, holds no more than a session's share of
descriptors and no more than its limit leaves room for, answers every
FILDES, is left with nothing of a gone client, and serves everyone else
throughout."""

import os
import re
import resource
import socket
import struct
import threading
import time
import unittest

import vxfaults
import vxsuite
from vxharness import SANITIZE, SLOW, wait_until

# An INSTREAM of no data; the stand-in's verdict for it is OK.
EMPTY_INSTREAM = b'nINSTREAM\n' + struct.pack('>I', 0)
# Far more than the link's bound lets one session hold, and than the
# socket buffers hold beyond it.
HELD_INSTREAMS = 600000
HELD_MARGIN_KB = 32 * 1024
# What one session may hold of passed descriptors.
SESSION_DESCRIPTORS = 64
PASSED_DESCRIPTORS = 3000
EARLY_VERDICTS = 20000 if SANITIZE else 200000
EARLY_MARGIN_KB = 4 * 1024
# The network-data stand-in never answers data with this marker.
NO_ANSWER = vxsuite.marker('NOANSWER')
GONE_CLIENTS = 25
# A client's pause, and how soon its descriptors must be gone: times are
# the behaviour here.
PAUSE = 0.5
GONE_WITHIN = 3
PING_LIMIT = 0.5 * SLOW
# Sessions that together pass more descriptors than a daemon whose limit is
# SHORTAGE_LIMIT may hold; it must keep well within that limit.
SHORTAGE_LIMIT = 256
SHORTAGE_SESSIONS = 6
SHORTAGE_FILDES = 100
SHORTAGE_HELD = 100
NO_DESCRIPTOR = b'No file descriptor received. ERROR'
NOT_REGULAR = b'FILDES file descriptor: Not a regular file ERROR'
PROTOCOL_ERROR = b'PROTOCOL ERROR: ancillary data sent without FILDES. ERROR'


class Replies:
    """Reads a session's replies from a thread until the daemon closes;
    check() wants `count` lines, each `pattern` with the next id from 1 on
    (unordered: each id from 1 to `count` once, for streams that wait
    together and may end in any order)."""

    def __init__(self, client):
        self.client = client
        self.got = b''
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.got = vxsuite.read_to_end(self.client)

    def check(self, case, pattern, count, timeout, ordered=True):
        self.thread.join(timeout)
        case.assertFalse(self.thread.is_alive(), 'replies still coming')
        lines = self.got.split(b'\n')
        case.assertEqual(lines.pop(), b'', 'the replies end mid-line')
        pattern = re.compile(pattern)
        ids = []
        for n, line in enumerate(lines, 1):
            m = pattern.match(line)
            if not m or (ordered and int(m.group(1)) != n):
                case.fail('reply %d is %r' % (n, line))
            ids.append(int(m.group(1)))
        case.assertEqual(sorted(ids), list(range(1, count + 1)))


def fildes_sender(client, path, count):
    """A started thread that sends `count` FILDES in the client's session,
    each with a descriptor of its own for the file at `path`, then END."""
    def send_all():
        for _ in range(count):
            fd = os.open(path, os.O_RDONLY)
            try:
                vxsuite.send_fd(client, b'nFILDES\nx', fd)
            finally:
                os.close(fd)
        client.send(b'nEND\n')
    sender = threading.Thread(target=send_all, daemon=True)
    sender.start()
    return sender


class DataWorkTest(vxfaults.FaultCase):
    def release_path(self):
        return self.run_dir.file('release')

    def release(self):
        """Lets a stand-in started with --hold-until send what it kept."""
        with open(self.release_path(), 'w'):
            pass

    def test_instreams_held_by_a_service_that_keeps_its_answers(self):
        suite = self.start_suite(zomrit_args=['--hold-until', self.release_path()])
        vxfaults.lower_log_level(suite.daemon)
        bystander = self.bystander(suite)
        memory = vxfaults.MemoryWatch(suite.daemon, HELD_MARGIN_KB)
        c = self.client(suite, 'relaxed')
        c.sock.settimeout(300 * SLOW)
        c.send(b'nIDSESSION\n')
        offer = vxfaults.Offer(c.sock, EMPTY_INSTREAM * HELD_INSTREAMS + b'nEND\n')
        vxfaults.wait_stopped_reading(suite.daemon, c, offer, memory, '%d INSTREAMs held' % HELD_INSTREAMS,
                                      timeout=120)
        bystander.check()
        with suite.client('strict') as other:
            other.send(b'nPING\n')
            self.assertEqual(vxsuite.read_to_end(other), b'PONG\n')
        # Once the answers come, every reply arrives, in order.
        replies = Replies(c)
        self.release()
        replies.check(self, rb'^(\d+): stream: OK$', HELD_INSTREAMS, 300 * SLOW)
        memory.check(' after every reply')
        self.assert_healthy(suite, bystander)
        bystander.finish()

    def test_descriptors_passed_while_no_credit_comes(self):
        suite = self.start_suite(zomrit_args=['--hold-until', self.release_path()])
        vxfaults.lower_log_level(suite.daemon)
        bystander = self.bystander(suite)
        path = suite.tree.path('clean.txt')
        peak = vxfaults.Peak(suite.daemon.fd_count).start()
        c = self.client(suite, 'local')
        c.sock.settimeout(60 * SLOW)
        c.send(b'nIDSESSION\n')
        sender = fildes_sender(c, path, PASSED_DESCRIPTORS)
        # The session's streams wait for credit, the next command waits for
        # them; the bystander, one for the session and one for its link.
        suite.zomrit.wait(r'^< \d+ INIT ', count=SESSION_DESCRIPTORS, timeout=30)
        held = suite.baseline_fds + 3 + SESSION_DESCRIPTORS
        wait_until(lambda: suite.daemon.fd_count() == held, what='the session to hold its descriptors')
        bystander.check()
        with suite.client('strict') as other:
            other.send(b'nPING\n')
            self.assertEqual(vxsuite.read_to_end(other), b'PONG\n')
        self.assertEqual(len(suite.zomrit.matching(r'^< \d+ INIT ')), SESSION_DESCRIPTORS)
        replies = Replies(c)
        self.release()
        replies.check(self, rb'^(\d+): fd\[\d+\]: OK$', PASSED_DESCRIPTORS, 120 * SLOW)
        sender.join(10)
        # A client that checks, or a pass of the sampler, may add one.
        self.assertLessEqual(peak.stop(), held + 1)
        self.assert_healthy(suite, bystander)
        bystander.finish()

    def test_sessions_that_pass_more_descriptors_than_the_limit_leaves_room_for(self):
        suite = self.start_suite(zomrit_args=['--hold-until', self.release_path()])
        vxfaults.lower_log_level(suite.daemon)
        vxfaults.limit_descriptors(suite.daemon.pid, SHORTAGE_LIMIT)
        bystander = self.bystander(suite)
        path = suite.tree.path('clean.txt')
        peak = vxfaults.Peak(suite.daemon.fd_count).start()
        clients = [self.client(suite, 'local') for _ in range(SHORTAGE_SESSIONS)]
        replies = []
        for c in clients:
            c.sock.settimeout(60 * SLOW)
            c.send(b'nIDSESSION\n')
            replies.append(Replies(c))
        senders = [fildes_sender(c, path, SHORTAGE_FILDES) for c in clients]
        # More than one session's share waits for credit; the senders wait
        # for the daemon to read on.
        suite.zomrit.wait(r'^< \d+ INIT ', count=SHORTAGE_HELD, timeout=30 * SLOW)
        wait_until(lambda: vxfaults.settled(suite.daemon.pid, suite.daemon.fd_count),
                   what='the daemon to hold what it may')
        bystander.check()
        with suite.client('strict') as other:
            other.send(b'nPING\n')
            self.assertEqual(vxsuite.read_to_end(other), b'PONG\n')
        self.release()
        for r in replies:
            r.check(self, rb'^(\d+): fd\[\d+\]: OK$', SHORTAGE_FILDES, 120 * SLOW, ordered=False)
        for sender in senders:
            sender.join(10 * SLOW)
            self.assertFalse(sender.is_alive())
        # Well within the limit: the system never had to drop one.
        self.assertLess(peak.stop(), SHORTAGE_LIMIT * 3 // 4)
        self.assert_healthy(suite, bystander)
        bystander.finish()

    @unittest.skipIf(SANITIZE, 'the sanitizer runtime itself needs descriptors (its memory checks open pipes)')
    def test_a_descriptor_the_system_could_not_give(self):
        suite = self.start_suite()
        fd = os.open(suite.tree.path('clean.txt'), os.O_RDONLY)
        self.addCleanup(os.close, fd)
        c = self.client(suite, 'local')
        c.send(b'nIDSESSION\n')
        vxsuite.send_fd(c, b'nFILDES\nx', fd)
        self.assertRegex(c.recv_until(b'\n'), rb'^1: fd\[\d+\]: OK\n$')
        pid = suite.daemon.pid
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        # Every number below the limit is taken: the next one passed is
        # dropped by the system, which marks the control data truncated.
        open_fds = suite.daemon.fds()
        lowest_free = min(n for n in range(len(open_fds) + 1) if n not in open_fds)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free, hard))
        try:
            vxsuite.send_fd(c, b'nFILDES\nx', fd)
            self.assertEqual(c.recv_until(b'\n'), b'2: ' + NO_DESCRIPTOR + b'\n')
            c.send(b'nPING\n')
            self.assertEqual(c.recv_until(b'\n'), b'3: PONG\n')
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        vxsuite.send_fd(c, b'nFILDES\nx', fd)
        self.assertRegex(c.recv_until(b'\n'), rb'^4: fd\[\d+\]: OK\n$')
        c.send(b'nEND\n')
        self.assertEqual(vxsuite.read_to_end(c), b'')
        self.assert_healthy(suite)

    @unittest.skipIf(SANITIZE, 'the sanitizer runtime itself needs descriptors (its memory checks open pipes)')
    def test_descriptors_the_system_could_not_give_back_to_back(self):
        # Two FILDES whose descriptors are dropped, waiting in the socket
        # together; the first message fills, or falls short of, the 1 KiB
        # that one receive takes at first. Each is answered and the session
        # goes on (one that filled the receive closed the session without a
        # single reply: the second dropped descriptor was read before the
        # first one's command had answered for it).
        rows = [('fills the receive', 168), ('short of it', 167)]
        suite = self.start_suite()
        vxfaults.lower_log_level(suite.daemon)
        fd = os.open(suite.tree.path('clean.txt'), os.O_RDONLY)
        self.addCleanup(os.close, fd)
        pid = suite.daemon.pid
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        for name, pings in rows:
            with self.subTest(first=name):
                c = self.client(suite, 'local')
                c.sock.settimeout(10 * SLOW)
                c.send(b'zIDSESSION\0')
                # The link is connected, and the file closed again, before
                # the limit is lowered.
                vxsuite.send_fd(c, b'zFILDES\0x', fd)
                self.assertRegex(c.recv_until(b'\0'), rb'^1: fd\[\d+\]: OK\0$')
                wait_until(lambda: suite.tree.path('clean.txt') not in suite.daemon.fds().values(),
                           what='the passed file to be closed')
                open_fds = suite.daemon.fds()
                lowest_free = min(n for n in range(len(open_fds) + 1) if n not in open_fds)
                first = b'zPING\0' * pings + b'zSTATS\0zFILDES\0x'
                resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free, hard))
                try:
                    with suite.daemon.stopped():
                        vxsuite.send_fd(c, first, fd)
                        vxsuite.send_fd(c, b'zFILDES\0x', fd)
                        c.send(b'zPING\0zEND\0')
                    replies = vxsuite.read_to_end(c).split(b'\0')
                finally:
                    resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
                c.close()
                self.assertEqual(replies[-1], b'')
                replies = replies[:-1]
                self.assertEqual(len(replies), pings + 4, replies[-4:])
                for n in range(pings):
                    self.assertEqual(replies[n], b'%d: PONG' % (n + 2))
                self.assertTrue(replies[pings].startswith(b'%d: ' % (pings + 2)), replies[pings])
                self.assertEqual(replies[pings + 1:], [b'%d: %s' % (pings + 3, NO_DESCRIPTOR),
                                                       b'%d: %s' % (pings + 4, NO_DESCRIPTOR),
                                                       b'%d: PONG' % (pings + 5)])
        self.assert_healthy(suite)

    def test_instream_clients_that_go_while_the_service_is_silent(self):
        suite = self.start_suite()
        bystander = self.bystander(suite)
        data = vxsuite.instream(NO_ANSWER)
        rows = [
            ('after the command', b'nINSTREAM\n', data),
            ('inside a chunk', b'nINSTREAM\n' + data[:10], data[10:]),
        ]
        for name, first, rest in rows:
            for tag, reset in (('local', False), ('strict', True)):
                with self.subTest(pause=name, tag=tag):
                    mark = suite.zomrit.mark()
                    clients = [suite.client(tag) for _ in range(GONE_CLIENTS)]
                    for c in clients:
                        c.send(first)
                    time.sleep(PAUSE)
                    for c in clients:
                        c.send(rest)
                    suite.zomrit.wait(r'^< \d+ SCAN_REQUEST ', count=GONE_CLIENTS, since=mark)
                    for c in clients:
                        if reset:
                            vxfaults.wait_read_by_daemon(c)
                        vxfaults.close(c, reset)
                    start = time.monotonic()
                    suite.wait_fds_back(suite.baseline_fds + 1)
                    self.assertLess(time.monotonic() - start, GONE_WITHIN * SLOW)
                    self.assert_healthy(suite, bystander)
        bystander.finish()

    def test_verdicts_before_the_data(self):
        # No credit ever: each stream waits until its verdict stops it.
        suite = self.start_suite(zomrit_args=['--credit', '0', '--verdict-at', 'init'])
        vxfaults.lower_log_level(suite.daemon)
        memory = vxfaults.MemoryWatch(suite.daemon, EARLY_MARGIN_KB)
        fd = os.open(suite.tree.path('clean.txt'), os.O_RDONLY)
        self.addCleanup(os.close, fd)
        c = self.client(suite, 'local')
        c.sock.settimeout(60 * SLOW)
        c.send(b'nIDSESSION\n')
        replies = Replies(c)
        for n in range(EARLY_VERDICTS):
            vxsuite.send_fd(c, b'nFILDES\nx', fd)
            if n % 10000 == 0:
                memory.check(' after %d FILDES' % n)
        c.send(b'nEND\n')
        replies.check(self, rb'^(\d+): fd\[\d+\]: OK$', EARLY_VERDICTS, 120 * SLOW)
        memory.check(' after %d FILDES' % EARLY_VERDICTS)
        self.assertEqual(suite.zomrit.matching(r'^< \d+ DATA_CHUNK '), [])
        self.assert_healthy(suite)

    def test_a_lingering_socket_passed_to_the_daemon(self):
        suite = self.start_suite()
        pinger = vxfaults.Pinger(suite, interval=0.05).start()
        pinger.wait_count(1)
        rows = [
            ('FILDES', b'nFILDES\nx', lambda number: b'fd[%d]: %s\n' % (number, NOT_REGULAR)),
            ('PING in a session', b'nPING\n', lambda number: b'1: PONG\n2: ' + PROTOCOL_ERROR + b'\n'),
        ]
        for name, command, want in rows:
            with self.subTest(name):
                passed = self.lingering_socket()
                c = self.client(suite, 'local')
                if name != 'FILDES':
                    c.send(b'nIDSESSION\n')
                vxsuite.send_fd(c, command, passed.fileno())
                # The daemon's copy is the last one: its close decides.
                passed.close()
                got = vxsuite.read_to_end(c)
                c.close()
                m = re.match(rb'^fd\[(\d+)\]', got)
                self.assertEqual(got, want(int(m.group(1)) if m else -1))
                # PINGs go on while the close of the socket would linger.
                pinger.wait_count(len(pinger.latencies) + 10)
                suite.wait_fds_back()
        latencies = pinger.stop()
        self.assertLess(max(latencies), PING_LIMIT, 'worst PING %.3f s' % max(latencies))
        self.assert_healthy(suite)

    def lingering_socket(self):
        """A connected TCP socket with SO_LINGER {1, 5} whose send queue is
        full: its peer reads nothing."""
        server = socket.socket()
        self.addCleanup(server.close)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        server.bind(('127.0.0.1', 0))
        server.listen(1)
        s = socket.create_connection(server.getsockname())
        peer, _ = server.accept()
        self.addCleanup(peer.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 5))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        s.setblocking(False)
        try:
            while True:
                s.send(b'q' * 65536)
        except BlockingIOError:
            pass
        return s


if __name__ == '__main__':
    unittest.main()
