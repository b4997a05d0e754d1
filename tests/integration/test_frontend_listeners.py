"""Listeners through real sockets: local socket files, configuration
updates that keep, close and open listeners, IPv6, a burst of clients
connecting at once, resource shortage on accept, statistics of real
clients, and the stop on SIGTERM."""

import errno
import os
import re
import resource
import select
import selectors
import signal
import socket
import stat
import time
import unittest

from vxharness import (BUILD_DIR, SANITIZE, SLOW, VexadTestCase, accept_queue, connect_local, connect_tcp,
                       endpoint, free_port, make_config, wait_until)
from vxfrontend import ping, read_to_end

SERVER_LINE = r'Notice: Server on .* (started|shutdown)$'
# Preloaded, it holds listen() until the file VX_HOLD_LISTEN names appears.
HOLD_LISTEN = os.path.join(BUILD_DIR, 'tests', 'libvx_hold_listen.so')


def have_ipv6():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(('::1', 0))
        return True
    except OSError:
        return False


def vexad_config(*sections, **fields):
    # A generous read timer: the clients here all send at once.
    fields.setdefault('read_timeout', 60000)
    return make_config(endpoints=list(sections), **fields)


def refused_tcp(port):
    with socket.socket() as probe:
        return probe.connect_ex(('127.0.0.1', port)) == errno.ECONNREFUSED


class ListenerCase(VexadTestCase):
    def server_lines(self, daemon):
        return [line for line in daemon.stderr().split('\n') if re.search(SERVER_LINE, line)]

    def push(self, daemon, config):
        """Applies a new configuration and waits until the daemon is past it."""
        infos = daemon.count(r'^< \d+ MY_INFO_NOTIFICATION')
        daemon.write_config(config)
        daemon.control('push')
        daemon.wait_transcript(r'^< \d+ MY_INFO_NOTIFICATION', count=infos + 1)


