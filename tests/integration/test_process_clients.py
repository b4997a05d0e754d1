"""The process with real clients: connection statistics on the monitor link,
and a teardown that leaves no connection behind its statistics collector."""

import re
import unittest

from vxharness import VexadTestCase, connect_local, connect_tcp, endpoint, free_port, \
    make_config


def stat_re(base, opened, closed):
    return (r'^< \d+ MY_STAT_NOTIFICATION .*stat \{ connections \{ base: %d in: %d out: %d \} \}'
            % (base, opened, closed))


class ClientTest(VexadTestCase):
    def start(self):
        self.port = free_port()
        self.path = self.run_dir.file('vexad.sock')
        config = make_config(read_timeout=60000, endpoints=[
            endpoint('tcp', port=self.port), endpoint('local', local=self.path)])
        daemon = self.start_daemon(config=config)
        daemon.wait_log(r'Server on .* started', count=2)
        return daemon

    def test_statistics_follow_connections(self):
        daemon = self.start()
        first = connect_tcp(self.port)
        second = connect_local(self.path)
        daemon.wait_transcript(stat_re(2, 2, 0))
        third = connect_tcp(self.port)
        daemon.wait_transcript(stat_re(3, 1, 0))
        daemon.wait_transcript(stat_re(3, 0, 0))
        for client in (first, second, third):
            client.close()
        daemon.wait_transcript(r'MY_STAT_NOTIFICATION .*base: 0 ')
        # The closes may spread over more than one report; together they
        # count each connection once, and the last leaves nothing open.
        lines = daemon.transcript()
        start = max(i for i, l in enumerate(lines) if re.search(stat_re(3, 0, 0), l))
        counts = [tuple(int(n) for n in re.search(r'base: (\d+) in: (\d+) out: (\d+)', l).groups())
                  for l in lines[start + 1:] if 'MY_STAT_NOTIFICATION' in l]
        self.assertEqual(sum(c[2] for c in counts), 3, counts)
        self.assertEqual(sum(c[1] for c in counts), 0, counts)
        self.assertEqual(counts[-1][0], 0, counts)
        self.assertEqual(daemon.stop(), 107)

    def test_sigterm_with_clients_connected(self):
        daemon = self.start()
        clients = [connect_tcp(self.port), connect_local(self.path), connect_tcp(self.port)]
        daemon.wait_transcript(stat_re(3, 3, 0))
        self.assertEqual(daemon.stop(), 107)
        for client in clients:
            self.assertEqual(client.recv_all(), b'')
            client.close()
        self.assertTrue(daemon.stderr().endswith(
            'Notice: Exit with status 107 (Process terminated by signal)\n'), daemon.stderr())

    def test_monitor_fault_with_clients_connected(self):
        # The clients are not stopped on this path: their pending handlers
        # go with the event loop while the collector still exists.
        daemon = self.start()
        clients = [connect_tcp(self.port), connect_local(self.path)]
        daemon.wait_transcript(stat_re(2, 2, 0))
        daemon.control('close')
        self.assertEqual(daemon.wait_exit(), 1)
        for client in clients:
            client.close()
        err = daemon.stderr()
        self.assertIn('\nError: Monitor connection: End of file\n', err)
        self.assertTrue(err.endswith('Notice: Exit with status 1 (Error on monitor channel)\n'), err)


if __name__ == '__main__':
    unittest.main()
