"""One window of unanswered requests for a client's whole link to the
file-checking service, whatever its jobs: a service that stalls, or reads
and never answers, holds that session's walks and nothing else; a client
that reads none of its replies holds them too; a service that answers in
batches of the window still gets the requests its batches wait for; and
walks started by many commands share the loop's turns with everybody
else."""

import os
import time
import unittest

import vxfaults
import vxsuite
from vxharness import SANITIZE, SLOW

WINDOW = 1024

# Requests of about 4 KB: 19 levels of 200-byte names above each file.
DEEP_LEVELS = 19
DEEP_FILES = 1000
STALLED_CONTSCANS = 100 if SANITIZE else 400
# Enough to pass the link's 4 GiB queue limit within the stall, had the
# walks no window.
FLOODING_CONTSCANS = 1200
STALL_SECONDS = 10 if SANITIZE else 30
STALL_MARGIN_KB = 64 * 1024
PING_LIMIT = 0.5 * SLOW

# Entries a walk skips, beside each file.
BATCHED_DIRS = 4
BATCHED_FIFOS = 12

SILENT_CONTSCANS = 1500
SILENT_MARGIN_KB = 32 * 1024

UNREAD_FILES = 1000
UNREAD_CONTSCANS = 30 if SANITIZE else 150
UNREAD_SECONDS = 20 if SANITIZE else 60
UNREAD_MARGIN_KB = 32 * 1024

SHARED_SESSIONS = 8
SHARED_CONTSCANS = 60 if SANITIZE else 300
SHARED_FILES = 450
# Each walk slice takes about a millisecond: eight links' slices and the
# answers between them stay far below this.
SHARED_PING_LIMIT = 0.5 * SLOW if SANITIZE else 0.025

# Cuts the stand-in's transcript lines of 4 KB paths.
TRANSCRIPT_LIMIT = ['--transcript-limit', '120']


def deep_folder(root, files, levels=DEEP_LEVELS, content=None):
    """`files` files `levels` levels of 200-byte names below root; returns
    root."""
    bottom = root
    for level in range(levels):
        bottom += '/' + ('%02d' % level) * 100
    vxsuite.file_tree(bottom, files, per_dir=files, content=content)
    return root


def session(suite, top, count, end=True, tag='relaxed'):
    c = suite.client(tag)
    c.sock.settimeout(120 * SLOW)
    c.send(b'nIDSESSION\n' + (b'nCONTSCAN ' + top.encode() + b'\n') * count + (b'nEND\n' if end else b''))
    return c


def all_ok(top, count):
    return b''.join(b'%d: %s: OK\n' % (n, top.encode()) for n in range(1, count + 1))