class LocalSocketTest(ListenerCase):
    def test_mode_0666_whatever_the_umask(self):
        path = self.run_dir.file('vexad.sock')
        old = os.umask(0o077)
        try:
            daemon = self.start_daemon(config=vexad_config(endpoint('local', local=path)))
        finally:
            os.umask(old)
        wait_until(lambda: os.path.exists(path), what='the socket file')
        mode = os.lstat(path).st_mode
        self.assertTrue(stat.S_ISSOCK(mode))
        self.assertEqual(stat.S_IMODE(mode), 0o666)
        with connect_local(path) as client:
            self.assertEqual(ping(client), b'PONG\n')
        daemon.stop()

    def test_only_a_stale_socket_is_replaced(self):
        # What stands at the path before the start: (kind, make it, the
        # daemon serves there).
        def stale(path):
            with socket.socket(socket.AF_UNIX) as gone:
                gone.bind(path)

        def regular_file(path):
            with open(path, 'w') as f:
                f.write('keep\n')

        def planted_link(path):
            target = path + '.target'
            regular_file(target)
            os.symlink(target, path)

        def live_listener(path):
            listening = socket.socket(socket.AF_UNIX)
            self.addCleanup(listening.close)
            listening.bind(path)
            listening.listen(8)

        rows = [('stale socket', stale, True), ('file', regular_file, False),
                ('link', planted_link, False), ('live listener', live_listener, False)]
        for kind, make, serves in rows:
            with self.subTest(kind):
                path = self.run_dir.file(kind.replace(' ', '-') + '.sock')
                make(path)
                before = os.lstat(path)
                daemon = self.start_daemon(config=vexad_config(endpoint('local', local=path)),
                                           name=kind.replace(' ', '-'), wait_config=serves)
                if serves:
                    with connect_local(path) as client:
                        self.assertEqual(ping(client), b'PONG\n')
                    self.assertEqual(daemon.stop(), 107)
                    self.assertFalse(os.path.lexists(path))
                    continue
                self.assertEqual(daemon.wait_exit(), 102)
                self.assertIn('\nError: Initialization failed: bind: Address already in use\n', daemon.stderr())
                after = os.lstat(path)
                self.assertEqual((after.st_dev, after.st_ino), (before.st_dev, before.st_ino))
                if kind == 'live listener':
                    with socket.socket(socket.AF_UNIX) as probe:
                        probe.connect(path)
                else:
                    with open(path) as f:
                        self.assertEqual(f.read(), 'keep\n')

    def test_second_daemon_leaves_the_first_ones_socket(self):
        port = free_port()
        path = self.run_dir.file('vexad.sock')
        config = vexad_config(endpoint('local', local=path), endpoint('tcp', port=port))
        first = self.start_daemon(config=config, name='first')
        wait_until(lambda: os.path.exists(path), what='the socket file')
        second = self.start_daemon(config=config, name='second', wait_config=False)
        self.assertEqual(second.wait_exit(), 102)
        self.assertIn('\nError: Initialization failed: bind: Address already in use\n', second.stderr())
        with connect_local(path) as client:
            self.assertEqual(ping(client), b'PONG\n')
        with connect_tcp(port) as client:
            self.assertEqual(ping(client), b'PONG\n')
        self.assertEqual(first.stop(), 107)
        self.assertFalse(os.path.lexists(path))

    def test_two_daemons_on_one_path_take_turns(self):
        # The first one's socket is bound and not listening yet: a connect
        # to it is refused as to a stale one. The second daemon leaves it,
        # and the lock file stays for the next start.
        path = self.run_dir.file('vexad.sock')
        release = self.run_dir.file('release-listen')
        config = vexad_config(endpoint('local', local=path))
        env = dict(os.environ, LD_PRELOAD=HOLD_LISTEN, VX_HOLD_LISTEN=release)
        if SANITIZE:
            # The sanitizer runtime would have to come first among the libraries.
            env['ASAN_OPTIONS'] = env.get('ASAN_OPTIONS', '') + ':verify_asan_link_order=0'
        first = self.start_daemon(config=config, name='first', env=env, wait_config=False)
        wait_until(lambda: os.path.lexists(path), what="the first one's socket file")
        bound = os.lstat(path)
        with socket.socket(socket.AF_UNIX) as probe:
            self.assertEqual(probe.connect_ex(path), errno.ECONNREFUSED)

        second = self.start_daemon(config=config, name='second', wait_config=False)
        self.assertEqual(second.wait_exit(), 102)
        self.assertIn('\nError: Initialization failed: bind: Address already in use\n', second.stderr())
        self.assertEqual(os.lstat(path).st_ino, bound.st_ino)

        with open(release, 'w'):
            pass
        first.wait_configured()
        with connect_local(path) as client:
            self.assertEqual(ping(client), b'PONG\n')
        self.assertEqual(os.lstat(path).st_ino, bound.st_ino)
        self.assertEqual(first.stop(), 107)
        self.assertFalse(os.path.lexists(path))
        self.assertTrue(stat.S_ISREG(os.lstat(path + '.lock').st_mode))

        third = self.start_daemon(config=config, name='third')
        with connect_local(path) as client:
            self.assertEqual(ping(client), b'PONG\n')
        self.assertEqual(third.stop(), 107)

    def test_socket_file_put_there_since_stays(self):
        # Another process took the path while the daemon served: neither a
        # stop nor a configuration without the endpoint removes its file.
        for how in ('stop', 'endpoint removed'):
            with self.subTest(how):
                path = self.run_dir.file(how.replace(' ', '-') + '.sock')
                daemon = self.start_daemon(config=vexad_config(endpoint('local', local=path)),
                                           name=how.replace(' ', '-'))
                wait_until(lambda: os.path.exists(path), what='the socket file')
                os.unlink(path)
                other = socket.socket(socket.AF_UNIX)
                self.addCleanup(other.close)
                other.bind(path)
                other.listen(8)
                if how == 'stop':
                    self.assertEqual(daemon.stop(), 107)
                else:
                    self.push(daemon, vexad_config())
                    daemon.wait_log(r'Notice: Server on %s \(local\) shutdown$' % re.escape(path))
                self.assertTrue(stat.S_ISSOCK(os.lstat(path).st_mode))
                with socket.socket(socket.AF_UNIX) as probe:
                    probe.connect(path)


