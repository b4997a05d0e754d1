"""The configuration daemon's end closed, or sent garbage, while clients are
busy: the daemon ends with status 1, its one Error line and the exit line,
and nothing else (a revision that cannot be applied: 102 and its line) (at threshold Notice: only the listeners closing with the
process, no sanitizer report);
every client is closed."""

import re
import unittest

import vxfaults
import vxsuite
import vxharness
from vxharness import RunDir
from vxsuite import chunk

EXIT_1 = 'Notice: Exit with status 1 (Error on monitor channel)\n'
EXIT_102 = 'Notice: Exit with status 102 (Invalid configuration)\n'
BAD_CONFIG = vxharness.make_config(log_level='LOG_LEVEL_NOTICE', endpoints=[vxharness.endpoint('t', port=70000)])


class MonitorFaultTest(vxfaults.FaultCase):
    # (configuration to write first, control command, start of the first
    # line, status, exit line)
    FAULTS = [
        (None, 'close', 'Error: Monitor connection: End of file\n', 1, EXIT_1),
        (None, 'garbage', 'Error: Monitor connection: Invalid IPC message format\n', 1, EXIT_1),
        # A revision that cannot be applied ends the daemon too.
        (BAD_CONFIG, 'push', 'Error: Initialization failed: ', 102, EXIT_102),
    ]

    def test_monitor_fault_during_traffic(self):
        for n, (config, command, line, status, exit_line) in enumerate(self.FAULTS):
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
                if config:
                    suite.daemon.write_config(config)
                mark = len(suite.daemon.stderr())
                suite.daemon.control(command)
                self.assertEqual(suite.daemon.wait_exit(), status)
                traffic.stop(expect_end=True)
                # Listeners that close with the process say so; nothing else.
                lines = [text for text in suite.daemon.stderr()[mark:].splitlines(keepends=True)
                         if not re.match(r'^Notice: Server on .* shutdown\n$', text)]
                self.assertEqual(len(lines), 2, lines)
                self.assertTrue(lines[0].startswith(line), lines)
                self.assertEqual(lines[1], exit_line)
                for c in waiting:
                    self.assertIn(vxsuite.read_to_end(c), (b'', b'1: PONG\n'))


if __name__ == '__main__':
    unittest.main()
