#!/usr/bin/env python3
"""Counts the daemon's system calls with `strace -f -c` over one-shot PINGs
(8 clients, 10,000 connections over TCP) and over INSTREAM (10 clients x 16
MiB in 1 MiB chunks, through the network-data stand-in at its default
credit), and prints the calls a connection and a MiB with strace's table.
Not part of ./test.sh; needs strace (scripts/install-deps). Loopback only.

    bench/vx_bench_syscalls.py --build-dir build-bench [--connections N]
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MIB = 1 << 20


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('--build-dir', default=os.path.join(ROOT, 'build-bench'))
    p.add_argument('--connections', type=int, default=10000)
    return p.parse_args()


ARGS = parse_args()
os.environ['VX_BUILD_DIR'] = os.path.abspath(ARGS.build_dir)
sys.path.insert(0, os.path.join(ROOT, 'tests', 'integration'))

from vxharness import RunDir, endpoint, make_config  # noqa: E402
from vxsuite import Suite  # noqa: E402

LOAD = os.path.join(ARGS.build_dir, 'bench', 'vx-bench-load')
FIELDS = dict(read_timeout=3600 * 1000, stream_max_length=0xFFFFFFFF)


def counted(pid, load_args):
    """strace's summary of the daemon while the load runs, and its total."""
    with tempfile.NamedTemporaryFile('r', suffix='.strace') as out:
        tracer = subprocess.Popen(['strace', '-f', '-c', '-o', out.name, '-p', str(pid)],
                                  stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # strace attaches to every thread before the load starts.
        time.sleep(1)
        load = subprocess.run([LOAD] + load_args, capture_output=True, text=True, timeout=600)
        time.sleep(0.2)
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=30)
        text = out.read()
    if load.returncode != 0:
        raise SystemExit('load failed: ' + load.stderr)
    total = re.search(r'^100\.00\s+\S+\s+\S+\s+(\d+)', text, re.M)
    return text, int(total.group(1)) if total else 0


def main():
    run_dir = RunDir()
    suite = Suite(run_dir, endpoints={'bench': ('tcp', FIELDS)}, name='vexad-syscalls')
    suite.daemon.write_config(make_config(
        log_level='LOG_LEVEL_ERROR', log='STDERR', **FIELDS,
        endpoints=[endpoint('bench', port=suite.ports['bench'], **FIELDS)]))
    suite.start()
    try:
        target = ['--tcp', '127.0.0.1:%d' % suite.ports['bench']]
        ping = ['--scenario', 'ping'] + target + ['--clients', '8', '--threads', '2']
        instream = ['--scenario', 'instream'] + target + ['--clients', '10', '--requests', '10',
                                                           '--size', str(16 * MIB), '--chunk', str(MIB)]
        subprocess.run([LOAD] + ping + ['--requests', '1000'], stdout=subprocess.DEVNULL, check=True)
        text, total = counted(suite.daemon.pid, ping + ['--requests', str(ARGS.connections)])
        print('one-shot PING over TCP: %.2f system calls a connection' % (total / ARGS.connections))
        print(text)
        text, total = counted(suite.daemon.pid, instream)
        print('INSTREAM, 10 x 16 MiB: %.1f system calls a MiB' % (total / 160))
        print(text)
    finally:
        suite.stop()
        run_dir.cleanup()


if __name__ == '__main__':
    main()