class UpdateTest(ListenerCase):
    def setUp(self):
        super().setUp()
        self.port = free_port()
        self.local = self.run_dir.file('vexad.sock')

    def test_same_endpoints_are_kept(self):
        daemon = self.start_daemon(config=vexad_config(endpoint('tcp', port=self.port),
                                                       endpoint('local', local=self.local)))
        with connect_tcp(self.port) as session:
            session.send(b'nIDSESSION\nnPING\n')
            self.assertEqual(session.recv_exact(8), b'1: PONG\n')
            before = self.server_lines(daemon)
            self.assertEqual(len(before), 2)
            self.push(daemon, vexad_config(endpoint('tcp', port=self.port),
                                          endpoint('local', local=self.local), read_timeout=30000))
            with connect_local(self.local) as client:
                self.assertEqual(ping(client), b'PONG\n')
            self.assertEqual(self.server_lines(daemon), before)
            session.send(b'nPING\nnEND\n')
            self.assertEqual(read_to_end(session), b'2: PONG\n')

    def test_removed_endpoint_closes_while_sessions_go_on(self):
        daemon = self.start_daemon(config=vexad_config(endpoint('tcp', port=self.port),
                                                      endpoint('local', local=self.local)))
        with connect_local(self.local) as session:
            session.send(b'nIDSESSION\nnPING\n')
            self.assertEqual(session.recv_exact(8), b'1: PONG\n')
            self.push(daemon, vexad_config(endpoint('tcp', port=self.port)))
            daemon.wait_log(r'Notice: Server on %s \(local\) shutdown$' % re.escape(self.local))
            self.assertFalse(os.path.exists(self.local))
            with socket.socket(socket.AF_UNIX) as probe:
                self.assertRaises(OSError, probe.connect, self.local)
            session.send(b'nPING\nnEND\n')
            self.assertEqual(read_to_end(session), b'2: PONG\n')
        with connect_tcp(self.port) as client:
            self.assertEqual(ping(client), b'PONG\n')

    def test_no_endpoints_left(self):
        daemon = self.start_daemon(config=vexad_config(endpoint('tcp', port=self.port),
                                                       endpoint('local', local=self.local)))
        self.push(daemon, vexad_config())
        daemon.wait_log(r'Notice: Server on .* shutdown$', count=2)
        self.assertFalse(os.path.exists(self.local))
        with socket.socket() as probe:
            self.assertRaises(OSError, probe.connect, ('127.0.0.1', self.port))

    def test_moved_endpoint_is_shut_down_then_opened(self):
        daemon = self.start_daemon(config=vexad_config(endpoint('b', port=self.port)))
        self.push(daemon, vexad_config(endpoint('a', port=self.port)))
        with connect_tcp(self.port) as client:
            self.assertEqual(ping(client), b'PONG\n')
        name = '127.0.0.1:%d(IPv4)' % self.port
        self.assertEqual([line.split(': ', 1)[1] for line in self.server_lines(daemon)],
                         ['Server on %s started' % name, 'Server on %s shutdown' % name,
                          'Server on %s started' % name])
        self.assertIn('accepted new connection on a', daemon.stderr())

    def test_two_tags_on_one_socket(self):
        # (kind, where, its text in the Warning, connect)
        rows = [('tcp', {'port': self.port}, '127.0.0.1:%d' % self.port, lambda: connect_tcp(self.port)),
                ('local', {'local': self.local}, self.local, lambda: connect_local(self.local))]
        for kind, where, text, connect in rows:
            with self.subTest(kind):
                daemon = self.start_daemon(name=kind, config=vexad_config(endpoint('b', **where),
                                                                          endpoint('a', **where)))
                with connect() as client:
                    self.assertEqual(ping(client), b'PONG\n')
                self.assertIn('Warning: Socket %s (for b) has already been used, ignored' % text,
                              daemon.stderr())
                self.assertEqual(len(self.server_lines(daemon)), 1)
                self.assertIn('accepted new connection on a', daemon.stderr())
                daemon.stop()

    def test_failed_revision_leaves_no_socket_file(self):
        # Whichever step of the revision fails, every listener the daemon
        # held, kept or new, is shut down on the way out.
        busy = socket.socket()
        self.addCleanup(busy.close)
        busy.bind(('127.0.0.1', 0))
        busy.listen(1)
        rows = [('new local endpoint in a missing folder', {},
                 [endpoint('new', local=self.run_dir.file('no/dir.sock'))]),
                ('new TCP endpoint on a port in use', {}, [endpoint('new', port=busy.getsockname()[1])]),
                ('log file that cannot be created', dict(log='FILE', log_path=self.run_dir.file('no/log')), [])]
        for n, (what, fields, more) in enumerate(rows):
            with self.subTest(what):
                local, port = self.run_dir.file('kept%d.sock' % n), free_port()
                kept = [endpoint('kept', local=local), endpoint('tcp', port=port)]
                daemon = self.start_daemon(config=vexad_config(*kept), name='failed%d' % n)
                wait_until(lambda: os.path.exists(local), what='the socket file')
                daemon.write_config(vexad_config(*(kept + more), **fields))
                daemon.control('push')
                self.assertEqual(daemon.wait_exit(), 102)
                err = daemon.stderr()
                self.assertIn('\nError: Initialization failed: ', err)
                self.assertEqual(err.count('Notice: Server on %s (local) shutdown\n' % local), 1, err)
                self.assertFalse(os.path.lexists(local))
                self.assertTrue(refused_tcp(port))

    def test_overlapping_wildcard_fails_the_configuration(self):
        # Linux refuses a listener that overlaps a wildcard on its port.
        daemon = self.start_daemon(
            config=vexad_config(endpoint('a', port=self.port, address='0.0.0.0'),
                               endpoint('b', port=self.port)), wait_config=False)
        self.assertEqual(daemon.wait_exit(), 102)
        self.assertIn('Initialization failed: bind: Address already in use', daemon.stderr())


