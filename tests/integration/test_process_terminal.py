"""./run.sh in a terminal, stopped as an impatient operator stops it: Ctrl-C
pressed two and three times a few milliseconds apart once it serves, and
once at moments spread over its start. Every process of the run ends, no
run folder stays, and once the daemon has started its exit line is the last
line on the terminal."""

import glob
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from test_frontend_run import RunScript, gone, process_tree
from test_process_signals import EXIT_107, TERMINATION, pause
from vxharness import SLOW, free_port, wait_until

RUNS = 20
# 1 to 15 ms between two presses.
GAPS = [0.001 + 0.014 * k / (RUNS - 1) for k in range(RUNS)]
START_RUNS = 12
KILLED_RUNS = 5
SERVING_TEXT = 'Ctrl-C stops everything.\n'
FOLDERS = '/tmp/vexad-run.*'


def run_folder_of(run):
    """The run folder, once run.sh has made it (the stand-ins name it)."""
    for pid in process_tree(run.proc.pid):
        found = re.search(r'--socket (/tmp/vexad-run\.\w+)/', command_of(pid))
        if found:
            return found.group(1)
    return '/nonexistent'


def command_of(pid):
    try:
        with open('/proc/%d/cmdline' % pid, 'rb') as f:
            return f.read().decode('utf-8', 'replace').replace('\0', ' ')
    except OSError:
        return ''


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class CtrlCTest(unittest.TestCase):
    def start(self):
        port = free_port()
        run = RunScript(self, port, terminal=True)
        return run, port

    def wait_serving(self, run):
        wait_until(lambda: SERVING_TEXT in run.output() or run.proc.poll() is not None, timeout=300,
                   what='run.sh to serve')
        self.assertIn(SERVING_TEXT, run.output())

    def press(self, run, presses, gap):
        for n in range(presses):
            if n:
                pause(gap)
            run.press_intr()

    def assert_all_gone(self, run, processes, what):
        """run.sh ended on the press, and so did every process it started."""
        status = run.proc.wait(timeout=60 * SLOW)
        # Before its traps exist, the shell dies of the signal itself.
        self.assertIn(status, (130, -signal.SIGINT), '%s\n%s' % (what, run.output()[-2000:]))
        run.wait_terminal_closed()
        wait_until(lambda: all(gone(pid) for pid in processes), timeout=60 * SLOW,
                   what='every process of the run to end (%s)' % what)

    def test_repeated_presses_stop_everything_once(self):
        for presses in (2, 3):
            for gap in GAPS:
                what = '%d presses %.1f ms apart' % (presses, gap * 1000)
                with self.subTest(what):
                    run, _ = self.start()
                    self.wait_serving(run)
                    run_dir = run.run_dir()
                    processes = process_tree(run.proc.pid) - {run.proc.pid}
                    # The stand-ins, the launcher, the daemon and the watcher.
                    self.assertGreaterEqual(len(processes), 4, what)
                    self.press(run, presses, gap)
                    self.assert_all_gone(run, processes, what)
                    self.assertEqual(run.proc.returncode, 130, what)
                    text = run.output()
                    self.assertTrue(text.endswith(EXIT_107), '%s\n%s' % (what, text[-2000:]))
                    self.assertEqual(text.count(TERMINATION), 1, what)
                    self.assertFalse(os.path.exists(run_dir), what)

    def test_a_press_during_the_start_stops_the_run(self):
        # How long a start takes here, from the fork to the serving text.
        run, _ = self.start()
        began = time.monotonic()
        self.wait_serving(run)
        start_time = time.monotonic() - began
        run.press_intr()
        self.assert_all_gone(run, process_tree(run.proc.pid) - {run.proc.pid}, 'the measuring run')

        for k in range(START_RUNS):
            delay = start_time * k / START_RUNS
            what = 'a press %.1f ms after the start' % (delay * 1000)
            with self.subTest(what):
                before = set(glob.glob(FOLDERS))
                run, port = self.start()
                pause(delay)
                run.press_intr()
                # What it started by then, if it still runs.
                processes = process_tree(run.proc.pid) - {run.proc.pid}
                self.assert_all_gone(run, processes, what)
                text = run.output()
                if 'Exit with status' in text:
                    self.assertTrue(text.endswith(EXIT_107), '%s\n%s' % (what, text[-2000:]))
                self.assertEqual(self.folders_left(before, port), [], what)

    def test_killed_script_is_cleaned_up_whatever_the_terminal_sends(self):
        # kill -9, then Ctrl-C to what was the script's group: the watcher
        # stops the rest and removes the folder all the same.
        run, _ = self.start()
        self.wait_serving(run)
        run_dir = run.run_dir()
        processes = process_tree(run.proc.pid) - {run.proc.pid}
        os.kill(run.proc.pid, signal.SIGKILL)
        run.proc.wait()
        run.press_intr()
        wait_until(lambda: not os.path.exists(run_dir), timeout=60 * SLOW, what='the run folder to go')
        wait_until(lambda: all(gone(pid) for pid in processes), timeout=60 * SLOW,
                   what="the run's processes to end")
        run.wait_terminal_closed()

    def test_script_killed_as_its_folder_is_made_leaves_nothing(self):
        # kill -9 as soon as the run folder is seen, and as soon as the
        # daemon's configuration is in it, before any child has started:
        # the folder goes all the same. (phase, the folder is at that phase)
        rows = [('the folder made', os.path.isdir),
                ('the configuration written', lambda f: os.path.exists(os.path.join(f, 'vexad.conf')))]
        for phase, reached in rows:
            for n in range(KILLED_RUNS):
                what = 'killed once %s (%d)' % (phase, n)
                with self.subTest(what):
                    before = set(glob.glob(FOLDERS))
                    run, port = self.start()
                    # Looked for without a pause, so that the kill comes at once.
                    found, deadline = [], time.monotonic() + 60 * SLOW
                    while not found and run.proc.poll() is None and time.monotonic() < deadline:
                        found = [f for f in set(glob.glob(FOLDERS)) - before if reached(f)]
                    os.kill(run.proc.pid, signal.SIGKILL)
                    run.proc.wait()
                    self.assertTrue(found, what)
                    # Whatever it had started holds the terminal.
                    run.wait_terminal_closed()
                    wait_until(lambda: self.folders_left(before, port) == [], timeout=30 * SLOW,
                               what='no folder left (%s)' % what)

    @unittest.skipUnless(shutil.which('strace'), 'needs strace')
    def test_script_killed_as_it_starts_the_launcher_leaves_nothing(self):
        # strace slows every file the script opens, among them the list of
        # the run's processes, so that the kill comes while the launcher has
        # started and may not be listed yet.
        run, _ = self.start()
        wait_until(lambda: os.path.exists(os.path.join(run_folder_of(run), 'vexad.conf')),
                   timeout=60 * SLOW, what='the configuration')
        tracer = subprocess.Popen(['strace', '-qq', '-o', '/dev/null', '-p', str(run.proc.pid), '-e',
                                   'trace=openat', '-e', 'inject=openat:delay_enter=400000'])
        self.addCleanup(tracer.wait)
        launcher = wait_until(lambda: [pid for pid in process_tree(run.proc.pid) if 'vx-launcher' in command_of(pid)]
                              or run.proc.poll() is not None, timeout=60 * SLOW, what='the launcher')
        processes = process_tree(run.proc.pid) - {run.proc.pid}
        self.addCleanup(kill_all, processes)
        os.kill(run.proc.pid, signal.SIGKILL)
        run.proc.wait()
        self.assertIsNot(launcher, True)
        # The launcher and the daemon hold the terminal until they end.
        run.wait_terminal_closed()
        wait_until(lambda: all(gone(pid) for pid in processes), timeout=60 * SLOW, what="the run's processes to end")

    def test_a_stop_during_the_build_ends_the_build(self):
        # The build is a stand-in cmake that records its pid and sleeps far
        # longer than the test waits: the stop must not wait for it.
        # (how to stop, run.sh's status)
        rows = [('SIGTERM', lambda run: run.proc.send_signal(signal.SIGTERM), 143),
                ('Ctrl-C', lambda run: run.press_intr(), 130)]
        for how, stop, status in rows:
            with self.subTest(how):
                tools = tempfile.mkdtemp(prefix='vx-build-')
                self.addCleanup(shutil.rmtree, tools)
                pid_file = os.path.join(tools, 'build.pid')
                with open(os.path.join(tools, 'cmake'), 'w') as f:
                    f.write('#!/bin/sh\necho $$ >"%s.new" && mv "%s.new" "%s"\nexec sleep 600\n'
                            % (pid_file, pid_file, pid_file))
                os.chmod(os.path.join(tools, 'cmake'), 0o755)
                build_dir = os.path.join(tools, 'build')
                os.mkdir(build_dir)
                open(os.path.join(build_dir, 'CMakeCache.txt'), 'w').close()
                env = {'PATH': tools + os.pathsep + os.environ['PATH'], 'VEXAD_NO_BUILD': '0',
                       'VEXAD_BUILD_DIR': build_dir}
                run = RunScript(self, free_port(), env=env, terminal=True)
                wait_until(lambda: os.path.exists(pid_file) or run.proc.poll() is not None, timeout=60 * SLOW,
                           what='the build to start')
                with open(pid_file) as f:
                    build = int(f.read())
                self.addCleanup(kill_all, [build])
                stop(run)
                self.assertEqual(run.proc.wait(timeout=60 * SLOW), status, how)
                wait_until(lambda: gone(build), timeout=60 * SLOW, what='the build to end (%s)' % how)
                run.wait_terminal_closed()

    def folders_left(self, before, port):
        """Run folders made since `before` that this run left: one that names
        its port, or one that stays empty (another test's run fills its own
        at once, or removes it)."""
        def settled(folder):
            return not os.path.exists(folder) or os.path.exists(os.path.join(folder, 'vexad.conf'))

        left = []
        for folder in set(glob.glob(FOLDERS)) - before:
            try:
                wait_until(lambda: settled(folder), timeout=5 * SLOW, what='the folder %s' % folder)
            except AssertionError:
                left.append(folder)
                continue
            try:
                with open(os.path.join(folder, 'vexad.conf')) as f:
                    if re.search(r'\bport: %d\b' % port, f.read()):
                        left.append(folder)
            except FileNotFoundError:
                pass
        return left


if __name__ == '__main__':
    unittest.main()
