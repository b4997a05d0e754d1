"""The network-data link: what the service receives, read from the stand-in's
transcript, and how its answers become reports."""

import re
import unittest

from vxharness import VexadTestCase
from vxstandins import Probe, ZomritStandIn, probe_config

OPTIONS = dict(scan_timeout=1234, heuristic_analysis=True, packer_max_level=1,
               archive_max_level=2, mail_max_level=3, container_max_level=4,
               max_compression_ratio=77)
SCAN_OPTIONS = ('scan_options { scan_timeout_ms: 1234 heuristic_analysis: true packer_max_level: 1 '
                'archive_max_level: 2 mail_max_level: 3 container_max_level: 4 '
                'max_compression_ratio: 77 }')


def pattern(length):
    """The bytes the probe's zstream command produces."""
    return bytes((i * 7) % 251 for i in range(length))


class ZomritLinkTest(VexadTestCase):

    def start(self, *args, **kw):
        zomrit = ZomritStandIn(self.run_dir, *args)
        self.addCleanup(zomrit.stop)
        zomrit.start()
        probe = Probe(self.run_dir, zomrit=zomrit.socket_path, config=probe_config(**OPTIONS), **kw)
        self.addCleanup(probe.kill)
        probe.start()
        return zomrit, probe

    def finish(self, zomrit, probe):
        self.assertEqual(probe.finish(), 0)
        self.assertEqual(zomrit.matching(r'^# \d+ (FAIL|VIOLATION|BAD_MARKER) '), [])

    def test_work_registered_before_the_connection_follows_hello(self):
        zomrit, probe = self.start()
        probe.send('zinit 1', 'zdata 1 ab', 'zdata 1 cd', 'zscan 1')
        probe.wait_output(r'^ZREPORT 1 ')
        self.assertEqual(zomrit.received(), [
            ('HELLO', 'tag: HELLO origin: APP_VEXAD origin_pid: %d flow_control: true' % probe.pid),
            ('INIT', 'tag: INIT job_id: 1'),
            ('DATA_CHUNK', 'tag: DATA_CHUNK job_id: 1 data: "abcd"'),
            ('SCAN_REQUEST', 'tag: SCAN_REQUEST job_id: 1 ' + SCAN_OPTIONS),
        ])
        self.assertEqual(probe.reports('ZREPORT'), [(1, 'object: "stream"')])
        log = '\n'.join(probe.log())
        self.assertRegex(log, r'\): resending pending jobs\n.*\): INIT for job 1 sent\n'
                              r'.*\): SCAN_REQUEST for job 1 sent\n')
        self.finish(zomrit, probe)

    def test_work_after_the_connection_is_sent_at_once(self):
        zomrit, probe = self.start()
        probe.send('zinit 1')
        zomrit.wait(r'^< \d+ INIT ')
        probe.send('zdata 1 xyz', 'zscan 1')
        probe.wait_output(r'^ZREPORT 1 ')
        self.assertEqual([tag for tag, _ in zomrit.received()], ['HELLO', 'INIT', 'DATA_CHUNK', 'SCAN_REQUEST'])
        self.assertEqual(zomrit.frames('DATA_CHUNK'), ['tag: DATA_CHUNK job_id: 1 data: "xyz"'])
        self.finish(zomrit, probe)

    def test_reset_before_the_connection_sends_nothing_for_the_job(self):
        zomrit, probe = self.start()
        probe.send('zinit 2', 'zdata 2 xx', 'zscan 2', 'zreset 2', 'zinit 3', 'zscan 3')
        probe.wait_output(r'^ZREPORT 3 ')
        probe.send('zreset 4')
        probe.wait_log(r'\): RESET for job 4 sent$')
        zomrit.wait(r'^< \d+ RESET ')
        self.assertEqual(zomrit.received(), [
            ('HELLO', 'tag: HELLO origin: APP_VEXAD origin_pid: %d flow_control: true' % probe.pid),
            ('INIT', 'tag: INIT job_id: 3'),
            ('SCAN_REQUEST', 'tag: SCAN_REQUEST job_id: 3 ' + SCAN_OPTIONS),
            ('RESET', 'tag: RESET job_id: 4'),
        ])
        self.assertEqual(probe.reports('ZREPORT'), [(3, 'object: "stream"')])
        self.finish(zomrit, probe)

    def test_answers_become_reports(self):
        cases = (
            ('alarm with code 24', 'VXTEST:FAIL EC_PERMISSION_DENIED', 'error: SE_NO_ACCESS'),
            ('alarm with another code', 'VXTEST:FAIL EC_IO_ERROR', 'error: SE_UNEXPECTED_ERROR'),
            ('response without report', 'VXTEST:NOREPORT', ''),
            ('detection', 'VXTEST:VIRUS SE_ADWARE Ad.Banner',
             'object: "stream" virus { type: SE_ADWARE name: "Ad.Banner" }'),
        )
        zomrit, probe = self.start()
        for job, (name, data, report) in enumerate(cases, 1):
            with self.subTest(name):
                probe.send('zinit %d' % job, 'zdata %d %s' % (job, data), 'zscan %d' % job)
                probe.wait_output(r'^ZREPORT %d' % job)
                probe.wait_log(r'\): removing job: %d$' % job)
                self.assertEqual(probe.reports('ZREPORT')[-1], (job, report))
        probe.wait_log(r'\): ALARM message received for job 1: 24$')
        self.finish(zomrit, probe)

    def test_a_stream_arrives_whole_and_in_order_within_the_credit(self):
        length = 1 << 20
        zomrit, probe = self.start('--credit', 4096, '--keep-dir', self.run_dir.path)
        probe.send('zstream 1 %d 65536' % length)
        probe.wait_output(r'^STREAMED 1 %d$' % length)
        probe.wait_output(r'^ZREPORT 1 ', timeout=30)
        with open(self.run_dir.file('job-1.bin'), 'rb') as f:
            self.assertEqual(f.read(), pattern(length))
        sizes = [int(re.search(r'data_size: (\d+)', text).group(1)) for text in zomrit.frames('DATA_CHUNK')]
        self.assertEqual(sum(sizes), length)
        self.assertLessEqual(max(sizes), 4096)
        self.finish(zomrit, probe)

    def test_no_credit_before_the_service_grants_some(self):
        zomrit, probe = self.start('--credit', 0)
        probe.send('zacquire 10')
        probe.wait_output(r'^ACQUIRED 0$')
        zomrit.wait(r'^< \d+ HELLO ')
        probe.sync()
        probe.send('zacquire 10', 'zcredit')
        probe.wait_output(r'^CREDIT 0$')
        self.assertEqual(probe.output().count('ACQUIRED 0'), 2)
        self.assertNotIn('REPLENISHED', probe.output())
        self.finish(zomrit, probe)

    def test_signed_changes_wake_producers_only_when_credit_returns(self):
        zomrit, probe = self.start('--credit', 0, '--after-hello', '-5,3,3')
        probe.send('zinit 1')
        probe.wait_output(r'^REPLENISHED$')
        probe.send('zcredit')
        probe.wait_output(r'^CREDIT 1$')
        self.assertEqual(probe.output().count('REPLENISHED'), 1)
        self.finish(zomrit, probe)

    def test_scripted_regrants_may_take_credit_back(self):
        zomrit, probe = self.start('--credit', 4, '--script', '4,-2', '--keep-dir', self.run_dir.path)
        probe.send('zstream 1 8 4')
        probe.wait_output(r'^ZREPORT 1 ')
        probe.send('zcredit')
        probe.wait_output(r'^CREDIT -2$')
        self.assertEqual([int(re.search(r'window_change: (-?\d+)', t).group(1))
                          for t in zomrit.frames('ADJUST_WINDOW', direction='>')], [4, 4, -2])
        with open(self.run_dir.file('job-1.bin'), 'rb') as f:
            self.assertEqual(f.read(), pattern(8))
        self.finish(zomrit, probe)

    def test_delayed_regrant_resumes_the_producer(self):
        zomrit, probe = self.start('--credit', 1000, '--regrant', 'delay:50', '--keep-dir', self.run_dir.path)
        probe.send('zstream 1 5000 700')
        probe.wait_output(r'^ZREPORT 1 ')
        with open(self.run_dir.file('job-1.bin'), 'rb') as f:
            self.assertEqual(f.read(), pattern(5000))
        self.assertGreaterEqual(probe.output().count('REPLENISHED'), 4)
        self.finish(zomrit, probe)

    def test_service_messages_that_are_not_answers_are_dropped(self):
        zomrit, probe = self.start('--fault', 'get-data@1', '--fault', 'data-chunk@1',
                                   '--fault', 'unknown-job@0')
        probe.send('zinit 1')
        probe.wait_log(r'\): ignoring unexpected message for job 1: GET_DATA_RESPONSE$')
        probe.wait_log(r'\): ignoring unexpected message for job 1: DATA_CHUNK$')
        probe.wait_log(r'\): dropping SCAN_RESPONSE for job 4000000000: not held$')
        probe.send('zscan 1')
        probe.wait_output(r'^ZREPORT 1 ')
        self.assertEqual(probe.reports('ZREPORT'), [(1, 'object: "stream"')])
        self.finish(zomrit, probe)

    def test_alarm_mid_stream_ends_the_job(self):
        zomrit, probe = self.start('--fault', 'alarm:EC_PERMISSION_DENIED@2')
        probe.send('zinit 1', 'zdata 1 part')
        probe.wait_output(r'^ZREPORT 1 error: SE_NO_ACCESS$')
        probe.send('zdata 1 more', 'zscan 1')
        probe.wait_log(r'\): dropping SCAN_RESPONSE for job 1: not held$')
        self.assertEqual(probe.reports('ZREPORT'), [(1, 'error: SE_NO_ACCESS')])
        self.assertEqual(probe.finish(), 0)

    def test_stop_drops_held_jobs(self):
        zomrit, probe = self.start()
        probe.send('zinit 1', 'zdata 1 VXTEST:NOANSWER', 'zscan 1')
        zomrit.wait(r'^# \d+ NO_ANSWER 1$')
        probe.send('zstop')
        zomrit.wait(r'^# \d+ EOF ')
        probe.wait_log(r'^Debug: vx_zomrit_connection_t\(0x[0-9a-f]+\): stopping\.\.\.$')
        self.assertEqual(probe.reports('ZREPORT'), [])
        self.finish(zomrit, probe)


if __name__ == '__main__':
    unittest.main()
