"""STREAM: the one-shot data port. The data arrives on a second TCP
connection; the verdict or the error line comes on the command connection.
After every row the daemon holds exactly the descriptors it held before.
"""

import contextlib
import errno
import os
import re
import resource
import socket
import unittest

import vxsuite
from vxfaults import close_with_reset
from vxharness import SANITIZE, SLOW, accept_queue, connect_tcp, listener, tcp_table, wait_until


def port_of(reply, end=b'\n'):
    m = re.match(rb'^PORT (\d+)' + re.escape(end) + rb'$', reply)
    if not m:
        raise AssertionError('not a PORT reply: %r' % reply)
    return int(m.group(1))


def listen_address(port):
    """The local address of the listener on port, from the kernel's table."""
    entry = listener(port)
    return entry[0][0] if entry else None


def reset_line():
    return b'stream: ERROR ' + os.strerror(errno.ECONNRESET).encode() + b'\n'


class StreamCase(vxsuite.SuiteCase):
    def open_port(self, suite, c, command=b'nSTREAM\n', end=b'\n'):
        c.send(command)
        return port_of(c.recv_until(end), end)

    @contextlib.contextmanager
    def row_port(self, suite, tag):
        """A row on one endpoint: its client and the port it opened, and the
        row's mark; the row's end is checked after the block."""
        mark = suite.zomrit.mark()
        with suite.client(tag) as c:
            yield c, self.open_port(suite, c), mark
        self.end_of_row(suite, mark)

    def assert_job_reset(self, suite, mark):
        tags = [l.split()[2] for l in suite.zomrit.lines(mark) if l.startswith('< ')]
        self.assertEqual(tags[-1], 'RESET')
        self.assertNotIn('SCAN_REQUEST', tags)

    def data_connection(self, port):
        s = socket.create_connection(('127.0.0.1', port), timeout=10 * SLOW)
        self.addCleanup(s.close)
        return s

    def sizes(self, suite, since=0):
        return vxsuite.sizes_of(suite.zomrit.frames('DATA_CHUNK', since))

    def stream(self, suite, data, tag='zero', command=b'nSTREAM\n', end=b'\n'):
        """Sends data through a port and closes it; returns the verdict line."""
        mark = suite.zomrit.mark()
        with suite.client(tag) as c:
            port = self.open_port(suite, c, command, end)
            with self.data_connection(port) as d:
                d.sendall(data)
            line = vxsuite.read_to_end(c)
        self.end_of_row(suite, mark)
        return line, mark


