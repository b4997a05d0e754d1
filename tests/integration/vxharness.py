"""Shared harness for black-box tests: kyzol-vexad under vx-launcher.

Binaries come from $VX_BUILD_DIR (daemon/kyzol-vexad, tools/vx-launcher).
Every wait polls with a deadline; nothing sleeps for a fixed time. Timeouts
are multiplied by SLOW (3 in the sanitizer build, $VX_SANITIZE=1).

Module level
    BUILD_DIR, DAEMON, LAUNCHER, SANITIZE, SLOW
    free_port() -> int                   a TCP port on 127.0.0.1 kept for this process
    wait_until(predicate, timeout=10, what='condition') -> predicate's value
    tcp_table() -> [(local, remote, state, queue, send_queue)]
                                         the kernel's IPv4 TCP sockets; addresses
                                         as (dotted quad, port); queue: the receive
                                         queue, a listener's accept queue
    listener(port) -> entry or None      tcp_table()'s listener on port
    accept_queue(port) -> int or None    connections waiting on the listener on port
    quote(text_or_bytes) -> str          a protobuf text-format string literal
    endpoint(tag, local=None, port=None, address='127.0.0.1', **fields) -> str
                                         one endpoint section (item { ... });
                                         fields are section fields (read_timeout=0,
                                         detect_adware=True, ...)
    make_config(log_level='LOG_LEVEL_DEBUG', log='STDERR', log_path=None,
                show_timestamp=None, endpoints=(), **fields) -> str
                                         a kz::VexadConfig in text format; log=None
                                         leaves actual_log unset (syslog)
    run_alone(args=(), env=None, timeout=10) -> (status, stdout, stderr)
                                         the daemon without the launcher
    held_stopped(pid)                    a context manager: pid held stopped
                                         (SIGSTOP, resumed with SIGCONT at the end)
    RunDir()                             a fresh short temp dir: .path, .file(name),
                                         .cleanup() (removes it)
    Client                               a connected socket: .send(bytes),
                                         .recv_exact(n), .recv_until(delim=b'\\n'),
                                         .recv_all() (until end of file), .close(),
                                         .sock; a context manager
    connect_tcp(port, host='127.0.0.1', timeout=10) -> Client
    connect_local(path, timeout=10) -> Client
    VexadTestCase(unittest.TestCase)     .run_dir (a RunDir), .start_daemon(**kw)
                                         -> Daemon, cleaned up after the test

Daemon(run_dir, config=None, gurdek=None, zomrit=None, gurdek_error=None,
       zomrit_error=None, revisions=None, fd=None, monitor_env=None,
       launcher_args=(), daemon_args=(), env=None, name='vexad')
    config: text (written to run_dir/<name>.conf; None gives make_config());
    files: .config_path, .transcript_path, .control_path, .stderr_path in
    run_dir, all named after name (give two daemons of one test two names);
    gurdek / zomrit: socket paths answered to GET_GURDEK/ZOMRIT_REQUEST;
    gurdek_error / zomrit_error: an error code answered instead;
    revisions: list of revisions for the k-th GET_CONFIG_REQUEST;
    fd / monitor_env: the daemon's descriptor and COM_KYZOL_MONITOR text;
    launcher_args: more vx-launcher options (--gurdek-delay 500, ...).
    .start(wait_config=True)  starts the pair; waits for the daemon's pid and,
                              unless wait_config is False, for its first
                              MY_INFO_NOTIFICATION
    .pid, .launcher            the daemon's pid, the launcher's Popen
    .STDIN, .stdin             class attribute: the launcher's standard input
                               (DEVNULL; a subclass may set PIPE, whose write
                               end is then .stdin); .wait_configured() is the
                               hook start() calls (a subclass may override it)
    .transcript() -> [str]     the launcher's lines: '<dir> <ms> <TAG> <text>'
    .count(regex) -> int       transcript lines matching regex (re.search)
    .wait_transcript(regex, count=1, timeout=10) -> [str]
                               waits until count lines match, returns them
    .stderr() -> str           the daemon's (and launcher's) standard error
    .wait_log(regex, count=1, timeout=10, path=None) -> [str]
                               the same over stderr lines, or a log file
    .control(command)          one command to the launcher (see vx-launcher
                               --help: push, no-revision, token, garbage, ...)
    .write_config(text)        rewrites the configuration file
    .signal(signum)            signals the daemon's pid
    .stopped()                 a context manager: the daemon held stopped
                               (SIGSTOP, resumed with SIGCONT at the end)
    .reload()                  SIGHUP, then waits for the next GET_CONFIG_RESPONSE
    .stop(timeout=10) -> int   SIGTERM and wait_exit()
    .wait_exit(timeout=10) -> int   the launcher's status (the daemon's, or
                                    128 + signal)
    .kill()                    SIGKILL to both (cleanup)
    .fd_count() -> int, .rss_kb() -> int, .fds() -> {fd: link target}
"""

