"""INSTREAM: chunk framing, the size limit, and reading under the credit that
the network-data stand-in grants.

Each client gets its own link to the stand-in, so the frames of one row are
those after the row's mark; a row ends when the stand-in sees the link close.
"""

import re
import socket
import struct
import unittest

import vxsuite
from vxharness import RunDir

ZERO = struct.pack('>I', 0)
LIMIT_ERROR = b'INSTREAM size limit exceeded. ERROR\n'


def count_chunks(body):
    """The non-empty chunks of INSTREAM bytes that hold whole chunks."""
    count, at = 0, 0
    while at + 4 <= len(body):
        size = struct.unpack('>I', body[at:at + 4])[0]
        count += size != 0
        at += 4 + size
    return count


class InstreamCase(vxsuite.SuiteCase):
    def frames(self, suite, since):
        """The frames the stand-in received after `since`: (tag, text)."""
        out = []
        for line in suite.zomrit.lines(since):
            m = re.match(r'^< \d+ (\S+) ?(.*)$', line)
            if m:
                out.append((m.group(1), m.group(2)))
        return out

    def chunk_data(self, suite, since):
        """The DATA_CHUNK payloads; the stand-in writes sizes only above 256 bytes."""
        return [vxsuite.data_of(text) for tag, text in self.frames(suite, since) if tag == 'DATA_CHUNK']

    @staticmethod
    def as_logged(pieces):
        return [p if len(p) <= 256 else len(p) for p in pieces]

