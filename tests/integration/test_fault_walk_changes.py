"""A tree that changes while its walk waits for the service: whatever
changes, a CONTSCAN ends with every infected file that stood in the tree
found, or with an error line for the job, never with a clean verdict over
entries the walk did not see.

The tree: top/a, files around X; X, files around c1 and the infected v1
listed after c1; the chain X/c1/c2/c3/c4/c5, where c3 holds files around c4
and the infected v2 listed after c4, and c5 more files than the window. The
service checks each file when it is asked but keeps its answers until the
test lets them go, so the walk stops at its 1,024th request, in c5, with c2
to c5 open and top, a, X and c1 closed; one thing changes, then the answers
go."""

import os
import re
import shutil
import stat
import subprocess
import unittest

import vxfaults
import vxsuite
from vxharness import SLOW

WINDOW = 1024
NOT_FOUND = 'File not found'
UNEXPECTED = 'Unexpected error'


def infected(name):
    return vxsuite.marker('VIRUS SE_KNOWN_VIRUS ' + name)


def listed_after(directory, sub, name, content):
    """Writes a file named `name` plus a suffix into `directory`, listed
    after `sub`; returns its path."""
    for n in range(1000):
        path = os.path.join(directory, '%s_%d' % (name, n))
        with open(path, 'wb') as f:
            f.write(content)
        names = os.listdir(directory)
        if names.index(os.path.basename(path)) > names.index(sub):
            return path
        os.unlink(path)
    raise AssertionError('no name listed after %s' % sub)


def viruses_in(top):
    """The virus names of the files in a tree (links followed)."""
    found = set()
    for directory, _, files in os.walk(top, followlinks=True):
        for name in files:
            path = os.path.join(directory, name)
            try:
                if not stat.S_ISREG(os.stat(path).st_mode):
                    continue
                with open(path, 'rb') as f:
                    m = re.match(rb'VXTEST:VIRUS SE_KNOWN_VIRUS (\S+)', f.read(200))
            except OSError:
                continue
            if m:
                found.add(m.group(1).decode())
    return found


class ChangingTree:
    """The tree; `linked`: X stands outside it, top/a/X links to it, and a
    second link to it, top/a/Z_<n>, is listed after the first."""

    def __init__(self, root, linked=False):
        self.root = root
        os.mkdir(root)
        self.top = os.path.join(root, 'top')
        self.a = os.path.join(self.top, 'a')
        self.x = vxsuite.files_around(self.a, 'X', 100)
        c1 = vxsuite.files_around(self.x, 'c1', 20)
        listed_after(self.x, 'c1', 'v1', infected('V1'))
        self.c2 = os.path.join(c1, 'c2')
        self.c3 = os.path.join(self.c2, 'c3')
        os.makedirs(self.c3)
        c4 = vxsuite.files_around(self.c3, 'c4', 20)
        listed_after(self.c3, 'c4', 'v2', infected('V2'))
        self.c5 = os.path.join(c4, 'c5')
        os.mkdir(self.c5)
        # Every 16th entry a FIFO, skipped.
        for i in range(WINDOW + 300):
            if i % 16 == 0:
                os.mkfifo(os.path.join(self.c5, 'p%05d' % i))
            open(os.path.join(self.c5, 'g%05d' % i), 'wb').close()
        if linked:
            real = self.aside('real-x')
            os.rename(self.x, real)
            os.symlink(real, self.x)
            self.second = listed_after(self.a, 'X', 'Z', b'')
            os.unlink(self.second)
            os.symlink(real, self.second)
        walk = vxsuite.reference_walk(self.top)
        if os.path.dirname(walk[WINDOW - 1]) != self.c5:
            raise AssertionError('the walk would stop at %s' % walk[WINDOW - 1])

    def aside(self, name):
        return os.path.join(self.root, name)

    def directory_with(self, name, viruses):
        """A directory outside the tree with infected files."""
        path = self.aside(name)
        os.mkdir(path)
        for n in range(viruses):
            with open(os.path.join(path, 'n%02d' % n), 'wb') as f:
                f.write(infected('%s%02d' % (name.upper(), n)))
        return path

    # The changes, each made while the walk waits in c5.

    def rename_x_later(self):
        """X renamed to a name that a lists after the walk's place."""
        names = os.listdir(self.a)
        after = names[names.index('X') + 1]
        current = self.x
        for n in range(1000):
            candidate = os.path.join(self.a, 'Y%d' % n)
            os.rename(current, candidate)
            current = candidate
            names = os.listdir(self.a)
            if names.index(os.path.basename(candidate)) > names.index(after):
                return
        raise AssertionError('no later name for X')

    def move_x_out(self):
        os.rename(self.x, self.aside('out'))

    def replace_x_by_a_file(self):
        os.rename(self.x, self.aside('out'))
        with open(self.x, 'wb') as f:
            f.write(b'plain\n')

    def remove_x(self):
        shutil.rmtree(self.x)

    def swap_c3(self):
        """c3 swapped with a directory outside the tree."""
        vxsuite.exchange(self.c3, self.directory_with('other', 1))

    def rename_c3(self):
        os.rename(self.c3, os.path.join(self.c2, 'c3b'))

    def _new_x(self, same_inode, viruses):
        """X emptied and removed, and a directory made at its path: with the
        same inode number (ext4 gives a freed one back) or with another; it
        holds `viruses` infected files and links c1 to X's old
        one, so that the levels below still stand at their paths."""
        holder = self.aside('old-x')
        os.mkdir(holder)
        for name in os.listdir(self.x):
            os.rename(os.path.join(self.x, name), os.path.join(holder, name))
        os.rmdir(self.x)
        # The inode just freed goes to the next directory made, unless the
        # machine's other work takes it first: then this row is the next.
        spare = None if same_inode else self.aside('spare')
        if spare:
            os.mkdir(spare)
        os.mkdir(self.x)
        if spare:
            os.rmdir(spare)
        os.symlink(os.path.join(holder, 'c1'), os.path.join(self.x, 'c1'))
        for n in range(viruses):
            with open(os.path.join(self.x, 'n%02d' % n), 'wb') as f:
                f.write(infected('N%02d' % n))

    def remake_x_same_inode(self):
        self._new_x(True, 40)

    def remake_x_other_inode(self):
        self._new_x(False, 40)

    def swap_x(self):
        """X swapped with a directory outside the tree."""
        vxsuite.exchange(self.x, self.directory_with('other', 1))

    def replace_c1(self):
        """c1, done but for its subdirectory, moved out and an empty
        directory made at its path."""
        c1 = os.path.dirname(self.c2)
        os.rename(c1, self.aside('out'))
        os.mkdir(c1)

    def _remove_in_x(self, step):
        """A plain file of X removed, the nearest one before c1 (seen) or
        after it (where X's listing stands while it is closed)."""
        names = os.listdir(self.x)
        at = names.index('c1') + step
        while names[at].startswith('v1'):
            at += step
        os.unlink(os.path.join(self.x, names[at]))

    def remove_seen_in_x(self):
        self._remove_in_x(-1)

    def remove_next_in_x(self):
        self._remove_in_x(1)

    def nothing(self):
        pass