import contextlib
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

BUILD_DIR = os.environ.get('VX_BUILD_DIR') or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), '..', '..', 'build')
DAEMON = os.path.join(BUILD_DIR, 'daemon', 'kyzol-vexad')
LAUNCHER = os.path.join(BUILD_DIR, 'tools', 'vx-launcher')
SANITIZE = os.environ.get('VX_SANITIZE', '0') in ('1', 'ON', 'on', 'true', 'TRUE')
SLOW = 3 if SANITIZE else 1


def wait_until(predicate, timeout=10, what='condition'):
    """Polls predicate until it returns a true value; fails after timeout."""
    deadline = time.monotonic() + timeout * SLOW
    delay = 0.002
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError('timed out waiting for %s' % what)
        time.sleep(delay)
        delay = min(delay * 2, 0.05)


TCP_LISTEN = 0x0A


def _tcp_address(text):
    # /proc/net/tcp shows the address as the host-order number of its bytes.
    address, port = text.split(':')
    return socket.inet_ntoa(struct.pack('<I', int(address, 16))), int(port, 16)


def tcp_table():
    with open('/proc/net/tcp') as f:
        lines = f.readlines()[1:]
    table = []
    for line in lines:
        fields = line.split()
        send_queue, queue = fields[4].split(':')
        table.append((_tcp_address(fields[1]), _tcp_address(fields[2]), int(fields[3], 16),
                      int(queue, 16), int(send_queue, 16)))
    return table


def listener(port):
    for entry in tcp_table():
        if entry[0][1] == port and entry[2] == TCP_LISTEN:
            return entry
    return None


def accept_queue(port):
    entry = listener(port)
    return entry[3] if entry else None


_reserved_ports = []


