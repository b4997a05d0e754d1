"""Faults on the monitor link end the daemon with status 1 and one Error line;
a configuration that cannot be applied ends it with 102."""

import os
import unittest

from vxharness import VexadTestCase, endpoint, free_port, make_config

EXIT_1 = 'Notice: Exit with status 1 (Error on monitor channel)\n'
EXIT_102 = 'Notice: Exit with status 102 (Invalid configuration)\n'


class MonitorFaultTest(VexadTestCase):
    # control command -> the daemon's Error line
    FAULTS = [
        ('close', 'Error: Monitor connection: End of file'),
        ('zero-frame', 'Error: Monitor connection: Invalid IPC message size'),
        ('huge-frame', 'Error: Monitor connection: Invalid IPC message size'),
        ('garbage', 'Error: Monitor connection: Invalid IPC message format'),
        ('no-revision', 'Error: Monitor: GET_CONFIG_RESPONSE: Protocol violation'),
        ('no-config 7', 'Error: Monitor: GET_CONFIG_RESPONSE: Protocol violation'),
        ('token', 'Error: Monitor: GET_MY_TOKEN_RESPONSE: Unexpected IPC message'),
        # A tag the enumeration lacks does not parse.
        ('raw 02000000 0809', 'Error: Monitor connection: Invalid IPC message format'),
        # A section without its required tag fails the whole message.
        ('send tag: GET_CONFIG_RESPONSE config_revision: 3 config { endpoint { item { } } }',
         'Error: Monitor connection: Invalid IPC message format'),
    ]

    def test_faults(self):
        for n, (command, line) in enumerate(self.FAULTS):
            with self.subTest(command=command):
                daemon = self.start_daemon(name='f%d' % n)
                daemon.control(command)
                self.assertEqual(daemon.wait_exit(), 1)
                err = daemon.stderr()
                self.assertTrue(err.endswith(line + '\n' + EXIT_1), err)
                # The protobuf library adds its own line for missing fields.
                self.assertEqual(err.count('Error: Monitor'), 1, err)

    def test_fault_before_any_configuration_reaches_stderr(self):
        # No sink yet: the exit routine replays the held lines at Notice.
        daemon = self.start_daemon(revisions=[0], wait_config=False)
        daemon.wait_transcript(r'^> \d+ GET_CONFIG_RESPONSE ')
        daemon.control('close')
        self.assertEqual(daemon.wait_exit(), 1)
        lines = daemon.stderr().splitlines()
        self.assertRegex(lines[0], r'^Notice: VexaD ')
        self.assertEqual(lines[1:], ['Error: Monitor connection: End of file',
                                     EXIT_1.rstrip('\n')])

    def test_socket_responses_with_nobody_waiting_answer_nobody(self):
        daemon = self.start_daemon()
        daemon.control('send tag: GET_GURDEK_RESPONSE socket_path: "/nowhere"')
        daemon.control('send tag: GET_ZOMRIT_RESPONSE error { code: EC_NOT_INSTALLED }')
        daemon.wait_log(r'^Debug: Monitor: PelinD --> GET_ZOMRIT_RESPONSE$')
        self.assertEqual(daemon.stop(), 107)

    def test_descriptor_that_is_not_a_socket(self):
        # The launcher's --fd is a socket; point the variable at descriptor 1,
        # a regular file here, which attaches but cannot be read as a socket.
        daemon = self.start_daemon(monitor_env='1', wait_config=False)
        self.assertEqual(daemon.wait_exit(), 1)
        self.assertIn('Error: Monitor connection: ', daemon.stderr())


class InitializationFailureTest(VexadTestCase):
    def cases(self):
        long_dir = self.run_dir.file('d' * 40)
        os.makedirs(long_dir, exist_ok=True)
        return [
            ('log file', make_config(log='FILE', log_path=self.run_dir.file('no/such/dir/log')),
             'Initialization failed: Cannot create log'),
            ('long path', make_config(endpoints=[
                endpoint('a', local=self.path_of_length(108))]),
             'Initialization failed: File name too long\n'),
            # Linux would bind an empty path to a nameless abstract address.
            ('empty path', make_config(endpoints=[endpoint('a', local='')]),
             'Initialization failed: Invalid argument\n'),
            ('host name', make_config(endpoints=[
                endpoint('a', port=free_port(), address='localhost')]),
             'Initialization failed: Invalid argument\n'),
            ('port above 16 bits', make_config(endpoints=[endpoint('a', port=70000)]),
             'Initialization failed: port 70000: Invalid argument'),
        ]

    def path_of_length(self, n):
        base = self.run_dir.file('')
        return base + 'p' * (n - len(base))

    def test_failures(self):
        for n, (what, config, line) in enumerate(self.cases()):
            with self.subTest(what=what):
                daemon = self.start_daemon(config=config, wait_config=False, name='i%d' % n)
                self.assertEqual(daemon.wait_exit(), 102)
                err = daemon.stderr()
                self.assertIn('\nError: ' + line, err)
                self.assertTrue(err.endswith(EXIT_102), err)
                self.assertEqual(daemon.count(r'MY_INFO_NOTIFICATION'), 0)

    def test_longest_local_path_and_numeric_addresses_are_accepted(self):
        config = make_config(endpoints=[
            endpoint('local', local=self.path_of_length(107)),
            endpoint('v6', port=free_port(), address='::1'),
            endpoint('v4', port=free_port(), address='127.0.0.1')])
        daemon = self.start_daemon(config=config)
        self.assertEqual(daemon.stop(), 107)
        self.assertNotIn('Initialization failed', daemon.stderr())


if __name__ == '__main__':
    unittest.main()
