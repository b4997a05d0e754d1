"""Path commands inside sessions, and failures of the file-checking link.

The launcher's --gurdek-hold holds the answer to GET_GURDEK_REQUEST until two
requests wait, so a scan's verdict can be made to come after later replies
without any timing.
"""

import re
import unittest

import vxsuite
from vxharness import RunDir


class SessionTest(vxsuite.SuiteCase):
    def release_hold(self, suite):
        """A second client's scan releases the held socket answers."""
        with suite.client() as other:
            other.send(b'nSCAN ' + suite.tree.path('clean.txt').encode() + b'\n')
            self.assertEqual(vxsuite.read_to_end(other), suite.tree.path('clean.txt').encode() + b': OK\n')

    def test_slow_scan_answers_after_later_ping_with_its_own_id_and_style(self):
        suite = self.start_suite(launcher_args=['--gurdek-hold', '2'])
        clean = suite.tree.path('clean.txt').encode()
        with suite.client() as c:
            c.send(b'nIDSESSION\nzSCAN ' + clean + b'\0nPING\n')
            self.assertEqual(c.recv_until(b'\n'), b'2: PONG\n')
            suite.daemon.wait_transcript(r'^< \d+ GET_GURDEK_REQUEST', count=1)
            self.release_hold(suite)
            self.assertEqual(c.recv_until(b'\0'), b'1: ' + clean + b': OK\0')
            c.send(b'nEND\n')
            self.assertEqual(vxsuite.read_to_end(c), b'')
        suite.wait_fds_back()

    def test_rejected_command_lets_the_scan_line_out_before_the_close(self):
        suite = self.start_suite(launcher_args=['--gurdek-hold', '2'])
        eicar = suite.tree.path('eicar.com').encode()
        with suite.client() as c:
            c.send(b'nIDSESSION\nnCONTSCAN ' + eicar + b'\nnRELOAD\n')
            self.assertEqual(c.recv_until(b'\n'), b'2: Command invalid inside IDSESSION. ERROR\n')
            suite.daemon.wait_transcript(r'^< \d+ GET_GURDEK_REQUEST', count=1)
            self.release_hold(suite)
            self.assertEqual(vxsuite.read_to_end(c),
                             b'1: ' + eicar + b': ' + vxsuite.EICAR_NAME.encode() + b' FOUND\n')
        suite.wait_fds_back()

    def test_several_scans_of_one_session(self):
        suite = self.start_suite()
        t = suite.tree.path
        with suite.client() as c:
            c.send(b'zIDSESSION\0zSCAN ' + t('clean.txt').encode() + b'\0nMULTISCAN ' +
                   t('eicar.com').encode() + b'\nnCONTSCAN ' + t('read_error.bin').encode() + b'\nzEND\0')
            got = vxsuite.read_to_end(c)
        want = [b'1: ' + t('clean.txt').encode() + b': OK\0',
                b'2: ' + t('eicar.com').encode() + b': ' + vxsuite.EICAR_NAME.encode() + b' FOUND\n',
                b'3: ' + t('read_error.bin').encode() + b': Read error. ERROR\n']
        # Replies come in the order their results come; each ends in its own style.
        self.assertEqual(len(got), sum(len(w) for w in want), got)
        for w in want:
            self.assertIn(w, got)
        suite.wait_fds_back()


class LinkFailureTest(vxsuite.SuiteCase):
    """A failing file-checking link closes that client with no reply; the
    daemon goes on serving the next client."""

    ROWS = [
        ('proxy alarm', dict(gurdek_args=['--fault', 'alarm:EC_UNEXPECTED_ERROR@1'])),
        ('proxy refused', dict(gurdek_args=['--refuse', 'EC_NOT_AUTHORIZED'])),
        ('service closes', dict(gurdek_args=['--fault', 'close@1'])),
        ('configuration daemon answers 120', dict(gurdek=False, gurdek_error=120)),
        ('nothing listens', dict(gurdek=False, gurdek_path='/tmp/vx-nothing-listens-here.sock')),
    ]

    def test_link_failures_close_the_client(self):
        for name, kw in self.ROWS:
            with self.subTest(name):
                suite = self.start_suite(RunDir(), **kw)
                clean = suite.tree.path('clean.txt').encode()
                with suite.client() as c:
                    c.send(b'nSCAN ' + clean + b'\n')
                    self.assertEqual(vxsuite.read_to_end(c), b'')
                suite.daemon.wait_log(r'Error with Gurdek: ')
                self.assert_serving(suite)
                suite.finish()


if __name__ == '__main__':
    unittest.main()
