"""The whole suite for scanning tests: the daemon under vx-launcher with both
stand-in services, a fixture tree whose file contents tell the stand-ins what
to answer, and a configuration of endpoints whose detection switches and
limits differ; file_tree() makes large trees of plain files, files_around()
and deep_tree() directories with files listed around a subdirectory,
exchange() swaps two paths, reference_walk() lists the files a walk of a tree asks for, in order, and
request_paths() the paths a file-checking stand-in was asked for.

    suite = Suite(run_dir, zomrit_args=['--credit', '3']).start()
    with suite.client('strict') as c: ...

Endpoints (ENDPOINTS): 'strict' (TCP; no detection switch on, so adware,
dialers and the like read OK; stream_max_length 1000), 'relaxed' (TCP; every
detection switch on; stream_max_length 1 MiB), 'zero' (TCP; every switch on;
stream_max_length 0: INSTREAM takes no data, STREAM has no limit), 'local' (a
local socket; every switch on; stream_max_length 1 MiB), 'quick' (TCP;
read_timeout 300 ms).
"""

import ctypes
import os
import re
import socket
import stat
import struct

import vxstandins
from vxharness import (Daemon, RunDir, VexadTestCase, connect_local, connect_tcp, endpoint, free_port, listener,
                       make_config, wait_until)

ALL_SWITCHES = dict(detect_suspicious=True, detect_adware=True, detect_dialers=True,
                    detect_jokes=True, detect_riskware=True, detect_hacktools=True)

# tag -> (kind, section fields)
ENDPOINTS = {
    'strict': ('tcp', dict(stream_max_length=1000)),
    'relaxed': ('tcp', dict(stream_max_length=1 << 20, **ALL_SWITCHES)),
    'zero': ('tcp', dict(stream_max_length=0, **ALL_SWITCHES)),
    'local': ('local', dict(stream_max_length=1 << 20, **ALL_SWITCHES)),
    'quick': ('tcp', dict(read_timeout=300, stream_max_length=1 << 20)),
}

# Global values; the sections above override them.
GLOBAL_FIELDS = dict(read_timeout=30000, stream_max_length=1 << 20)


# ------------------------------------------------------------------ fixtures

EICAR = vxstandins.EICAR
EICAR_NAME = vxstandins.EICAR_NAME
marker = vxstandins.marker


class FixtureTree:
    """Files whose contents tell the stand-ins what to answer."""

    FILES = {
        'clean.txt': b'nothing to see here\n',
        'eicar.com': EICAR + b'\n',
        'nested.zip': marker('ITEM nested.zip/inner.exe SE_KNOWN_VIRUS Inner.Virus'),
        'read_error.bin': marker('SCANERROR SE_READ_ERROR'),
        'denied.bin': marker('FAIL EC_PERMISSION_DENIED'),
        'password.zip': marker('SCANERROR SE_PASSWORD_PROTECTED'),
        'adware.bin': marker('VIRUS SE_ADWARE Ad.Banner'),
        'adware_then_virus.bin': marker('VIRUS SE_ADWARE Ad.Banner', 'VIRUS SE_KNOWN_VIRUS Real.Virus'),
        'error_and_item.zip': marker('SCANERROR SE_READ_ERROR', 'ITEM in.exe SE_KNOWN_VIRUS Inner.Virus'),
        'items_adware_then_virus.zip': marker('ITEM a.exe SE_ADWARE Ad.Banner',
                                              'ITEM b.exe SE_KNOWN_VIRUS Real.Virus'),
        'items_error_then_virus.zip': marker('ITEMERROR a.exe SE_READ_ERROR', 'ITEM b.exe SE_KNOWN_VIRUS Inner.Virus'),
        'password_and_item.zip': marker('SCANERROR SE_PASSWORD_PROTECTED', 'ITEM in.exe SE_KNOWN_VIRUS Inner.Virus'),
        'item_password.zip': marker('ITEMERROR in.zip SE_PASSWORD_PROTECTED'),
        'dir_clean/a.txt': b'a\n',
        'dir_clean/b.txt': b'b\n',
        'dir_one/clean.txt': b'clean\n',
        'dir_one/virus.com': EICAR,
        'dir_two/clean.txt': b'clean\n',
        'dir_two/v1.com': EICAR,
        'dir_two/v2.bin': marker('VIRUS SE_KNOWN_VIRUS Second.Virus'),
        'dir_deep/top.txt': b'top\n',
        'dir_deep/level1/level2/deep.com': EICAR,
        'dir_denied/clean.txt': b'clean\n',
        'dir_denied/denied.bin': marker('FAIL EC_PERMISSION_DENIED'),
    }

    def __init__(self, root):
        self.root = root
        for name, content in self.FILES.items():
            self.write(name, content)
        os.makedirs(self.path('dir_empty'))
        os.mkfifo(self.path('fifo'))
        # Only entries that the walk skips: no request at all.
        os.makedirs(self.path('dir_special'))
        os.mkfifo(self.path('dir_special/fifo'))
        os.symlink(self.path('missing-target'), self.path('dir_special/dangling'))
        os.symlink(self.path('clean.txt'), self.path('link_to_clean'))
        os.symlink(self.path('eicar.com'), self.path('link_to_eicar'))
        os.symlink(self.path('missing-target'), self.path('dangling_link'))
        os.makedirs(self.path('dir_links'))
        os.symlink(self.path('dir_one'), self.path('dir_links/to_dir_one'))
        os.symlink(self.path('clean.txt'), self.path('dir_links/to_clean'))
        # A last component longer than any file system allows.
        self.long_path = self.path('L' * 300)

    def path(self, name):
        return os.path.join(self.root, name)

    def write(self, name, content, mode=None):
        full = self.path(name)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'wb') as f:
            f.write(content)
        if mode is not None:
            os.chmod(full, mode)
        return full


