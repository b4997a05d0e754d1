"""Descriptor exhaustion: the daemon under a low descriptor limit, flooded with
connections on a TCP and a local endpoint. It keeps its listeners, refuses
no client for good (each waits in the backlog until a descriptor is free,
then gets its answer), and once the flood is over it serves as before, with
the descriptors it held before the flood."""

import select
import socket
import unittest

import vxfaults
import vxsuite
from vxharness import SANITIZE, wait_until

FLOOD = 48
HEADROOM = 6


def answered(client):
    """The session's first reply if it has arrived, else None."""
    if not select.select([client.sock], [], [], 0)[0]:
        return None
    data = client.sock.recv(8, socket.MSG_PEEK)
    return data if len(data) == 8 or not data else None


# The sanitizer runtime checks dynamic types through a pipe of its own; with
# no descriptor left it reports a false "invalid vptr" error and, built not
# to recover, aborts (a suppression cannot help an unrecoverable check).
@unittest.skipIf(SANITIZE, 'the sanitizer runtime needs descriptors itself')
class ExhaustionTest(vxfaults.FaultCase):
    def test_flood_under_a_low_descriptor_limit(self):
        suite = self.start_suite()
        bystander = self.bystander(suite)
        daemon = suite.daemon
        # One whole client on each endpoint first: the code paths of the
        # flood have all run once before descriptors run out.
        for tag in ('strict', 'local'):
            with suite.client(tag) as c:
                c.send(b'nPING\n')
                self.assertEqual(vxsuite.read_to_end(c), b'PONG\n')
        suite.wait_fds_back(suite.baseline_fds + 1)
        limit = max(daemon.fds()) + 1 + HEADROOM
        vxfaults.limit_descriptors(daemon.pid, limit)
        flood = []
        for n in range(FLOOD):
            c = self.client(suite, 'strict' if n % 2 else 'local')
            c.send(b'nIDSESSION\nnPING\n')
            flood.append(c)
        daemon.wait_log(r'accept error: Too many open files')
        # Served clients end their sessions one by one; each freed
        # descriptor lets a waiting client in, until all were served.
        waiting = list(flood)
        while waiting:
            ready = wait_until(lambda: [c for c in waiting if answered(c) is not None],
                               what='a waiting client to be served (%d left)' % len(waiting))
            for c in ready:
                self.assertEqual(c.recv_exact(8), b'1: PONG\n')
                c.send(b'nEND\n')
                self.assertEqual(vxsuite.read_to_end(c), b'')
                c.close()
                waiting.remove(c)
        self.assertNotRegex(daemon.stderr(), r'Server on .* shutdown')
        self.assert_healthy(suite, bystander)
        bystander.finish()


if __name__ == '__main__':
    unittest.main()
