"""./run.sh does the main job: it starts the stand-ins and the daemon under
the launcher, a client gets PONG, and SIGTERM stops all of it and removes
the run folder. Without --transcripts nothing in the run folder grows while
it scans; a run killed with SIGKILL leaves nothing behind that holds the
port; and the README's first session is run as written there."""

import fcntl
import itertools
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import termios
import threading
import unittest

import vxsuite
from vxharness import BUILD_DIR, SLOW, RunDir, connect_tcp, free_port, wait_until

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
README = os.path.join(ROOT, 'README.md')
TRANSCRIPTS = ('launcher.transcript', 'gurdek.transcript', 'zomrit.transcript')
# The port the README's session talks to: the example's.
README_PORT = 3310

_runs = itertools.count()


def process_tree(root):
    """root and every process below it, by pid."""
    parents = {}
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % name) as f:
                # The name in parentheses may hold spaces: the parent follows the last ')'.
                parents[int(name)] = int(f.read().rsplit(')', 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            pass
    tree, todo = set(), [root]
    while todo:
        pid = todo.pop()
        tree.add(pid)
        todo.extend(child for child, parent in parents.items() if parent == pid and child not in tree)
    return tree


def gone(pid):
    """No such process, or a zombie (an orphan's reaper may be slow)."""
    try:
        with open('/proc/%d/stat' % pid) as f:
            return f.read().rsplit(')', 1)[1].split()[0] == 'Z'
    except OSError:
        return True


def files_open_for_writing(pids):
    """'pid fd -> path' for every regular file a process holds open for
    writing, past its standard descriptors."""
    found = []
    for pid in pids:
        try:
            fds = os.listdir('/proc/%d/fd' % pid)
        except OSError:
            continue
        for fd in fds:
            if int(fd) <= 2:
                continue
            try:
                target = os.readlink('/proc/%d/fd/%s' % (pid, fd))
                with open('/proc/%d/fdinfo/%s' % (pid, fd)) as f:
                    flags = int(re.search(r'^flags:\s*([0-7]+)', f.read(), re.M).group(1), 8)
            except OSError:
                continue
            path = target[:-len(' (deleted)')] if target.endswith(' (deleted)') else target
            if not target.startswith('/') or target.startswith('/dev/'):
                continue
            if (flags & os.O_ACCMODE) != os.O_RDONLY and (not os.path.exists(path) or os.path.isfile(path)):
                found.append('%d %s -> %s' % (pid, fd, target))
    return found


def snapshot(folder):
    """Every entry below folder: relative path -> (file type, size)."""
    entries = {}
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            entries[os.path.relpath(path, folder)] = (stat.S_IFMT(st.st_mode), st.st_size)
    return entries


def refused(port):
    try:
        socket.create_connection(('127.0.0.1', port), timeout=5 * SLOW).close()
        return False
    except ConnectionRefusedError:
        return True


def readme_session():
    """The first session's commands in README.md, each with the output shown
    under it: [(command, expected bytes)]."""
    with open(README, encoding='utf-8') as f:
        text = f.read()
    section = text[text.index('\n## First session\n'):]
    block = re.search(r'^```\n(.*?)^```$', section, re.M | re.S).group(1)
    session = []
    for line in block.splitlines():
        if line.startswith('$ '):
            session.append([line[2:], b''])
        else:
            session[-1][1] += line.encode('utf-8') + b'\n'
    return [tuple(step) for step in session]


class RunScript:
    """One ./run.sh with the test's build, its output in a file.

    terminal=True runs it as from an interactive shell: in a session of its
    own whose controlling terminal is a pseudo-terminal (no echo, no flush
    at a press), SIGINT
    not ignored; .press_intr() types the terminal's interrupt character, so
    that the kernel sends SIGINT to the foreground process group, and
    .wait_terminal_closed() waits until no process holds the terminal."""

    def __init__(self, case, port, args=(), env=None, terminal=False):
        # Transcripts only when the test asks for them, whatever its own environment says.
        run_env = {k: v for k, v in os.environ.items() if k != 'VEXAD_TRANSCRIPTS'}
        run_env.update(VEXAD_BUILD_DIR=os.path.abspath(BUILD_DIR), VEXAD_PORT=str(port), VEXAD_NO_BUILD='1')
        run_env.update(env or {})
        self.out_path = os.path.join(BUILD_DIR, 'run-sh-%d-%d-%d.out' % (os.getpid(), port, next(_runs)))
        self.out = open(self.out_path, 'wb')
        case.addCleanup(os.remove, self.out_path)
        case.addCleanup(self.out.close)
        self.master = self.reader = None
        if not terminal:
            # Its own process group, so that a failed test can end all of it.
            self.proc = subprocess.Popen(['./run.sh'] + list(args), cwd=ROOT, env=run_env,
                                         stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT,
                                         start_new_session=True)
        else:
            self.proc = self._start_in_terminal(case, ['./run.sh'] + list(args), run_env)
        case.addCleanup(self.kill_group)

    def _start_in_terminal(self, case, argv, run_env):
        self.master, slave = os.openpty()
        case.addCleanup(os.close, self.master)
        attrs = termios.tcgetattr(slave)
        # No echo, and a press does not discard what is still queued for the
        # screen: the output is what the processes wrote.
        attrs[3] = (attrs[3] & ~termios.ECHO) | termios.NOFLSH
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        self.intr = attrs[6][termios.VINTR]

        def in_terminal():
            # The session's leader takes the terminal; its group is the
            # foreground one.
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            signal.signal(signal.SIGINT, signal.SIG_DFL)

        try:
            proc = subprocess.Popen(argv, cwd=ROOT, env=run_env, stdin=slave, stdout=slave, stderr=slave,
                                    start_new_session=True, preexec_fn=in_terminal)
        finally:
            os.close(slave)
        self.reader = threading.Thread(target=self._copy_terminal, daemon=True)
        self.reader.start()
        case.addCleanup(self.reader.join, 30 * SLOW)
        return proc

    def _copy_terminal(self):
        # Until the last process that holds the terminal has closed it.
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                break
            if not data:
                break
            self.out.write(data)
            self.out.flush()

    def press_intr(self):
        os.write(self.master, self.intr)

    def wait_terminal_closed(self, timeout=60):
        self.reader.join(timeout * SLOW)
        if self.reader.is_alive():
            raise AssertionError('a process still holds the terminal:\n' + self.output()[-2000:])

    def kill_group(self):
        # SIGTERM first, so that run.sh removes its folder; then whatever is
        # left, even when run.sh itself is gone: its group, and the children
        # that run in sessions of their own.
        left = process_tree(self.proc.pid) - {self.proc.pid}
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30 * SLOW)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        for pid in left:
            if not gone(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.proc.wait()

    def output(self):
        with open(self.out_path, 'rb') as f:
            data = f.read()
        if self.master is not None:
            # The terminal ends its lines with a carriage return too.
            data = data.replace(b'\r\n', b'\n')
        return data.decode('utf-8', 'replace')

    def wait_serving(self):
        wait_until(lambda: 'VexaD is serving' in self.output() or self.proc.poll() is not None,
                   timeout=300, what='run.sh to start the suite')
        text = self.output()
        assert 'VexaD is serving' in text, text
        return text

    def run_dir(self):
        return re.search(r'^Run folder: (\S+)', self.output(), re.M).group(1)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=30 * SLOW)


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.port = free_port()

    def start(self, args=(), env=None, port=None):
        run = RunScript(self, port or self.port, args, env)
        run.wait_serving()
        return run

    def request(self, data, timeout=60):
        with connect_tcp(self.port, timeout=timeout) as c:
            c.send(data)
            return vxsuite.read_to_end(c)

    def test_serves_and_stops(self):
        run = self.start()
        text = run.output()
        self.assertIn('127.0.0.1:%d' % self.port, text, text)
        run_dir = os.path.dirname(re.search(r'local socket +(\S+)', text).group(1))
        self.assertTrue(os.path.isdir(run_dir))

        if shutil.which('nc'):
            reply = subprocess.run("printf 'nPING\\n' | nc 127.0.0.1 %d" % self.port, shell=True,
                                   capture_output=True, timeout=20 * SLOW)
            self.assertEqual(reply.stdout, b'PONG\n')
        reply = subprocess.run(['python3', '-c', 'import socket,sys; s=socket.socket(socket.AF_UNIX);'
                                's.connect(sys.argv[1]); s.sendall(b"zPING\\0");'
                                'sys.stdout.buffer.write(s.recv(100))',
                                os.path.join(run_dir, 'vexad.sock')], capture_output=True, timeout=20 * SLOW)
        self.assertEqual(reply.stdout, b'PONG\0')

        run.stop()
        self.assertFalse(os.path.exists(run_dir))
        self.assertIn('Exit with status 107', run.output())

    def test_help_names_the_transcript_switches(self):
        done = subprocess.run(['./run.sh', '--help'], cwd=ROOT, capture_output=True, timeout=20 * SLOW)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b'--transcripts', done.stdout)
        self.assertIn(b'VEXAD_TRANSCRIPTS=1', done.stdout)
        done = subprocess.run(['./run.sh', '--no-such-option'], cwd=ROOT, capture_output=True,
                              timeout=20 * SLOW)
        self.assertEqual(done.returncode, 2)
        self.assertIn(b'unknown argument: --no-such-option', done.stderr)

    def make_tree(self, files, infected):
        """A tree of `files` clean files in directories of 100, plus the test
        file at each of `infected` (relative paths); returns its root."""
        tree = RunDir()
        self.addCleanup(tree.cleanup)
        for n in range(files):
            folder = tree.file('d%03d' % (n // 100))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, 'f%05d.txt' % n), 'wb') as f:
                f.write(b'clean file %d\n' % n)
        for name in infected:
            with open(tree.file(name), 'wb') as f:
                f.write(vxsuite.EICAR)
        return tree

    def contscan(self, tree, infected):
        reply = self.request(b'nCONTSCAN ' + tree.path.encode() + b'\n')
        want = [tree.file(name).encode() + b': ' + vxsuite.EICAR_NAME.encode() + b' FOUND' for name in infected]
        self.assertEqual(reply[-1:], b'\n', reply)
        self.assertCountEqual(reply[:-1].split(b'\n'), want)

    def test_scans_write_nothing_that_grows_without_transcripts(self):
        infected = ['d000/virus.com', 'd017/virus.com', 'd039/virus.com']
        tree = self.make_tree(4000, infected)
        run = self.start()
        run_dir = run.run_dir()
        self.assertIn('No transcripts', run.output())

        # A first scan, so that whatever the first client opens is there before the count.
        self.assertEqual(self.request(b'nSCAN ' + tree.file(infected[0]).encode() + b'\n'),
                         tree.file(infected[0]).encode() + b': ' + vxsuite.EICAR_NAME.encode() + b' FOUND\n')
        before, printed = snapshot(run_dir), len(run.output())
        self.contscan(tree, infected)
        after = snapshot(run_dir)

        self.assertEqual([name for name in after if 'transcript' in name], [])
        self.assertEqual(after, before)
        self.assertEqual(len(run.output()), printed, run.output())
        self.assertEqual(files_open_for_writing(process_tree(run.proc.pid)), [])

        run.stop()
        self.assertFalse(os.path.exists(run_dir))

    def test_transcripts_when_asked(self):
        infected = ['d000/virus.com']
        tree = self.make_tree(30, infected)
        for how, args, env in (('VEXAD_TRANSCRIPTS=1', (), {'VEXAD_TRANSCRIPTS': '1'}),
                               ('--transcripts', ('--transcripts',), {})):
            with self.subTest(how=how):
                run = self.start(args, env)
                run_dir = run.run_dir()
                self.assertIn('Transcripts', run.output())
                self.contscan(tree, infected)
                self.assertEqual(self.request(b'nINSTREAM\n' + struct.pack('>I', 5) + b'hello\0\0\0\0'),
                                 b'stream: OK\n')

                paths = {name: os.path.join(run_dir, name) for name in TRANSCRIPTS}

                def lines(name):
                    with open(paths[name], encoding='utf-8', errors='replace') as f:
                        return f.read().splitlines()

                def requested():
                    return [l for l in lines('gurdek.transcript') if ' PROXY_SCAN_REQUEST ' in l]

                # One line per file of the scan.
                wait_until(lambda: len(requested()) == 31, what='a request line per file')
                self.assertIn('path: "%s"' % tree.file('d000/f00000.txt'), '\n'.join(requested()))
                wait_until(lambda: any(' DATA_CHUNK ' in l and 'data: "hello"' in l
                                       for l in lines('zomrit.transcript')), what='the stream in its transcript')
                self.assertTrue(any(' GET_GURDEK_RESPONSE ' in l for l in lines('launcher.transcript')))

                run.stop()
                self.assertFalse(os.path.exists(run_dir))

    def test_killed_run_leaves_nothing_that_holds_the_port(self):
        first = self.start()
        run_dir = first.run_dir()
        started = process_tree(first.proc.pid) - {first.proc.pid}
        self.assertGreaterEqual(len(started), 4)  # the stand-ins, the launcher, the daemon
        os.kill(first.proc.pid, signal.SIGKILL)
        first.proc.wait()

        wait_until(lambda: not os.path.exists(run_dir), timeout=60, what='the run folder to go')
        wait_until(lambda: all(gone(pid) for pid in started), timeout=60, what='the run\'s processes to end')
        self.assertTrue(refused(self.port))

        second = self.start()
        self.assertNotEqual(second.run_dir(), run_dir)
        self.assertEqual(self.request(b'nPING\n'), b'PONG\n')
        second.stop()
        self.assertFalse(os.path.exists(second.run_dir()))

    def test_refuses_a_port_in_use(self):
        busy = socket.socket()
        self.addCleanup(busy.close)
        busy.bind(('127.0.0.1', 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        run = RunScript(self, port)
        self.assertEqual(run.proc.wait(timeout=60 * SLOW), 1, run.output())
        self.assertIn('127.0.0.1:%d is already in use' % port, run.output())
        self.assertNotIn('Run folder', run.output())

    def test_readme_first_session_as_written(self):
        session = readme_session()
        commands = ' '.join(command for command, _ in session)
        for word in ('nPING', 'nVERSION', 'nSCAN', 'nINSTREAM'):
            self.assertIn(word, commands)
        with open(os.path.join(ROOT, 'examples', 'vexad.conf')) as f:
            self.assertIn('port: %d' % README_PORT, f.read())

        # The session writes fixed paths under /tmp: one session at a time on this machine.
        lock = open('/tmp/vexad-readme-session.lock', 'w')
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX)
        for path in re.findall(r'> (/tmp/\S+)', commands):
            self.addCleanup(lambda path=path: os.path.exists(path) and os.remove(path))
        run = self.start()
        address = 'nc 127.0.0.1 %d' % README_PORT
        for command, want in session:
            with self.subTest(command=command):
                # The one change: the port this test gave ./run.sh, in place of the example's.
                if 'nc ' in command:
                    self.assertEqual(command.count(str(README_PORT)), 1, command)
                    self.assertEqual(command.count(address), 1, command)
                    command = command.replace(address, 'nc 127.0.0.1 %d' % self.port)
                done = subprocess.run(['bash', '-c', command], cwd=ROOT, stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=30 * SLOW)
                self.assertEqual((done.returncode, done.stderr), (0, b''))
                self.assertEqual(done.stdout, want)
        run.stop()


if __name__ == '__main__':
    unittest.main()