def file_tree(root, count, per_dir=1000, content=None):
    """`count` regular files under root, `per_dir` to a directory:
    root/d0000/f000000 and so on. The files are empty unless content(i)
    gives the bytes of the i-th. Large trees take a moment (100,000 files:
    a few seconds)."""
    for first in range(0, count, per_dir):
        directory = os.path.join(root, 'd%04d' % (first // per_dir))
        os.makedirs(directory)
        for i in range(first, min(first + per_dir, count)):
            with open(os.path.join(directory, 'f%06d' % i), 'wb') as f:
                if content is not None:
                    f.write(content(i))
    return root


def files_around(directory, sub, least):
    """Makes `directory` with the subdirectory `sub` and empty files, at
    least `least` of them listed before `sub` and `least` after it (the
    order is the file system's); returns the subdirectory's path."""
    os.makedirs(directory, exist_ok=True)
    count = 0
    while True:
        for _ in range(least):
            open(os.path.join(directory, 'f%05d' % count), 'wb').close()
            count += 1
        if count == least:
            os.mkdir(os.path.join(directory, sub))
        names = os.listdir(directory)
        at = names.index(sub)
        if at >= least and len(names) - 1 - at >= least:
            return os.path.join(directory, sub)


def deep_tree(top, levels, least):
    """`levels` directories one in another, each with files around its
    subdirectory; returns the deepest."""
    path = top
    for _ in range(levels):
        path = files_around(path, 'd', least)
    return path


# Python has no call that swaps two paths.
_libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD = -100
RENAME_EXCHANGE = 2


def exchange(a, b):
    """Swaps the objects at two paths in one step."""
    if _libc.renameat2(AT_FDCWD, a.encode(), AT_FDCWD, b.encode(), RENAME_EXCHANGE) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), a)


def reference_walk(top, skipped=None):
    """The files a walk of `top` asks for, in order: depth first, entries in
    the order the system lists them, links followed; a directory the walk
    is inside, or one reached through a link before, is not walked again
    (by device and inode), and the paths of those go to `skipped`. A
    directory walked under its own name is walked again through a link
    met later."""
    files, linked = [], set()

    def walk(directory, chain):
        for name in os.listdir(directory):
            path = directory + '/' + name
            try:
                st = os.stat(path)
            except OSError:
                continue
            if stat.S_ISDIR(st.st_mode):
                key = (st.st_dev, st.st_ino)
                if key in chain or key in linked:
                    if skipped is not None:
                        skipped.append(path)
                    continue
                if os.path.islink(path):
                    linked.add(key)
                walk(path, chain + [key])
            elif stat.S_ISREG(st.st_mode):
                files.append(path)

    st = os.stat(top)
    walk(top, [(st.st_dev, st.st_ino)])
    return files


# ------------------------------------------------------------------ stand-ins

