"""The two stand-in checking services, and the link probe, for black-box tests.

Stand-ins (binaries in $VX_BUILD_DIR/tools; both print this with --help):

    vx-gurdek-standin --socket PATH [--transcript FILE] [--transcript-limit N] [--refuse CODE]
        [--open-delay MS] [--batch N] [--order arrival|reverse|name]
        [--hold-until PATH] [--fault KIND[:ARG]@K ...]
      answers OPEN_PROXY_REQUEST (refused with error CODE, or MS late), then
      every PROXY_SCAN_REQUEST with a kz::ScanReport for the file; reads only
      regular files (a FIFO or device: SE_FILE_NOT_REGULAR; missing:
      SE_FILE_NOT_FOUND). --batch N collects N requests and answers them in
      the --order given, so that tests never depend on readdir order.
      Faults, after the K-th request of a connection (0: right after the
      proxy answer): alarm[:CODE] (PROXY_ALARM, without error unless CODE),
      garbage (a frame that does not parse), unknown-serial (a response for
      serial 4000000000), ignored-tag (START_SCAN_RESPONSE), open (another
      OPEN_PROXY_RESPONSE, without error), close.
      --transcript-limit N cuts a frame's text form past N bytes (ends "...").
      --hold-until PATH checks each file when its request comes but keeps
      the answers until PATH exists, then sends them in order ("# RELEASE
      n") and answers as usual.

    vx-zomrit-standin --socket PATH [--transcript FILE] [--credit N]
        [--regrant now|never|delay:MS | --script C1,C2,...] [--after-hello C1,...]
        [--keep-dir DIR] [--keep-bytes N] [--hold-until PATH] [--read-until PATH]
        [--verdict-at scan|init]
        [--fault KIND[:ARG]@K ...]
      expects HELLO first, grants N bytes (default 65536; 0 grants nothing),
      gives back what each DATA_CHUNK consumed (now, never, MS later), or
      answers the k-th DATA_CHUNK with ADJUST_WINDOW Ck (--after-hello: signed
      changes sent right after the initial credit); keeps each job's
      bytes (DIR/job-<id>.bin) and answers SCAN_REQUEST with a report whose
      object is "stream", or ALARM. Notes "# VIOLATION" when a connection sent
      more than the credit granted so far. Faults, after the K-th frame
      following HELLO: alarm[:CODE] (ALARM for that frame's job), get-data,
      data-chunk, unknown-job (SCAN_RESPONSE for job 4000000000), garbage,
      close. --hold-until PATH keeps everything it would send after HELLO
      (credit, answers) until PATH exists, then sends it in order ("# RELEASE
      n") and goes on as usual; --verdict-at init answers each job at its
      INIT, before any data (its later frames are dropped). --keep-bytes N
      keeps only each job's first N bytes (a huge job costs it no memory);
      --read-until PATH reads nothing after the initial credit until PATH
      exists ("# READ resumed"), so that what the daemon sends waits in its
      own queue.

    Transcript lines: '<dir> <ms> <TAG> <text form>', dir '<' received, '>'
    sent, '#' an event (LISTEN, ACCEPT n, EOF why, CLOSE, JOB id bytes n,
    NO_ANSWER, RELEASE n, FAIL why, VIOLATION why). A DATA_CHUNK above 256 bytes reads
    'job_id: N data_size: M'.

Markers in a file's content or a job's bytes, each at the start of a line:

    the standard 68-byte anti-virus test file   SE_KNOWN_VIRUS "EICAR-Test-File"
    VXTEST:VIRUS <type> <name>          a detection (kz::VirusType name or number)
    VXTEST:SCANERROR <error>            the report's error (kz::ScanError)
    VXTEST:ITEM <object> <type> <name>  a nested report with one detection
    VXTEST:ITEMERROR <object> <error>   a nested report with an error
    VXTEST:FAIL <code>                  response-level error (kz::ErrorCode):
                                        `error` in PROXY_SCAN_RESPONSE, or ALARM
    VXTEST:NOREPORT                     a response without report and error
    VXTEST:NOANSWER                     no response

The probe ($VX_BUILD_DIR/tests/probe_links) is the real application object
under vx-launcher with the two links driven from standard input (its source
lists the commands: gscan, gcont, gstop, zinit, zdata, zscan, zreset, zstream,
zacquire, zrelease, zcredit, zstop, echo) and their results on standard output
(GREPORT/ZREPORT id <report text form>, GERROR/ZERROR value category message,
ACQUIRED, CREDIT, REPLENISHED, STREAMED). Its endpoint tag is "probe".

    gurdek = GurdekStandIn(run_dir, '--batch', 3).start()
    probe = Probe(run_dir, gurdek=gurdek.socket_path).start()
    probe.send('gscan 1 /some/file')
    probe.wait_output(r'^GREPORT 1 ')
"""

