"""Work that used to stop the daemon for everyone: a SCAN of a tree whose
links rejoin (30 levels, each linking twice to the next, end at once; a
walk remembers a bounded number of directories reached through links, and
past them it follows no link and gives no clean verdict), a CONTSCAN of a large tree, a walk cut short by SIGTERM or
SHUTDOWN, and a checking service that never accepts its connection. Other
clients are served all the while; PINGs sent every 100 ms are each answered
within half a second, and the daemon's memory does not follow the size of
the tree."""

import os
import re
import select
import signal
import socket
import struct
import time
import unittest

import vxfaults
import vxsuite
from vxharness import SANITIZE, SLOW, RunDir, wait_until

# Every PING while the daemon walks: the time is the behaviour.
PING_LIMIT = 0.5 * SLOW
# The 100,000-file walk's peak memory may exceed the 10,000-file one's by
# no more than this (allocator noise), where a file list held whole would
# add some 25 MB.
MEMORY_MARGIN_KB = 4096
# Each directory of the rejoining tree links twice to the next.
REJOIN_LEVELS = 30
# Directories reached through links that a walk remembers, and links past
# them.
LINKED_BOUND = 4096
LINKED_PAST = 20


def rejoining_tree(root, levels):
    """Directories d0 .. d<levels-1>, each holding two links to the next,
    and one file at the bottom: 2^(levels-1) paths lead to the file."""
    for n in range(levels):
        os.makedirs(os.path.join(root, 'd%d' % n))
    for n in range(levels - 1):
        for name in ('a', 'b'):
            os.symlink(os.path.join(root, 'd%d' % (n + 1)), os.path.join(root, 'd%d' % n, name))
    with open(os.path.join(root, 'd%d' % (levels - 1), 'file'), 'wb') as f:
        f.write(b'clean\n')
    return os.path.join(root, 'd0')