class StandIn(vxstandins.StandIn):
    """A stand-in whose transcript can be read from a mark on: rows of one
    suite run one after another, and each looks only at its own lines."""

    def lines(self, since=0):
        return super().lines()[since:]

    def mark(self):
        return len(super().lines())

    def matching(self, regex, since=0):
        return [line for line in self.lines(since) if re.search(regex, line)]

    def wait(self, regex, count=1, since=0, timeout=10):
        return vxstandins.wait_lines(lambda: self.lines(since), regex, count, timeout,
                                     self.transcript_path)

    def frames(self, tag, since=0, direction='<'):
        prefix = re.compile(r'^%s \d+ %s (.*)$' % (re.escape(direction), re.escape(tag)))
        return [m.group(1) for m in map(prefix.match, self.lines(since)) if m]


def request_paths(standin):
    """The path of every PROXY_SCAN_REQUEST the stand-in received, in order."""
    return [unescape(re.search(r' path: "(.*)"$', text).group(1)).decode()
            for text in standin.frames('PROXY_SCAN_REQUEST')]


def data_of(frame_text):
    """The bytes of the `data` field of a DATA_CHUNK's text form."""
    m = re.search(r'data: "((?:[^"\\]|\\.)*)"', frame_text)
    if not m:
        m = re.search(r'data_size: (\d+)', frame_text)
        if m:
            return int(m.group(1))
        return b''
    return unescape(m.group(1))


def sizes_of(frames):
    """The data size of each DATA_CHUNK text form."""
    out = []
    for text in frames:
        value = data_of(text)
        out.append(value if isinstance(value, int) else len(value))
    return out


def unescape(text):
    out = bytearray()
    i = 0
    simple = {'n': 10, 'r': 13, 't': 9, '"': 34, "'": 39, '\\': 92, 'a': 7, 'b': 8, 'f': 12, 'v': 11}
    while i < len(text):
        c = text[i]
        if c != '\\':
            out += c.encode('utf-8', 'surrogateescape')
            i += 1
            continue
        n = text[i + 1]
        if n in '01234567':
            j = i + 1
            while j < len(text) and j < i + 4 and text[j] in '01234567':
                j += 1
            out.append(int(text[i + 1:j], 8))
            i = j
        elif n == 'x':
            j = i + 2
            while j < len(text) and j < i + 4 and text[j] in '0123456789abcdefABCDEF':
                j += 1
            out.append(int(text[i + 2:j], 16))
            i = j
        else:
            out.append(simple[n])
            i += 2
    return bytes(out)


# ------------------------------------------------------------------ the suite

class Suite:
    """Launcher, daemon and both stand-ins over one run dir and fixture tree."""

    def __init__(self, run_dir, gurdek_args=(), zomrit_args=(), launcher_args=(),
                 gurdek=True, zomrit=True, gurdek_path=None, zomrit_path=None,
                 gurdek_error=None, zomrit_error=None, endpoints=None, name='vexad'):
        self.run_dir = run_dir
        self.tree = FixtureTree(run_dir.file('tree'))
        self.gurdek = StandIn(run_dir, vxstandins.GURDEK_STANDIN, 'gurdek', *gurdek_args) if gurdek else None
        self.zomrit = StandIn(run_dir, vxstandins.ZOMRIT_STANDIN, 'zomrit', *zomrit_args) if zomrit else None
        self.endpoints = dict(ENDPOINTS if endpoints is None else endpoints)
        self.ports = {}
        self.locals = {}
        sections = []
        for tag, (kind, fields) in sorted(self.endpoints.items()):
            if kind == 'local':
                self.locals[tag] = run_dir.file(tag + '.sock')
                sections.append(endpoint(tag, local=self.locals[tag], **fields))
            else:
                self.ports[tag] = free_port()
                sections.append(endpoint(tag, port=self.ports[tag], **fields))
        config = make_config(endpoints=sections, **GLOBAL_FIELDS)
        self.daemon = Daemon(
            run_dir, config=config,
            gurdek=gurdek_path or (self.gurdek.socket_path if self.gurdek else None),
            zomrit=zomrit_path or (self.zomrit.socket_path if self.zomrit else None),
            gurdek_error=gurdek_error, zomrit_error=zomrit_error,
            launcher_args=launcher_args, name=name)
        self.baseline_fds = None

    def start(self):
        for standin in (self.gurdek, self.zomrit):
            if standin:
                standin.start()
        self.daemon.start()
        for tag in self.ports:
            wait_until(lambda: self._listening(tag), what='endpoint %s to listen' % tag)
        for tag, path in self.locals.items():
            wait_until(lambda: os.path.exists(path), what='endpoint %s to listen' % tag)
        self.baseline_fds = self.daemon.fd_count()
        return self

    def _listening(self, tag):
        # Read from the kernel's table: a probe connection would leave a
        # closing peer behind and spoil the descriptor baseline.
        return listener(self.ports[tag]) is not None

    def stop(self):
        self.daemon.kill()
        for standin in (self.gurdek, self.zomrit):
            if standin:
                standin.stop()

    def finish(self):
        """Ends the daemon with SIGTERM: its status must be 107 (in the
        sanitizer build this is where leaks are reported)."""
        try:
            if self.daemon.launcher is not None and self.daemon.launcher.poll() is None:
                status = self.daemon.stop()
                if status != 107:
                    raise AssertionError('daemon ended with %s:\n%s' % (status, self.daemon.stderr()[-4000:]))
        finally:
            self.stop()

    def client(self, tag='strict'):
        if tag in self.locals:
            return connect_local(self.locals[tag])
        return connect_tcp(self.ports[tag])

    def wait_fds_back(self, baseline=None):
        """Waits until the daemon holds as many descriptors as at the baseline."""
        want = self.baseline_fds if baseline is None else baseline
        try:
            wait_until(lambda: self.daemon.fd_count() == want, what='the descriptor count')
        except AssertionError:
            raise AssertionError('descriptors: %d, baseline %d: %r'
                                 % (self.daemon.fd_count(), want, self.daemon.fds()))


