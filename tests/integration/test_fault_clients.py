"""Clients that go away at every point of every command, with an end of file
and with a reset, and clients that never read their replies. After each row
the daemon answers PING on every endpoint, a bystander's session still gets
its answers, and the daemon holds the descriptors it held before the row."""

import os
import unittest

import vxfaults
import vxsuite
from vxharness import SLOW
from vxsuite import chunk

# The file-checking stand-in never answers a request for this content.
NO_ANSWER = vxsuite.marker('NOANSWER')


class DisconnectTest(vxfaults.FaultCase):
    def rows(self, tree):
        """(name, tag, [pieces], wait) -- the client sends the pieces, waits
        until the daemon has read them (and for `wait`, a stand-in line),
        then goes away."""
        clean = tree.path('clean.txt').encode()
        silent = tree.write('silent.bin', NO_ANSWER).encode()
        return [
            ('mid-word n', 'strict', [b'nPI'], None),
            ('mid-word z', 'strict', [b'zVERSIO'], None),
            ('mid-word plain', 'strict', [b'PIN'], None),
            ('mid-word in a session', 'strict', [b'nIDSESSION\nnPING\nnVERS'], None),
            ('word without terminator', 'strict', [b'zPING'], None),
            ('mid-argument', 'strict', [b'nSCAN ' + clean[:8]], None),
            ('argument without terminator', 'strict', [b'zSCAN ' + clean], None),
            # A session's end of file is its END: its jobs still answer. A
            # local client that closed is seen gone at once; over TCP only
            # a write or keepalive would tell, so these rows are local.
            ('scan pending', 'local', [b'nIDSESSION\nnSCAN ' + silent + b'\n'],
             ('gurdek', r'^< \d+ PROXY_SCAN_REQUEST .*silent'),),
            ('scan pending outside a session', 'local', [b'nSCAN ' + silent + b'\n'],
             ('gurdek', r'^< \d+ PROXY_SCAN_REQUEST .*silent'),),
            ('contscan pending', 'local', [b'zIDSESSION\0nCONTSCAN ' + silent + b'\n'],
             ('gurdek', r'^< \d+ PROXY_SCAN_REQUEST .*silent'),),
            ('mid-length', 'strict', [b'nINSTREAM\n\x00\x00'], ('zomrit', r'^< \d+ INIT ')),
            # A chunk is read whole (within the credit): nothing of it is
            # forwarded before the client goes.
            ('mid-chunk', 'strict', [b'nINSTREAM\n' + chunk(b'x' * 100)[:54]],
             ('zomrit', r'^< \d+ INIT ')),
            ('between chunks', 'strict', [b'nINSTREAM\n', chunk(b'first'), chunk(b'sec')[:5]],
             ('zomrit', r'^< \d+ DATA_CHUNK ')),
            ('before the end chunk', 'relaxed', [b'nIDSESSION\nnINSTREAM\n' + chunk(b'all')],
             ('zomrit', r'^< \d+ DATA_CHUNK ')),
            ('instream and scan pending', 'local',
             [b'nIDSESSION\nnSCAN ' + silent + b'\nnINSTREAM\n' + chunk(b'abc')],
             ('zomrit', r'^< \d+ DATA_CHUNK ')),
            ('fildes without descriptor byte', 'local', [b'nFILDES\n'], None),
            ('stream command cut', 'strict', [b'nSTRE'], None),
        ]

    def test_disconnect_at_every_point(self):
        suite = self.start_suite()
        bystander = self.bystander(suite)
        for name, tag, pieces, wait in self.rows(suite.tree):
            for reset in (False, True):
                with self.subTest(row=name, reset=reset):
                    marks = {'gurdek': suite.gurdek.mark(), 'zomrit': suite.zomrit.mark()}
                    c = suite.client(tag)
                    for piece in pieces:
                        c.send(piece)
                        if tag != 'local':
                            vxfaults.wait_read_by_daemon(c)
                    if wait:
                        standin, regex = wait
                        getattr(suite, standin).wait(regex, since=marks[standin])
                    vxfaults.close(c, reset)
                    self.assert_healthy(suite, bystander)
        bystander.finish()

    def test_disconnect_while_waiting_for_credit(self):
        # The network-data link connects late, so its credit stays 0 for a
        # while: the command pauses and the client goes meanwhile. Whether
        # the daemon notices the hang-up while paused or once the credit
        # comes, nothing is lost and nothing stays.
        delay = 1500 * SLOW
        suite = self.start_suite(launcher_args=['--zomrit-delay', str(delay)])
        bystander = self.bystander(suite)
        big = suite.tree.write('big.bin', b'b' * 50000)
        for reset in (False, True):
            with self.subTest(command='INSTREAM', reset=reset):
                asked = suite.daemon.count(r'^< \d+ GET_ZOMRIT_REQUEST')
                c = suite.client('strict')
                c.send(b'nINSTREAM\n' + chunk(b'p' * 1000))
                suite.daemon.wait_transcript(r'^< \d+ GET_ZOMRIT_REQUEST', count=asked + 1)
                vxfaults.close(c, reset)
                self.assert_healthy(suite, bystander)
            with self.subTest(command='FILDES', reset=reset):
                asked = suite.daemon.count(r'^< \d+ GET_ZOMRIT_REQUEST')
                c = suite.client('local')
                fd = os.open(big, os.O_RDONLY)
                try:
                    vxsuite.send_fd(c, b'nFILDES\nx', fd)
                finally:
                    os.close(fd)
                suite.daemon.wait_transcript(r'^< \d+ GET_ZOMRIT_REQUEST', count=asked + 1)
                vxfaults.close(c, reset)
                self.assert_healthy(suite, bystander)
        bystander.finish()

    def test_stream_data_port_abandoned(self):
        suite = self.start_suite()
        bystander = self.bystander(suite)
        for reset in (False, True):
            with self.subTest(point='before the data connection', reset=reset):
                # Nothing is read after STREAM; at the latest the port's wait
                # for its connection ends after the endpoint's read_timeout
                # (300 ms on 'quick'), and its error reply finds the client
                # gone.
                c = suite.client('quick')
                c.send(b'nSTREAM\n')
                line = c.recv_until(b'\n')
                self.assertRegex(line, rb'^PORT \d+\n$')
                vxfaults.close(c, reset)
                self.assert_healthy(suite, bystander)
                # The port went with its client.
                with self.assertRaises(ConnectionRefusedError):
                    vxsuite.connect_tcp(int(line.split()[1])).close()
            for gone in ('command', 'data'):
                with self.subTest(point='%s connection gone mid-data' % gone, reset=reset):
                    mark = suite.zomrit.mark()
                    c = suite.client('strict')
                    c.send(b'nSTREAM\n')
                    data = self.data_port(c)
                    # More than one read of the port: the first piece goes on.
                    data.send(b'd' * 40000)
                    suite.zomrit.wait(r'^< \d+ DATA_CHUNK ', since=mark)
                    if gone == 'command':
                        # Noticed by the hang-up watch, or at the latest by the
                        # verdict for the data.
                        vxfaults.close(c, reset)
                        data.close()
                    else:
                        vxfaults.close(data, reset)
                        # A reset that finds nothing unread reads as the end
                        # of the data (FIONREAD says 0 either way).
                        self.assertIn(vxsuite.read_to_end(c),
                                      (b'stream: OK\n', b'stream: ERROR Connection reset by peer\n')
                                      if reset else (b'stream: OK\n',))
                        c.close()
                    self.assert_healthy(suite, bystander)
        bystander.finish()