class WalkTest(vxfaults.FaultCase):
    def assert_pings_in_time(self, pinger):
        latencies = pinger.stop()
        self.assertGreaterEqual(len(latencies), 2)
        self.assertLess(max(latencies), PING_LIMIT, 'worst PING %.3f s' % max(latencies))

    def scan_while_pinging(self, suite, command, path):
        """`command` of `path` with PINGs around it; returns the reply."""
        pinger = vxfaults.Pinger(suite).start()
        pinger.wait_count(1)
        with suite.client('relaxed') as c:
            # A large walk takes a while under the sanitizer.
            c.sock.settimeout(120 * SLOW)
            c.send(b'n' + command + b' ' + path.encode() + b'\n')
            reply = vxsuite.read_to_end(c)
        pinger.wait_count(len(pinger.latencies) + 1)
        self.assert_pings_in_time(pinger)
        return reply

    def test_links_that_rejoin_are_walked_once(self):
        suite = self.start_suite()
        # 2^29 paths lead to the bottom.
        top = rejoining_tree(suite.run_dir.file('rejoin'), REJOIN_LEVELS)
        reply = self.scan_while_pinging(suite, b'SCAN', top)
        self.assertEqual(reply, top.encode() + b': OK\n')
        # The one file, once, under the first of its paths the walk meets;
        # in each directory the second link is skipped.
        below = REJOIN_LEVELS - 1
        requests = suite.gurdek.frames('PROXY_SCAN_REQUEST')
        self.assertEqual(len(requests), 1)
        self.assertRegex(requests[0],
                         r'^tag: PROXY_SCAN_REQUEST serial: 0 path: "%s(/[ab]){%d}/file"$' % (re.escape(top), below))
        skipped = suite.daemon.wait_log(r'^Debug: Skipped directory cycle: "%s(/[ab]){1,%d}"$'
                                        % (re.escape(top), below), count=below)
        self.assertEqual(len(skipped), below)
        self.assert_healthy(suite)

    def test_more_linked_directories_than_a_walk_remembers(self):
        # Each link leads to a directory of its own outside the tree: a walk
        # remembers the first LINKED_BOUND of them, and does not follow the
        # others, so its job has no clean verdict.
        suite = self.start_suite()
        vxfaults.lower_log_level(suite.daemon)
        top = suite.run_dir.file('links')
        targets = suite.run_dir.file('targets')
        os.mkdir(top)
        for n in range(LINKED_BOUND + LINKED_PAST):
            target = os.path.join(targets, 't%05d' % n)
            os.makedirs(target)
            open(os.path.join(target, 'file'), 'wb').close()
            os.symlink(target, os.path.join(top, 'l%05d' % n))
        c = self.client(suite, 'strict')
        c.sock.settimeout(60 * SLOW)
        c.send(b'nCONTSCAN ' + top.encode() + b'\n')
        self.assertEqual(vxsuite.read_to_end(c), top.encode() + b': Unexpected error. ERROR\n')
        self.assertEqual(len(suite.gurdek.frames('PROXY_SCAN_REQUEST')), LINKED_BOUND)
        warnings = re.findall(r'(?m)^Warning: Skipped dir: "%s/l\d{5}": Too many levels of symbolic links$'
                              % re.escape(top), suite.daemon.stderr())
        self.assertEqual(len(warnings), LINKED_PAST)
        self.assert_healthy(suite)

    def test_contscan_of_a_large_tree(self):
        # One tree of each size for the whole test: generating them takes a
        # while. The peak memory of each size is read on a fresh daemon.
        trees = RunDir()
        self.addCleanup(trees.cleanup)
        peaks, tops = {}, {}
        for count in (10000, 100000):
            with self.subTest(files=count):
                top = tops[count] = vxsuite.file_tree(trees.file('t%d' % count), count)
                suite = self.start_suite(run_dir=RunDir(), name='c%d' % count)
                reply = self.scan_while_pinging(suite, b'CONTSCAN', top)
                self.assertEqual(reply, top.encode() + b': OK\n')
                self.assertEqual(len(suite.gurdek.frames('PROXY_SCAN_REQUEST')), count)
                peaks[count] = vxfaults.peak_rss_kb(suite.daemon.pid)
                self.assert_healthy(suite)
                suite.finish()
        # The sanitizer's quarantine keeps freed memory, so its peak follows
        # the number of allocations, not what is held.
        if not SANITIZE:
            self.assertLess(peaks[100000], peaks[10000] + MEMORY_MARGIN_KB, peaks)
        with self.subTest('SIGTERM while walking'):
            # The walk runs at most 1,024 requests ahead of the stand-in's
            # answers: seconds of work are left at the first request.
            suite = self.start_suite(run_dir=RunDir(), name='term')
            c = self.client(suite, 'strict')
            c.send(b'nCONTSCAN ' + tops[100000].encode() + b'\n')
            suite.gurdek.wait(r'^< \d+ PROXY_SCAN_REQUEST ')
            start = time.monotonic()
            suite.daemon.signal(signal.SIGTERM)
            self.assertEqual(suite.daemon.wait_exit(), 107)
            self.assertLess(time.monotonic() - start, 2 * SLOW)
            self.assertLess(len(suite.gurdek.frames('PROXY_SCAN_REQUEST')), 100000)
            self.assertEqual(vxsuite.read_to_end(c), b'')
            self.assertIsNone(vxfaults.sanitizer_report(suite.daemon.stderr()))

    def test_sigterm_or_shutdown_ends_a_walk_at_once(self):
        # The stand-in answers nothing until 4,096 requests have come, so
        # the walk stops at its 1,024 outstanding requests, in the middle.
        for how in ('SIGTERM', 'SHUTDOWN'):
            with self.subTest(how):
                suite = self.start_suite(run_dir=RunDir(), name=how.lower(), gurdek_args=['--batch', 4096])
                top = vxsuite.file_tree(suite.run_dir.file('big'), 3000, per_dir=500)
                bystander = self.bystander(suite)
                c = self.client(suite, 'strict')
                c.send(b'nIDSESSION\nnCONTSCAN ' + top.encode() + b'\n')
                suite.gurdek.wait(r'^< \d+ PROXY_SCAN_REQUEST ', count=1024)
                if how == 'SIGTERM':
                    start = time.monotonic()
                    suite.daemon.signal(signal.SIGTERM)
                    self.assertEqual(suite.daemon.wait_exit(), 107)
                    self.assertLess(time.monotonic() - start, 2 * SLOW)
                    self.assertEqual(vxsuite.read_to_end(c), b'')
                else:
                    c.send(b'nSHUTDOWN\n')
                    self.assertEqual(vxsuite.read_to_end(c), b'')
                    c.close()
                    # The link is gone and the walk's directories are closed.
                    suite.gurdek.wait(r'^# \d+ EOF ')
                    self.assert_healthy(suite, bystander)
                    bystander.finish()
                self.assertEqual(len(suite.gurdek.frames('PROXY_SCAN_REQUEST')), 1024)
                self.assertIsNone(vxfaults.sanitizer_report(suite.daemon.stderr()))


