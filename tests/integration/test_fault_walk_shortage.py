"""A job is walked once, however often the service opens the proxy; a walk
holds a few descriptors whatever the depth of its tree, so that twelve walks
of a chain deeper than the descriptor limit all reach its bottom; and a walk
that runs out of descriptors below its top ends its job with an error line,
never with OK for a tree it did not see whole."""

import os
import re
import signal
import unittest

import vxfaults
import vxsuite
from vxharness import SANITIZE, SLOW, RunDir

EICAR_FOUND = b': ' + vxsuite.EICAR_NAME.encode() + b' FOUND\n'
UNEXPECTED = b': Unexpected error. ERROR\n'

# The stand-in holds its answers until all the files of a job have come.
OPEN_FILES = 50
# Enough FIFOs to keep a walk busy for many slices after its job's answers.
OPEN_FIFOS = 20000

# Deeper than the limit: a walk that keeps a directory open per level runs
# out of descriptors within one chain. One-character names keep the deepest
# path under 4096 bytes.
CHAIN_DEPTH = 1900
CHAIN_FILES = 200
CHAIN_CLIENTS = 12
CHAIN_LIMIT = 1500
# Far below the limit: the walks' own share stays small.
CHAIN_PEAK = 200

# More files than the walk may leave unanswered (1,024), in subdirectories.
SHORT_SUBDIRS = 10
SHORT_PER_DIR = 500


def regular_files(top):
    return sorted(os.path.join(d, name) for d, _, names in os.walk(top) for name in names
                  if not vxsuite.is_fifo(os.path.join(d, name)))


def folder_of_files(top):
    return vxsuite.file_tree(top, OPEN_FILES)


def fifos_first(top):
    """The files in a folder that the walk meets after a sibling full of
    FIFOs: a second walk of the job is still among the FIFOs when the first
    walk's answers end the job."""
    for name in ('p', 'q'):
        os.makedirs(os.path.join(top, name))
    # The daemon lists the top in this order too.
    fifos, files = os.listdir(top)
    for i in range(OPEN_FIFOS):
        os.mkfifo(os.path.join(top, fifos, 'p%05d' % i))
    vxsuite.file_tree(os.path.join(top, files), OPEN_FILES)
    return top


class DeepChain:
    """root/d/d/.../d, `depth` levels, with the test file and `files` clean
    files at the bottom."""

    def __init__(self, root, depth, files):
        self.root = root
        self.bottom = root + '/d' * depth
        path = root
        os.mkdir(path)
        while path != self.bottom:
            path += '/d'
            os.mkdir(path)
        self.eicar = os.path.join(self.bottom, 'eicar.com')
        with open(self.eicar, 'wb') as f:
            f.write(vxsuite.EICAR + b'\n')
        for i in range(files):
            open(os.path.join(self.bottom, 'c%03d' % i), 'wb').close()

    def remove(self):
        # Bottom up: rmtree would recurse, and hold a descriptor, per level.
        for name in os.listdir(self.bottom):
            os.unlink(os.path.join(self.bottom, name))
        path = self.bottom
        while len(path) >= len(self.root):
            os.rmdir(path)
            path = os.path.dirname(path)