class LinkWindowTest(vxfaults.FaultCase):
    def watch_while(self, suite, seconds, memory, pinger, what):
        """Checks memory and liveness for `seconds`: the time is the
        behaviour (how long a service stalls, a client reads nothing)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            memory.check(what)
            self.assertIsNone(suite.daemon.launcher.poll(), suite.daemon.stderr()[-3000:])
            time.sleep(0.2)
        memory.check(what)
        if pinger:
            latencies = pinger.stop()
            self.assertLess(max(latencies), PING_LIMIT, 'worst PING %.3f s' % max(latencies))

    def test_a_service_that_stops_reading(self):
        suite = self.start_suite(gurdek_args=TRANSCRIPT_LIMIT)
        vxfaults.lower_log_level(suite.daemon)
        top = deep_folder(suite.run_dir.file('deep'), DEEP_FILES)
        memory = vxfaults.MemoryWatch(suite.daemon, STALL_MARGIN_KB)
        pinger = vxfaults.Pinger(suite).start()
        pinger.wait_count(1)
        stalled = session(suite, top, STALLED_CONTSCANS)
        flooding = session(suite, top, FLOODING_CONTSCANS, tag='local')
        suite.gurdek.wait(r'^> \d+ OPEN_PROXY_RESPONSE', count=2)
        with suite.gurdek.stopped():
            self.watch_while(suite, STALL_SECONDS, memory, pinger, ' while the service reads nothing')
        vxfaults.close_with_reset(flooding)
        self.assertEqual(vxsuite.read_to_end(stalled), all_ok(top, STALLED_CONTSCANS))
        stalled.close()
        self.assert_healthy(suite)

    def test_a_service_that_answers_nothing(self):
        suite = self.start_suite()
        vxfaults.lower_log_level(suite.daemon)
        top = vxsuite.file_tree(suite.run_dir.file('silent'), DEEP_FILES,
                                content=lambda i: vxsuite.marker('NOANSWER'))
        memory = vxfaults.MemoryWatch(suite.daemon, SILENT_MARGIN_KB)
        bystander = self.bystander(suite)
        c = session(suite, top, SILENT_CONTSCANS, end=False)
        suite.gurdek.wait(r'^# \d+ NO_ANSWER ', count=WINDOW, timeout=30 * SLOW)
        # The daemon goes on serving; had the window room, more requests
        # would follow meanwhile.
        for _ in range(20):
            bystander.check()
        self.watch_while(suite, 2, memory, None, ' with the service silent')
        self.assertEqual(len(suite.gurdek.frames('PROXY_SCAN_REQUEST')), WINDOW)
        vxfaults.close_with_reset(c)
        self.assert_healthy(suite, bystander)
        bystander.finish()

    def test_a_service_that_answers_in_batches_of_the_window(self):
        # Most entries are FIFOs, so a slice sends few requests: the window
        # fills while answers still wait to be read, and the service waits
        # for a full batch.
        top = self.run_dir.file('batched')
        for d in range(BATCHED_DIRS):
            sub = os.path.join(top, 'd%d' % d)
            os.makedirs(sub)
            for i in range(WINDOW):
                open(os.path.join(sub, 'f%05d' % i), 'wb').close()
            for i in range(WINDOW * BATCHED_FIFOS):
                os.mkfifo(os.path.join(sub, 'p%06d' % i))
        suite = self.start_suite(gurdek_args=['--batch', WINDOW])
        vxfaults.lower_log_level(suite.daemon)
        c = session(suite, top, 1, tag='local')
        self.assertEqual(vxsuite.read_to_end(c), all_ok(top, 1))
        c.close()
        self.assert_healthy(suite)

    def test_a_session_that_reads_none_of_its_replies(self):
        suite = self.start_suite(gurdek_args=TRANSCRIPT_LIMIT)
        vxfaults.lower_log_level(suite.daemon)
        top = deep_folder(suite.run_dir.file('infected'), UNREAD_FILES, levels=1,
                          content=lambda i: vxsuite.EICAR)
        bottom = top + '/' + '00' * 100 + '/d0000'
        files = [('%s/f%06d' % (bottom, i)).encode() for i in range(UNREAD_FILES)]
        memory = vxfaults.MemoryWatch(suite.daemon, UNREAD_MARGIN_KB)
        c = session(suite, top, UNREAD_CONTSCANS)
        self.watch_while(suite, UNREAD_SECONDS, memory, None, ' with the replies unread')
        check = vxfaults.ContscanReplies(files, UNREAD_CONTSCANS)
        self.assertEqual(vxfaults.read_lines(c.sock, check), b'')
        check.finish()
        c.close()
        self.assert_healthy(suite)

    def test_walks_of_many_sessions_share_the_loop(self):
        suite = self.start_suite()
        vxfaults.lower_log_level(suite.daemon)
        top = vxsuite.file_tree(suite.run_dir.file('shared'), SHARED_FILES)
        pinger = vxfaults.Pinger(suite, interval=0.02).start()
        pinger.wait_count(1)
        sessions = [session(suite, top, SHARED_CONTSCANS) for _ in range(SHARED_SESSIONS)]
        # Read one after another: blocked in a read, the test leaves the
        # pinger alone, and the replies of the others fit their sockets.
        replies = [vxsuite.read_to_end(c) for c in sessions]
        latencies = pinger.stop()
        for c, got in zip(sessions, replies):
            self.assertEqual(got, all_ok(top, SHARED_CONTSCANS))
            c.close()
        self.assertLess(max(latencies), SHARED_PING_LIMIT,
                        'worst PING %.1f ms of %d' % (1000 * max(latencies), len(latencies)))
        self.assert_healthy(suite)


if __name__ == '__main__':
    unittest.main()
