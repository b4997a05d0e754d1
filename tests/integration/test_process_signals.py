"""Signals at any moment of the daemon's life: a second SIGTERM or a SIGHUP
while the first stop runs, SIGTERM and SIGHUP sent right after the
launcher forked the daemon, and ./run.sh stopped as Ctrl-C stops it. Every
stop is the orderly one (107, the exit line last, no socket file left);
every SIGHUP leaves the daemon serving."""

import os
import re
import signal
import subprocess
import time
import unittest

from test_frontend_run import RunScript
from vxharness import (SANITIZE, SLOW, Daemon, VexadTestCase, connect_local, endpoint, free_port, make_config,
                       wait_until)
from vxfrontend import ping

EXIT_107 = 'Notice: Exit with status 107 (Process terminated by signal)\n'
TERMINATION = 'Notice: Termination signal received, exiting...\n'
RELOAD = 'Notice: SIGHUP received, config will be ordered from PelinD\n'

# Rounds per second signal; the sanitizer build's teardown is slower, so
# fewer rounds cover the same window there.
SECOND_STOP_ROUNDS = 12 if SANITIZE else 50
SECOND_STOP_SPREAD = 0.0015
EARLY_ROUNDS = 8 if SANITIZE else 20
EARLY_SPREAD = 0.020
CTRL_C_RUNS = 16


def pause(seconds):
    # Sub-millisecond spacing: a sleep would round it up to the scheduler's.
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass


def spread(rounds, span):
    return [span * k / (rounds - 1) for k in range(rounds)]


def first_child(pid):
    """The first child of pid, read from /proc as soon as it exists."""
    path = '/proc/%d/task/%d/children' % (pid, pid)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open(path) as f:
            children = f.read().split()
        if children:
            return int(children[0])
    raise AssertionError('no child of %d' % pid)


def send(pid, signum):
    try:
        os.kill(pid, signum)
    except ProcessLookupError:
        pass


class SignalCase(VexadTestCase):
    def daemon(self, name):
        path = self.run_dir.file(name + '.sock')
        # A generous read timer: PING may come late on a busy machine.
        config = make_config(read_timeout=60000, endpoints=[endpoint('local', local=path)])
        daemon = Daemon(self.run_dir, config=config, name=name)
        self.addCleanup(daemon.kill)
        return daemon, path

    def assert_orderly_stop(self, daemon, path, what):
        self.assertEqual(daemon.wait_exit(), 107, '%s\n%s' % (what, daemon.stderr()[-2000:]))
        err = daemon.stderr()
        self.assertTrue(err.endswith(EXIT_107), '%s\n%s' % (what, err[-2000:]))
        self.assertEqual(err.count(TERMINATION), 1, what)
        self.assertFalse(os.path.lexists(path), what)


class SecondStopTest(SignalCase):
    def test_second_signal_during_the_stop_changes_nothing(self):
        for second in (signal.SIGTERM, signal.SIGHUP):
            for n, delay in enumerate(spread(SECOND_STOP_ROUNDS, SECOND_STOP_SPREAD)):
                what = '%s %.2f ms after the first SIGTERM' % (second.name, delay * 1000)
                with self.subTest(what):
                    daemon, path = self.daemon('%s-%d' % (second.name, n))
                    daemon.start()
                    wait_until(lambda: os.path.exists(path), what='the socket file')
                    daemon.signal(signal.SIGTERM)
                    pause(delay)
                    send(daemon.pid, second)
                    self.assert_orderly_stop(daemon, path, what)


class EarlySignalTest(SignalCase):
    def start_and_signal(self, name, signum, delay):
        """Starts the launcher and sends signum to the daemon's process
        delay seconds after the fork (before its exec, for the first
        rounds)."""
        daemon, path = self.daemon(name)
        with open(daemon.stderr_path, 'wb') as err, open(daemon.stdout_path, 'wb') as out:
            daemon.launcher = subprocess.Popen(daemon.args, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                               env=daemon.env)
        daemon.pid = first_child(daemon.launcher.pid)
        pause(delay)
        send(daemon.pid, signum)
        return daemon, path

    def test_sigterm_right_after_the_start_stops_in_order(self):
        for n, delay in enumerate(spread(EARLY_ROUNDS, EARLY_SPREAD)):
            what = 'SIGTERM %.1f ms after the fork' % (delay * 1000)
            with self.subTest(what):
                daemon, path = self.start_and_signal('term-%d' % n, signal.SIGTERM, delay)
                self.assert_orderly_stop(daemon, path, what)

    def test_sighup_right_after_the_start_is_a_reload(self):
        for n, delay in enumerate(spread(EARLY_ROUNDS, EARLY_SPREAD)):
            what = 'SIGHUP %.1f ms after the fork' % (delay * 1000)
            with self.subTest(what):
                daemon, path = self.start_and_signal('hup-%d' % n, signal.SIGHUP, delay)
                daemon.wait_log('^' + re.escape(RELOAD.strip()) + '$')
                daemon.wait_configured()
                wait_until(lambda: os.path.exists(path) or daemon.launcher.poll() is not None,
                           what='the socket file')
                self.assertIsNone(daemon.launcher.poll(), '%s\n%s' % (what, daemon.stderr()[-2000:]))
                with connect_local(path) as client:
                    self.assertEqual(ping(client), b'PONG\n', what)
                daemon.signal(signal.SIGTERM)
                self.assert_orderly_stop(daemon, path, what)


class CtrlCTest(unittest.TestCase):
    def setUp(self):
        # As from a terminal: a runner started in the background of a
        # script ignores SIGINT, and run.sh would inherit that.
        if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
            signal.signal(signal.SIGINT, signal.default_int_handler)
            self.addCleanup(signal.signal, signal.SIGINT, signal.SIG_IGN)

    def test_run_script_stops_once_on_ctrl_c(self):
        # Ctrl-C sends SIGINT to the terminal's whole foreground group.
        for n in range(CTRL_C_RUNS):
            with self.subTest(run=n):
                run = RunScript(self, free_port())
                run.wait_serving()
                run_dir = run.run_dir()
                os.killpg(run.proc.pid, signal.SIGINT)
                self.assertEqual(run.proc.wait(timeout=60 * SLOW), 130, run.output())
                text = run.output()
                self.assertTrue(text.endswith(EXIT_107), text[-2000:])
                self.assertEqual(text.count(TERMINATION), 1, text[-2000:])
                self.assertFalse(os.path.exists(run_dir))


if __name__ == '__main__':
    unittest.main()