@unittest.skipUnless(have_ipv6(), 'no IPv6 loopback')
class Ipv6Test(ListenerCase):
    def test_loopback(self):
        port = free_port()
        daemon = self.start_daemon(config=vexad_config(endpoint('v6', port=port, address='::1')))
        with connect_tcp(port, host='::1') as client:
            self.assertEqual(ping(client), b'PONG\n')
        daemon.wait_log(r'Server on \[::1\]:%d\(IPv6\) started' % port)

    def test_both_wildcards_on_one_port(self):
        # Tags open in byte order: each family's wildcard first once.
        for first, second in (('a', 'b'), ('b', 'a')):
            with self.subTest(v6_tag=first):
                port = free_port()
                self.start_daemon(name='v6' + first, config=vexad_config(
                    endpoint(first, port=port, address='::'),
                    endpoint(second, port=port, address='0.0.0.0')))
                for host in ('127.0.0.1', '::1'):
                    with connect_tcp(port, host=host) as client:
                        self.assertEqual(ping(client), b'PONG\n')


# The sanitizers' runtime opens descriptors of its own (a pipe to probe
# memory) and misreports once none is left.
@unittest.skipIf(SANITIZE, 'the sanitizer runtime needs descriptors itself')
class AcceptShortageTest(ListenerCase):
    @staticmethod
    def accept_outcome(daemon, client):
        if 'accept error: Too many open files' in daemon.stderr():
            return 'refused'
        readable, _, _ = select.select([client.sock], [], [], 0)
        return 'served' if readable else None

    def test_out_of_descriptors_retries_and_recovers(self):
        port = free_port()
        daemon = self.start_daemon(config=vexad_config(endpoint('tcp', port=port)))
        held = []
        try:
            first = connect_tcp(port)
            held.append(first)
            first.send(b'nIDSESSION\nnPING\n')
            self.assertEqual(first.recv_exact(8), b'1: PONG\n')
            # No descriptor number is left for the next accept.
            limit = max(daemon.fds()) + 1
            resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, (limit, limit))
            waiting = None
            for _ in range(16):
                client = connect_tcp(port)
                held.append(client)
                client.send(b'nIDSESSION\nnPING\n')
                if wait_until(lambda: self.accept_outcome(daemon, client),
                              what='an accept or its failure') == 'refused':
                    waiting = client
                    break
                # A gap below the limit took this one; fill it and go on.
                self.assertEqual(client.recv_exact(8), b'1: PONG\n')
            self.assertIsNotNone(waiting, 'the daemon never ran out of descriptors')
            # Freeing one lets the waiting client in; the listener stayed open.
            first.send(b'nEND\n')
            self.assertEqual(read_to_end(first), b'')
            self.assertEqual(waiting.recv_exact(8), b'1: PONG\n')
            self.assertNotIn('shutdown', '\n'.join(self.server_lines(daemon)))
        finally:
            for client in held:
                client.close()