class InstreamTest(InstreamCase, vxsuite.SharedSuiteCase):
    def run_instream(self, body, tag='strict', command=b'nINSTREAM\n', tail=b''):
        """The command first; the data once the link is up, so that what the
        stand-in sees does not depend on how fast the link connects. A tail
        goes out once the stand-in has taken every chunk of the body and
        given its credit back: a RESET that the tail causes then finds the
        link idle and is not dropped when the link closes right after."""
        suite = self.suite
        mark = suite.zomrit.mark()
        with suite.client(tag) as c:
            c.send(command)
            suite.zomrit.wait(r'^< \d+ INIT ', since=mark)
            c.send(body)
            chunks = count_chunks(body)
            if tail and chunks:
                suite.zomrit.wait(r'^< \d+ DATA_CHUNK ', count=chunks, since=mark)
                suite.zomrit.wait(r'^> \d+ ADJUST_WINDOW ', count=chunks + 1, since=mark)
            if tail:
                c.send(tail)
            reply = vxsuite.read_to_end(c)
        return reply, mark

    def test_one_chunk(self):
        reply, mark = self.run_instream(vxsuite.chunk(b'hello') + ZERO)
        self.assertEqual(reply, b'stream: OK\n')
        self.end_of_row(self.suite, mark)
        tags = [tag for tag, _ in self.frames(self.suite, mark)]
        self.assertEqual(tags, ['HELLO', 'INIT', 'DATA_CHUNK', 'SCAN_REQUEST'])
        frames = dict(self.frames(self.suite, mark))
        self.assertRegex(frames['INIT'], r'job_id: 0\b')
        self.assertRegex(frames['SCAN_REQUEST'], r'job_id: 0\b')
        self.assertEqual(self.chunk_data(self.suite, mark), [b'hello'])

    def test_verdicts_and_framing(self):
        eicar = vxsuite.EICAR_NAME.encode() + b' FOUND'
        big = bytes(range(256)) * 4
        rows = [
            # name, endpoint, bytes after the command, bytes sent last, reply, data forwarded
            ('empty data', 'strict', ZERO, b'', b'stream: OK\n', []),
            ('infected', 'strict', vxsuite.instream(vxsuite.EICAR), b'', b'stream: ' + eicar + b'\n',
             [vxsuite.EICAR]),
            ('256 bytes', 'local', b'\x00\x00\x01\x00' + big[:256] + ZERO, b'', b'stream: OK\n', [big[:256]]),
            ('the total equals the limit', 'strict', vxsuite.instream(b'a' * 600, b'b' * 400), b'',
             b'stream: OK\n', [b'a' * 600, b'b' * 400]),
            ('one byte beyond the limit', 'strict', vxsuite.chunk(b'a' * 600) + vxsuite.chunk(b'b' * 400),
             vxsuite.instream(b'c'), LIMIT_ERROR, [b'a' * 600, b'b' * 400]),
            ('no wrap-around sum', 'strict', vxsuite.chunk(b'0123456789'), b'\xff\xff\xff\xff',
             LIMIT_ERROR, [b'0123456789']),
            ('limit 0 refuses one byte', 'zero', b'', b'\x00\x00\x00\x01x', LIMIT_ERROR, []),
            ('limit 0 passes empty data', 'zero', ZERO, b'', b'stream: OK\n', []),
            ('zero style', 'strict', vxsuite.instream(b'abc'), b'', b'stream: OK\0', [b'abc']),
        ]
        for name, tag, body, tail, want, data in rows:
            with self.subTest(name):
                command = b'zINSTREAM\0' if name == 'zero style' else b'nINSTREAM\n'
                reply, mark = self.run_instream(body, tag, command, tail)
                self.assertEqual(reply, want)
                self.end_of_row(self.suite, mark)
                self.assertEqual(self.chunk_data(self.suite, mark), self.as_logged(data))
                tags = [t for t, _ in self.frames(self.suite, mark)]
                if want == LIMIT_ERROR:
                    self.assertEqual(tags[-1], 'RESET')
                    self.assertNotIn('SCAN_REQUEST', tags)
                else:
                    self.assertEqual(tags[-1], 'SCAN_REQUEST')

    def test_rejected_forms_open_no_link(self):
        rows = [(b'INSTREAM\n', b'UNKNOWN COMMAND\n'), (b'nINSTREAM x\n', b'UNKNOWN COMMAND\n')]
        for command, want in rows:
            with self.subTest(command=command):
                mark = self.suite.zomrit.mark()
                with self.suite.client() as c:
                    c.send(command)
                    self.assertEqual(vxsuite.read_to_end(c), want)
                self.suite.wait_fds_back()
                self.assertEqual(self.suite.zomrit.lines(mark), [])

    def test_lengths_split_across_writes(self):
        suite = self.suite
        mark = suite.zomrit.mark()
        with suite.client() as c:
            c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for piece in (b'nINSTREAM\n\x00', b'\x00', b'\x00\x05he', b'llo\x00\x00', b'\x00', b'\x00'):
                c.send(piece)
            self.assertEqual(vxsuite.read_to_end(c), b'stream: OK\n')
        self.end_of_row(suite, mark)
        self.assertEqual(b''.join(self.chunk_data(suite, mark)), b'hello')

    def test_client_closing_mid_chunk_leaves_no_job(self):
        suite = self.suite
        mark = suite.zomrit.mark()
        with suite.client() as c:
            c.send(b'nINSTREAM\n\x00\x00\x00\x0ahello')
            suite.zomrit.wait(r'^< \d+ INIT ', since=mark)
        self.end_of_row(suite, mark)
        self.assertNotIn('SCAN_REQUEST', [t for t, _ in self.frames(suite, mark)])
        self.assert_serving(suite)

    def test_two_instreams_in_one_session(self):
        suite = self.suite
        mark = suite.zomrit.mark()
        with suite.client() as c:
            c.send(b'nIDSESSION\nnINSTREAM\n' + vxsuite.instream(b'first') +
                   b'zINSTREAM\0' + vxsuite.instream(vxsuite.EICAR) + b'nEND\n')
            got = vxsuite.read_to_end(c)
        one = b'1: stream: OK\n'
        two = b'2: stream: ' + vxsuite.EICAR_NAME.encode() + b' FOUND\0'
        self.assertIn(got, (one + two, two + one))
        self.end_of_row(suite, mark)
        inits = [text for tag, text in self.frames(suite, mark) if tag == 'INIT']
        self.assertEqual([re.search(r'job_id: (\d+)', t).group(1) for t in inits], ['1', '2'])

    def test_verdict_of_a_finished_instream_leaves_the_active_one_alone(self):
        suite = self.suite
        mark = suite.zomrit.mark()
        with suite.client() as c:
            c.send(b'nIDSESSION\nnINSTREAM\n' + vxsuite.instream(b'first') +
                   b'zINSTREAM\0' + vxsuite.chunk(vxsuite.EICAR[:20]))
            # Job 1 is answered while job 2 is still reading its data.
            self.assertEqual(c.recv_until(b'\n'), b'1: stream: OK\n')
            c.send(vxsuite.instream(vxsuite.EICAR[20:]) + b'nEND\n')
            self.assertEqual(vxsuite.read_to_end(c), b'2: stream: ' + vxsuite.EICAR_NAME.encode() + b' FOUND\0')
        self.end_of_row(suite, mark)
        self.assertEqual(b''.join(self.chunk_data(suite, mark)[1:]), vxsuite.EICAR)


