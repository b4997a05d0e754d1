"""Descriptors that clients pass: a passed socket whose close would linger.
Everyone else is served throughout."""

import re
import socket
import struct
import unittest

import vxfaults
import vxsuite
from vxharness import SLOW

PING_LIMIT = 0.5 * SLOW
NOT_REGULAR = b'FILDES file descriptor: Not a regular file ERROR'
PROTOCOL_ERROR = b'PROTOCOL ERROR: ancillary data sent without FILDES. ERROR'


class DataWorkTest(vxfaults.FaultCase):
    def test_a_lingering_socket_passed_to_the_daemon(self):
        suite = self.start_suite()
        pinger = vxfaults.Pinger(suite, interval=0.05).start()
        pinger.wait_count(1)
        rows = [
            ('FILDES', b'nFILDES\nx', lambda number: b'fd[%d]: %s\n' % (number, NOT_REGULAR)),
            ('PING in a session', b'nPING\n', lambda number: b'1: PONG\n2: ' + PROTOCOL_ERROR + b'\n'),
        ]
        for name, command, want in rows:
            with self.subTest(name):
                passed = self.lingering_socket()
                c = self.client(suite, 'local')
                if name != 'FILDES':
                    c.send(b'nIDSESSION\n')
                vxsuite.send_fd(c, command, passed.fileno())
                # The daemon's copy is the last one: its close decides.
                passed.close()
                got = vxsuite.read_to_end(c)
                c.close()
                m = re.match(rb'^fd\[(\d+)\]', got)
                self.assertEqual(got, want(int(m.group(1)) if m else -1))
                # PINGs go on while the close of the socket would linger.
                pinger.wait_count(len(pinger.latencies) + 10)
                suite.wait_fds_back()
        latencies = pinger.stop()
        self.assertLess(max(latencies), PING_LIMIT, 'worst PING %.3f s' % max(latencies))
        self.assert_healthy(suite)

    def lingering_socket(self):
        """A connected TCP socket with SO_LINGER {1, 5} whose send queue is
        full: its peer reads nothing."""
        server = socket.socket()
        self.addCleanup(server.close)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        server.bind(('127.0.0.1', 0))
        server.listen(1)
        s = socket.create_connection(server.getsockname())
        peer, _ = server.accept()
        self.addCleanup(peer.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 5))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        s.setblocking(False)
        try:
            while True:
                s.send(b'q' * 65536)
        except BlockingIOError:
            pass
        return s


if __name__ == '__main__':
    unittest.main()