class WalkShortageTest(vxfaults.FaultCase):
    def test_a_service_that_answers_the_open_twice(self):
        # Columns: row, the tree. The stand-in opens the proxy again after
        # the first request and answers once all the files came: the job is
        # still held at the second open. With the FIFOs first, a second walk
        # would still be among them when those answers end the job.
        for name, tree in (('files', folder_of_files), ('fifos first', fifos_first)):
            with self.subTest(name):
                suite = self.start_suite(run_dir=RunDir(), gurdek_args=['--fault', 'open@1', '--batch', OPEN_FILES])
                top = tree(suite.run_dir.file('top'))
                c = self.client(suite, 'local')
                c.send(b'nIDSESSION\nnCONTSCAN ' + top.encode() + b'\nnEND\n')
                self.assertEqual(vxsuite.read_to_end(c), b'1: ' + top.encode() + b': OK\n',
                                 vxfaults.sanitizer_report(suite.daemon.stderr()))
                # The link is closed: every request it sent is in the transcript.
                suite.gurdek.wait(r'^# \d+ EOF ')
                self.assertIsNone(vxfaults.sanitizer_report(suite.daemon.stderr()))
                paths = vxsuite.request_paths(suite.gurdek)
                self.assertEqual(len(paths), OPEN_FILES)
                self.assertEqual(sorted(paths), regular_files(top))
                self.assert_healthy(suite)

    def test_walks_of_a_chain_deeper_than_the_descriptor_limit(self):
        chain = DeepChain(self.run_dir.file('chain'), CHAIN_DEPTH, CHAIN_FILES)
        self.addCleanup(chain.remove)
        suite = self.start_suite()
        vxfaults.limit_descriptors(suite.daemon.pid, CHAIN_LIMIT)
        clients = [self.client(suite, 'strict') for _ in range(CHAIN_CLIENTS)]
        peak = vxfaults.Peak(suite.daemon.fd_count).start()
        for c in clients:
            c.sock.settimeout(60 * SLOW)
            c.send(b'nCONTSCAN ' + chain.root.encode() + b'\n')
        replies = [vxsuite.read_to_end(c) for c in clients]
        highest = peak.stop()
        # The chain's 3,800 bytes shortened, for a readable failure.
        replies = [r.replace(chain.bottom.encode(), b'<bottom>') for r in replies]
        self.assertEqual(replies, [b'<bottom>/eicar.com' + EICAR_FOUND] * CHAIN_CLIENTS)
        self.assertLess(highest, CHAIN_PEAK)
        self.assert_healthy(suite)

    # With no descriptor left, the sanitizer runtime's check of a dynamic
    # type, which needs a pipe of its own, fails and reports a false
    # "invalid vptr" error, on which it aborts.
    @unittest.skipIf(SANITIZE, 'the sanitizer runtime needs descriptors itself')
    def test_no_descriptor_below_the_top_is_an_error(self):
        suite = self.start_suite()
        top = vxsuite.file_tree(suite.run_dir.file('top'), SHORT_SUBDIRS * SHORT_PER_DIR, per_dir=SHORT_PER_DIR)
        for name in os.listdir(top):
            os.mkfifo(os.path.join(top, name, 'fifo'))
        clean = suite.tree.path('clean.txt').encode()
        c = self.client(suite, 'local')
        # The link is open, and answers, before the service stops.
        c.send(b'nIDSESSION\nnSCAN ' + clean + b'\n')
        self.assertEqual(c.recv_until(b'\n'), b'1: ' + clean + b': OK\n')
        service = suite.gurdek.proc
        service.send_signal(signal.SIGSTOP)
        self.addCleanup(service.send_signal, signal.SIGCONT)
        c.send(b'nCONTSCAN ' + top.encode() + b'\n')
        # The walk is past the top; unanswered, it stops at its bound of
        # outstanding requests with directories still ahead.
        suite.daemon.wait_log(r'^Debug: Skipped non-regular file: "%s/d\d{4}/fifo"$' % re.escape(top))
        soft = vxfaults.limit_descriptors(suite.daemon.pid, 3)
        try:
            service.send_signal(signal.SIGCONT)
            # The answers let the walk on, to a directory it cannot open.
            line = c.recv_until(b'\n')
        finally:
            vxfaults.limit_descriptors(suite.daemon.pid, soft)
        self.assertEqual(line, b'2: ' + top.encode() + UNEXPECTED)
        c.send(b'nEND\n')
        self.assertEqual(vxsuite.read_to_end(c), b'')
        suite.daemon.wait_log(r'^(Warning|Error): .*"%s/d\d{4}".*: Too many open files$' % re.escape(top))
        self.assert_healthy(suite)


if __name__ == '__main__':
    unittest.main()
