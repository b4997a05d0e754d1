"""What a walk holds does not follow the tree: sixteen CONTSCANs of one
directory of 200,000 long names, or of a tree of 200,000 directories, keep
the daemon within 16 MiB of its memory at the start. A walk deeper than the levels it keeps open asks for every
file once, in the order of a walk that kept them all open; a closed level
replaced while the walk is below it is skipped with a warning and the rest
of the tree is walked whole, but what the old level still listed was not
seen, and neither was a file past the system's path limit: either denies
the job a clean verdict."""

import os
import re
import unittest

import vxfaults
import vxsuite
from vxharness import SANITIZE, SLOW

EICAR_FOUND = b': ' + vxsuite.EICAR_NAME.encode() + b' FOUND\n'
TOO_LONG = b': Path or filename is too long. ERROR\n'

# A listing held whole would take some 50 MB a walk.
WIDE_ENTRIES = 20000 if SANITIZE else 200000
WIDE_CLIENTS = 4 if SANITIZE else 16
WIDE_NAME_SIZE = 240
WIDE_MARGIN_KB = 16 * 1024

# A record of every directory entered would take some 12 MB a walk.
MANY_DIRS = 20000 if SANITIZE else 200000
MANY_PER_DIR = 500
MANY_CLIENTS = 4 if SANITIZE else 16
MANY_MARGIN_KB = 16 * 1024

# The levels a walk keeps open, and the requests it leaves unanswered.
OPEN_LEVELS = 4
WINDOW = 1024

DEEP_LEVELS = 8
# Names listed before and after each level's subdirectory.
AROUND = 150

# 22 levels of 200-byte names: the bottom is past the 4,096-byte limit.
LONG_LEVELS = 22
LONG_NAME_SIZE = 200

class ReplacedLevel:
    """top/a: files around X; X: files around c1; X/c1/.../c5: files and
    FIFOs. The first WINDOW files of the walk end in c5, more than
    OPEN_LEVELS below X: a walk whose service answers nothing stops there
    with X closed."""

    def __init__(self, top):
        self.x = vxsuite.files_around(os.path.join(top, 'a'), 'X', 100)
        vxsuite.files_around(self.x, 'c1', 20)
        self.bottom = os.path.join(self.x, *('c%d' % n for n in range(1, OPEN_LEVELS + 2)))
        os.makedirs(self.bottom)
        # Every 16th entry a FIFO: the walk logs one before it stops.
        for i in range(WINDOW + 300):
            if i % 16 == 0:
                os.mkfifo(os.path.join(self.bottom, 'p%05d' % i))
            open(os.path.join(self.bottom, 'g%05d' % i), 'wb').close()
        self.walk = vxsuite.reference_walk(top)
        last = self.walk[WINDOW - 1]
        listed = os.listdir(self.bottom)
        if os.path.dirname(last) != self.bottom or not any(
                name.startswith('p') for name in listed[:listed.index(os.path.basename(last))]):
            raise AssertionError('the walk would stop at %s before a FIFO' % last)
        listed = os.listdir(self.x)
        at = listed.index('c1')
        # Asked for before the swap, looked for by the service after it.
        self.gone = [os.path.join(self.x, name) for name in listed[:at]]
        self.lost = [os.path.join(self.x, name) for name in listed[at + 1:]]

    def replace(self, away):
        """Puts a new directory at X's path and X at `away` in one step; the
        new one's c1 links to X's, so that every path below c1 still names
        the same file whenever the walk looks."""
        os.mkdir(away)
        os.symlink(os.path.join(away, 'c1'), os.path.join(away, 'c1'))
        vxsuite.exchange(self.x, away)

    def reply(self, job, top):
        """The job's reply: what was asked for in X before the swap is gone
        when the service looks, and the rest of X's listing was not seen."""
        return b''.join(b'%d: %s: File not found. ERROR\n' % (job, p.encode()) for p in self.gone) + \
            b'%d: %s: Unexpected error. ERROR\n' % (job, top.encode())

    def requests(self):
        """What the walk asks for once X is replaced: everything but the
        files of X listed after c1."""
        return [path for path in self.walk if path not in self.lost]


class LongTree:
    """top/clean.txt, and below top LONG_LEVELS directories of
    LONG_NAME_SIZE-byte names with the test file at the bottom, past the
    system's path limit: made and removed relative to descriptors."""

    NAME = 'n' * LONG_NAME_SIZE

    def __init__(self, top):
        self.top = top
        os.mkdir(top)
        with open(os.path.join(top, 'clean.txt'), 'wb') as f:
            f.write(b'clean\n')
        # The first path the system refuses.
        self.refused = next(path for path in (top + ('/' + self.NAME) * n for n in range(1, LONG_LEVELS + 1))
                            if len(path) >= os.pathconf(top, 'PC_PATH_MAX'))
        fds = self.open_levels(create=True)
        try:
            fd = os.open('eicar.com', os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fds[-1])
            os.write(fd, vxsuite.EICAR + b'\n')
            os.close(fd)
        finally:
            for fd in fds:
                os.close(fd)

    def open_levels(self, create=False):
        """Descriptors of top and of each level below it that exists."""
        fds = [os.open(self.top, os.O_RDONLY | os.O_DIRECTORY)]
        for _ in range(LONG_LEVELS):
            if create:
                os.mkdir(self.NAME, dir_fd=fds[-1])
            try:
                fds.append(os.open(self.NAME, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fds[-1]))
            except FileNotFoundError:
                break
        return fds

    def remove(self):
        fds = self.open_levels()
        try:
            if len(fds) > LONG_LEVELS:
                os.unlink('eicar.com', dir_fd=fds[-1])
            # Bottom up, each level from its parent.
            for parent in reversed(fds[:-1]):
                os.rmdir(self.NAME, dir_fd=parent)
        finally:
            for fd in fds:
                os.close(fd)


