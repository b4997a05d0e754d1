"""Clients that go while the configuration daemon leaves the file-checking
service's socket request unanswered: 20,000 clients that each send a SCAN and
reset leave nothing waiting behind them. Once they are gone the daemon is
back within 8 MiB of its memory at the start, serves every endpoint, and its
links still get the answer when it comes for the clients that stayed."""

import os
import unittest

import vxfaults
from vxharness import SANITIZE, connect_tcp, wait_until

CLIENTS = 2000 if SANITIZE else 20000
# Clients at a time: each wave is sent, read by the daemon and gone before
# the next, so that what a live client costs never adds up.
WAVE = 500
MARGIN_KB = 8 * 1024
# Never reached: the requests wait for good.
HOLD = 1000000000


def count_in(path, text):
    with open(path, 'rb') as f:
        return f.read().count(text)


class GoneClientTest(vxfaults.FaultCase):
    def test_reset_clients_leave_no_waiter(self):
        suite = self.start_suite(launcher_args=['--gurdek-hold', str(HOLD)])
        daemon = suite.daemon
        # Twenty thousand clients' Debug lines would only slow it down.
        vxfaults.lower_log_level(daemon)
        bystander = self.bystander(suite)
        scan = b'nSCAN ' + suite.tree.path('clean.txt').encode() + b'\n'
        requests = lambda: count_in(daemon.transcript_path, b' GET_GURDEK_REQUEST tag: ')
        # One client first, so that what the first link sets up is there
        # before the baseline.
        with connect_tcp(suite.ports['strict']) as first:
            first.send(scan)
            wait_until(lambda: requests() == 1, what='the first socket request')
            vxfaults.close_with_reset(first)
        suite.wait_fds_back(suite.baseline_fds + 1)
        baseline_kb = daemon.rss_kb()

        for start in range(0, CLIENTS, WAVE):
            clients = [connect_tcp(suite.ports['strict']) for _ in range(min(WAVE, CLIENTS - start))]
            for c in clients:
                c.send(scan)
            # Every client's link has asked for the socket.
            wait_until(lambda: requests() == 1 + start + len(clients), what='the socket requests')
            for c in clients:
                vxfaults.close_with_reset(c)
            suite.wait_fds_back(suite.baseline_fds + 1)

        rise_kb = daemon.rss_kb() - baseline_kb
        if not SANITIZE:
            self.assertLess(rise_kb, MARGIN_KB, 'the daemon grew by %d KiB from %d KiB after %d clients'
                            % (rise_kb, baseline_kb, CLIENTS))
        self.assertEqual(requests(), 1 + CLIENTS)
        self.assert_healthy(suite, bystander)


if __name__ == '__main__':
    unittest.main()