def free_port():
    """A TCP port for a daemon's listener. The socket that found it stays
    bound (SO_REUSEADDR, never listening) for the life of the test process:
    neither another test's search for a free port nor a client's outgoing
    connection can then take the port before the daemon binds it, while the
    daemon, which binds with SO_REUSEADDR, still can."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('127.0.0.1', 0))
    _reserved_ports.append(s)
    return s.getsockname()[1]


def quote(value):
    if isinstance(value, str):
        value = value.encode('utf-8', 'surrogateescape')
    out = []
    for b in value:
        if 0x20 <= b < 0x7f and b not in (0x22, 0x5c):
            out.append(chr(b))
        else:
            out.append('\\%03o' % b)
    return '"' + ''.join(out) + '"'


def _fields_text(fields):
    parts = []
    for key, value in fields.items():
        if isinstance(value, bool):
            parts.append('%s: %s' % (key, 'true' if value else 'false'))
        elif isinstance(value, (str, bytes)):
            parts.append('%s: %s' % (key, quote(value)))
        else:
            parts.append('%s: %s' % (key, value))
    return ' '.join(parts)


def endpoint(tag, local=None, port=None, address='127.0.0.1', **fields):
    sock = ''
    if local is not None:
        sock = 'vexad_socket { local: %s }' % quote(local)
    elif port is not None:
        sock = 'vexad_socket { ip { address: %s port: %d } }' % (quote(address), port)
    return 'item { tag: %s %s %s }' % (quote(tag), sock, _fields_text(fields))


def make_config(log_level='LOG_LEVEL_DEBUG', log='STDERR', log_path=None,
                show_timestamp=None, endpoints=(), **fields):
    lines = []
    if log_level is not None:
        lines.append('log_level: %s' % log_level)
    if log is not None:
        inner = 'type: %s' % log
        if log_path is not None:
            inner += ' path: %s' % quote(log_path)
        if show_timestamp is not None:
            inner += ' show_timestamp: %s' % ('true' if show_timestamp else 'false')
        lines.append('actual_log { %s }' % inner)
    if fields:
        lines.append(_fields_text(fields))
    if endpoints:
        lines.append('endpoint { %s }' % ' '.join(endpoints))
    return '\n'.join(lines) + '\n'


def run_alone(args=(), env=None, timeout=10):
    """Runs the daemon without the launcher; returns (status, stdout, stderr)."""
    environment = dict(os.environ if env is None else env)
    if env is None:
        environment.pop('COM_KYZOL_MONITOR', None)
    proc = subprocess.run([DAEMON] + list(args), env=environment, capture_output=True,
                          timeout=timeout * SLOW, stdin=subprocess.DEVNULL)
    return proc.returncode, proc.stdout.decode('utf-8', 'replace'), \
        proc.stderr.decode('utf-8', 'replace')


@contextlib.contextmanager
def held_stopped(pid):
    """pid stopped (SIGSTOP, waited for) until the end, then SIGCONT."""
    os.kill(pid, signal.SIGSTOP)
    try:
        wait_until(lambda: _process_state(pid) == 'T', what='process %d to stop' % pid)
        yield
    finally:
        os.kill(pid, signal.SIGCONT)


def _process_state(pid):
    with open('/proc/%d/stat' % pid) as f:
        return f.read().rsplit(')', 1)[1].split()[0]


class RunDir:
    """A fresh directory under /tmp with a short path (socket paths fit)."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix='vx', dir='/tmp')

    def file(self, name):
        return os.path.join(self.path, name)

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Client:
    def __init__(self, sock, timeout=10):
        self.sock = sock
        self.sock.settimeout(timeout * SLOW)

    def send(self, data):
        self.sock.sendall(data)

    def recv_exact(self, n):
        data = b''
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise AssertionError('end of file after %r, %d bytes wanted' % (data, n))
            data += chunk
        return data

    def recv_until(self, delim=b'\n'):
        data = b''
        while not data.endswith(delim):
            chunk = self.sock.recv(1)
            if not chunk:
                raise AssertionError('end of file after %r, waiting for %r' % (data, delim))
            data += chunk
        return data

    def recv_all(self):
        data = b''
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                return data
            data += chunk

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def connect_tcp(port, host='127.0.0.1', timeout=10):
    family = socket.AF_INET6 if ':' in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(timeout * SLOW)
    sock.connect((host, port))
    return Client(sock, timeout)


def connect_local(path, timeout=10):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(timeout * SLOW)
    sock.connect(path)
    return Client(sock, timeout)


