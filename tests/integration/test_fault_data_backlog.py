"""A network-data service that grants a gigabyte of credit and then reads
nothing: an open INSTREAM, FILDES or STREAM stops reading its client, its
file or its data connection while the link's send queue is full, so the
daemon stays near its memory at the start whatever the credit; once the
service reads again, the stream goes on and its verdict arrives. A client
that goes while its stream waits leaves nothing behind."""

import os
import socket
import struct
import unittest

import vxfaults
import vxsuite
from vxharness import SANITIZE, SLOW, RunDir, wait_until

GIB = 1 << 30
MIB = 1 << 20
CREDIT = GIB
MARGIN_KB = 64 * 1024
# The sanitizer build moves bytes some ten times slower; its memory is not
# watched (see MemoryWatch), so a smaller stream shows the pause as well.
FILE_SIZE = 64 * MIB if SANITIZE else GIB
STREAM_SIZE = 32 * MIB if SANITIZE else 256 * MIB
CHUNK = MIB
ENDPOINTS = dict(vxsuite.ENDPOINTS, big=('tcp', dict(stream_max_length=2 * GIB)))


def instream_data(size):
    """INSTREAM's command and `size` zero bytes in chunks of CHUNK."""
    piece = struct.pack('>I', CHUNK) + bytes(CHUNK)
    return b'nINSTREAM\n' + piece * (size // CHUNK) + struct.pack('>I', 0)


class DataBacklogTest(vxfaults.FaultCase):
    def stalled_suite(self):
        """A suite whose network-data stand-in grants CREDIT on every link
        and then reads nothing until release() is called."""
        run_dir = RunDir()
        release_path = run_dir.file('release')
        suite = self.start_suite(run_dir=run_dir, endpoints=ENDPOINTS, zomrit_args=[
            '--credit', CREDIT, '--read-until', release_path, '--keep-bytes', 4096])
        vxfaults.lower_log_level(suite.daemon)

        def release():
            with open(release_path, 'w'):
                pass
        return suite, release

    def test_streams_wait_while_the_service_reads_nothing(self):
        rows = [
            ('FILDES', 'answered'), ('FILDES', 'client goes'),
            ('INSTREAM', 'answered'), ('INSTREAM', 'client goes'),
            ('STREAM', 'answered'), ('STREAM', 'client goes'),
        ]
        for kind, ending in rows:
            with self.subTest(kind=kind, ending=ending):
                suite, release = self.stalled_suite()
                bystander = self.bystander(suite)
                memory = vxfaults.MemoryWatch(suite.daemon, MARGIN_KB)
                start = getattr(self, 'start_' + kind.lower())
                c, size, offer = start(suite, memory)
                bystander.check()
                if ending == 'client goes':
                    # The hang-up watch goes on while the stream waits. A
                    # send blocked in its thread would hold the socket open.
                    if offer:
                        offer.stop()
                    vxfaults.close_with_reset(c)
                    suite.wait_fds_back(suite.baseline_fds + 1)
                    release()
                else:
                    release()
                    if kind == 'STREAM':
                        # The data connection's end asks for the verdict.
                        offer.thread.join(120 * SLOW)
                        offer.sock.shutdown(socket.SHUT_WR)
                    reply = vxsuite.read_to_end(c)
                    self.assertRegex(reply, rb'^(fd\[\d+\]|stream): OK\n$')
                    self.assertEqual(len(suite.zomrit.matching(r'^# \d+ JOB \d+ bytes %d$' % size)), 1)
                memory.check(' at the end')
                self.assert_healthy(suite, bystander)
                bystander.finish()
                suite.finish()

    def start_fildes(self, suite, memory):
        """One FILDES of a sparse file of FILE_SIZE bytes; returns once the
        daemon has stopped reading it, well before its end."""
        path = suite.tree.path('huge.bin')
        with open(path, 'wb') as f:
            f.truncate(FILE_SIZE)
        c = self.client(suite, 'local')
        c.sock.settimeout(120 * SLOW)
        fd = os.open(path, os.O_RDONLY)
        try:
            vxsuite.send_fd(c, b'nFILDES\nx', fd)
        finally:
            os.close(fd)

        def stopped():
            memory.check(' while the file is read')
            return vxfaults.left_unread_file(suite.daemon.pid, path)
        position = wait_until(stopped, timeout=60 * SLOW, what='the daemon to stop reading the file')
        memory.check(' once the file waits')
        self.assertLess(position, FILE_SIZE // 2, 'the daemon read %d bytes of the file' % position)
        return c, FILE_SIZE, None

    def start_instream(self, suite, memory):
        """One INSTREAM of STREAM_SIZE bytes on a TCP endpoint whose limit is
        2 GiB; returns once the daemon has stopped reading the client."""
        c = self.client(suite, 'big')
        c.sock.settimeout(120 * SLOW)
        return c, STREAM_SIZE, self.offer_unread(c, instream_data(STREAM_SIZE), memory)

    def start_stream(self, suite, memory):
        """STREAM of STREAM_SIZE bytes on the same endpoint; returns once the
        daemon has stopped reading the data connection."""
        c = self.client(suite, 'big')
        c.sock.settimeout(120 * SLOW)
        c.send(b'nSTREAM\n')
        data = self.data_port(c)
        return c, STREAM_SIZE, self.offer_unread(data, bytes(STREAM_SIZE), memory)

    def offer_unread(self, client, data, memory):
        """Offers data from a thread; returns the Offer once the daemon has
        stopped reading it, well before its end. The client's sends block
        once the socket buffers are full. (The look at the kernel's TCP
        table that wait_stopped_reading makes is slow on a machine with
        many sockets, longer than the hang-up watch lets the daemon
        sleep.)"""
        offer = vxfaults.Offer(client.sock, data)
        self.addCleanup(offer.thread.join, 60)

        def stopped():
            memory.check(' with %d bytes sent' % offer.sent)
            return offer.stalled()
        wait_until(stopped, timeout=60 * SLOW, what='the daemon to stop reading the client')
        memory.check(' once the client waits')
        self.assertLess(offer.sent, len(data) // 2, 'the daemon read %d bytes' % offer.sent)
        return offer


if __name__ == '__main__':
    unittest.main()
