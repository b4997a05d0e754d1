"""Failures of the two checking-service links, and what the file-checking link
sends: each case ends that link (its error signal) or the process, exactly
as the link's rules say, and a service that cannot be reached fails only
the link, never the process."""

import re
import socket
import subprocess
import unittest

from vxharness import SLOW, VexadTestCase
from vxstandins import (GURDEK_STANDIN, ZOMRIT_STANDIN, GurdekStandIn, Probe, ZomritStandIn, marker,
                        probe_config, text_report)

CLEAN = b'clean\n'


class LinkFailureTest(VexadTestCase):

    def standin(self, kind, *args, name=None):
        make = GurdekStandIn if kind == 'gurdek' else ZomritStandIn
        standin = make(self.run_dir, *args, name=name or kind)
        self.addCleanup(standin.stop)
        return standin.start()

    def probe(self, **kw):
        probe = Probe(self.run_dir, **kw)
        self.addCleanup(probe.kill)
        return probe.start()

    def file(self, name, content=CLEAN):
        path = self.run_dir.file(name)
        with open(path, 'wb') as f:
            f.write(content)
        return path

    def assert_alive(self, probe):
        probe.sync('still here')
        self.assertIsNone(probe.launcher.poll())
        self.assertEqual(probe.finish(), 0)

    def test_open_proxy_request_carries_origin_pid_and_the_endpoints_options(self):
        gurdek = self.standin('gurdek')
        probe = self.probe(gurdek=gurdek.socket_path, config=probe_config(
            section=dict(scan_timeout=4321, packer_max_level=5), scan_timeout=1234,
            heuristic_analysis=True, packer_max_level=1, archive_max_level=2, mail_max_level=3,
            container_max_level=4, max_compression_ratio=77))
        probe.send('gscan 1 ' + self.file('a'))
        probe.wait_output(r'^GREPORT 1 ')
        self.assertEqual(gurdek.frames('OPEN_PROXY_REQUEST'), [
            'tag: OPEN_PROXY_REQUEST origin: APP_VEXAD pid: %d proxy_options { scan_timeout_ms: 4321 '
            'heuristic_analysis: true packer_max_level: 5 archive_max_level: 2 mail_max_level: 3 '
            'container_max_level: 4 max_compression_ratio: 77 }' % probe.pid])
        probe.wait_log(r'^Debug: vx_gurdek_connection_t\(0x[0-9a-f]+\): OPEN_PROXY_REQUEST sent$')
        probe.wait_log(r'^Debug: Connection to Gurdek established: %s$' % gurdek.socket_path)

    def test_jobs_added_while_the_proxy_opens_start_in_ascending_id(self):
        delay = int(1000 * SLOW)
        gurdek = self.standin('gurdek', '--open-delay', delay, '--batch', 2)
        probe = self.probe(gurdek=gurdek.socket_path)
        a, b = self.file('a'), self.file('b')
        probe.send('gscan 5 ' + a)
        gurdek.wait(r'^< \d+ OPEN_PROXY_REQUEST ')
        probe.send('gscan 3 ' + b)
        probe.sync()
        self.assertEqual(gurdek.frames('PROXY_SCAN_REQUEST'), [], 'the answer came %d ms late' % delay)
        probe.wait_output(r'^GREPORT ', count=2)
        self.assertEqual(gurdek.frames('PROXY_SCAN_REQUEST'), [
            'tag: PROXY_SCAN_REQUEST serial: 0 path: "%s"' % b,
            'tag: PROXY_SCAN_REQUEST serial: 1 path: "%s"' % a])
        self.assertEqual(probe.reports(), [(3, text_report(b)), (5, text_report(a))])
        self.assert_alive(probe)

    def test_refused_proxy_signals_and_starts_nothing(self):
        gurdek = self.standin('gurdek', '--refuse', 'EC_NOT_READY')
        probe = self.probe(gurdek=gurdek.socket_path)
        probe.send('gscan 1 ' + self.file('a'))
        probe.wait_output(r'^GERROR 9 kz\.Error Not ready$')
        probe.wait_log(r'^Error: Failed to open Gurdekproxy: Not ready$')
        self.assert_alive(probe)
        self.assertEqual(probe.reports(), [])
        self.assertEqual(gurdek.frames('PROXY_SCAN_REQUEST'), [])

    def test_proxy_alarm_without_error_signals_success(self):
        gurdek = self.standin('gurdek', '--fault', 'alarm@1', '--batch', 2)
        probe = self.probe(gurdek=gurdek.socket_path)
        probe.send('gscan 1 ' + self.file('a'))
        probe.wait_output(r'^GERROR 0 kz\.Error Success$')
        self.assert_alive(probe)

    def test_proxy_alarm_with_error_signals_its_code(self):
        gurdek = self.standin('gurdek', '--fault', 'alarm:EC_NO_GURDEK@0')
        probe = self.probe(gurdek=gurdek.socket_path)
        probe.send('gscan 1 ' + self.file('a'))
        probe.wait_output(r'^GERROR 120 kz\.Error Gurdek is not available$')
        self.assert_alive(probe)

    def test_service_closing_signals_end_of_file(self):
        for kind, command, prefix in (('gurdek', 'gscan 1 ' + self.file('a'), 'GERROR'),
                                      ('zomrit', 'zinit 1', 'ZERROR')):
            with self.subTest(kind):
                standin = self.standin(kind, '--fault', 'close@1', name=kind + '-close')
                probe = self.probe(**{kind: standin.socket_path, 'name': kind + '-probe'})
                probe.send(command)
                probe.wait_output(r'^%s \d+ \S+ End of file$' % prefix)
                if kind == 'zomrit':
                    probe.wait_log(r'^Debug: vx_zomrit_connection_t\(0x[0-9a-f]+\): '
                                   r'ipc error occurred: End of file$')
                self.assert_alive(probe)

    def test_unparsable_frame_ends_the_process_with_8(self):
        for kind, command in (('gurdek', 'gscan 1 ' + self.file('a')), ('zomrit', 'zinit 1')):
            with self.subTest(kind):
                standin = self.standin(kind, '--fault', 'garbage@0', name=kind + '-garbage')
                probe = self.probe(**{kind: standin.socket_path, 'name': kind + '-probe'})
                probe.send(command)
                self.assertEqual(probe.wait_exit(), 8)
                log = probe.log()
                self.assertIn('Error: Invalid IPC message format', log)
                self.assertIn('Notice: Exit with status 8 (Invalid IPC message format)', log)

    def test_configuration_daemon_answers_with_an_error(self):
        cases = (
            ('gurdek', 120, 'gscan 1 /x', 'GERROR 120 kz.Error Gurdek is not available',
             'Error: Gurdek is not available: Gurdek is not available'),
            ('gurdek', 123, 'gscan 1 /x', 'GERROR 123 kz.Error Zomrit is not available',
             'Error: Gurdek is not available: Zomrit is not available'),
            ('zomrit', 123, 'zinit 1', 'ZERROR 123 kz.Error Zomrit is not available',
             'Error: Zomrit socket is not available: Zomrit is not available'),
            ('zomrit', 120, 'zinit 1', 'ZERROR 120 kz.Error Gurdek is not available',
             'Error: Zomrit socket is not available: Gurdek is not available'),
        )
        for kind, code, command, output, line in cases:
            with self.subTest(kind=kind, code=code):
                probe = self.probe(name='%s-%d' % (kind, code), **{kind + '_error': code})
                probe.send(command)
                probe.wait_output('^%s$' % output)
                self.assertIn(line, probe.log())
                self.assert_alive(probe)

    def test_unreachable_service_fails_the_link_not_the_process(self):
        refused = self.run_dir.file('refused.sock')
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.bind(refused)  # a socket file where nothing listens
        cases = (
            ('missing', self.run_dir.file('missing.sock'), 'connect: No such file or directory'),
            ('refused', refused, 'connect: Connection refused'),
            ('too long', '/tmp/' + 'x' * 200, 'File name too long'),
            ('empty', '', 'connect: '),
        )
        for kind, command, prefix, text in (('gurdek', 'gscan 1 /x', 'GERROR', 'Gurdek is not available: '),
                                            ('zomrit', 'zinit 1', 'ZERROR', 'Zomrit socket is not available: ')):
            for name, path, reason in cases:
                with self.subTest(kind=kind, case=name):
                    probe = self.probe(name='%s-%s' % (kind, name.replace(' ', '-')), **{kind: path})
                    probe.send(command)
                    probe.wait_output(r'^%s \d+ ' % prefix)
                    errors = [l for l in probe.log() if l.startswith('Error: ')]
                    self.assertEqual(len(errors), 1, errors)
                    self.assertTrue(errors[0].startswith('Error: ' + text + reason), errors)
                    self.assert_alive(probe)

    def test_unknown_serial_and_ignored_tag_are_dropped(self):
        gurdek = self.standin('gurdek', '--fault', 'unknown-serial@0', '--fault', 'ignored-tag@0')
        probe = self.probe(gurdek=gurdek.socket_path)
        path = self.file('a')
        probe.send('gscan 1 ' + path)
        probe.wait_output(r'^GREPORT 1 ')
        probe.wait_log(r'\): dropping PROXY_SCAN_RESPONSE for unknown serial 4000000000$')
        probe.wait_log(r'\): ignoring unexpected message: START_SCAN_RESPONSE$')
        self.assertEqual(probe.reports(), [(1, text_report(path))])
        self.assert_alive(probe)

    def test_stop_drops_outstanding_jobs(self):
        gurdek = self.standin('gurdek')
        probe = self.probe(gurdek=gurdek.socket_path)
        probe.send('gscan 1 ' + self.file('silent', marker('NOANSWER')))
        gurdek.wait(r'^# \d+ NO_ANSWER 0$')
        # A job that fails at its start posts its report; stop drops that too.
        probe.send('gscan 2 ' + self.run_dir.file('missing'), 'gstop')
        gurdek.wait(r'^# \d+ EOF ')
        probe.wait_log(r'^Debug: vx_gurdek_connection_t\(0x[0-9a-f]+\): stopping\.\.\.$')
        self.assert_alive(probe)
        self.assertEqual(probe.reports(), [])

    def test_answer_after_stop_reaches_nobody(self):
        # A stopped link has taken its waiter out of the monitor link's
        # queue: the answer that comes later, an error here, finds nobody.
        cases = (('gurdek', 120, 'gscan 1 /x; gstop', 'GET_GURDEK_RESPONSE'),
                 ('zomrit', 123, 'zinit 1; zstop', 'GET_ZOMRIT_RESPONSE'))
        for kind, code, command, response in cases:
            with self.subTest(kind):
                probe = self.probe(name=kind + '-stopped', **{kind + '_error': code})
                probe.send(command)
                probe.wait_transcript(r'^> \d+ %s ' % response)
                probe.sync('answered')
                self.assertEqual([l for l in probe.output() if re.match(r'^[GZ]ERROR ', l)], [])
                self.assertEqual([l for l in probe.log() if 'is not available' in l], [])
                self.assert_alive(probe)

    def test_links_log_their_life_in_order(self):
        gurdek, zomrit = self.standin('gurdek'), self.standin('zomrit')
        probe = self.probe(gurdek=gurdek.socket_path, zomrit=zomrit.socket_path)
        probe.send('gscan 1 ' + self.file('a'), 'zinit 2', 'zscan 2')
        probe.wait_output(r'^GREPORT 1 ')
        probe.wait_output(r'^ZREPORT 2 ')
        self.assertEqual(probe.finish(), 0)
        for kind, service in (('gurdek', 'Gurdek'), ('zomrit', 'Zomrit')):
            with self.subTest(kind):
                prefix = r'^Debug: vx_%s_connection_t\((0x[0-9a-f]+)\): ' % kind
                events = (('created', prefix + 'created$'),
                          ('requesting', r'^Debug: requesting %s socket$' % service),
                          ('connected', r'^Debug: Connection to %s established: ' % service),
                          ('stopping', prefix + r'stopping\.\.\.$'),
                          ('destroyed', prefix + 'destroyed$'))
                seen, addresses = [], set()
                for l in probe.log():
                    for event, regex in events:
                        m = re.search(regex, l)
                        if m:
                            seen.append(event)
                            addresses.update(m.groups())
                self.assertEqual(seen, [event for event, _ in events])
                self.assertEqual(len(addresses), 1, addresses)

    def test_late_socket_answer_after_stop_opens_no_connection(self):
        for kind, command in (('gurdek', 'gscan 1 /x; gstop'), ('zomrit', 'zinit 1; zdata 1 ab; zstop')):
            with self.subTest(kind):
                standin = self.standin(kind, name=kind + '-late')
                probe = self.probe(name=kind + '-probe', launcher_args=['--%s-delay' % kind, '300'],
                                   **{kind: standin.socket_path})
                probe.send(command)
                probe.wait_log(r'^Debug: Monitor: PelinD --> GET_%s_RESPONSE$' % kind.upper())
                probe.sync()
                self.assertFalse([l for l in probe.log() if 'Connection to ' in l])
                self.assertEqual(standin.matching(r'^# \d+ ACCEPT '), [])
                self.assert_alive(probe)


class StandInOptionsTest(VexadTestCase):

    def test_bad_options_give_the_usage_and_status_2(self):
        cases = ((GURDEK_STANDIN, '--batch', '0'), (GURDEK_STANDIN, '--order', 'random'),
                 (GURDEK_STANDIN, '--refuse', 'EC_NOTHING'), (GURDEK_STANDIN, '--fault', 'boom@1'),
                 (ZOMRIT_STANDIN, '--regrant', 'delay'), (ZOMRIT_STANDIN, '--regrant', 'delay:'),
                 (ZOMRIT_STANDIN, '--regrant', 'later'), (ZOMRIT_STANDIN, '--script', '1,x'),
                 (ZOMRIT_STANDIN, '--fault', 'alarm:EC_NOTHING@1'))
        for program, *args in cases:
            with self.subTest(program=program, args=args):
                proc = subprocess.run([program, '--socket', self.run_dir.file('s.sock')] + args,
                                      capture_output=True, timeout=10 * SLOW, stdin=subprocess.DEVNULL)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertTrue(proc.stderr.startswith(b'Usage: '), proc.stderr)


if __name__ == '__main__':
    unittest.main()