import os
import re
import subprocess

from vxharness import BUILD_DIR, Daemon, endpoint, held_stopped, make_config, wait_until

GURDEK_STANDIN = os.path.join(BUILD_DIR, 'tools', 'vx-gurdek-standin')
ZOMRIT_STANDIN = os.path.join(BUILD_DIR, 'tools', 'vx-zomrit-standin')
PROBE = os.path.join(BUILD_DIR, 'tests', 'probe_links')

# In two halves so that this source is not itself the test file.
EICAR = b'X5O!P%@AP[4\\PZX54(P^)7CC)7}$' + b'EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
EICAR_NAME = 'EICAR-Test-File'

PROBE_TAG = 'probe'


def marker(*lines):
    """Content made of markers, one a line."""
    return b''.join(b'VXTEST:' + line.encode() + b'\n' for line in lines)


# A transcript's finished lines, read as the harness reads its own.
read_lines = Daemon._lines


def wait_lines(source, regex, count, timeout, what):
    def ready():
        found = [line for line in source() if re.search(regex, line)]
        return found if len(found) >= count else None
    try:
        return wait_until(ready, timeout, what)
    except AssertionError:
        raise AssertionError('timed out waiting for %d x %r in %s:\n%s'
                             % (count, regex, what, '\n'.join(source())))


class StandIn:
    """One stand-in service process and its transcript."""

    def __init__(self, run_dir, program, name, *args):
        self.socket_path = run_dir.file(name + '.sock')
        self.transcript_path = run_dir.file(name + '.transcript')
        self.stderr_path = run_dir.file(name + '.stderr')
        self.args = [program, '--socket', self.socket_path,
                     '--transcript', self.transcript_path] + [str(a) for a in args]
        self.proc = None

    def start(self):
        with open(self.stderr_path, 'wb') as err:
            self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err)
        wait_until(lambda: self.find(r'^# \d+ LISTEN ') or self.proc.poll() is not None,
                   what='the stand-in to listen')
        if self.proc.poll() is not None:
            raise AssertionError('%s ended: %s' % (self.args[0], open(self.stderr_path).read()))
        return self

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stopped(self):
        """A context manager: the stand-in held stopped; what the daemon
        sends waits in its socket."""
        return held_stopped(self.proc.pid)

    def lines(self):
        return read_lines(self.transcript_path)

    def find(self, regex):
        for line in self.lines():
            if re.search(regex, line):
                return line
        return None

    def matching(self, regex):
        return [line for line in self.lines() if re.search(regex, line)]

    def wait(self, regex, count=1, timeout=10):
        return wait_lines(self.lines, regex, count, timeout, self.transcript_path)

    def frames(self, tag, direction='<'):
        """The text forms of the frames of one tag received (or sent)."""
        prefix = re.compile(r'^%s \d+ %s (.*)$' % (re.escape(direction), re.escape(tag)))
        return [m.group(1) for m in map(prefix.match, self.lines()) if m]

    def received(self):
        """(TAG, text form) of every frame received, in order."""
        out = []
        for line in self.lines():
            m = re.match(r'^< \d+ (\S+) ?(.*)$', line)
            if m:
                out.append((m.group(1), m.group(2)))
        return out