class BacklogTest(ListenerCase):
    CLIENTS = 1000

    def setUp(self):
        super().setUp()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < self.CLIENTS + 100:
            self.skipTest('descriptor limit %d' % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def connect_all(self, family, address):
        """CLIENTS non-blocking connects; returns the sockets whose connect
        completed (a connect to a full backlog does not)."""
        sel = selectors.DefaultSelector()
        self.addCleanup(sel.close)
        connected = set()
        for _ in range(self.CLIENTS):
            s = socket.socket(family, socket.SOCK_STREAM)
            self.addCleanup(s.close)
            s.setblocking(False)
            rc = s.connect_ex(address)
            if rc == 0:
                connected.add(s)
            elif rc == errno.EINPROGRESS:
                sel.register(s, selectors.EVENT_WRITE)
            # EAGAIN: a local socket's backlog is full.
        deadline = time.monotonic() + 10 * SLOW
        while sel.get_map() and time.monotonic() < deadline:
            for key, _ in sel.select(0.05):
                sel.unregister(key.fileobj)
                if key.fileobj.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    connected.add(key.fileobj)
        return connected

    def replies(self, clients):
        """Every client's bytes up to the daemon's close; a reset is kept as
        the exception's name."""
        sel = selectors.DefaultSelector()
        self.addCleanup(sel.close)
        got = {}
        for s in clients:
            got[s] = b''
            sel.register(s, selectors.EVENT_READ)
        deadline = time.monotonic() + 30 * SLOW
        while sel.get_map() and time.monotonic() < deadline:
            for key, _ in sel.select(0.05):
                try:
                    piece = key.fileobj.recv(4096)
                except OSError as e:
                    piece = b''
                    got[key.fileobj] += b'<' + type(e).__name__.encode() + b'>'
                if piece:
                    got[key.fileobj] += piece
                else:
                    sel.unregister(key.fileobj)
        return list(got.values())

    def test_a_thousand_clients_connecting_at_once(self):
        port = free_port()
        local = self.run_dir.file('vexad.sock')
        daemon = self.start_daemon(config=vexad_config(endpoint('tcp', port=port),
                                                       endpoint('local', local=local)))
        soft, hard = resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE)
        if soft != resource.RLIM_INFINITY and soft < self.CLIENTS + 100:
            resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, (hard, hard))
        baseline = daemon.fd_count()
        rows = [('tcp', socket.AF_INET, ('127.0.0.1', port)), ('local', socket.AF_UNIX, local)]
        for name, family, address in rows:
            with self.subTest(name):
                # A stopped daemon accepts nothing: every client has to fit
                # in the backlog, as in a burst that outruns the accepts.
                with daemon.stopped():
                    clients = self.connect_all(family, address)
                    self.assertEqual(len(clients), self.CLIENTS)
                    if family == socket.AF_INET:
                        # None overflowed: the kernel queues every one.
                        self.assertEqual(accept_queue(port), self.CLIENTS)
                    for s in clients:
                        s.send(b'nPING\n')
                got = self.replies(clients)
                self.assertEqual(got, [b'PONG\n'] * self.CLIENTS)
                for s in clients:
                    s.close()
                wait_until(lambda: daemon.fd_count() == baseline, what='the descriptor count')


