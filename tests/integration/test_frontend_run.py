"""./run.sh does the main job: it starts the stand-ins and the daemon under
the launcher, a client gets PONG, and SIGTERM stops all of it and removes
the run folder."""

import os
import re
import shutil
import signal
import subprocess
import unittest

from vxharness import BUILD_DIR, SLOW, free_port, wait_until

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        env = dict(os.environ, VEXAD_BUILD_DIR=os.path.abspath(BUILD_DIR), VEXAD_PORT=str(self.port),
                   VEXAD_NO_BUILD='1')
        self.out_path = os.path.join(BUILD_DIR, 'run-sh-%d.out' % self.port)
        self.out = open(self.out_path, 'wb')
        self.addCleanup(os.remove, self.out_path)
        self.addCleanup(self.out.close)
        # Its own process group, so that a failed test can end all of it.
        self.proc = subprocess.Popen(['./run.sh'], cwd=ROOT, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(self.kill_group)

    def kill_group(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def output(self):
        with open(self.out_path, 'rb') as f:
            return f.read().decode('utf-8', 'replace')

    def test_serves_and_stops(self):
        wait_until(lambda: 'VexaD is serving' in self.output() or self.proc.poll() is not None,
                   timeout=300, what='run.sh to start the suite')
        text = self.output()
        self.assertIn('127.0.0.1:%d' % self.port, text, text)
        run_dir = os.path.dirname(re.search(r'local socket +(\S+)', text).group(1))
        self.assertTrue(os.path.isdir(run_dir))

        if shutil.which('nc'):
            reply = subprocess.run("printf 'nPING\\n' | nc 127.0.0.1 %d" % self.port, shell=True,
                                   capture_output=True, timeout=20 * SLOW)
            self.assertEqual(reply.stdout, b'PONG\n')
        reply = subprocess.run(['python3', '-c', 'import socket,sys; s=socket.socket(socket.AF_UNIX);'
                                's.connect(sys.argv[1]); s.sendall(b"zPING\\0");'
                                'sys.stdout.buffer.write(s.recv(100))',
                                os.path.join(run_dir, 'vexad.sock')], capture_output=True, timeout=20 * SLOW)
        self.assertEqual(reply.stdout, b'PONG\0')

        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30 * SLOW)
        self.assertFalse(os.path.exists(run_dir))
        self.assertIn('Exit with status 107', self.output())


if __name__ == '__main__':
    unittest.main()