class StreamTest(StreamCase, vxsuite.SharedSuiteCase):
    # 'second': an endpoint that clients reach on another loopback address.
    SUITE_ARGS = staticmethod(lambda run_dir: dict(
        zomrit_args=['--keep-dir', run_dir.path],
        endpoints=dict(vxsuite.ENDPOINTS, second=('tcp', dict(address='127.0.0.2')))))

    def kept(self):
        with open(os.path.join(self.class_dir.path, 'job-0.bin'), 'rb') as f:
            return f.read()

    def test_ten_bytes_in_each_style(self):
        for command, end in ((b'nSTREAM\n', b'\n'), (b'zSTREAM\0', b'\0'), (b'STREAM\n', b'\n')):
            with self.subTest(command=command):
                line, mark = self.stream(self.suite, b'0123456789', command=command, end=end)
                self.assertEqual(line, b'stream: OK' + end)
                tags = [l.split()[2] for l in self.suite.zomrit.lines(mark) if l.startswith('< ')]
                self.assertEqual(tags, ['HELLO', 'INIT', 'DATA_CHUNK', 'SCAN_REQUEST'])
                self.assertEqual(self.sizes(self.suite, mark), [10])
                self.assertEqual(self.kept(), b'0123456789')

    def test_verdicts_and_sizes(self):
        data = bytes(range(256)) * 400
        rows = [
            # name, endpoint, bytes sent, verdict, pieces, bytes scanned
            ('infected', 'relaxed', vxsuite.EICAR, vxsuite.EICAR_NAME.encode() + b' FOUND', [68], vxsuite.EICAR),
            ('empty', 'relaxed', b'', b'OK', [], b''),
            ('100000 bytes', 'zero', data[:100000], b'OK', [32768, 32768, 32768, 1696], data[:100000]),
            # The limit: the verdict covers the first max_length bytes.
            ('size limit', 'strict', data[:1500], b'OK', [1000], data[:1000]),
            ('max_length 0 is no limit', 'zero', data[:5000], b'OK', [5000], data[:5000]),
        ]
        for name, tag, sent, verdict, pieces, scanned in rows:
            with self.subTest(name):
                line, mark = self.stream(self.suite, sent, tag)
                self.assertEqual(line, b'stream: ' + verdict + b'\n')
                self.assertEqual(self.sizes(self.suite, mark), pieces)
                self.assertEqual(self.kept(), scanned)

    def client(self, tag):
        if tag == 'second':
            return connect_tcp(self.suite.ports[tag], host='127.0.0.2')
        return self.suite.client(tag)

    def test_port_listens_where_the_client_reached_the_daemon(self):
        suite = self.suite
        rows = [
            # endpoint, the port's address, an address where it is not
            ('strict', '127.0.0.1', '127.0.0.2'),
            ('local', '127.0.0.1', '127.0.0.2'),
            # The client reached 127.0.0.2 from 127.0.0.1 (the loopback's
            # source address): the port is on 127.0.0.2 and takes it.
            ('second', '127.0.0.2', '127.0.0.1'),
        ]
        for tag, address, elsewhere in rows:
            with self.subTest(tag):
                mark = suite.zomrit.mark()
                with self.client(tag) as c:
                    port = self.open_port(suite, c)
                    self.assertEqual(listen_address(port), address)
                    with self.assertRaises(ConnectionRefusedError):
                        socket.create_connection((elsewhere, port), timeout=10 * SLOW).close()
                    with socket.create_connection((address, port), timeout=10 * SLOW) as d:
                        d.sendall(b'data')
                    self.assertEqual(vxsuite.read_to_end(c), b'stream: OK\n')
                self.end_of_row(suite, mark)
                self.assertEqual(self.kept(), b'data')

    def test_connection_from_another_address_is_closed_and_the_client_served(self):
        suite = self.suite
        for tag in ('strict', 'local'):
            with self.subTest(tag):
                with self.row_port(suite, tag) as (c, port, mark):
                    with socket.socket() as intruder:
                        intruder.settimeout(10 * SLOW)
                        intruder.bind(('127.0.0.2', 0))
                        intruder.connect(('127.0.0.1', port))
                        intruder.sendall(b'forged')
                        self.assertEqual(vxsuite.read_to_end(intruder), b'')
                        suite.daemon.wait_log(r'stream\(0x[0-9a-f]+\): closed connection from: 127\.0\.0\.2:%d, '
                                              r"not the client's address$" % intruder.getsockname()[1])
                    with self.data_connection(port) as d:
                        d.sendall(b'real')
                    self.assertEqual(vxsuite.read_to_end(c), b'stream: OK\n')
                self.assertEqual(self.sizes(suite, mark), [4])
                self.assertEqual(self.kept(), b'real')

    def test_size_limit_ends_the_data_connection(self):
        suite = self.suite
        mark = suite.zomrit.mark()
        with suite.client('strict') as c:
            port = self.open_port(suite, c)
            d = self.data_connection(port)
            d.sendall(b'y' * 1500)
            # No close from this side: the limit ends the stream.
            self.assertEqual(vxsuite.read_to_end(c), b'stream: OK\n')
            self.assertEqual(vxsuite.read_to_end(d), b'')
        self.end_of_row(suite, mark)
        self.assertEqual(self.kept(), b'y' * 1000)

    def test_second_connection_is_refused(self):
        suite = self.suite
        mark = suite.zomrit.mark()
        with suite.client() as c:
            port = self.open_port(suite, c)
            d = self.data_connection(port)
            suite.daemon.wait_log(r'stream\(0x[0-9a-f]+\): accepted connection from: 127\.0\.0\.1:%d$'
                                  % d.getsockname()[1])
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(('127.0.0.1', port), timeout=10 * SLOW).close()
            d.sendall(b'abc')
            d.close()
            self.assertEqual(vxsuite.read_to_end(c), b'stream: OK\n')
        self.end_of_row(suite, mark)

    def test_reset_data_connection(self):
        suite = self.suite
        mark = suite.zomrit.mark()
        with suite.client() as c:
            port = self.open_port(suite, c)
            d = self.data_connection(port)
            suite.daemon.wait_log(r'accepted connection from: 127\.0\.0\.1:%d$' % d.getsockname()[1])
            suite.zomrit.wait(r'^< \d+ INIT ', since=mark)
            d.sendall(b'partial')
            close_with_reset(d)
            self.assertEqual(vxsuite.read_to_end(c), reset_line())
        self.end_of_row(suite, mark)
        self.assert_job_reset(suite, mark)

    def test_connection_reset_before_it_is_accepted(self):
        # A busy daemon: the kernel queues the data connection and the client
        # resets it before the daemon gets round to accepting it.
        suite = self.suite
        # A TCP client and one of the local socket.
        for tag in ('strict', 'local'):
            with self.subTest(tag):
                with self.row_port(suite, tag) as (c, port, mark):
                    suite.zomrit.wait(r'^< \d+ INIT ', since=mark)
                    with suite.daemon.stopped():
                        d = self.data_connection(port)
                        wait_until(lambda: accept_queue(port) == 1, what='the connection to be queued')
                        daemon_end = (d.getpeername(), d.getsockname())
                        close_with_reset(d)
                        # Gone from the table, still in the accept queue.
                        wait_until(lambda: not any(ends[:2] == daemon_end for ends in tcp_table()),
                                   what='the reset to arrive')
                        self.assertEqual(accept_queue(port), 1)
                    self.assertEqual(vxsuite.read_to_end(c), reset_line())
                self.assert_job_reset(suite, mark)

    def test_refused_forms(self):
        rows = [
            (b'nIDSESSION\nnSTREAM\n', b'1: Command invalid inside IDSESSION. ERROR\n'),
            (b'nSTREAM 5\n', b'UNKNOWN COMMAND\n'),
        ]
        for request, want in rows:
            with self.subTest(request=request):
                mark = self.suite.zomrit.mark()
                with self.suite.client() as c:
                    c.send(request)
                    self.assertEqual(vxsuite.read_to_end(c), want)
                self.suite.wait_fds_back()
                self.assertEqual(self.suite.zomrit.lines(mark), [])


