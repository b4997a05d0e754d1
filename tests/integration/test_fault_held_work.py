"""Work that waits for the file-checking link: a service that does not
open its proxy while a session sends millions of SCANs. Past the link's
bound the session's commands wait, so the daemon's memory stays near its
baseline, and every other client is served meanwhile."""

import unittest

import vxfaults
from vxharness import wait_until

# A one-byte path that names no file: its job is held until the proxy
# opens, then fails at once without a request.
MISSING_SCAN = b'nSCAN x\n'
# Far more held jobs than the link's bound lets one session hold.
HELD_SCANS = 4000000
HELD_MARGIN_KB = 64 * 1024


class HeldWorkTest(vxfaults.FaultCase):
    def test_millions_of_scans_held_by_a_service_that_does_not_open(self):
        suite = self.start_suite(gurdek_args=['--open-delay', 600000])
        vxfaults.lower_log_level(suite.daemon)
        bystander = self.bystander(suite)
        memory = vxfaults.MemoryWatch(suite.daemon, HELD_MARGIN_KB)
        c = self.client(suite, 'strict')
        c.send(b'nIDSESSION\n')
        offer = vxfaults.Offer(c.sock, MISSING_SCAN * HELD_SCANS)

        def settled():
            memory.check(' with %d bytes of SCANs sent' % offer.sent)
            if vxfaults.left_unread_by_daemon(suite.daemon.pid, c):
                return 'stopped reading'
            if offer.done and not vxfaults.daemon_receive_queue(c) and not vxfaults.client_send_queue(c):
                return 'read everything'
            return None
        self.assertEqual(wait_until(settled, timeout=60, what='the daemon to stop reading the session'),
                         'stopped reading', '%d SCANs held' % HELD_SCANS)
        memory.check(' once the session waits')
        self.assertLess(offer.sent, len(offer.data))
        # A session that waits is reset: its end of file would wait behind
        # the unread commands.
        offer.stop()
        vxfaults.close_with_reset(c)
        self.assert_healthy(suite, bystander)
        bystander.finish()


if __name__ == '__main__':
    unittest.main()
