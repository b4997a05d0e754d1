#!/usr/bin/env python3
"""Runs every benchmark scenario against the daemon (under vx-launcher) and
against the limit server, in the same run, and prints one line per scenario:
the daemon's figure, the limit's and their ratio, then the daemon's memory
figures.

    bench/vx_bench_suite.py --build-dir build-bench [--rounds 5] [--quick]
                            [--only ping,session,...,walkers] [--credit BYTES]
                            [--service bench|standin] [--keep]

The daemon's throughput runs use the file-checking stand-in and bench's own
network-data service (vx-bench-zomrit serve), since the network-data stand-in
is slower than the relay it is compared with (both are measured alone first);
the memory, idle and mixed runs use both stand-ins. Each throughput scenario
alternates daemon and limit `rounds` times and reports the medians (the
machines are shared and noisy). A scenario that the daemon cannot serve
prints its first error instead of a figure. Loopback only.
"""

import argparse
import contextlib
import os
import resource
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

MIB = 1 << 20
GIB = 1 << 30


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('--build-dir', default=os.path.join(ROOT, 'build-bench'))
    p.add_argument('--rounds', type=int, default=5)
    p.add_argument('--quick', action='store_true', help='smaller counts and sizes, for a smoke run')
    p.add_argument('--only', default='', help='comma-separated scenario names')
    p.add_argument('--credit', type=int, default=1 << 20,
                   help="the network-data services' credit in bytes (default 1 MiB)")
    p.add_argument('--service', choices=('bench', 'standin'), default='bench',
                   help='network-data service of the throughput runs: the fast one of bench/ '
                        '(default) or the stand-in of tools/; the memory, idle and mixed runs '
                        'always use the stand-ins')
    p.add_argument('--keep', action='store_true', help='keep the run directory')
    return p.parse_args()


ARGS = parse_args()
os.environ['VX_BUILD_DIR'] = os.path.abspath(ARGS.build_dir)
sys.path.insert(0, os.path.join(ROOT, 'tests', 'integration'))

import vxfaults  # noqa: E402
import vxsuite  # noqa: E402
from vxharness import RunDir, endpoint, make_config  # noqa: E402
from vxstandins import ZomritStandIn  # noqa: E402
from vxsuite import Suite  # noqa: E402

LOAD = os.path.join(ARGS.build_dir, 'bench', 'vx-bench-load')
LIMIT = os.path.join(ARGS.build_dir, 'bench', 'vx-bench-limit')
ZOMRIT_DRIVER = os.path.join(ARGS.build_dir, 'bench', 'vx-bench-zomrit')
TICK = os.sysconf('SC_CLK_TCK')
# The first bytes of a client may take this long (idle connections stay).
READ_TIMEOUT_MS = 3600 * 1000
# No INSTREAM size limit in practice (0 would refuse every byte).
STREAM_MAX = 0xFFFFFFFF


def scaled(full, quick):
    return quick if ARGS.quick else full


# ------------------------------------------------------------------ processes

def cpu_seconds(pid):
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def status_kb(pid, key):
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith(key + ':'):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    return len(os.listdir('/proc/%d/fd' % pid))


class Target:
    """Where the generator sends its load, and the processes behind it."""
    name = ''
    tcp = None        # 'HOST:PORT'
    local = None      # socket path
    pid = None        # the server process (CPU, memory)
    helper_pids = ()  # its services (CPU)

    def endpoint_args(self):
        out = []
        if self.tcp:
            out += ['--tcp', self.tcp]
        if self.local:
            out += ['--unix', self.local]
        return out


class LimitTarget(Target):
    name = 'limit'

    def __init__(self, run_dir, prefix=''):
        self.run_dir = run_dir
        self.sink_path = run_dir.file(prefix + 'sink.sock')
        self.local = run_dir.file(prefix + 'limit.sock')
        self.sink = self._spawn([LIMIT, 'sink', self.sink_path])
        self.server = self._spawn([LIMIT, 'serve', '--tcp', '127.0.0.1:0', '--unix', self.local,
                                   '--sink', self.sink_path])
        ready = self.server.stdout.readline().decode()
        port = [w.split('=')[1] for w in ready.split() if w.startswith('tcp=')]
        if not port:
            raise SystemExit('limit server did not start: %r' % ready)
        self.tcp = '127.0.0.1:' + port[0]
        self.pid = self.server.pid
        self.helper_pids = (self.sink.pid,)

    @staticmethod
    def _spawn(args):
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        if args[1] == 'sink':
            line = proc.stdout.readline().decode()
            if not line.startswith('READY'):
                raise SystemExit('sink did not start: %r' % line)
        return proc

    def stop(self):
        for proc in (self.server, self.sink):
            if proc.poll() is None:
                proc.kill()
                proc.wait()