class StreamTimeTest(StreamCase):
    def test_no_connection_within_read_timeout(self):
        suite = self.start_suite()
        with suite.client('quick') as c:
            port = self.open_port(suite, c)
            self.assertEqual(vxsuite.read_to_end(c), b'stream: ERROR Network operation timed out\n')
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(('127.0.0.1', port), timeout=10 * SLOW).close()
        suite.wait_fds_back()

    def test_credit_of_1000(self):
        suite = self.start_suite(zomrit_args=['--credit', '1000'])
        line, mark = self.stream(suite, b'c' * 2500)
        self.assertEqual(line, b'stream: OK\n')
        self.assertEqual(self.sizes(suite, mark), [1000, 1000, 500])

    def test_early_verdict_closes_the_data_connection(self):
        suite = self.start_suite(zomrit_args=['--credit', '1000', '--regrant', 'never', '--fault', 'alarm@2'])
        with suite.client() as c:
            port = self.open_port(suite, c)
            d = self.data_connection(port)
            d.sendall(b'e' * 1000)
            self.assertEqual(vxsuite.read_to_end(c), b'stream: Unexpected error. ERROR\n')
            self.assertEqual(vxsuite.read_to_end(d), b'')
        self.end_of_row(suite)
        self.assertEqual(self.sizes(suite), [1000])

    @unittest.skipIf(SANITIZE, 'the sanitizer runtime itself needs descriptors (its memory checks open pipes)')
    def test_port_that_cannot_be_opened(self):
        suite = self.start_suite()
        pid = suite.daemon.pid
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        # Room for the client's connection only: the data port finds none.
        open_fds = suite.daemon.fds()
        lowest_free = min(n for n in range(len(open_fds) + 1) if n not in open_fds)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free + 1, hard))
        try:
            with suite.client() as c:
                c.send(b'nSTREAM\n')
                reply = vxsuite.read_to_end(c)
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        self.assertEqual(reply, b'stream: ERROR ' + os.strerror(errno.EMFILE).encode() + b'\n')
        self.assert_serving(suite)


if __name__ == '__main__':
    unittest.main()