class Daemon:
    def __init__(self, run_dir, config=None, gurdek=None, zomrit=None, gurdek_error=None,
                 zomrit_error=None, revisions=None, fd=None, monitor_env=None,
                 launcher_args=(), daemon_args=(), env=None, name='vexad'):
        self.run_dir = run_dir
        self.config_path = run_dir.file(name + '.conf')
        self.transcript_path = run_dir.file(name + '.transcript')
        self.control_path = run_dir.file(name + '.control')
        self.stderr_path = run_dir.file(name + '.stderr')
        self.stdout_path = run_dir.file(name + '.stdout')
        self.write_config(make_config() if config is None else config)
        args = [LAUNCHER, '--config', self.config_path, '--transcript', self.transcript_path,
                '--control', self.control_path]
        for option, value in (('--gurdek', gurdek), ('--zomrit', zomrit),
                              ('--gurdek-error', gurdek_error), ('--zomrit-error', zomrit_error),
                              ('--fd', fd), ('--env', monitor_env)):
            if value is not None:
                args += [option, str(value)]
        if revisions is not None:
            args += ['--revisions', ','.join(str(r) for r in revisions)]
        self.args = args + list(launcher_args) + ['--', DAEMON] + list(daemon_args)
        self.env = dict(os.environ if env is None else env)
        self.env.pop('COM_KYZOL_MONITOR', None)
        self.launcher = None
        self.stdin = None
        self.pid = None
        self.status = None

    # What the launcher and the daemon read; a subclass may use PIPE (the
    # pipe is then .stdin).
    STDIN = subprocess.DEVNULL

    def start(self, wait_config=True):
        with open(self.stderr_path, 'wb') as err, open(self.stdout_path, 'wb') as out:
            self.launcher = subprocess.Popen(self.args, stdin=self.STDIN, stdout=out,
                                             stderr=err, env=self.env)
        self.stdin = self.launcher.stdin
        line = wait_until(lambda: self._find(r'^# \d+ START pid (\d+)') or self._exited(),
                          what='the daemon to start')
        if line is True:
            raise AssertionError('launcher ended at once: status %s, stderr %r'
                                 % (self.launcher.returncode, self.stderr()))
        self.pid = int(re.search(r'pid (\d+)', line).group(1))
        if wait_config:
            self.wait_configured()
        return self

    def wait_configured(self):
        """Waits for the first configuration; a subclass may wait otherwise."""
        self.wait_transcript(r'^< \d+ MY_INFO_NOTIFICATION ')

    def _exited(self):
        return self.launcher.poll() is not None

    def _find(self, regex):
        for line in self.transcript():
            if re.search(regex, line):
                return line
        return None

    @staticmethod
    def _lines(path):
        try:
            with open(path, 'rb') as f:
                data = f.read().decode('utf-8', 'replace')
        except FileNotFoundError:
            return []
        # A line still being written is not a line yet.
        return data.split('\n')[:-1]

    def transcript(self):
        return self._lines(self.transcript_path)

    def count(self, regex):
        return sum(1 for line in self.transcript() if re.search(regex, line))

    def _wait_lines(self, source, regex, count, timeout, what):
        def ready():
            found = [line for line in source() if re.search(regex, line)]
            return found if len(found) >= count else None
        try:
            return wait_until(ready, timeout, what)
        except AssertionError:
            raise AssertionError('timed out waiting for %d x %r in %s:\n%s\n--- stderr:\n%s'
                                 % (count, regex, what, '\n'.join(source()), self.stderr()))

    def wait_transcript(self, regex, count=1, timeout=10):
        return self._wait_lines(self.transcript, regex, count, timeout, 'the transcript')

    def stderr(self):
        try:
            with open(self.stderr_path, 'rb') as f:
                return f.read().decode('utf-8', 'replace')
        except FileNotFoundError:
            return ''

    def wait_log(self, regex, count=1, timeout=10, path=None):
        source = (lambda: self._lines(path)) if path else (lambda: self._lines(self.stderr_path))
        return self._wait_lines(source, regex, count, timeout, path or 'stderr')

    def control(self, command):
        with open(self.control_path, 'w') as f:
            f.write(command + '\n')

    def write_config(self, text):
        temp = self.config_path + '.new'
        with open(temp, 'w') as f:
            f.write(text)
        os.replace(temp, self.config_path)

    def signal(self, signum):
        os.kill(self.pid, signum)

    def stopped(self):
        # Stopped, the daemon accepts and reads nothing while the kernel
        # still completes and queues connections: a daemon at its busiest.
        return held_stopped(self.pid)

    def reload(self):
        before = self.count(r'^> \d+ GET_CONFIG_RESPONSE ')
        self.signal(signal.SIGHUP)
        self.wait_transcript(r'^> \d+ GET_CONFIG_RESPONSE ', count=before + 1)

    def wait_exit(self, timeout=10):
        try:
            self.status = self.launcher.wait(timeout * SLOW)
        except subprocess.TimeoutExpired:
            raise AssertionError('daemon did not end; stderr:\n' + self.stderr())
        return self.status

    def stop(self, timeout=10):
        if self.launcher.poll() is None:
            try:
                self.signal(signal.SIGTERM)
            except ProcessLookupError:
                pass
        return self.wait_exit(timeout)

    def kill(self):
        if self.launcher is None or self.launcher.poll() is not None:
            return
        for pid in (self.pid, self.launcher.pid):
            try:
                if pid:
                    os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.launcher.wait()

    def fds(self):
        result = {}
        base = '/proc/%d/fd' % self.pid
        for name in os.listdir(base):
            try:
                result[int(name)] = os.readlink(os.path.join(base, name))
            except FileNotFoundError:
                pass
        return result

    def fd_count(self):
        return len(os.listdir('/proc/%d/fd' % self.pid))

    def rss_kb(self):
        with open('/proc/%d/status' % self.pid) as f:
            for line in f:
                if line.startswith('VmRSS:'):
                    return int(line.split()[1])
        raise AssertionError('no VmRSS for %d' % self.pid)


class VexadTestCase(unittest.TestCase):
    """A test case with a fresh run dir and daemons that never outlive it."""

    def setUp(self):
        self.run_dir = RunDir()
        self.addCleanup(self.run_dir.cleanup)

    def start_daemon(self, wait_config=True, **kw):
        daemon = Daemon(self.run_dir, **kw)
        self.addCleanup(daemon.kill)
        return daemon.start(wait_config=wait_config)
