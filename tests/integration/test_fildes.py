"""FILDES: descriptors passed over the local socket, read in pieces of at most
4096 bytes under the network-data stand-in's credit. After every row the
daemon holds exactly the descriptors it held before.
"""

import errno
import os
import re
import socket
import unittest

import vxsuite

NOT_REGULAR = b'FILDES file descriptor: Not a regular file ERROR'


class FildesCase(vxsuite.SuiteCase):
    def sizes(self, suite, since, job=None):
        out = []
        for text in suite.zomrit.frames('DATA_CHUNK', since):
            if job is not None and not re.search(r'job_id: %d\b' % job, text):
                continue
            value = vxsuite.data_of(text)
            out.append(value if isinstance(value, int) else len(value))
        return out

    def tags(self, suite, since):
        return [line.split()[2] for line in suite.zomrit.lines(since) if line.startswith('< ')]

    def fildes(self, suite, fd, command=b'nFILDES\n', tag='local', byte_apart=False, end=b'\n'):
        """Passes fd with FILDES; returns the reply and the daemon's number."""
        with suite.client(tag) as c:
            if byte_apart:
                c.send(command)
                vxsuite.send_fd(c, b'x', fd)
            else:
                vxsuite.send_fd(c, command + b'x', fd)
            reply = vxsuite.read_to_end(c)
        m = re.match(rb'^fd\[(\d+)\]: ', reply)
        self.assertTrue(m, reply)
        self.assertTrue(reply.endswith(end), reply)
        return reply, int(m.group(1))

    def file_fd(self, suite, name, content, flags=os.O_RDONLY):
        path = suite.tree.write(name, content)
        fd = os.open(path, flags)
        self.addCleanup(os.close, fd)
        return fd


class FildesTest(FildesCase, vxsuite.SharedSuiteCase):
    def test_regular_file_in_each_style(self):
        suite = self.suite
        fd = self.file_fd(suite, 'ten_thousand.bin', b'x' * 10000)
        rows = [
            (b'nFILDES\n', b'\n', False), (b'zFILDES\0', b'\0', False), (b'FILDES\n', b'\n', False),
            (b'nFILDES\n', b'\n', True), (b'zFILDES\0', b'\0', True),
        ]
        for command, end, apart in rows:
            with self.subTest(command=command, byte_apart=apart):
                os.lseek(fd, 0, os.SEEK_SET)
                mark = suite.zomrit.mark()
                log_mark = len(suite.daemon.stderr().split('\n'))
                reply, number = self.fildes(suite, fd, command, byte_apart=apart, end=end)
                self.assertEqual(reply, b'fd[%d]: OK' % number + end)
                self.end_of_row(self.suite, mark)
                self.assertEqual(self.sizes(suite, mark), [4096, 4096, 1808])
                self.assertEqual(self.tags(suite, mark)[-1], 'SCAN_REQUEST')
                # The number is the daemon's own descriptor, as received.
                logged = re.findall(r'received fd: (\d+)', '\n'.join(suite.daemon.stderr().split('\n')[log_mark:]))
                self.assertIn(str(number), logged)

    def test_contents(self):
        suite = self.suite
        rows = [
            ('empty', b'', b'OK', []),
            ('infected', vxsuite.EICAR, vxsuite.EICAR_NAME.encode() + b' FOUND', [len(vxsuite.EICAR)]),
            ('small', b'VXTEST:SCANERROR SE_READ_ERROR\n', b'Read error. ERROR', [31]),
        ]
        for name, content, verdict, sizes in rows:
            with self.subTest(name):
                fd = self.file_fd(suite, name + '.fd', content)
                mark = suite.zomrit.mark()
                reply, number = self.fildes(suite, fd)
                self.assertEqual(reply, b'fd[%d]: %s\n' % (number, verdict))
                self.end_of_row(self.suite, mark)
                self.assertEqual(self.sizes(suite, mark), sizes)
                suite.zomrit.wait(r'^# \d+ JOB 0 bytes %d$' % len(content), since=mark)

    def test_descriptors_that_are_not_regular_files(self):
        suite = self.suite
        r, w = os.pipe()
        a, b = socket.socketpair()
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        directory = os.open(suite.tree.path('dir_clean'), os.O_RDONLY)
        null = os.open('/dev/null', os.O_RDONLY)
        for fd in (r, w, directory, null):
            self.addCleanup(os.close, fd)
        rows = [('directory', directory), ('pipe', r), ('socket', a.fileno()), ('/dev/null', null)]
        for name, fd in rows:
            with self.subTest(name):
                mark = suite.zomrit.mark()
                reply, number = self.fildes(suite, fd)
                self.assertEqual(reply, b'fd[%d]: %s\n' % (number, NOT_REGULAR))
                suite.wait_fds_back()
                self.assertNotIn('INIT', self.tags(suite, mark))

    def test_failed_start_inside_a_session_reads_the_next_command(self):
        suite = self.suite
        r, w = os.pipe()
        for fd in (r, w):
            self.addCleanup(os.close, fd)
        mark = suite.zomrit.mark()
        with suite.client('local') as c:
            c.send(b'nIDSESSION\n')
            vxsuite.send_fd(c, b'zFILDES\0x', r)
            c.send(b'nPING\nnEND\n')
            got = vxsuite.read_to_end(c)
        self.assertRegex(got, rb'^1: fd\[\d+\]: ' + re.escape(NOT_REGULAR) + rb'\x002: PONG\n$')
        suite.wait_fds_back()
        self.assertNotIn('INIT', self.tags(suite, mark))

    def test_write_only_file_fails_its_read_and_resets_the_job(self):
        suite = self.suite
        clean = self.file_fd(suite, 'first.bin', b'first')
        write_only = self.file_fd(suite, 'write_only.bin', b'data', os.O_WRONLY)
        mark = suite.zomrit.mark()
        with suite.client('local') as c:
            c.send(b'nIDSESSION\n')
            # A first job brings the link up, so that the reset is sent.
            vxsuite.send_fd(c, b'nFILDES\nx', clean)
            self.assertRegex(c.recv_until(b'\n'), rb'^1: fd\[\d+\]: OK\n$')
            vxsuite.send_fd(c, b'nFILDES\nx', write_only)
            reply = c.recv_until(b'\n')
            self.assertRegex(reply, rb'^2: fd\[\d+\]: ' + re.escape(os.strerror(errno.EBADF).encode()) +
                             rb' ERROR\n$')
            c.send(b'nEND\n')
            self.assertEqual(vxsuite.read_to_end(c), b'')
        self.end_of_row(self.suite, mark)
        frames = [line.split(None, 3)[2:] for line in suite.zomrit.lines(mark) if line.startswith('< ')]
        self.assertIn(['RESET', 'tag: RESET job_id: 2'], frames)
        self.assertEqual(self.sizes(suite, mark, job=2), [])

    def test_no_descriptor(self):
        suite = self.suite
        for tag in ('local', 'strict'):
            with self.subTest(tag):
                with suite.client(tag) as c:
                    c.send(b'nFILDES\nx')
                    self.assertEqual(vxsuite.read_to_end(c), b'No file descriptor received. ERROR\n')
                suite.wait_fds_back()

    def test_descriptor_with_the_command_and_byte_later(self):
        suite = self.suite
        fd = self.file_fd(suite, 'early.bin', b'early')
        with suite.client('local') as c:
            vxsuite.send_fd(c, b'nFILDES\n', fd)
            self.assertEqual(c.recv_until(b'\n'), b'PROTOCOL ERROR: ancillary data sent without FILDES. ERROR\n')
            try:
                c.send(b'x')
            except OSError:
                pass
            self.assertEqual(vxsuite.read_to_end(c), b'')
        suite.wait_fds_back()

    def test_two_fildes_of_one_session_stream_at_once(self):
        suite = self.suite
        one = self.file_fd(suite, 'one.bin', b'1' * (1 << 20))
        two = self.file_fd(suite, 'two.bin', b'2' * (1 << 20))
        mark = suite.zomrit.mark()
        with suite.client('local') as c:
            c.send(b'nIDSESSION\n')
            vxsuite.send_fd(c, b'nFILDES\nx', one)
            vxsuite.send_fd(c, b'zFILDES\0x', two)
            c.send(b'nEND\n')
            got = vxsuite.read_to_end(c)
        m1 = re.search(rb'1: fd\[(\d+)\]: OK\n', got)
        m2 = re.search(rb'2: fd\[(\d+)\]: OK\0', got)
        self.assertTrue(m1 and m2, got)
        self.assertEqual(len(got), len(m1.group(0)) + len(m2.group(0)))
        self.assertNotEqual(m1.group(1), m2.group(1))
        self.end_of_row(self.suite, mark)
        self.assertEqual(sum(self.sizes(suite, mark, job=1)), 1 << 20)
        self.assertEqual(sum(self.sizes(suite, mark, job=2)), 1 << 20)
        # Pieces of the two jobs interleave: job 2 starts before job 1 ends.
        jobs = [int(re.search(r'job_id: (\d+)', t).group(1)) for t in suite.zomrit.frames('DATA_CHUNK', mark)]
        self.assertLess(jobs.index(2), len(jobs) - 1 - jobs[::-1].index(1))