# Columns: the change, whether X is reached through links, the error of
# the job's line (None: no error line, every infected file found).
ROWS = (
    ('rename_x_later', False, NOT_FOUND),
    ('move_x_out', False, NOT_FOUND),
    ('replace_x_by_a_file', False, NOT_FOUND),
    ('remove_x', False, NOT_FOUND),
    ('swap_c3', False, UNEXPECTED),
    ('rename_c3', False, NOT_FOUND),
    # The levels below still stand: the birth time tells the new X.
    ('remake_x_same_inode', False, UNEXPECTED),
    ('remake_x_other_inode', False, UNEXPECTED),
    ('swap_x', False, NOT_FOUND),
    ('replace_c1', False, NOT_FOUND),
    # Where places are not told by rank, X's listing goes on where it
    # stood, and without the entry that went.
    ('remove_seen_in_x', False, None),
    ('remove_next_in_x', False, None),
    ('nothing', False, None),
    # X's walk was cut short below it: the second link walks it again.
    ('rename_c3', True, NOT_FOUND),
    ('nothing', True, None),
)


class WalkChangesTest(vxfaults.FaultCase):
    def walk_while(self, suite, release, top, bottom, change):
        """A CONTSCAN of `top` whose walk waits at `bottom` while `change`
        runs; the lines of its reply once the answers go."""
        since = suite.gurdek.mark()
        c = self.client(suite, 'local')
        c.send(b'nCONTSCAN ' + top.encode() + b'\n')
        requests = suite.gurdek.wait(r'^< \d+ PROXY_SCAN_REQUEST ', count=WINDOW, since=since,
                                     timeout=30 * SLOW)
        self.assertIn(bottom, requests[-1])
        change()
        open(release, 'w').close()
        c.sock.settimeout(60 * SLOW)
        lines = vxsuite.read_to_end(c).decode().splitlines()
        c.close()
        os.unlink(release)
        return lines

    def test_a_tree_that_changes_while_the_walk_waits(self):
        release = self.run_dir.file('release')
        suite = self.start_suite(gurdek_args=['--hold-until', release])
        for change, linked, error in ROWS:
            name = change + (' through links' if linked else '')
            with self.subTest(name):
                tree = ChangingTree(self.run_dir.file(name.replace(' ', '-')), linked)
                before = viruses_in(tree.top)
                stood = set(before)
                lines = self.walk_while(suite, release, tree.top, tree.c5,
                                        lambda: (getattr(tree, change)(), stood.update(viruses_in(tree.top))))
                found = [re.match(r'^(.*): (\S+) FOUND$', line) for line in lines]
                if error is None:
                    self.assertEqual(sorted(m.group(2) for m in found if m), sorted(stood), lines)
                    self.assertEqual(len(lines), len(stood), lines)
                else:
                    # Every line but the job's is a detection.
                    self.assertEqual(lines[-1], '%s: %s. ERROR' % (tree.top, error), lines)
                    self.assertTrue(all(found[:-1]), lines)
                if change == 'rename_x_later':
                    # Found again under its new name, X is walked whole.
                    self.assertEqual(sorted(m.group(2) for m in found[:-1]), ['V1', 'V2'])
                if linked and error:
                    again = sorted(m.group(2) for m in found[:-1] if m.group(1).startswith(tree.second + '/'))
                    self.assertEqual(again, ['V1', 'V2'], lines)
        self.assert_healthy(suite)

    def mount(self, target, *args):
        """Mounts a file system of the kind the test needs, or skips."""
        os.makedirs(target, exist_ok=True)
        if os.geteuid() != 0 or not shutil.which('mount') or subprocess.call(['mount', *args, target]) != 0:
            self.skipTest('cannot mount here')
        self.addCleanup(subprocess.call, ['umount', '-l', target])

    def test_a_place_told_by_rank_that_moves_while_the_level_is_closed(self):
        """X merges two layers of an overlay, whose listing tells a place by
        its rank; an entry X listed before c1 goes while X is closed, so
        every later entry moves up one: the infected one right after c1,
        where the listing stood, would be passed over."""
        base = self.run_dir.file('overlay')
        layers = {n: os.path.join(base, n) for n in ('lower', 'upper', 'work', 'merged')}
        for path in layers.values():
            os.makedirs(path)
        tree = ChangingTree(os.path.join(layers['upper'], 't'))
        names = os.listdir(tree.x)
        with open(os.path.join(tree.x, names[names.index('c1') + 1]), 'wb') as f:
            f.write(infected('NEXT'))
        os.makedirs(os.path.join(layers['lower'], 't', 'top', 'a', 'X'))
        open(os.path.join(layers['lower'], 't', 'top', 'a', 'X', 'lower'), 'wb').close()
        self.mount(layers['merged'], '-t', 'overlay', 'overlay', '-o',
                   'lowerdir=%(lower)s,upperdir=%(upper)s,workdir=%(work)s' % layers)
        release = self.run_dir.file('release')
        suite = self.start_suite(gurdek_args=['--hold-until', release])

        def merged(path):
            return os.path.join(layers['merged'], os.path.relpath(path, layers['upper']))

        x = merged(tree.x)
        names = os.listdir(x)
        seen = next(n for n in names[:names.index('c1')] if n.startswith('f'))
        lines = self.walk_while(suite, release, merged(tree.top), merged(tree.c5),
                                lambda: os.unlink(os.path.join(x, seen)))
        found = [re.match(r'^(.*): (\S+) FOUND$', line) for line in lines]
        self.assertEqual(lines[-1], '%s: %s. ERROR' % (merged(tree.top), UNEXPECTED), lines)
        self.assertTrue(all(found[:-1]), lines)
        self.assert_healthy(suite)

    def test_the_same_inode_made_again_where_no_birth_time_is_kept(self):
        """On a file system without birth times (ext4 with 128-byte inodes)
        X is made again with its inode number while it is closed: only
        what its listing held where it stood can tell."""
        image = self.run_dir.file('image')
        with open(image, 'wb') as f:
            f.truncate(64 << 20)
        # A fixed hash seed: the order of its listings, so that the walk
        # stops in c5.
        if not shutil.which('mkfs.ext4') or subprocess.call(['mkfs.ext4', '-q', '-F', '-I', '128', '-E',
                            'hash_seed=00000001-0000-4000-8000-000000000000', image],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) != 0:
            self.skipTest('no mkfs.ext4')
        mounted = self.run_dir.file('mounted')
        self.mount(mounted, '-o', 'loop', image)
        release = self.run_dir.file('release')
        suite = self.start_suite(gurdek_args=['--hold-until', release])
        tree = ChangingTree(os.path.join(mounted, 't'))
        inode = os.stat(tree.x).st_ino
        lines = self.walk_while(suite, release, tree.top, tree.c5, tree.remake_x_same_inode)
        self.assertEqual(os.stat(tree.x).st_ino, inode)
        found = [re.match(r'^(.*): (\S+) FOUND$', line) for line in lines]
        self.assertEqual(lines[-1], '%s: %s. ERROR' % (tree.top, UNEXPECTED), lines)
        self.assertTrue(all(found[:-1]), lines)
        self.assert_healthy(suite)

if __name__ == '__main__':
    unittest.main()