# ------------------------------------------------------------------ client bytes

def chunk(data):
    """One INSTREAM chunk: the 4-byte big-endian length, then the bytes."""
    return struct.pack('>I', len(data)) + data


def instream(*pieces):
    """The INSTREAM data: every piece as a chunk, then the zero length."""
    return b''.join(chunk(p) for p in pieces) + struct.pack('>I', 0)


def send_fd(client, data, fd):
    """Sends data in one message whose ancillary data carries fd."""
    socket.send_fds(client.sock, [data], [fd])


def read_reply(client, terminator=b'\n'):
    return client.recv_until(terminator)


def read_to_end(client):
    """Everything until the daemon closes (client: a harness Client or a
    socket); a reset counts as the end (a connection closed with unread input
    sends a reset after its replies)."""
    sock = getattr(client, 'sock', client)
    data = b''
    while True:
        try:
            piece = sock.recv(65536)
        except ConnectionResetError:
            return data
        if not piece:
            return data
        data += piece


def is_fifo(path):
    return stat.S_ISFIFO(os.stat(path).st_mode)


# ------------------------------------------------------------------ test cases

class SuiteCase(VexadTestCase):
    """A test case that starts suites of its own."""

    def start_suite(self, run_dir=None, **kw):
        if run_dir is None:
            run_dir = self.run_dir
        else:
            self.addCleanup(run_dir.cleanup)
        suite = Suite(run_dir, **kw)
        self.addCleanup(suite.finish)
        return suite.start()

    def end_of_row(self, suite, since=0, links=1):
        """Waits until the row's network-data links are closed and the
        descriptors are back; the stand-in saw no credit violation."""
        suite.zomrit.wait(r'^# \d+ EOF', count=links, since=since)
        suite.wait_fds_back()
        self.assertEqual(suite.zomrit.matching(r'^# \d+ (VIOLATION|FAIL)', since), [])

    def assert_serving(self, suite):
        """The daemon is up, answers the next client and holds no more
        descriptors than at the start."""
        with suite.client() as c:
            c.send(b'nPING\n')
            self.assertEqual(read_to_end(c), b'PONG\n')
        suite.wait_fds_back()
        self.assertIsNone(suite.daemon.launcher.poll())


class SharedSuiteCase(SuiteCase):
    """One suite for the whole class, built from SUITE_ARGS; its rows run one
    after another and read the transcripts from their own marks."""

    SUITE_ARGS = {}

    @classmethod
    def setUpClass(cls):
        cls.class_dir = RunDir()
        args = cls.SUITE_ARGS(cls.class_dir) if callable(cls.SUITE_ARGS) else cls.SUITE_ARGS
        cls.suite = Suite(cls.class_dir, **args)
        try:
            cls.suite.start()
        except BaseException:
            cls.suite.stop()
            cls.class_dir.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.suite.finish()
        finally:
            cls.class_dir.cleanup()
