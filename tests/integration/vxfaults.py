"""Helpers of the fault suite: the checks after every fault case, a bystander
client whose answers must survive each fault, a pinger that times PINGs
while the daemon is busy, a sampler that keeps the peak of a reading,
stand-in kills and restarts, disconnects with and without a reset, a
descriptor limit for the daemon, the daemon's peak memory beside the
harness's fd_count and rss_kb (and a watch of its rise), a sender thread
that offers more than the daemon may take, and what a TCP client's bytes
wait in (its send queue, the daemon's receive queue, a daemon that no
longer reads them), where the daemon reads a file a client passed (and
whether it has stopped reading it), and a check of long runs of CONTSCAN
replies read line by line.

    class MyFaults(vxfaults.FaultCase):
        def test_x(self):
            suite = self.start_suite()
            bystander = self.bystander(suite)
            ... the fault ...
            self.assert_healthy(suite, bystander)

FaultCase.assert_healthy: the bystander's session still answers (its next
id), a new client gets PONG on every endpoint, the daemon's descriptor count
is back to the suite's baseline, it still runs, and its standard error holds
no sanitizer report.
"""

import os
import re
import resource
import signal
import socket
import struct
import subprocess
import threading
import time

import vxsuite
from vxharness import SANITIZE, SLOW, connect_tcp, tcp_table, wait_until

SANITIZER_REPORT = re.compile(r'ERROR: (Address|Leak|Thread|Memory)Sanitizer|runtime error:|'
                              r'SUMMARY: \w+Sanitizer|Unexpected exception')

NOTICE_LEVEL = ('log_level: LOG_LEVEL_DEBUG', 'log_level: LOG_LEVEL_NOTICE')


def sanitizer_report(text):
    """The first line of a sanitizer report (or of the terminate handler's
    last words) in text, or None."""
    m = SANITIZER_REPORT.search(text)
    if not m:
        return None
    start = text.rfind('\n', 0, m.start()) + 1
    return text[start:text.find('\n', m.end())]


def peak_rss_kb(pid):
    """The daemon's highest resident memory so far (VmHWM)."""
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith('VmHWM:'):
                return int(line.split()[1])
    raise AssertionError('no VmHWM for %d' % pid)


def wait_read_by_daemon(client):
    """Waits until the daemon has taken every byte this TCP client sent out
    of its socket: the receive queue of the daemon's end is empty."""
    wait_until(lambda: not daemon_receive_queue(client), what='the daemon to read what was sent')


def daemon_receive_queue(client):
    """Bytes that this TCP client sent and the daemon has not read yet: the
    receive queue of the daemon's end (0 once that end is gone)."""
    entry = _tcp_socket(client, daemon_end=True)
    return entry[3] if entry else 0


def client_send_queue(client):
    """Bytes that this TCP client sent and that have not reached the
    daemon's end yet (0 once the socket is gone)."""
    entry = _tcp_socket(client, daemon_end=False)
    return entry[4] if entry else 0


def left_unread_by_daemon(pid, client):
    """True when the daemon has stopped reading this TCP client: its bytes
    wait in the daemon's end while the daemon sleeps throughout the look.
    Asleep before and after with no context switch between, the daemon
    never woke; had it waited for this socket's input, the bytes would have
    woken it."""
    before = _sleep_mark(pid)
    waiting = daemon_receive_queue(client)
    return waiting > 0 and before[0] == 'S' and _sleep_mark(pid) == before


def settled(pid, read):
    """read()'s value when the daemon slept before and after it with no
    context switch between (nothing it does changed it), else None."""
    before = _sleep_mark(pid)
    value = read()
    if before[0] == 'S' and _sleep_mark(pid) == before:
        return value
    return None


def file_position(pid, path):
    """Where the daemon's descriptor of the file at `path` (one a client
    passed) reads next; None while it holds none."""
    base = '/proc/%d/fd/' % pid
    for name in os.listdir(base):
        try:
            if os.readlink(base + name) != path:
                continue
            with open('/proc/%d/fdinfo/%s' % (pid, name)) as f:
                for line in f:
                    if line.startswith('pos:'):
                        return int(line.split()[1])
        except FileNotFoundError:
            continue
    return None


def left_unread_file(pid, path):
    """The position at which the daemon has stopped reading a passed file
    (see settled()); None otherwise."""
    return settled(pid, lambda: file_position(pid, path))


