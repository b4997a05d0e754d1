"""SIGTERM while clients of every kind keep the daemon busy: it ends with
status 107 and its exit line, every client is closed, and the sanitizer build
reports nothing (no use after free in the teardown, no leak)."""

import signal
import unittest

import vxfaults
from vxharness import RunDir

EXIT_107 = 'Notice: Exit with status 107 (Process terminated by signal)\n'


class SigtermTest(vxfaults.FaultCase):
    def test_sigterm_during_heavy_traffic(self):
        # A few rounds: the signal lands in a different state each time.
        for n in range(3):
            with self.subTest(round=n):
                suite = self.start_suite(run_dir=RunDir(), name='t%d' % n)
                traffic = vxfaults.Traffic(suite, threads=12).start()
                traffic.wait_answers(60 + 20 * n)
                suite.daemon.signal(signal.SIGTERM)
                self.assertEqual(suite.daemon.wait_exit(), 107)
                answered, cut = traffic.stop(expect_end=True)
                self.assertGreater(answered, 0)
                err = suite.daemon.stderr()
                self.assertIsNone(vxfaults.sanitizer_report(err))
                self.assertTrue(err.endswith(EXIT_107), err[-2000:])


if __name__ == '__main__':
    unittest.main()
