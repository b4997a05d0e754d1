"""The daemon's process life under vx-launcher: command line, start-up,
configuration, reload and stop."""

import os
import re
import signal
import time
import unittest

from vxharness import (DAEMON, VexadTestCase, endpoint, make_config, run_alone,
                       wait_until)

VERSION_RE = r'\d+\.\d+\.\d+\.\d+'
EXIT_LINE = re.compile(r'^Notice: Exit with status ', re.M)


class CommandLineTest(unittest.TestCase):
    def test_standalone_refuses(self):
        status, out, err = run_alone()
        self.assertEqual(status, 1)
        self.assertEqual(out, 'Cannot run standalone. See kyzol-vexad(1) for details.\n')
        self.assertEqual(err, '')

    def test_version_switches(self):
        for switch in ('-v', '--version', '--VERSION', '--vers'):
            with self.subTest(switch=switch):
                status, out, err = run_alone([switch])
                self.assertEqual(status, 0)
                self.assertRegex(out, r'^kyzol-vexad %s\n\Z' % VERSION_RE)
                self.assertEqual(err, '')

    def test_help_wins_over_version(self):
        status, out, err = run_alone(['-hv'])
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith('Command line options:\n'), out)
        self.assertIn('print help message and exit', out)
        self.assertIn('print version and exit', out)
        self.assertNotIn('kyzol-vexad ', out)

    def test_bad_arguments(self):
        for args in (['--nope'], ['-x'], ['word'], ['-v', 'word']):
            with self.subTest(args=args):
                status, out, err = run_alone(args)
                self.assertEqual(status, 125)
                self.assertEqual(out, '')
                self.assertRegex(err, r'^Error: .+\n\Z')
                self.assertNotRegex(err, EXIT_LINE)


class MonitorVariableTest(VexadTestCase):
    def test_bad_descriptor_text(self):
        for text in ('', '12a', '4294967296', ' 7', '7 '):
            with self.subTest(text=text):
                env = dict(os.environ, COM_KYZOL_MONITOR=text)
                status, out, err = run_alone(env=env)
                self.assertEqual(status, 125)
                lines = err.splitlines()
                self.assertEqual(len(lines), 3, err)
                self.assertRegex(lines[0], r'^Notice: VexaD %s$' % VERSION_RE)
                self.assertRegex(lines[1], r'^Error: .*lexical cast')
                self.assertEqual(lines[2], 'Notice: Exit with status 125 (Unexpected error)')

    def test_signed_and_padded_numbers_name_the_descriptor(self):
        for text in ('+7', '007'):
            with self.subTest(text=text):
                daemon = self.start_daemon(fd=7, monitor_env=text, name='d' + text[1:])
                self.assertEqual(daemon.count(r'^< \d+ GET_CONFIG_REQUEST '), 1)
                self.assertEqual(daemon.stop(), 107)

    def test_descriptor_not_open(self):
        daemon = self.start_daemon(fd=3, monitor_env='9', wait_config=False)
        self.assertEqual(daemon.wait_exit(), 125)
        self.assertIn('Error: assign: Bad file descriptor\n', daemon.stderr())
        self.assertIn('Notice: Exit with status 125 (Unexpected error)\n', daemon.stderr())


