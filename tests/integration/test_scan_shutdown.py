"""SIGTERM while every kind of scanning work waits: a paused INSTREAM, a
descriptor stream and a data port waiting for credit, and a path scan whose
proxy is not open yet. Every client is closed without a reply and the daemon
ends with 107 (in the sanitizer build: with nothing leaked or used after it
was freed).
"""

import os
import unittest

import vxsuite


class ShutdownTest(vxsuite.SuiteCase):
    def test_sigterm_stops_waiting_scans(self):
        suite = self.start_suite(zomrit_args=['--credit', '0'], gurdek_args=['--open-delay', '60000'])
        big = suite.tree.write('big.bin', b'z' * 100000)
        fd = os.open(big, os.O_RDONLY)
        self.addCleanup(os.close, fd)
        clients = []

        def client(tag='strict'):
            c = suite.client(tag)
            self.addCleanup(c.close)
            clients.append(c)
            return c

        client().send(b'nIDSESSION\nnINSTREAM\n' + vxsuite.instream(b'paused'))
        vxsuite.send_fd(client('local'), b'nFILDES\nx', fd)
        streaming = client()
        streaming.send(b'nSTREAM\n')
        port = int(streaming.recv_until(b'\n').split()[1])
        data = vxsuite.connect_tcp(port)
        self.addCleanup(data.close)
        data.send(b'd' * 100)
        client().send(b'nSCAN ' + suite.tree.path('clean.txt').encode() + b'\n')
        suite.zomrit.wait(r'^< \d+ INIT ', count=3)
        suite.gurdek.wait(r'^< \d+ OPEN_PROXY_REQUEST')
        suite.daemon.wait_log(r'accepted connection from: ')

        self.assertEqual(suite.daemon.stop(), 107)
        for c in clients:
            self.assertEqual(vxsuite.read_to_end(c), b'')
        self.assertEqual(vxsuite.read_to_end(data), b'')
        self.assertEqual(suite.zomrit.frames('DATA_CHUNK'), [])


if __name__ == '__main__':
    unittest.main()
