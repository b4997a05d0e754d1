"""A file-checking service that stops reading: one session offers far more
scan work than the link may hold. The daemon stops taking that session's
commands once the work queued for the service passes its bound, so its
memory stays small and every other client is served; closing the session
frees everything."""

import os
import socket
import struct
import threading
import unittest

import vxfaults
import vxsuite
from vxharness import SANITIZE, wait_until

SCANS = 50000
LIMIT_KB = 128 * 1024
# OPEN_PROXY_RESPONSE without error, framed.
PROXY_OPEN = struct.pack('<I', 2) + b'\x08\x28'


class MuteService:
    """Accepts the daemon's links and reads nothing at all, or only the
    proxy request, which it answers before it stops reading."""

    def __init__(self, path, open_proxy):
        self.path = path
        self.open_proxy = open_proxy
        self.links = []
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(16)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                link, _ = self.listener.accept()
            except OSError:
                return
            self.links.append(link)
            if self.open_proxy:
                length = struct.unpack('<I', self.recv_exact(link, 4))[0]
                self.recv_exact(link, length)
                link.sendall(PROXY_OPEN)

    @staticmethod
    def recv_exact(link, n):
        data = b''
        while len(data) < n:
            piece = link.recv(n - len(data))
            if not piece:
                break
            data += piece
        return data

    def close(self):
        self.listener.close()
        for link in self.links:
            link.close()


class ServiceBacklogTest(vxfaults.FaultCase):
    def long_path(self, suite):
        """An existing file named by a path of some 4000 bytes."""
        name = suite.tree.write('long/file', b'clean\n')
        directory, base = os.path.split(name)
        return (directory + '/' + './' * 1990 + base).encode()

    def test_scan_work_is_bounded_when_the_service_stops_reading(self):
        rows = [('the proxy is never answered', False), ('the service stops after the proxy', True)]
        for name, open_proxy in rows:
            with self.subTest(name):
                run_dir = vxsuite.RunDir()
                service_path = run_dir.file('mute.sock')
                service = MuteService(service_path, open_proxy)
                self.addCleanup(service.close)
                suite = self.start_suite(run_dir, gurdek=False, gurdek_path=service_path)
                bystander = self.bystander(suite)
                command = b'nSCAN ' + self.long_path(suite) + b'\n'
                c = self.client(suite, 'strict')
                c.send(b'nIDSESSION\n')
                offer = vxfaults.Offer(c.sock, command * SCANS)
                # The daemon takes what it may and leaves the rest unread.
                wait_until(offer.stalled, timeout=120, what='the daemon to stop reading the session')
                self.assertLess(offer.sent, len(offer.data))
                self.assertEqual(len(service.links), 1)
                if not SANITIZE:
                    self.assertLess(vxfaults.peak_rss_kb(suite.daemon.pid), LIMIT_KB)
                # Everyone else is served meanwhile.
                with suite.client('strict') as other:
                    other.send(b'nPING\n')
                    self.assertEqual(vxsuite.read_to_end(other), b'PONG\n')
                offer.stop()
                c.close()
                service.close()
                self.assert_healthy(suite, bystander)
                bystander.finish()
                suite.finish()


if __name__ == '__main__':
    unittest.main()