class ConfigurationTest(VexadTestCase):
    def test_first_configuration_and_held_lines(self):
        daemon = self.start_daemon()
        lines = daemon.transcript()
        tags = [l.split()[2] for l in lines if l[0] in '<>']
        self.assertEqual(tags[:3], ['GET_CONFIG_REQUEST', 'GET_CONFIG_RESPONSE',
                                    'MY_INFO_NOTIFICATION'])
        self.assertRegex(daemon.wait_transcript(r'MY_INFO_NOTIFICATION')[0],
                         r'config_revision: 1 info \{ \}$')
        daemon.wait_log(r'^Debug: Monitor: PelinD <-- MY_INFO_NOTIFICATION$')
        err = daemon.stderr().splitlines()
        self.assertRegex(err[0], r'^Notice: VexaD %s$' % VERSION_RE)
        self.assertEqual(err[1:4], ['Debug: Monitor: PelinD <-- GET_CONFIG_REQUEST',
                                    'Debug: Monitor: PelinD --> GET_CONFIG_RESPONSE',
                                    'Debug: Monitor: PelinD <-- MY_INFO_NOTIFICATION'])
        self.assertEqual(daemon.stop(), 107)

    def test_threshold_filters_held_lines(self):
        daemon = self.start_daemon(config=make_config(log_level='LOG_LEVEL_NOTICE'))
        self.assertEqual(daemon.stop(), 107)
        self.assertRegex(daemon.stderr(),
                         r'^Notice: VexaD %s\n'
                         r'Notice: Termination signal received, exiting\.\.\.\n'
                         r'Notice: Exit with status 107 \(Process terminated by signal\)\n\Z'
                         % VERSION_RE)

    def test_log_file_sink(self):
        log = self.run_dir.file('vexad.log')
        daemon = self.start_daemon(config=make_config(log='FILE', log_path=log,
                                                      log_level='LOG_LEVEL_INFO'))
        line = daemon.wait_log(r'Notice: VexaD ', path=log)[0]
        self.assertRegex(line, r'^\d{4}-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d \[%d\] Notice: VexaD %s$'
                         % (daemon.pid, VERSION_RE))
        self.assertEqual(daemon.stop(), 107)
        self.assertEqual(daemon.stderr(), '')

    def test_stderr_with_timestamps_and_default_threshold(self):
        # No log_level: Debug lines pass.
        daemon = self.start_daemon(config=make_config(log_level=None, show_timestamp=True))
        line = daemon.wait_log(r'Debug: Monitor: PelinD <-- MY_INFO_NOTIFICATION$')[0]
        self.assertRegex(line, r'^\d{4}-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d \[%d\] Debug: '
                         % daemon.pid)
        self.assertEqual(daemon.stop(), 107)

    def test_two_sighups(self):
        daemon = self.start_daemon()
        daemon.reload()
        daemon.reload()
        daemon.wait_log(r'^Notice: SIGHUP received, config will be ordered from PelinD$', count=2)
        self.assertEqual(daemon.count(r'^< \d+ GET_CONFIG_REQUEST '), 3)
        self.assertEqual(daemon.stop(), 107)

    def test_sighup_reload_with_equal_revision_is_dropped(self):
        daemon = self.start_daemon()
        daemon.reload()
        daemon.wait_log(r'^Notice: SIGHUP received, config will be ordered from PelinD$')
        self.assertEqual(daemon.count(r'^< \d+ GET_CONFIG_REQUEST '), 2)
        # A changed file gives a new revision, applied and acknowledged.
        daemon.write_config(make_config(read_timeout=1234))
        daemon.reload()
        daemon.wait_transcript(r'^< \d+ MY_INFO_NOTIFICATION .*config_revision: 2 ')
        self.assertEqual(daemon.count(r'MY_INFO_NOTIFICATION'), 2)
        self.assertEqual(daemon.stop(), 107)

    def test_revisions_5_5_3_give_two_acknowledgements(self):
        daemon = self.start_daemon(revisions=[5, 5, 3])
        daemon.reload()
        daemon.reload()
        daemon.wait_transcript(r'^< \d+ MY_INFO_NOTIFICATION .*config_revision: 3 ')
        infos = [l for l in daemon.transcript() if 'MY_INFO_NOTIFICATION' in l]
        self.assertEqual(len(infos), 2)
        self.assertIn('config_revision: 5 ', infos[0])
        self.assertEqual(daemon.stop(), 107)

    def test_revision_0_is_dropped(self):
        daemon = self.start_daemon(revisions=[0, 4], wait_config=False)
        daemon.wait_transcript(r'^> \d+ GET_CONFIG_RESPONSE .*config_revision: 0 ')
        daemon.reload()
        daemon.wait_transcript(r'^< \d+ MY_INFO_NOTIFICATION .*config_revision: 4 ')
        self.assertEqual(daemon.count(r'MY_INFO_NOTIFICATION'), 1)
        self.assertEqual(daemon.stop(), 107)

    def test_unsolicited_configuration_is_applied(self):
        daemon = self.start_daemon()
        daemon.control('push 9')
        daemon.wait_transcript(r'^< \d+ MY_INFO_NOTIFICATION .*config_revision: 9 ')
        self.assertEqual(daemon.count(r'GET_CONFIG_REQUEST'), 1)
        self.assertEqual(daemon.stop(), 107)


class StatisticsTest(VexadTestCase):
    def test_no_report_without_connections(self):
        daemon = self.start_daemon()
        # Absence over a few collector ticks (one a second).
        time.sleep(2.5)
        self.assertEqual(daemon.count(r'MY_STAT_NOTIFICATION'), 0)
        self.assertEqual(daemon.stop(), 107)


class StopTest(VexadTestCase):
    def test_sigterm(self):
        daemon = self.start_daemon()
        self.assertEqual(daemon.stop(), 107)
        err = daemon.stderr()
        self.assertTrue(err.endswith('Notice: Termination signal received, exiting...\n'
                                     'Notice: Exit with status 107 (Process terminated by signal)\n'),
                        err)
        self.assertIn('# ', daemon.transcript()[-1])
        self.assertRegex(daemon.transcript()[-1], r'^# \d+ EXIT status 107$')

    def test_sigterm_with_error_threshold_has_no_exit_line(self):
        daemon = self.start_daemon(config=make_config(log_level='LOG_LEVEL_ERROR'))
        self.assertEqual(daemon.stop(), 107)
        self.assertEqual(daemon.stderr(), '')

    def test_sigterm_before_any_configuration(self):
        daemon = self.start_daemon(revisions=[0], wait_config=False)
        daemon.wait_transcript(r'^> \d+ GET_CONFIG_RESPONSE ')
        self.assertEqual(daemon.stop(), 107)
        lines = daemon.stderr().splitlines()
        self.assertRegex(lines[0], r'^Notice: VexaD %s$' % VERSION_RE)
        self.assertEqual(lines[1:], ['Notice: Termination signal received, exiting...',
                                     'Notice: Exit with status 107 (Process terminated by signal)'])

    def test_reload_that_cannot_be_applied_reports_on_the_previous_sink(self):
        daemon = self.start_daemon()
        daemon.write_config(make_config(log='FILE', log_path=self.run_dir.file('no/dir/log')))
        daemon.signal(signal.SIGHUP)
        self.assertEqual(daemon.wait_exit(), 102)
        err = daemon.stderr()
        self.assertIn('\nError: Initialization failed: Cannot create log', err)
        self.assertTrue(err.endswith('Notice: Exit with status 102 (Invalid configuration)\n'), err)
        self.assertEqual(daemon.count(r'MY_INFO_NOTIFICATION'), 1)

    def test_launcher_forwards_sigint_as_sigterm(self):
        daemon = self.start_daemon()
        daemon.launcher.send_signal(signal.SIGINT)
        self.assertEqual(daemon.wait_exit(), 107)
        daemon.wait_log(r'^Notice: Termination signal received, exiting\.\.\.$')


if __name__ == '__main__':
    unittest.main()