class UnreadRepliesTest(vxfaults.FaultCase):
    def test_client_that_never_reads(self):
        suite = self.start_suite()
        bystander = self.bystander(suite)
        rss_before = vxfaults.peak_rss_kb(suite.daemon.pid)
        hogs = []
        for tag in ('strict', 'local'):
            hog = self.client(suite, tag)
            hogs.append(hog)
            hog.send(b'nIDSESSION\n')
            hog.sock.setblocking(False)
            # Send until the daemon stops reading: both socket buffers and
            # its bounded reply backlog are full.
            sent = 0
            piece = b'nVERSIONCOMMANDS\n' * 4096
            while True:
                try:
                    sent += hog.sock.send(piece)
                except BlockingIOError:
                    break
                self.assertLess(sent, 1 << 30, 'the daemon reads without bound')
            hog.sock.setblocking(True)
        # Everyone else is served meanwhile, and the replies held for the
        # hogs stay bounded.
        self.assert_healthy_with(suite, bystander, extra=len(hogs))
        self.assertLess(vxfaults.peak_rss_kb(suite.daemon.pid) - rss_before, 64 * 1024)
        for hog in hogs:
            vxfaults.close_with_reset(hog)
        self.assert_healthy(suite, bystander)
        bystander.finish()

    def assert_healthy_with(self, suite, bystander, extra):
        bystander.check()
        for tag in sorted(suite.endpoints):
            with suite.client(tag) as c:
                c.send(b'nPING\n')
                self.assertEqual(vxsuite.read_to_end(c), b'PONG\n')
        suite.wait_fds_back(suite.baseline_fds + 1 + extra)


if __name__ == '__main__':
    unittest.main()