def warnings(daemon):
    return re.findall(r'(?m)^Warning: .*$', daemon.stderr())


class WalkBoundsTest(vxfaults.FaultCase):
    def contscans_within(self, top, clients, margin_kb, seconds):
        """`clients` CONTSCANs at once of `top`, which holds the test file
        eicar.com and nothing else to scan: each finds it, and the daemon
        stays within margin_kb of its memory at the start."""
        eicar = os.path.join(top, 'eicar.com')
        with open(eicar, 'wb') as f:
            f.write(vxsuite.EICAR + b'\n')
        suite = self.start_suite()
        # No line per skipped entry.
        vxfaults.lower_log_level(suite.daemon)
        memory = vxfaults.MemoryWatch(suite.daemon, margin_kb)
        connections = [self.client(suite, 'strict') for _ in range(clients)]
        for c in connections:
            c.sock.settimeout(seconds * SLOW)
            c.send(b'nCONTSCAN ' + top.encode() + b'\n')
        replies = [vxsuite.read_to_end(c) for c in connections]
        self.assertEqual(replies, [eicar.encode() + EICAR_FOUND] * clients)
        memory.check()
        self.assert_healthy(suite)

    def test_walks_of_a_directory_of_long_names(self):
        top = self.run_dir.file('wide')
        os.mkdir(top)
        for i in range(WIDE_ENTRIES):
            os.mkfifo(os.path.join(top, '%0*d' % (WIDE_NAME_SIZE, i)))
        self.contscans_within(top, WIDE_CLIENTS, WIDE_MARGIN_KB, 120)

    def test_walks_of_a_tree_of_many_directories(self):
        top = self.run_dir.file('many')
        for i in range(MANY_DIRS // MANY_PER_DIR):
            directory = os.path.join(top, 'd%03d' % i)
            os.makedirs(directory)
            for j in range(MANY_PER_DIR - 1):
                os.mkdir(os.path.join(directory, 'e%03d' % j))
        self.contscans_within(top, MANY_CLIENTS, MANY_MARGIN_KB, 300)

    def test_a_walk_deeper_than_its_open_levels(self):
        top = self.run_dir.file('deep')
        vxsuite.deep_tree(top, DEEP_LEVELS, AROUND)
        suite = self.start_suite()
        c = self.client(suite, 'local')
        c.send(b'nCONTSCAN ' + top.encode() + b'\n')
        self.assertEqual(vxsuite.read_to_end(c), top.encode() + b': OK\n')
        self.assertEqual(vxsuite.request_paths(suite.gurdek), vxsuite.reference_walk(top))
        self.assertEqual(warnings(suite.daemon), [])
        self.assert_healthy(suite)

    def test_a_closed_level_replaced_while_the_walk_is_below_it(self):
        top = self.run_dir.file('replaced')
        tree = ReplacedLevel(top)
        suite = self.start_suite()
        clean = suite.tree.path('clean.txt').encode()
        c = self.client(suite, 'local')
        # The link is open, and answers, before the service stops.
        c.send(b'nIDSESSION\nnSCAN ' + clean + b'\n')
        self.assertEqual(c.recv_until(b'\n'), b'1: ' + clean + b': OK\n')
        with suite.gurdek.stopped():
            c.send(b'nCONTSCAN ' + top.encode() + b'\n')
            # In c5, unanswered, the walk goes no further than c5.
            suite.daemon.wait_log(r'^Debug: Skipped non-regular file: "%s/p\d{5}"$' % re.escape(tree.bottom))
            tree.replace(self.run_dir.file('away'))
        c.sock.settimeout(60 * SLOW)
        c.send(b'nEND\n')
        self.assertEqual(vxsuite.read_to_end(c), tree.reply(2, top))
        self.assertEqual(vxsuite.request_paths(suite.gurdek)[1:], tree.requests())
        self.assertEqual(warnings(suite.daemon), ['Warning: Skipped dir: "%s": Stale file handle' % tree.x])
        self.assert_healthy(suite)

    def test_a_file_past_the_path_limit(self):
        tree = LongTree(self.run_dir.file('long'))
        self.addCleanup(tree.remove)
        suite = self.start_suite()
        top = tree.top.encode()
        for command in (b'CONTSCAN', b'SCAN'):
            with self.subTest(command.decode()):
                c = self.client(suite, 'strict')
                c.send(b'n' + command + b' ' + top + b'\n')
                self.assertEqual(vxsuite.read_to_end(c), top + TOO_LONG)
        self.assertEqual(warnings(suite.daemon), ['Warning: Skipped file: "%s": File name too long' % tree.refused] * 2)
        self.assertEqual(vxsuite.request_paths(suite.gurdek), [tree.top + '/clean.txt'] * 2)
        self.assert_healthy(suite)


if __name__ == '__main__':
    unittest.main()