class DaemonTarget(Target):
    """The daemon with both stand-ins, in a run directory of its own, on one
    TCP and one local endpoint; it logs errors only."""
    name = 'daemon'

    def __init__(self, label, fast_service=False):
        self.run_dir = RunDir()
        self.service = None
        if fast_service:
            path = self.run_dir.file('fast-zomrit.sock')
            self.service = subprocess.Popen([ZOMRIT_DRIVER, 'serve', path, '--credit', str(ARGS.credit)],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            if not self.service.stdout.readline().startswith(b'READY'):
                raise SystemExit('the fast network-data service did not start')
        fields = dict(read_timeout=READ_TIMEOUT_MS, stream_max_length=STREAM_MAX)
        self.suite = Suite(self.run_dir, zomrit_args=['--credit', ARGS.credit], name=label,
                           zomrit=not fast_service, zomrit_path=path if fast_service else None,
                           endpoints={'bench': ('tcp', fields), 'benchlocal': ('local', fields)})
        # The suite's own configuration logs at Debug, which would measure the log.
        self.suite.daemon.write_config(make_config(
            log_level='LOG_LEVEL_ERROR', log='STDERR', **fields,
            endpoints=[endpoint('bench', port=self.suite.ports['bench'], **fields),
                       endpoint('benchlocal', local=self.suite.locals['benchlocal'], **fields)]))
        self.suite.start()
        self.daemon = self.suite.daemon
        self.tcp = '127.0.0.1:%d' % self.suite.ports['bench']
        self.local = self.suite.locals['benchlocal']
        self.pid = self.daemon.pid
        zomrit_pid = self.service.pid if self.service else self.suite.zomrit.proc.pid
        self.helper_pids = (self.suite.gurdek.proc.pid, zomrit_pid)

    def alive(self):
        return self.daemon.launcher.poll() is None

    def stop(self):
        self.suite.stop()
        if self.service:
            self.service.kill()
            self.service.wait()
        if ARGS.keep:
            print('daemon run directory kept: ' + self.run_dir.path)
        else:
            self.run_dir.cleanup()


# ------------------------------------------------------------------ the generator

class Outcome:
    def __init__(self, fields, cpu, helper_cpu, note=''):
        self.fields = fields
        self.cpu = cpu
        self.helper_cpu = helper_cpu
        self.note = note

    def __getitem__(self, key):
        return self.fields[key]

    @property
    def ok(self):
        return self.fields.get('errors', 1) == 0 and self.fields.get('ok', 0) > 0


def parse_result(text):
    for line in reversed(text.splitlines()):
        if line.startswith('RESULT '):
            out = {}
            for pair in line.split()[1:]:
                key, _, value = pair.partition('=')
                try:
                    out[key] = float(value) if '.' in value else int(value)
                except ValueError:
                    out[key] = value
            return out
    return {}


def run_load(target, args, timeout=600, on_line=None):
    """Runs the generator against target; on_line(line, proc) sees each line
    of its output as it comes (for --sync runs)."""
    cmd = [LOAD] + target.endpoint_args() + [str(a) for a in args]
    before = cpu_seconds(target.pid)
    helpers = [cpu_seconds(p) for p in target.helper_pids]
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    out_lines = []
    killer = threading.Timer(timeout, proc.kill)
    killer.start()
    for line in proc.stdout:
        out_lines.append(line)
        if on_line:
            on_line(line, proc)
    killer.cancel()
    try:
        proc.stdin.close()
    except BrokenPipeError:
        pass
    err = proc.stderr.read()
    proc.wait()
    fields = parse_result(''.join(out_lines))
    cpu = cpu_seconds(target.pid) - before
    helper_cpu = sum(cpu_seconds(p) for p in target.helper_pids) - sum(helpers)
    note = ''
    if not fields or fields.get('errors', 1):
        first = [l for l in err.splitlines() if l.strip()][:1]
        note = '%s errors, the first: %s' % (fields.get('errors', '?'), first[0]) if first \
            else 'generator status %d' % proc.returncode
        if isinstance(target, DaemonTarget) and not target.alive():
            note += ' (the daemon ended: %s)' % target.daemon.stderr()[-300:].strip()
    return Outcome(fields, cpu, helper_cpu, note)


# ------------------------------------------------------------------ report

ROWS = []


def fmt(value, unit):
    if value is None:
        return 'n/a'
    if value >= 100:
        return '%.0f %s' % (value, unit)
    return '%.2f %s' % (value, unit)


def row(name, daemon_value, limit_value, unit, target_text, extra='', higher_is_better=True):
    ratio = None
    if daemon_value is not None and limit_value:
        ratio = daemon_value / limit_value if higher_is_better else limit_value / daemon_value
    met = ''
    if ratio is not None and target_text.startswith('>='):
        met = 'met' if ratio >= float(target_text[2:]) else 'MISSED'
    line = '%-38s %16s %16s %7s  %-8s %-6s %s' % (
        name, fmt(daemon_value, unit), fmt(limit_value, unit),
        '%.2f' % ratio if ratio is not None else 'n/a', target_text, met, extra)
    ROWS.append(line)
    print(line, flush=True)


def note_line(text):
    ROWS.append('  ' + text)
    print('  ' + text, flush=True)


def median_of(outcomes, key):
    good = [o[key] for o in outcomes if o.ok]
    return statistics.median(good) if good else None


def latency(outcomes):
    if not outcomes:
        return 'n/a'
    return '%d/%d' % (statistics.median(o['p50_us'] for o in outcomes),
                      statistics.median(o['p99_us'] for o in outcomes))


def longest(outcomes):
    values = [o.fields['max_us'] for o in outcomes if 'max_us' in o.fields]
    return '%.0f' % (max(values) / 1000) if values else 'n/a'


def errors(outcomes):
    return sum(o.fields.get('errors', 0) for o in outcomes)


def compare(name, daemon, limit, args, key, unit, target_text, cpu_per_gib=False, timeout=600, worst=False):
    """Alternates the two targets ARGS.rounds times and prints one row;
    worst adds the longest request of all rounds, errors included."""
    runs = {'daemon': [], 'limit': []}
    for _ in range(ARGS.rounds):
        for t in (daemon, limit):
            if t is None:
                continue
            runs[t.name].append(run_load(t, args, timeout))
    d = median_of(runs['daemon'], key)
    l = median_of(runs['limit'], key)
    extra = ''
    good = [o for o in runs['daemon'] if o.ok]
    lgood = [o for o in runs['limit'] if o.ok]
    if good or lgood:
        extra = 'p50/p99 us: daemon %s, limit %s' % (latency(good), latency(lgood))
    if worst:
        extra += '; max ms: daemon %s, limit %s; errors: daemon %s, limit %s' % (
            longest(runs['daemon']), longest(runs['limit']), errors(runs['daemon']), errors(runs['limit']))
    if key == 'rps' and good:
        extra += '; CPU us per request: daemon %.1f, limit %s' % (
            statistics.median(o.cpu / o['ok'] * 1e6 for o in good),
            '%.1f' % statistics.median(o.cpu / o['ok'] * 1e6 for o in lgood) if lgood else 'n/a')
    if cpu_per_gib and good:
        per = [o.cpu / (o['bytes'] / GIB) for o in good if o['bytes']]
        helper = [o.helper_cpu / (o['bytes'] / GIB) for o in good if o['bytes']]
        lim = [o.cpu / (o['bytes'] / GIB) for o in lgood if o['bytes']]
        extra += '; CPU s per GiB: daemon %.2f, its stand-ins %.2f, limit %s' % (
            statistics.median(per), statistics.median(helper),
            '%.2f' % statistics.median(lim) if lim else 'n/a')
    row(name, d, l, unit, target_text, extra)
    bad = [o.note for o in runs['daemon'] if not o.ok]
    if bad:
        note_line('daemon: ' + bad[0])
    bad = [o.note for o in runs['limit'] if not o.ok]
    if bad:
        note_line('limit: ' + bad[0])


# ------------------------------------------------------------------ scenarios

def make_tree(root, count):
    """A tree of small clean files, a few levels deep."""
    paths = []
    for i in range(count):
        d = os.path.join(root, 'd%02d' % (i % 10), 's%d' % (i % 3))
        os.makedirs(d, exist_ok=True)
        p = os.path.join(d, 'f%04d.txt' % i)
        with open(p, 'w') as f:
            f.write('small clean file %d\n' % i)
        paths.append(p)
    return paths


def selected(name):
    return not ARGS.only or name in ARGS.only.split(',')


def throughput_group(limit, tree, fildes_file):
    if not any(selected(n) for n in ('ping', 'ping1000', 'session', 'instream', 'scan', 'fildes', 'stream')):
        return
    daemon = DaemonTarget('vexad-speed', fast_service=ARGS.service == 'bench')
    try:
        if selected('ping'):
            compare('PING one-shot, TCP, 8 clients', daemon, limit,
                    ['--scenario', 'ping', '--clients', 8, '--threads', 2,
                     '--requests', scaled(40000, 4000)], 'rps', 'req/s', '>=0.8')
        if selected('ping1000'):
            # More clients connecting at once than a backlog of 128 holds.
            compare('PING one-shot, TCP, 1000 clients', daemon, limit,
                    ['--scenario', 'ping', '--clients', 1000, '--threads', 2,
                     '--requests', scaled(100000, 10000)], 'rps', 'req/s', '-', worst=True)
        if selected('session'):
            compare('PING pipelined, 8 sessions x 64', daemon, limit,
                    ['--scenario', 'session', '--clients', 8, '--window', 64, '--threads', 2,
                     '--requests', scaled(2000000, 100000)], 'rps', 'req/s', '>=0.7')
        if selected('instream'):
            compare('INSTREAM 256 MiB in 1 MiB chunks', daemon, limit,
                    ['--scenario', 'instream', '--clients', 1, '--requests', 1,
                     '--size', scaled(256 * MIB, 16 * MIB), '--chunk', MIB], 'mib_s', 'MiB/s', '>=0.7',
                    cpu_per_gib=True)
        if selected('scan'):
            compare('SCAN small files, TCP, 8 clients', daemon, limit,
                    ['--scenario', 'scan', '--clients', 8, '--scan-tree', tree,
                     '--requests', scaled(5000, 500)], 'rps', 'req/s', '-')
        if selected('fildes'):
            compare('FILDES 10000-byte file, 8 clients', daemon, limit,
                    ['--scenario', 'fildes', '--clients', 8, '--fildes-file', fildes_file,
                     '--requests', scaled(5000, 500)], 'rps', 'req/s', '-')
        if selected('stream'):
            compare('STREAM 64 KiB, 8 clients', daemon, limit,
                    ['--scenario', 'stream', '--clients', 8, '--size', 65536, '--chunk', 32768,
                     '--requests', scaled(2000, 200)], 'rps', 'req/s', '-')
        note_line('daemon VmHWM after these: %d KiB' % status_kb(daemon.pid, 'VmHWM'))
    finally:
        daemon.stop()


def memory_group(limit):
    """Peak memory, each run on a fresh daemon (VmHWM never falls): a 1 GiB
    INSTREAM, and clients that never read their replies."""
    if selected('instream1g'):
        size = scaled(GIB, 64 * MIB)
        args = ['--scenario', 'instream', '--clients', 1, '--requests', 1, '--size', size, '--chunk', MIB]
        with fresh_daemon('vexad-instream') as daemon:
            d = run_load(daemon, args, timeout=1200)
            hwm = status_kb(daemon.pid, 'VmHWM')
        lim = run_load(limit, args, timeout=1200)
        row('INSTREAM %d MiB to the stand-in' % (size // MIB), d['mib_s'] if d.ok else None,
            lim['mib_s'] if lim.ok else None, 'MiB/s', '-',
            'daemon VmHWM %d KiB after it (target < 65536)%s' % (hwm, '' if hwm < 65536 else ' MISSED'))
        if not d.ok:
            note_line('daemon: ' + d.note)
    if selected('noread'):
        # The first count is the target's; the second is large enough that
        # unbounded reply buffering would pass 64 MiB.
        for count in (100000, scaled(3000000, 300000)):
            with fresh_daemon('vexad-noread') as daemon:
                noread(daemon, count)


@contextlib.contextmanager
def fresh_daemon(label):
    daemon = DaemonTarget(label)
    try:
        note_line('%s at start: VmRSS %d KiB' % (label, status_kb(daemon.pid, 'VmRSS')))
        yield daemon
    finally:
        daemon.stop()


def noread(daemon, count):
    seen = {}

    def at_stall(line, proc):
        if line.startswith('STALLED'):
            seen['rss'] = status_kb(daemon.pid, 'VmRSS')
            seen['line'] = line.split(' ', 1)[1].strip()
            proc.stdin.write('\n')
            proc.stdin.flush()
    o = run_load(daemon, ['--scenario', 'noread', '--commands', count, '--sync', '--stall-ms', 1000],
                 on_line=at_stall)
    hwm = status_kb(daemon.pid, 'VmHWM')
    row('%d pipelined PINGs, replies unread' % count, o['ok'] if o.ok else None, None, 'replies', '-',
        'daemon VmRSS %s KiB at the stall (%s), VmHWM %d KiB (target < 65536)%s'
        % (seen.get('rss', '?'), seen.get('line', 'no stall'), hwm, '' if hwm < 65536 else ' MISSED'))
    if not o.ok:
        note_line('daemon: ' + o.note)


def idle_group(run_dir):
    if not selected('idle'):
        return
    count = scaled(10000, 1000)
    # A fresh limit too: memory freed by earlier scenarios would hide its growth.
    limit = LimitTarget(run_dir, 'idle-')
    daemon = DaemonTarget('vexad-idle')
    try:
        per = {}
        for t in (daemon, limit):
            base = status_kb(t.pid, 'VmRSS')
            seen = {}

            def at_ready(line, proc, t=t, seen=seen):
                if line.startswith('READY'):
                    seen['rss'] = status_kb(t.pid, 'VmRSS')
                    seen['fds'] = fd_count(t.pid)
                    proc.stdin.write('\n')
                    proc.stdin.flush()
            o = run_load(t, ['--scenario', 'idle', '--idle', count, '--sync'], on_line=at_ready)
            if o.ok and o['ok'] == count and 'rss' in seen:
                per[t.name] = (seen['rss'] - base) * 1024 / count
                if t is daemon:
                    note_line('daemon: VmRSS %d KiB before, %d KiB with %d idle connections (%d descriptors)'
                              % (base, seen['rss'], count, seen['fds']))
            elif t is daemon:
                note_line('daemon: ' + (o.note or 'only %s of %d connected' % (o.fields.get('ok'), count)))
        d, l = per.get('daemon'), per.get('limit')
        line = '%-38s %16s %16s %7s  %-8s %-6s' % (
            '%d idle connections: RSS each' % count, fmt(d, 'B'), fmt(l, 'B'),
            '%.2f' % (l / d) if d and l else 'n/a', '<=10 KiB',
            '' if d is None else ('met' if d <= 10240 else 'MISSED'))
        ROWS.append(line)
        print(line, flush=True)
    finally:
        daemon.stop()
        limit.stop()


def mixed_group(limit, tree, fildes_file):
    if not selected('mixed'):
        return
    daemon = DaemonTarget('vexad-mixed')
    try:
        common = ['--scenario', 'mixed', '--clients', 500, '--threads', 2, '--scan-tree', tree,
                  '--fildes-file', fildes_file, '--size', 65536, '--chunk', 16384]
        args = common + ['--requests', scaled(50000, 5000)]
        # A warm-up of the same size, so that the baseline holds the allocator's
        # steady state: what the allocator keeps after the first run is not a leak.
        run_load(daemon, args)
        time.sleep(0.5)
        base_fds, base_rss = fd_count(daemon.pid), status_kb(daemon.pid, 'VmRSS')
        d = run_load(daemon, args)
        try:
            daemon.suite.wait_fds_back(base_fds)
        except AssertionError as e:
            note_line('daemon: ' + str(e)[:300])
        after_fds, after_rss = fd_count(daemon.pid), status_kb(daemon.pid, 'VmRSS')
        lim = run_load(limit, args)
        row('mixed load, 500 clients', d['rps'] if d.ok else None, lim['rps'] if lim.ok else None, 'req/s', '-',
            'daemon: %s errors; fds %d -> %d; VmRSS %d -> %d KiB, VmHWM %d KiB'
            % (d.fields.get('errors', '?'), base_fds, after_fds, base_rss, after_rss,
               status_kb(daemon.pid, 'VmHWM')))
        if not d.ok:
            note_line('daemon: ' + d.note)
        if not lim.ok:
            note_line('limit: ' + lim.note)
    finally:
        daemon.stop()


def contscan_group(run_dir):
    """CONTSCAN of a tree of empty files on one daemon, ARGS.rounds times:
    the time and the daemon's CPU per file (medians), and the worst round
    trip of the PINGs sent every 20 ms on other connections meanwhile. The
    file-checking stand-in answers; the limit server has no such command."""
    if not selected('contscan'):
        return
    count = scaled(100000, 10000)
    tree = vxsuite.file_tree(run_dir.file('contscan-tree'), count)
    daemon = DaemonTarget('vexad-contscan')
    try:
        times, cpus, worst = [], [], []
        for _ in range(ARGS.rounds):
            pinger = vxfaults.Pinger(daemon.suite, interval=0.02, tag='bench').start()
            pinger.wait_count(1)
            before, start = cpu_seconds(daemon.pid), time.monotonic()
            with daemon.suite.client('bench') as c:
                c.send(b'nCONTSCAN ' + tree.encode() + b'\n')
                reply = vxsuite.read_to_end(c)
            elapsed, cpu = time.monotonic() - start, cpu_seconds(daemon.pid) - before
            latencies = pinger.stop()
            if reply != tree.encode() + b': OK\n':
                note_line('daemon: CONTSCAN replied %r' % reply[:200])
                return
            times.append(elapsed / count * 1e6)
            cpus.append(cpu / count * 1e6)
            worst.append(max(latencies) * 1000)
        row('CONTSCAN %d files: time per file' % count, statistics.median(times), None, 'us', '-',
            'daemon CPU us per file %.2f; VmHWM %d KiB' % (statistics.median(cpus), status_kb(daemon.pid, 'VmHWM')),
            higher_is_better=False)
        row('worst PING latency during that CONTSCAN', max(worst), None, 'ms', '-',
            'worst of each round: %s ms' % ', '.join('%.0f' % w for w in worst), higher_is_better=False)
    finally:
        daemon.stop()


def chain(root, levels, files):
    """`levels` directories of one-letter names one in another (paths of
    some 2 bytes a level), with `files` empty files at the bottom."""
    os.makedirs(root)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(levels):
            os.mkdir('d', dir_fd=fd)
            below = os.open('d', os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
        for i in range(files):
            os.close(os.open('f%04d' % i, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
    finally:
        os.close(fd)
    return root


def remove_chain(root):
    """Removes what chain() made, bottom up through descriptors: a walk by
    paths would pass the system's limit."""
    fds = [os.open(root, os.O_RDONLY | os.O_DIRECTORY)]
    try:
        while True:
            try:
                fds.append(os.open('d', os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fds[-1]))
            except FileNotFoundError:
                break
        for name in os.listdir(fds[-1]):
            os.unlink(name, dir_fd=fds[-1])
        for parent in reversed(fds[:-1]):
            os.rmdir('d', dir_fd=parent)
    finally:
        for fd in fds:
            os.close(fd)
    os.rmdir(root)


def walkers_group(run_dir):
    """PINGs on fresh connections, every 20 ms, while many sessions walk
    trees at once: their median and worst round trip (the target: every
    one within 25 ms), and whether every session got all its replies."""
    if not selected('walkers'):
        return
    fifos = run_dir.file('walk-fifos')
    os.mkdir(fifos)
    for i in range(5000):
        os.mkfifo(os.path.join(fifos, 'p%04d' % i))
    deep = chain(run_dir.file('walk-chain'), 2000, 2000)
    try:
        walkers_run(fifos, deep, vxsuite.file_tree(run_dir.file('walk-files'), 450))
    finally:
        remove_chain(deep)


def walkers_run(fifos, deep, files):
    # Columns: what walks, the tree, sessions, CONTSCANs each.
    scenarios = (('16 sessions walking 5,000 FIFOs', fifos, 16, scaled(100, 10)),
                 ('2 sessions walking a 2,000-level chain', deep, 2, scaled(6, 1)),
                 ('4 sessions walking a 2,000-level chain', deep, 4, scaled(3, 1)),
                 ('32 sessions walking 450 files', files, 32, scaled(60, 6)))
    for name, top, count, contscans in scenarios:
        daemon = DaemonTarget('vexad-walkers')
        try:
            pinger = vxfaults.Pinger(daemon.suite, interval=0.02, tag='bench').start()
            pinger.wait_count(1)
            sessions = []
            for _ in range(count):
                c = daemon.suite.client('benchlocal')
                c.sock.settimeout(600)
                c.send(b'nIDSESSION\n' + (b'nCONTSCAN ' + top.encode() + b'\n') * contscans + b'nEND\n')
                sessions.append(c)
            start = time.monotonic()
            want = b''.join(b'%d: %s: OK\n' % (n, top.encode()) for n in range(1, contscans + 1))
            whole = sum(vxsuite.read_to_end(c) == want for c in sessions)
            elapsed = time.monotonic() - start
            latencies = sorted(1000 * t for t in pinger.stop())
            for c in sessions:
                c.close()
            row(name, statistics.median(latencies), None, 'ms', '<=25', '%s: worst %.1f ms of %d PINGs; '
                '%d of %d sessions whole in %.1f s' % ('met' if latencies[-1] <= 25 else 'MISSED', latencies[-1],
                                                       len(latencies), whole, count, elapsed),
                higher_is_better=False)
        finally:
            daemon.stop()


def services_alone(run_dir, limit):
    """The two data services measured alone: the limit's sink and the daemon's
    network-data stand-in, each fed 1 MiB pieces."""
    size = scaled(256 * MIB, 16 * MIB)
    o = run_load(limit, ['--scenario', 'sink', '--sink', limit.sink_path, '--clients', 1, '--requests', 4,
                         '--size', size, '--chunk', MIB])
    sink = '%.0f MiB/s' % o['mib_s'] if o.ok else 'n/a: ' + o.note
    figures = []
    standin = ZomritStandIn(run_dir, '--credit', ARGS.credit, name='alone-zomrit').start()
    fast = subprocess.Popen([ZOMRIT_DRIVER, 'serve', run_dir.file('alone-fast.sock'), '--credit', str(ARGS.credit)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    fast.stdout.readline()
    try:
        for path in (standin.socket_path, run_dir.file('alone-fast.sock')):
            proc = subprocess.run([ZOMRIT_DRIVER, '--socket', path, '--size', str(size), '--chunk', str(MIB)],
                                  capture_output=True, text=True, timeout=600)
            fields = parse_result(proc.stdout)
            figures.append('%.0f MiB/s' % fields['mib_s'] if proc.returncode == 0 and fields
                           else 'n/a: ' + proc.stderr.strip()[:200])
    finally:
        standin.stop()
        fast.kill()
        fast.wait()
    note_line("alone: the limit's sink %s; network-data stand-in %s, bench service %s (credit %d; "
              "the daemon's throughput runs use the %s)"
              % (sink, figures[0], figures[1], ARGS.credit,
                 'bench service' if ARGS.service == 'bench' else 'stand-in'))


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < 10240:
        print('warning: descriptor limit %d; the idle scenario needs more than 10000' % hard)
    for path in (LOAD, LIMIT, ZOMRIT_DRIVER):
        if not os.access(path, os.X_OK):
            raise SystemExit('missing %s: build the bench targets first (bench/run.sh does)' % path)
    run_dir = RunDir()
    limit = None
    try:
        tree = os.path.join(run_dir.path, 'tree')
        make_tree(tree, 200)
        fildes_file = os.path.join(run_dir.path, 'fildes.bin')
        with open(fildes_file, 'wb') as f:
            f.write(b'clean data\n' * 909 + b'1')
        limit = LimitTarget(run_dir)
        print('%-38s %16s %16s %7s  %-8s %-6s %s' % ('scenario', 'daemon', 'limit', 'ratio', 'target', '', 'notes'))
        services_alone(run_dir, limit)
        throughput_group(limit, tree, fildes_file)
        memory_group(limit)
        idle_group(run_dir)
        mixed_group(limit, tree, fildes_file)
        contscan_group(run_dir)
        walkers_group(run_dir)
    finally:
        if limit:
            limit.stop()
        if ARGS.keep:
            print('run directory kept: ' + run_dir.path)
        else:
            run_dir.cleanup()


if __name__ == '__main__':
    main()