class InstreamCreditTest(InstreamCase):
    def test_credit_of_three_forwards_in_pieces(self):
        suite = self.start_suite(zomrit_args=['--credit', '3'])
        with suite.client() as c:
            c.send(b'nINSTREAM\n' + vxsuite.instream(b'hello'))
            self.assertEqual(vxsuite.read_to_end(c), b'stream: OK\n')
        self.end_of_row(suite, 0)
        self.assertEqual(self.chunk_data(suite, 0), [b'hel', b'lo'])

    def test_nothing_is_forwarded_before_credit_arrives(self):
        # After "hel" the credit is 0 until the stand-in gives it back late.
        suite = self.start_suite(zomrit_args=['--credit', '3', '--regrant', 'delay:300'])
        with suite.client() as c:
            c.send(b'nINSTREAM\n' + vxsuite.instream(b'hello'))
            self.assertEqual(vxsuite.read_to_end(c), b'stream: OK\n')
        self.end_of_row(suite, 0)
        lines = [line for line in suite.zomrit.lines() if re.match(r'^[<>] \d+ (ADJUST_WINDOW|DATA_CHUNK)', line)]
        kinds = [line.split()[2] for line in lines]
        self.assertEqual(kinds[:4], ['ADJUST_WINDOW', 'DATA_CHUNK', 'ADJUST_WINDOW', 'DATA_CHUNK'])
        self.assertEqual(self.chunk_data(suite, 0), [b'hel', b'lo'])

    def test_no_credit_reads_nothing(self):
        suite = self.start_suite(zomrit_args=['--credit', '0'])
        with suite.client() as c:
            c.send(b'nIDSESSION\nnINSTREAM\n' + vxsuite.instream(b'hello') + b'nPING\n')
            suite.zomrit.wait(r'^< \d+ INIT')
            # Paused for credit: not even the PING after the data is answered.
            c.sock.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                c.sock.recv(1)
        self.assertEqual([t for t, _ in self.frames(suite, 0)], ['HELLO', 'INIT'])

    def test_alarm_mid_stream_answers_at_once_and_drops_the_rest(self):
        # The stand-in sends ALARM after the first DATA_CHUNK (INIT is frame 1).
        suite = self.start_suite(zomrit_args=['--fault', 'alarm@2'])
        with suite.client() as c:
            c.send(b'nIDSESSION\nnINSTREAM\n' + vxsuite.chunk(b'first'))
            self.assertEqual(c.recv_until(b'\n'), b'1: stream: Unexpected error. ERROR\n')
            c.send(vxsuite.chunk(b'second') + vxsuite.chunk(b'third') + ZERO + b'nPING\n')
            self.assertEqual(c.recv_until(b'\n'), b'2: PONG\n')
            c.send(b'nEND\n')
            self.assertEqual(vxsuite.read_to_end(c), b'')
        self.end_of_row(suite, 0)
        self.assertEqual(self.chunk_data(suite, 0), [b'first'])
        self.assertNotIn('SCAN_REQUEST', [t for t, _ in self.frames(suite, 0)])

    def test_limit_after_an_early_verdict_is_refused_without_a_reset(self):
        # The job is answered already: the limit still ends the command, and
        # there is nothing left on the link to reset.
        suite = self.start_suite(zomrit_args=['--fault', 'alarm@2'])
        with suite.client('strict') as c:
            c.send(b'nIDSESSION\nnINSTREAM\n' + vxsuite.chunk(b'first'))
            self.assertEqual(c.recv_until(b'\n'), b'1: stream: Unexpected error. ERROR\n')
            c.send(vxsuite.chunk(b'x' * 900) + struct.pack('>I', 100) + b'nPING\n')
            self.assertEqual(vxsuite.read_to_end(c), b'1: ' + LIMIT_ERROR)
        self.end_of_row(suite, 0)
        tags = [t for t, _ in self.frames(suite, 0)]
        self.assertNotIn('RESET', tags)
        self.assertNotIn('SCAN_REQUEST', tags)
        self.assertEqual(self.chunk_data(suite, 0), [b'first'])

    def test_alarm_while_waiting_for_credit_reads_the_rest_without_credit(self):
        # "hel" takes all the credit and none comes back; the alarm answers
        # the job, so the rest is dropped without waiting for credit.
        suite = self.start_suite(zomrit_args=['--credit', '3', '--regrant', 'never', '--fault', 'alarm@2'])
        with suite.client() as c:
            c.send(b'nIDSESSION\nnINSTREAM\n' + vxsuite.instream(b'hello', b'x' * 900) + b'nPING\nnEND\n')
            self.assertEqual(vxsuite.read_to_end(c), b'1: stream: Unexpected error. ERROR\n2: PONG\n')
        self.end_of_row(suite, 0)
        self.assertEqual(self.chunk_data(suite, 0), [b'hel'])

    def test_a_chunk_beyond_the_frame_limit_goes_in_pieces(self):
        # 70 MB in one chunk, with credit for all of it: each DATA_CHUNK must
        # still fit a frame of the link.
        size = 70 * 1000 * 1000
        suite = self.start_suite(zomrit_args=['--credit', str(100 * 1000 * 1000)],
                                 endpoints=dict(vxsuite.ENDPOINTS, big=('tcp', dict(stream_max_length=200 * 1000 * 1000))))
        with suite.client('big') as c:
            c.send(b'nINSTREAM\n' + struct.pack('>I', size))
            block = b'x' * (1 << 20)
            left = size
            while left:
                c.send(block[:min(left, len(block))])
                left -= min(left, len(block))
            c.send(ZERO)
            self.assertEqual(vxsuite.read_to_end(c), b'stream: OK\n')
        self.end_of_row(suite, 0)
        sizes = vxsuite.sizes_of(text for tag, text in self.frames(suite, 0) if tag == 'DATA_CHUNK')
        self.assertEqual(sum(sizes), size)
        self.assertLessEqual(max(sizes), 1 << 20)
        self.assert_serving(suite)

    def test_link_failure_closes_the_client(self):
        rows = [
            ('service closes', dict(zomrit_args=['--fault', 'close@1'])),
            ('configuration daemon answers 123', dict(zomrit=False, zomrit_error=123)),
            ('nothing listens', dict(zomrit=False, zomrit_path='/tmp/vx-nothing-listens-here.sock')),
        ]
        for name, kw in rows:
            with self.subTest(name):
                suite = self.start_suite(RunDir(), **kw)
                with suite.client() as c:
                    c.send(b'nINSTREAM\n' + vxsuite.instream(b'hello'))
                    self.assertEqual(vxsuite.read_to_end(c), b'')
                suite.daemon.wait_log(r'Error with Zomrit: ')
                self.assert_serving(suite)
                suite.finish()


if __name__ == '__main__':
    unittest.main()
