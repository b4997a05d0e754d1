"""vx-launcher itself, with a scripted stand-in for the daemon: the socket
answers (path, error, delay, hold), revision rules, descriptor placement and
the exit status of a killed daemon."""

import os
import signal
import subprocess
import sys
import textwrap
import unittest

from vxharness import LAUNCHER, SLOW, RunDir, make_config

# The scripted daemon: speaks frames on the descriptor in COM_KYZOL_MONITOR.
# Steps (argv): 's HEX' sends a frame; 'r' reads one and prints its payload
# in hex; 'fds' prints its open descriptors; 'x N' exits with N.
FAKE = textwrap.dedent('''\
    import os, select, struct, sys
    fd = int(os.environ['COM_KYZOL_MONITOR'])
    def read_exact(n):
        data = b''
        while len(data) < n:
            chunk = os.read(fd, n - len(data))
            if not chunk:
                raise SystemExit(3)
            data += chunk
        return data
    for step in sys.argv[1:]:
        word, _, arg = step.partition(' ')
        if word == 's':
            payload = bytes.fromhex(arg)
            os.write(fd, struct.pack('<I', len(payload)) + payload)
        elif word == 'r':
            (n,) = struct.unpack('<I', read_exact(4))
            print(read_exact(n).hex(), flush=True)
        elif word == 'fds':
            print(sorted(int(f) for f in os.listdir('/proc/self/fd')), flush=True)
        elif word == 'x':
            raise SystemExit(int(arg))
    ''')

GET_CONFIG = 's 0801'
GET_GURDEK = 's 08021000'
GET_ZOMRIT = 's 0803'


class LauncherTest(unittest.TestCase):
    def setUp(self):
        self.dir = RunDir()
        self.addCleanup(self.dir.cleanup)
        self.fake = self.dir.file('fake.py')
        with open(self.fake, 'w') as f:
            f.write(FAKE)
        self.config = self.dir.file('c.conf')
        with open(self.config, 'w') as f:
            f.write(make_config(read_timeout=5))

    def launch(self, steps, *options, timeout=10):
        transcript = self.dir.file('t.txt')
        if os.path.exists(transcript):
            os.unlink(transcript)
        args = [LAUNCHER, '--config', self.config, '--transcript', transcript] + list(options) \
            + ['--', sys.executable, self.fake] + list(steps)
        proc = subprocess.run(args, capture_output=True, timeout=timeout * SLOW)
        with open(transcript) as f:
            lines = f.read().splitlines()
        return proc.returncode, proc.stdout.decode().split(), lines

    def test_socket_answers(self):
        cases = [
            (['--gurdek', '/run/g.sock'], GET_GURDEK, '08023a0b2f72756e2f672e736f636b'),
            (['--gurdek-error', '24'], GET_GURDEK, '0802a2060208' + '18'),
            ([], GET_GURDEK, '0802a2060208' + '78'),
            ([], GET_ZOMRIT, '0803a2060208' + '7b'),
            (['--zomrit', '/z'], GET_ZOMRIT, '08033a022f7a'),
        ]
        for options, request, answer in cases:
            with self.subTest(options=options, request=request):
                status, out, lines = self.launch([request, 'r', 'x 0'], *options)
                self.assertEqual(status, 0, lines)
                self.assertEqual(out, [answer])

    def test_hold_answers_all_at_once_then_at_once(self):
        status, out, lines = self.launch(
            [GET_GURDEK, GET_GURDEK, 'r', 'r', GET_GURDEK, 'r', 'x 0'],
            '--gurdek', '/g', '--gurdek-hold', '2')
        self.assertEqual(status, 0, lines)
        self.assertEqual(len(out), 3)
        tags = [l.split()[0] + l.split()[2] for l in lines if l[0] in '<>']
        self.assertEqual(tags, ['<GET_GURDEK_REQUEST', '<GET_GURDEK_REQUEST',
                                '>GET_GURDEK_RESPONSE', '>GET_GURDEK_RESPONSE',
                                '<GET_GURDEK_REQUEST', '>GET_GURDEK_RESPONSE'])

    def test_delay(self):
        status, out, lines = self.launch([GET_ZOMRIT, 'r', 'x 0'], '--zomrit', '/z',
                                         '--zomrit-delay', '300')
        self.assertEqual(status, 0, lines)
        sent = int([l for l in lines if l.startswith('< ')][0].split()[1])
        answered = int([l for l in lines if l.startswith('> ')][0].split()[1])
        self.assertGreaterEqual(answered - sent, 300)

    def test_revision_grows_only_when_the_file_changes(self):
        # An unchanged file keeps revision 1; a revision list overrides.
        status, out, lines = self.launch([GET_CONFIG, 'r', GET_CONFIG, 'r', 'x 0'])
        self.assertEqual(status, 0)
        self.assertTrue(all(o.startswith('08011001') for o in out), out)
        status, out, lines = self.launch([GET_CONFIG, 'r', GET_CONFIG, 'r', GET_CONFIG, 'r', 'x 0'],
                                         '--revisions', '5,5,3')
        self.assertEqual([o[:8] for o in out], ['08011005', '08011005', '08011003'])

    def test_only_the_monitor_descriptor_crosses(self):
        status, out, lines = self.launch(['fds', 'x 0'], '--fd', '5')
        self.assertEqual(status, 0)
        fds = [int(f) for f in ' '.join(out).strip('[]').split(',')]
        self.assertIn(5, fds)
        # Python holds one more while it lists the directory.
        self.assertLessEqual(len([f for f in fds if f > 2 and f != 5]), 1, fds)

    def test_exit_status_of_the_daemon(self):
        status, out, lines = self.launch(['x 9'])
        self.assertEqual(status, 9)
        self.assertEqual(lines[-1].split()[2:], ['EXIT', 'status', '9'])
        proc = subprocess.Popen([LAUNCHER, '--', sys.executable, '-c',
                                 'import os, signal; os.kill(os.getpid(), signal.SIGKILL)'])
        self.assertEqual(proc.wait(10 * SLOW), 128 + signal.SIGKILL)


if __name__ == '__main__':
    unittest.main()