def GurdekStandIn(run_dir, *args, name='gurdek'):
    return StandIn(run_dir, GURDEK_STANDIN, name, *args)


def ZomritStandIn(run_dir, *args, name='zomrit'):
    return StandIn(run_dir, ZOMRIT_STANDIN, name, *args)


def probe_config(section=None, **fields):
    """A configuration with the "probe" endpoint: detection switches among
    `fields` and everything in `section` go into its section, the other
    fields are global."""
    section_fields = {k: v for k, v in fields.items() if k.startswith('detect_')}
    section_fields.update(section or {})
    global_fields = {k: v for k, v in fields.items() if not k.startswith('detect_')}
    return lambda run_dir: make_config(
        endpoints=[endpoint(PROBE_TAG, local=run_dir.file('probe-endpoint.sock'), **section_fields)],
        **global_fields)


class Probe(Daemon):
    """The probe under vx-launcher; commands on its standard input."""

    # Commands go to the probe through the launcher's standard input.
    STDIN = subprocess.PIPE

    def __init__(self, run_dir, config=None, env=None, name='probe', **kw):
        if config is None:
            config = probe_config()
        if callable(config):
            config = config(run_dir)
        super().__init__(run_dir, config=config, env=env, name=name, **kw)
        self.args = self.args[:self.args.index('--') + 1] + [PROBE]

    def wait_configured(self):
        self.wait_output(r'^CONFIG$')

    def send(self, *commands):
        """One input line: the commands run together in one event handler."""
        self.stdin.write(('; '.join(commands) + '\n').encode('utf-8', 'surrogateescape'))
        self.stdin.flush()

    def sync(self, token='sync'):
        """Waits until every command sent so far has run."""
        self.send('echo ' + token)
        self.wait_output('^%s$' % re.escape(token))

    def close_input(self):
        if self.stdin and not self.stdin.closed:
            self.stdin.close()

    def output(self):
        return [line.rstrip() for line in read_lines(self.stdout_path)]

    def wait_output(self, regex, count=1, timeout=10):
        return wait_lines(self.output, regex, count, timeout, 'the probe output')

    def reports(self, prefix='GREPORT'):
        """(job id, report text form) of every report printed, in order."""
        out = []
        for line in self.output():
            m = re.match(r'^%s (\d+) ?(.*)$' % prefix, line)
            if m:
                out.append((int(m.group(1)), m.group(2)))
        return out

    def log(self):
        return [line for line in self.stderr().split('\n') if line]

    def finish(self, timeout=10):
        """Ends the input; the probe stops both links and exits with 0."""
        self.close_input()
        return self.wait_exit(timeout)

    def kill(self):
        self.close_input()
        super().kill()


def text_report(obj=None, error=None, viruses=(), items=()):
    """The probe's text form of a report: object, virus list, error, items."""
    parts = []
    if obj is not None:
        parts.append('object: %s' % text_quote(obj))
    for vtype, vname in viruses:
        parts.append('virus { type: %s name: %s }' % (vtype, text_quote(vname)))
    if error is not None:
        parts.append('error: %s' % error)
    for item in items:
        parts.append('item { %s }' % item)
    return ' '.join(parts)


def text_quote(value):
    """A string as protobuf's text format prints it (bytes escaped in octal)."""
    if isinstance(value, str):
        value = value.encode('utf-8', 'surrogateescape')
    out = []
    for b in value:
        c = chr(b)
        if c == '"':
            out.append('\\"')
        elif c == '\\':
            out.append('\\\\')
        elif c == "'":
            out.append("\\'")
        elif c == '\n':
            out.append('\\n')
        elif c == '\r':
            out.append('\\r')
        elif c == '\t':
            out.append('\\t')
        elif 0x20 <= b < 0x7f:
            out.append(c)
        else:
            out.append('\\%03o' % b)
    return '"' + ''.join(out) + '"'