class FullBacklog:
    """A listening local socket whose backlog of 0 is taken by one
    connection of its own: nobody else's connect is accepted until
    release()."""

    def __init__(self, path):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(0)
        self.filler = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.filler.connect(path)
        self.accepted = []

    def release(self):
        """Takes the filler out of the backlog; returns the next connection,
        accepted as soon as it comes."""
        self.accepted.append(self.listener.accept()[0])
        self.listener.settimeout(10 * SLOW)
        link, _ = self.listener.accept()
        self.accepted.append(link)
        return link

    def close(self):
        for s in [self.listener, self.filler] + self.accepted:
            s.close()


def first_frame(link):
    """The payload of the first frame a link sends."""
    link.settimeout(10 * SLOW)
    head = b''
    while len(head) < 4:
        head += link.recv(4 - len(head))
    size = struct.unpack('<I', head)[0]
    payload = b''
    while len(payload) < size:
        payload += link.recv(size - len(payload))
    return payload


class NeverAcceptsTest(vxfaults.FaultCase):
    def test_a_service_that_never_accepts_stalls_nobody(self):
        # Columns: service, the suite's argument naming its socket, the
        # command that waits for it, the first bytes of what the link sends
        # once accepted (the tag field: OPEN_PROXY_REQUEST 40, HELLO 1).
        rows = (('file-checking', 'gurdek', lambda tree: b'nSCAN ' + tree.path('clean.txt').encode() + b'\n',
                 b'\x08\x28'),
                ('network-data', 'zomrit', lambda tree: b'nINSTREAM\n' + vxsuite.instream(b'held'), b'\x08\x01'))
        for name, service, command, tag_field in rows:
            with self.subTest(name):
                run_dir = RunDir()
                path = run_dir.file('stuck.sock')
                stuck = FullBacklog(path)
                self.addCleanup(stuck.close)
                suite = self.start_suite(run_dir, name=service, **{service: False, service + '_path': path})
                bystander = self.bystander(suite)
                c = self.client(suite, 'relaxed')
                c.send(command(suite.tree))
                suite.daemon.wait_log(r'^Debug: Monitor: PelinD --> GET_%s_RESPONSE$' % service.upper())
                # The link waits for the service, the loop does not.
                for _ in range(3):
                    bystander.check()
                    with suite.client('strict') as other:
                        other.send(b'nPING\n')
                        self.assertEqual(vxsuite.read_to_end(other), b'PONG\n')
                self.assertEqual(select.select([c.sock], [], [], 0)[0], [])
                # Once the service accepts, the held work goes to it.
                link = stuck.release()
                self.assertTrue(first_frame(link).startswith(tag_field))
                # The service goes away: that client ends without a reply.
                link.close()
                self.assertEqual(vxsuite.read_to_end(c), b'')
                c.close()
                self.assert_healthy(suite, bystander)
                bystander.finish()


if __name__ == '__main__':
    unittest.main()
