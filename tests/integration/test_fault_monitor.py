"""The configuration daemon's end closed, or sent garbage, while clients are
busy: the daemon ends with status 1, its one Error line and the exit line,
and nothing else (at threshold Notice: only the listeners closing with the
process, no sanitizer report);
every client is closed."""

import unittest

import vxfaults
import vxsuite
from vxharness import RunDir
from vxsuite import chunk

EXIT_1 = 'Notice: Exit with status 1 (Error on monitor channel)\n'


class MonitorFaultTest(vxfaults.FaultCase):
    FAULTS = [
        ('close', 'Error: Monitor connection: End of file\n'),
        ('garbage', 'Error: Monitor connection: Invalid IPC message format\n'),
    ]

    def test_monitor_fault_during_traffic(self):
        for n, (command, line) in enumerate(self.FAULTS):
            with self.subTest(command=command):
                suite = self.start_suite(run_dir=RunDir(), name='m%d' % n)
                vxfaults.lower_log_level(suite.daemon)
                # Work in every state: a session, a scan and a stream waiting
                # for their services, a command cut in the middle.
                waiting = []
                for tag, data in (('local', b'nIDSESSION\nnPING\n'),
                                  ('strict', b'nSCAN ' + suite.tree.write('silent.bin', vxsuite.marker('NOANSWER')).encode() + b'\n'),
                                  ('relaxed', b'nINSTREAM\n' + chunk(b'pending')),
                                  ('strict', b'nVERS')):
                    c = self.client(suite, tag)
                    c.send(data)
                    waiting.append(c)
                traffic = vxfaults.Traffic(suite, kinds=('ping', 'session')).start()
                traffic.wait_answers(20)
                mark = len(suite.daemon.stderr())
                suite.daemon.control(command)
                self.assertEqual(suite.daemon.wait_exit(), 1)
                traffic.stop(expect_end=True)
                lines = suite.daemon.stderr()[mark:].splitlines(keepends=True)
                # Listeners that close with the process say so; nothing else.
                self.assertEqual(lines[0], line)
                self.assertEqual(lines[-1], EXIT_1)
                for middle in lines[1:-1]:
                    self.assertRegex(middle, r'^Notice: Server on .* shutdown\n$')
                for c in waiting:
                    self.assertIn(vxsuite.read_to_end(c), (b'', b'1: PONG\n'))


if __name__ == '__main__':
    unittest.main()
