"""Work that waits for the file-checking link, and taking it up again: a
service that does not open its proxy while a session sends millions of
SCANs, 400,000 held SCANs started at once when the proxy opens, and a
session that reads none of the replies of a long run of CONTSCANs. The
daemon's memory stays near its baseline, every other client is served
meanwhile, and every reply arrives."""

import threading
import time
import unittest

import vxfaults
import vxsuite
from vxharness import SANITIZE, SLOW

# A one-byte path that names no file: its job is held until the proxy
# opens, then fails at once without a request.
MISSING_SCAN = b'nSCAN x\n'
# Far more held jobs than the link's bound lets one session hold.
HELD_SCANS = 4000000
HELD_MARGIN_KB = 64 * 1024
# Each session stays under the bound; the starts come together.
STARTED_SESSIONS = 8
STARTED_SCANS = 50000
# Long after every session's jobs are held.
OPEN_DELAY_MS = 4000 * SLOW
# Every PING while the held jobs start: the time is the behaviour.
PING_LIMIT = 0.5 * SLOW
# 2,000 requests a CONTSCAN; the sanitizer build's stand-in takes some
# 5,000 a second, the other build's some 30,000.
INFECTED_FILES = 2000
CONTSCANS = 200 if SANITIZE else 1000
UNREAD_SECONDS = 30 if SANITIZE else 60
UNREAD_MARGIN_KB = 32 * 1024


class HeldWorkTest(vxfaults.FaultCase):
    def test_millions_of_scans_held_by_a_service_that_does_not_open(self):
        suite = self.start_suite(gurdek_args=['--open-delay', 600000])
        vxfaults.lower_log_level(suite.daemon)
        bystander = self.bystander(suite)
        memory = vxfaults.MemoryWatch(suite.daemon, HELD_MARGIN_KB)
        c = self.client(suite, 'strict')
        c.send(b'nIDSESSION\n')
        offer = vxfaults.Offer(c.sock, MISSING_SCAN * HELD_SCANS)
        vxfaults.wait_stopped_reading(suite.daemon, c, offer, memory, '%d SCANs held' % HELD_SCANS)
        # A session that waits is reset: its end of file would wait behind
        # the unread commands.
        offer.stop()
        vxfaults.close_with_reset(c)
        self.assert_healthy(suite, bystander)
        bystander.finish()

    def test_held_scans_start_when_the_service_opens(self):
        suite = self.start_suite(gurdek_args=['--open-delay', OPEN_DELAY_MS])
        vxfaults.lower_log_level(suite.daemon)
        pinger = vxfaults.Pinger(suite).start()
        pinger.wait_count(1)
        sessions = [self.client(suite, 'relaxed') for _ in range(STARTED_SESSIONS)]
        for c in sessions:
            c.sock.settimeout(60 * SLOW)
            c.send(b'nIDSESSION\n' + MISSING_SCAN * STARTED_SCANS + b'nEND\n')
        for c in sessions:
            vxfaults.wait_read_by_daemon(c)
        self.assertEqual(suite.gurdek.matching(r'^> \d+ OPEN_PROXY_RESPONSE'), [],
                         'a proxy opened before every SCAN was held')
        replies = [bytearray() for _ in sessions]

        def read(c, into):
            into += vxsuite.read_to_end(c)
        readers = [threading.Thread(target=read, args=pair, daemon=True) for pair in zip(sessions, replies)]
        for t in readers:
            t.start()
        suite.gurdek.wait(r'^> \d+ OPEN_PROXY_RESPONSE', count=STARTED_SESSIONS, timeout=2 * OPEN_DELAY_MS / 1000)
        for t in readers:
            t.join(120 * SLOW)
        pinger.wait_count(len(pinger.latencies) + 1)
        latencies = pinger.stop()
        self.assertLess(max(latencies), PING_LIMIT, 'worst PING %.3f s' % max(latencies))
        want = b''.join(b'%d: x: File not found. ERROR\n' % n for n in range(1, STARTED_SCANS + 1))
        for n, got in enumerate(replies):
            self.assertTrue(got == want, 'session %d: %d bytes, %d wanted, begins %r'
                            % (n, len(got), len(want), bytes(got[:80])))
        # A missing path never reaches the service.
        self.assertEqual(suite.gurdek.frames('PROXY_SCAN_REQUEST'), [])
        self.assert_healthy(suite)

    def test_a_session_reading_none_of_its_contscan_replies(self):
        suite = self.start_suite()
        vxfaults.lower_log_level(suite.daemon)
        top = vxsuite.file_tree(suite.run_dir.file('infected'), INFECTED_FILES, per_dir=INFECTED_FILES,
                                content=lambda i: vxsuite.EICAR)
        files = [('%s/d0000/f%06d' % (top, i)).encode() for i in range(INFECTED_FILES)]
        memory = vxfaults.MemoryWatch(suite.daemon, UNREAD_MARGIN_KB)
        c = self.client(suite, 'relaxed')
        start = time.monotonic()
        c.send(b'nIDSESSION\n' + (b'nCONTSCAN ' + top.encode() + b'\n') * CONTSCANS + b'nEND\n')
        # The client reads nothing for a while: the time is the behaviour.
        end = start + UNREAD_SECONDS
        while time.monotonic() < end:
            memory.check(' after %.0f s unread' % (time.monotonic() - start))
            time.sleep(0.2)
        memory.check(' after %.0f s unread' % UNREAD_SECONDS)
        # Then it reads everything, in order.
        c.sock.settimeout(60 * SLOW)
        check = vxfaults.ContscanReplies(files, CONTSCANS)
        self.assertEqual(vxfaults.read_lines(c.sock, check), b'')
        check.finish()
        self.assert_healthy(suite)


if __name__ == '__main__':
    unittest.main()