def wait_stopped_reading(daemon, client, offer, memory, what, timeout=60):
    """Waits until the daemon stops reading a TCP client that `offer` feeds,
    checking its memory meanwhile; fails once it has read everything
    instead."""
    def settled():
        memory.check(' with %d bytes sent' % offer.sent)
        if left_unread_by_daemon(daemon.pid, client):
            return 'stopped reading'
        if offer.done and not daemon_receive_queue(client) and not client_send_queue(client):
            return 'read everything'
        return None
    if wait_until(settled, timeout=timeout, what='the daemon to stop reading the session') != 'stopped reading':
        raise AssertionError('the daemon read everything: ' + what)
    memory.check(' once the session waits')
    if offer.sent >= len(offer.data):
        raise AssertionError('every byte was taken: ' + what)


def _sleep_mark(pid):
    # The state and voluntary switches of the daemon's one thread.
    fields = {}
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            key, _, value = line.partition(':')
            fields[key] = value.split()
    return fields['State'][0], int(fields['voluntary_ctxt_switches'][0])


def _tcp_socket(client, daemon_end):
    # The tcp_table() entry of the client's end or of the daemon's, None
    # once it is gone.
    try:
        here = client.sock.getsockname()
        there = client.sock.getpeername()
    except OSError:
        return None
    ends = (there, here) if daemon_end else (here, there)
    for entry in tcp_table():
        if entry[:2] == ends:
            return entry
    return None


def limit_descriptors(pid, limit):
    """Sets the daemon's soft descriptor limit while it runs (the hard one
    stays, so that the limit can go up again); returns the soft limit it
    had."""
    soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, hard))
    return soft


def close_with_reset(client):
    """Closes so that the peer sees a reset rather than an end of file."""
    sock = getattr(client, 'sock', client)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    sock.close()


def close(client, reset):
    if reset:
        close_with_reset(client)
    else:
        getattr(client, 'sock', client).close()


def kill_standin(standin):
    """SIGKILL: the service vanishes without a word."""
    standin.proc.send_signal(signal.SIGKILL)
    standin.proc.wait()


def restart_standin(standin):
    """Starts the stand-in again on its socket path (its transcript grows);
    waits until the new process listens."""
    if standin.proc is not None and standin.proc.poll() is None:
        kill_standin(standin)
    listening = len(standin.matching(r'^# \d+ LISTEN '))
    with open(standin.stderr_path, 'ab') as err:
        standin.proc = subprocess.Popen(standin.args, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=err)
    wait_until(lambda: len(standin.matching(r'^# \d+ LISTEN ')) > listening
               or standin.proc.poll() is not None, what='the stand-in to listen again')
    if standin.proc.poll() is not None:
        raise AssertionError('%s ended at once' % standin.args[0])
    return standin


def lower_log_level(daemon):
    """Reloads the configuration at threshold Notice, so that a test can
    tell every line the daemon writes."""
    with open(daemon.config_path) as f:
        text = f.read()
    daemon.write_config(text.replace(*NOTICE_LEVEL))
    daemon.reload()
    daemon.wait_transcript(r'^< \d+ MY_INFO_NOTIFICATION ', count=2)