class FildesCreditTest(FildesCase):
    def test_pieces_never_exceed_the_credit(self):
        suite = self.start_suite(zomrit_args=['--credit', '100'])
        fd = self.file_fd(suite, 'thousand.bin', b'k' * 1000)
        reply, number = self.fildes(suite, fd)
        self.assertEqual(reply, b'fd[%d]: OK\n' % number)
        suite.zomrit.wait(r'^# \d+ EOF')
        suite.wait_fds_back()
        self.assertEqual(self.sizes(suite, 0), [100] * 10)
        self.assertEqual(suite.zomrit.matching(r'^# \d+ VIOLATION'), [])

    def test_early_verdict_stops_the_reads(self):
        # One piece takes all the credit; the alarm answers before any more.
        suite = self.start_suite(zomrit_args=['--credit', '4096', '--regrant', 'never', '--fault', 'alarm@2'])
        fd = self.file_fd(suite, 'big.bin', b'b' * 100000)
        reply, number = self.fildes(suite, fd)
        self.assertEqual(reply, b'fd[%d]: Unexpected error. ERROR\n' % number)
        suite.zomrit.wait(r'^# \d+ EOF')
        suite.wait_fds_back()
        self.assertEqual(self.sizes(suite, 0), [4096])

    def test_client_closing_while_waiting_for_credit_closes_the_descriptor(self):
        suite = self.start_suite(zomrit_args=['--credit', '4096', '--regrant', 'never'])
        fd = self.file_fd(suite, 'big.bin', b'b' * 100000)
        with suite.client('local') as c:
            c.send(b'nIDSESSION\n')
            vxsuite.send_fd(c, b'nFILDES\nx', fd)
            suite.zomrit.wait(r'^< \d+ DATA_CHUNK')
        suite.zomrit.wait(r'^# \d+ EOF')
        suite.wait_fds_back()
        self.assertEqual(self.sizes(suite, 0), [4096])
        self.assertNotIn('SCAN_REQUEST', self.tags(suite, 0))


if __name__ == '__main__':
    unittest.main()
