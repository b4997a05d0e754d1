"""Each checking service killed in the middle of a SCAN, an INSTREAM, a FILDES
and a STREAM: that client's connection ends without a reply, a client of the
other service keeps its answer, and once the service is back the command is
served again. After each row the daemon answers PING on every endpoint, a
bystander's session still gets its answers, and its descriptors are back."""

import os
import unittest

import vxfaults
import vxsuite
from vxsuite import chunk, instream

NO_ANSWER = vxsuite.marker('NOANSWER')


class ServiceKilledTest(vxfaults.FaultCase):
    def start_command(self, suite, command):
        """Starts `command` so that it waits in the middle for its service;
        returns (client, data connection or None, the stand-in it waits on)."""
        if command == 'SCAN':
            path = suite.tree.write('silent.bin', NO_ANSWER)
            mark = suite.gurdek.mark()
            c = self.client(suite, 'strict')
            c.send(b'nSCAN ' + path.encode() + b'\n')
            suite.gurdek.wait(r'^< \d+ PROXY_SCAN_REQUEST ', since=mark)
            return c, None, suite.gurdek
        mark = suite.zomrit.mark()
        data = None
        if command == 'INSTREAM':
            c = self.client(suite, 'strict')
            c.send(b'nINSTREAM\n' + chunk(b'first piece'))
        elif command == 'FILDES':
            c = self.client(suite, 'local')
            # Longer than the first credit: the stream waits after one piece.
            fd = os.open(suite.tree.path('clean.txt'), os.O_RDONLY)
            try:
                vxsuite.send_fd(c, b'nFILDES\nx', fd)
            finally:
                os.close(fd)
        else:
            c = self.client(suite, 'strict')
            c.send(b'nSTREAM\n')
            data = self.data_port(c)
            # More than the credit: one piece goes on, the rest waits.
            data.send(b'stream data' * 3)
        suite.zomrit.wait(r'^< \d+ (DATA_CHUNK|SCAN_REQUEST) ', since=mark)
        return c, data, suite.zomrit

    def other_work(self, suite, killed):
        """A client of the service that stays up, in the middle of its
        command when the other service is killed; returns a function that
        completes the command and checks its answer."""
        c = self.client(suite, 'relaxed')
        if killed is suite.gurdek:
            c.send(b'nINSTREAM\n' + chunk(b'other'))
            rest, want = chunk(b''), b'stream: OK\n'
        else:
            path = suite.tree.path('clean.txt').encode()
            c.send(b'nSCAN ' + path)
            rest, want = b'\n', path + b': OK\n'
        vxfaults.wait_read_by_daemon(c)

        def check():
            c.send(rest)
            self.assertEqual(vxsuite.read_to_end(c), want)
        return check

    def complete(self, suite, command):
        """The command once more, whole, with every service up."""
        if command == 'SCAN':
            path = suite.tree.path('eicar.com').encode()
            with suite.client('strict') as c:
                c.send(b'nSCAN ' + path + b'\n')
                self.assertEqual(vxsuite.read_to_end(c), path + b': ' + vxsuite.EICAR_NAME.encode() + b' FOUND\n')
        elif command == 'INSTREAM':
            with suite.client('strict') as c:
                c.send(b'nINSTREAM\n' + instream(b'again'))
                self.assertEqual(vxsuite.read_to_end(c), b'stream: OK\n')
        elif command == 'FILDES':
            with suite.client('local') as c:
                # Within the first credit: nothing is re-granted.
                fd = os.open(suite.tree.write('tiny.txt', b'tiny\n'), os.O_RDONLY)
                try:
                    vxsuite.send_fd(c, b'nFILDES\nx', fd)
                finally:
                    os.close(fd)
                self.assertRegex(vxsuite.read_to_end(c), rb'^fd\[\d+\]: OK\n$')
        else:
            with suite.client('strict') as c:
                c.send(b'nSTREAM\n')
                data = self.data_port(c)
                data.send(b'again')
                data.close()
                self.assertEqual(vxsuite.read_to_end(c), b'stream: OK\n')

    def test_service_killed_mid_command(self):
        # The network-data service re-grants only later, so a stream waits
        # for credit after its first piece.
        suite = self.start_suite(zomrit_args=['--credit', '16', '--regrant', 'never'])
        bystander = self.bystander(suite)
        for command in ('SCAN', 'INSTREAM', 'FILDES', 'STREAM'):
            with self.subTest(command=command):
                c, data, standin = self.start_command(suite, command)
                check_other = self.other_work(suite, standin)
                vxfaults.kill_standin(standin)
                self.assertEqual(vxsuite.read_to_end(c), b'')
                if data is not None:
                    self.assertEqual(vxsuite.read_to_end(data), b'')
                    data.close()
                c.close()
                check_other()
                self.assert_healthy(suite, bystander)
                vxfaults.restart_standin(standin)
                self.complete(suite, command)
                self.assert_healthy(suite, bystander)
        bystander.finish()


class ServiceGarbageTest(vxfaults.FaultCase):
    def test_unparsable_service_message_ends_the_daemon_cleanly(self):
        # The file-checking service answers the first request with a frame
        # that does not parse: the daemon ends with 8, while other clients
        # hold links and jobs of their own (the sanitizer build: no leak).
        suite = self.start_suite(gurdek_args=['--fault', 'garbage@1'])
        vxfaults.lower_log_level(suite.daemon)
        others = [self.client(suite, 'relaxed'), self.client(suite, 'local')]
        others[0].send(b'nINSTREAM\n' + chunk(b'pending'))
        others[1].send(b'nIDSESSION\nnPING\n')
        suite.zomrit.wait(r'^< \d+ DATA_CHUNK ')
        with suite.client('strict') as c:
            c.send(b'nSCAN ' + suite.tree.path('clean.txt').encode() + b'\n')
            self.assertEqual(suite.daemon.wait_exit(), 8)
            self.assertEqual(vxsuite.read_to_end(c), b'')
        self.assertEqual(vxsuite.read_to_end(others[0]), b'')
        self.assertEqual(vxsuite.read_to_end(others[1]), b'1: PONG\n')
        err = suite.daemon.stderr()
        self.assertIsNone(vxfaults.sanitizer_report(err))
        self.assertTrue(err.endswith('Notice: Exit with status 8 (Invalid IPC message format)\n'), err[-2000:])


if __name__ == '__main__':
    unittest.main()