class Offer:
    """Writes data to a socket from a thread until all is taken or stop()."""

    def __init__(self, sock, data):
        self.sock = sock
        self.data = data
        self.sent = 0
        self.done = False
        self.last = (-1, 0.0)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            while self.sent < len(self.data):
                self.sent += self.sock.send(self.data[self.sent:self.sent + 65536])
        except OSError:
            pass
        self.done = True

    def stalled(self):
        """True once nothing more was taken for a second (or all was)."""
        if self.done:
            return True
        now = time.monotonic()
        if self.sent != self.last[0]:
            self.last = (self.sent, now)
            return False
        return now - self.last[1] > 1.0 * SLOW

    def stop(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.thread.join()


class MemoryWatch:
    """The daemon's resident memory against the figure when the watch was
    made: check() fails once its peak since start-up is more than margin_kb
    above that. Outside the sanitizer build only: its quarantine keeps
    freed memory."""

    def __init__(self, daemon, margin_kb):
        self.pid = daemon.pid
        self.margin_kb = margin_kb
        self.baseline_kb = daemon.rss_kb()

    def check(self, what=''):
        if SANITIZE:
            return
        rise = peak_rss_kb(self.pid) - self.baseline_kb
        if rise > self.margin_kb:
            raise AssertionError('the daemon grew by %d KiB from %d KiB, more than %d KiB%s'
                                 % (rise, self.baseline_kb, self.margin_kb, what))


class Traffic:
    """Clients in background threads that run commands one after another
    until stopped, or until the daemon goes away. Every reply must be the
    exact expected one; a connection that fails or ends early counts only
    once the daemon is going (stop(expect_end=True))."""

    def __init__(self, suite, threads=4, kinds=('ping', 'session', 'scan', 'instream', 'fildes', 'stream')):
        self.suite = suite
        self.kinds = kinds
        self.done = threading.Event()
        self.lock = threading.Lock()
        self.answered = 0
        self.cut = 0
        self.wrong = []
        self.threads = [threading.Thread(target=self._run, args=(n,), daemon=True) for n in range(threads)]

    def start(self):
        with self.suite.client('strict') as c:
            c.send(b'nVERSION\n')
            self.version = vxsuite.read_to_end(c).rstrip(b'\n')
        for t in self.threads:
            t.start()
        return self

    def wait_answers(self, count):
        wait_until(lambda: self.answered >= count or self.wrong, what='%d answers' % count)
        if self.wrong:
            raise AssertionError('wrong replies: %r' % self.wrong[:5])

    def stop(self, expect_end=False):
        """Stops the threads; returns (answered, cut). Without expect_end no
        command may have been cut short."""
        self.done.set()
        for t in self.threads:
            t.join(60)
        if self.wrong:
            raise AssertionError('wrong replies: %r' % self.wrong[:5])
        if not expect_end and self.cut:
            raise AssertionError('%d commands lost their answers' % self.cut)
        return self.answered, self.cut

    def _run(self, n):
        i = 0
        while not self.done.is_set():
            kind = self.kinds[(n + i) % len(self.kinds)]
            i += 1
            try:
                got, want = getattr(self, '_' + kind)()
            except (OSError, AssertionError):
                with self.lock:
                    self.cut += 1
                if self.suite.daemon.launcher.poll() is not None or self.done.is_set():
                    return
                continue
            with self.lock:
                if got == want:
                    self.answered += 1
                elif got == b'' or want.startswith(got):
                    # Cut short: only when the daemon is going.
                    self.cut += 1
                else:
                    self.wrong.append((kind, got, want))

    def _ping(self):
        with self.suite.client('strict') as c:
            c.send(b'nPING\n')
            return vxsuite.read_to_end(c), b'PONG\n'

    def _session(self):
        with self.suite.client('local') as c:
            c.send(b'nIDSESSION\nnPING\nzVERSION\0nPING\nnEND\n')
            return vxsuite.read_to_end(c), b'1: PONG\n2: ' + self.version + b'\x003: PONG\n'

    def _scan(self):
        path = self.suite.tree.path('clean.txt').encode()
        with self.suite.client('relaxed') as c:
            c.send(b'nSCAN ' + path + b'\n')
            return vxsuite.read_to_end(c), path + b': OK\n'

    def _instream(self):
        with self.suite.client('relaxed') as c:
            c.send(b'nINSTREAM\n' + vxsuite.instream(b'traffic ' * 100, b'more'))
            return vxsuite.read_to_end(c), b'stream: OK\n'

    def _fildes(self):
        with self.suite.client('local') as c:
            fd = os.open(self.suite.tree.path('clean.txt'), os.O_RDONLY)
            try:
                vxsuite.send_fd(c, b'nFILDES\nx', fd)
            finally:
                os.close(fd)
            got = vxsuite.read_to_end(c)
            m = re.match(rb'^fd\[\d+\]: ', got)
            return got, (m.group(0) if m else b'fd[N]: ') + b'OK\n'

    def _stream(self):
        with self.suite.client('relaxed') as c:
            c.send(b'nSTREAM\n')
            line = c.recv_until(b'\n')
            if not re.match(rb'^PORT \d+\n$', line):
                return line, b'PORT <n>\n'
            with connect_tcp(int(line.split()[1])) as data:
                data.send(b'stream traffic' * 50)
            return vxsuite.read_to_end(c), b'stream: OK\n'


class Pinger:
    """From a thread, one PING on a new connection every `interval` seconds
    until stopped; each round trip (connect to the end of the reply) is
    recorded. A reply other than PONG, or none, is an error."""

    def __init__(self, suite, interval=0.1, tag='strict'):
        self.suite = suite
        self.interval = interval
        self.tag = tag
        self.latencies = []
        self.wrong = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def wait_count(self, count):
        """Waits until `count` PINGs have been answered in all."""
        wait_until(lambda: len(self.latencies) >= count or self.wrong, what='%d PINGs' % count)

    def stop(self):
        """Stops the thread; returns the round trips in seconds."""
        self.done.set()
        self.thread.join(60)
        if self.wrong:
            raise AssertionError('PING went wrong: %r' % self.wrong[:3])
        return list(self.latencies)

    def _run(self):
        due = time.monotonic()
        while not self.done.is_set():
            start = time.monotonic()
            try:
                with self.suite.client(self.tag) as c:
                    c.send(b'nPING\n')
                    got = vxsuite.read_to_end(c)
            except OSError as e:
                got = e
            if got != b'PONG\n':
                self.wrong.append(got)
                return
            self.latencies.append(time.monotonic() - start)
            due = max(due + self.interval, time.monotonic())
            self.done.wait(due - time.monotonic())


class Peak:
    """From a thread, reads a value (read()) every `interval` seconds until
    stopped, or until read raises OSError (the process is gone); stop()
    returns the highest value seen."""

    def __init__(self, read, interval=0.005):
        self.read = read
        self.interval = interval
        self.values = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()
        wait_until(lambda: self.values or not self.thread.is_alive(), what='a first sample')
        return self

    def stop(self):
        self.done.set()
        self.thread.join(60)
        return max(self.values) if self.values else None

    def _run(self):
        while not self.done.is_set():
            try:
                self.values.append(self.read())
            except OSError:
                return
            self.done.wait(self.interval)


class Bystander:
    """A client in a session on another endpoint, opened before a fault: each
    check sends PING and must get the session's next id."""

    def __init__(self, suite, tag='local'):
        self.client = suite.client(tag)
        self.next_id = 1
        self.client.send(b'nIDSESSION\n')
        self.check()

    def check(self):
        self.client.send(b'nPING\n')
        want = b'%d: PONG\n' % self.next_id
        got = self.client.recv_exact(len(want))
        if got != want:
            raise AssertionError('bystander got %r, wanted %r' % (got, want))
        self.next_id += 1

    def finish(self):
        """Ends the session: the daemon closes after END."""
        self.client.send(b'nEND\n')
        rest = vxsuite.read_to_end(self.client)
        self.client.close()
        if rest != b'':
            raise AssertionError('bystander got %r after END' % rest)


class FaultCase(vxsuite.SuiteCase):
    """A suite test case with the checks every fault case ends with."""

    def bystander(self, suite, tag='local'):
        b = Bystander(suite, tag)
        self.addCleanup(b.client.close)
        return b

    def assert_healthy(self, suite, *bystanders):
        for b in bystanders:
            b.check()
        for tag in sorted(suite.endpoints):
            with suite.client(tag) as c:
                c.send(b'nPING\n')
                self.assertEqual(vxsuite.read_to_end(c), b'PONG\n', 'endpoint %s' % tag)
        suite.wait_fds_back(suite.baseline_fds + len(bystanders))
        self.assertIsNone(suite.daemon.launcher.poll(), suite.daemon.stderr()[-3000:])
        self.assertIsNone(sanitizer_report(suite.daemon.stderr()))

    def client(self, suite, tag='strict'):
        c = suite.client(tag)
        self.addCleanup(c.close)
        return c

    def data_port(self, command_client):
        """Reads STREAM's "PORT <n>" reply and connects to the port."""
        line = command_client.recv_until(b'\n')
        self.assertRegex(line, rb'^PORT \d+\n$')
        data = connect_tcp(int(line.split()[1]))
        self.addCleanup(data.close)
        return data


def read_lines(sock, handle):
    """Hands every line to handle() as it comes, until the daemon closes;
    returns the bytes after the last line."""
    rest = b''
    while True:
        piece = sock.recv(1 << 20)
        if not piece:
            return rest
        lines = (rest + piece).split(b'\n')
        rest = lines.pop()
        for line in lines:
            handle(line)


class ContscanReplies:
    """Checks the replies of CONTSCANs 1 .. count of one folder whose every
    file is infected: each id's FOUND line for every file, ids ascending."""

    def __init__(self, files, count):
        self.files = set(files)
        self.count = count
        self.pattern = re.compile(rb'^(\d+): (.*): %s FOUND$' % re.escape(vxsuite.EICAR_NAME.encode()))
        self.current = 0
        self.seen = set()
        self.lines = 0

    def __call__(self, line):
        m = self.pattern.match(line)
        if not m:
            raise AssertionError('reply %d is %r' % (self.lines, line))
        self.lines += 1
        command_id, path = int(m.group(1)), m.group(2)
        if command_id != self.current:
            self.close_current()
            if command_id != self.current + 1:
                raise AssertionError('CONTSCAN %d after %d' % (command_id, self.current))
            self.current = command_id
        if path not in self.files or path in self.seen:
            raise AssertionError('CONTSCAN %d: %r unknown or twice' % (command_id, path))
        self.seen.add(path)

    def close_current(self):
        if self.current and self.seen != self.files:
            raise AssertionError('CONTSCAN %d: %d of %d files' % (self.current, len(self.seen), len(self.files)))
        self.seen = set()

    def finish(self):
        self.close_current()
        if self.current != self.count:
            raise AssertionError('replies ended at CONTSCAN %d of %d' % (self.current, self.count))