class StatisticsTest(ListenerCase):
    STAT = r'^< \d+ MY_STAT_NOTIFICATION .*base: (\d+) in: (\d+) out: (\d+)'

    def stats(self, daemon):
        return [tuple(int(v) for v in re.search(self.STAT, line).groups())
                for line in daemon.transcript() if re.search(self.STAT, line)]

    def test_one_connection(self):
        port = free_port()
        daemon = self.start_daemon(config=vexad_config(endpoint('tcp', port=port)))
        with connect_tcp(port) as client:
            self.assertEqual(ping(client), b'PONG\n')
        daemon.wait_transcript(r'MY_STAT_NOTIFICATION .* out: 1')
        stats = self.stats(daemon)
        # One report, unless the connection happened to straddle a tick.
        self.assertIn(stats, ([(0, 1, 1)], [(1, 1, 0), (0, 0, 1)]))

    def test_session_held_open(self):
        port = free_port()
        daemon = self.start_daemon(config=vexad_config(endpoint('tcp', port=port)))
        with connect_tcp(port) as session:
            session.send(b'nIDSESSION\n')
            daemon.wait_transcript(r'MY_STAT_NOTIFICATION .*base: 1 ', count=3)
            session.send(b'nEND\n')
            self.assertEqual(read_to_end(session), b'')
        daemon.wait_transcript(r'MY_STAT_NOTIFICATION .* out: 1')
        stats = self.stats(daemon)
        self.assertEqual(stats[0], (1, 1, 0))
        self.assertEqual(stats[-1], (0, 0, 1))
        self.assertTrue(all(s == (1, 0, 0) for s in stats[1:-1]), stats)
        self.assertGreaterEqual(len(stats), 4)


class TerminationTest(ListenerCase):
    def test_sigterm_closes_every_client(self):
        port = free_port()
        local = self.run_dir.file('vexad.sock')
        daemon = self.start_daemon(config=vexad_config(
            endpoint('tcp', port=port), endpoint('local', local=local)))
        sessions = [connect_tcp(port), connect_local(local), connect_tcp(port)]
        try:
            for i, session in enumerate(sessions):
                session.send(b'nIDSESSION\nnPING\n')
                self.assertEqual(session.recv_exact(8), b'1: PONG\n')
            # One client mid-command too.
            sessions[2].send(b'nPI')
            daemon.signal(signal.SIGTERM)
            for session in sessions:
                self.assertEqual(read_to_end(session), b'')
            self.assertEqual(daemon.wait_exit(), 107)
        finally:
            for session in sessions:
                session.close()
        err = daemon.stderr()
        self.assertEqual(err.count('shutting down...'), 3)
        self.assertFalse(os.path.exists(local))
        for marker in ('AddressSanitizer', 'LeakSanitizer', 'runtime error:'):
            self.assertNotIn(marker, err)
        if SANITIZE:
            self.assertIn('Exit with status 107', err)

    def test_teardown_shuts_listeners_down_in_endpoint_order(self):
        # Tags in byte order name the endpoints out of their order: local
        # ones go first by path, then TCP by address and port.
        ports = set()
        while len(ports) < 2:
            ports.add(free_port())
        low, high = sorted(ports)
        paths = [self.run_dir.file(name) for name in ('a.sock', 'b.sock')]
        sections = [endpoint('t1', local=paths[1]), endpoint('t2', local=paths[0]),
                    endpoint('t3', port=high), endpoint('t4', port=low)]
        expected = ['%s (local)' % p for p in paths] + ['127.0.0.1:%d(IPv4)' % p for p in (low, high)]
        if have_ipv6():
            sections.insert(0, endpoint('t0', port=low, address='::1'))
            expected.append('[::1]:%d(IPv6)' % low)
        daemon = self.start_daemon(config=vexad_config(*sections))
        daemon.signal(signal.SIGTERM)
        self.assertEqual(daemon.wait_exit(), 107)
        shutdowns = [re.search(r'Server on (.*) shutdown$', line).group(1)
                     for line in self.server_lines(daemon) if line.endswith(' shutdown')]
        self.assertEqual(shutdowns, expected)
        for path in paths:
            self.assertFalse(os.path.exists(path))


if __name__ == '__main__':
    unittest.main()
