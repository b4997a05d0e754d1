"""The file-checking link's report rules, as one table of scenarios.

Each row builds a fixture tree, starts the file-checking stand-in with an
answer order, drives the link from the probe and compares the reports that
reach the callback, in order, with the requests the stand-in received.
"""

import os
import re
import socket
import unittest

from vxharness import VexadTestCase
from vxstandins import (EICAR, EICAR_NAME, GurdekStandIn, Probe, marker, probe_config,
                        text_report)

CLEAN = b'nothing to see here\n'
KNOWN = ('SE_KNOWN_VIRUS', EICAR_NAME)

FIFO = ('fifo',)
SOCKET = ('socket',)
DIR = ('dir',)


def link(target):
    return ('link', target)


def locked_dir():
    return ('dir', 0o000)


# A looping link of this name would add a line to the log.
FORGED = 'x\nError: Monitor connection: forged line'


def sorted_by_name(batch):
    return ['--batch', batch, '--order', 'name']


# Columns: name, tree {relative path: content or kind}, stand-in options,
# command lines (each runs in one event handler), expected reports
# [(job, object, error, viruses, items)], expected requests (a list of
# (serial, path) in order, or a set of paths), jobs that must finish, jobs
# that must not, log lines that must appear and that must not, extra case
# options.
CASES = [
    dict(name='scan of one clean file',
         tree={'a': CLEAN},
         commands=['gscan 1 {r}/./a'],
         reports=[(1, '{r}/./a')],
         requests=[(0, '{r}/./a')],
         finished=[1]),
    dict(name='scan of a directory whose first answer is infected',
         tree={'d/a': EICAR, 'd/b': CLEAN, 'd/c': CLEAN},
         standin=sorted_by_name(3),
         commands=['gscan 1 {r}/d'],
         reports=[(1, '{r}/d/a', None, [KNOWN])],
         requests={'{r}/d/a', '{r}/d/b', '{r}/d/c'},
         finished=[1]),
    dict(name='a job is held until its last answer',
         tree={'d/a': EICAR, 'd/b': marker('NOANSWER'), 'd/c': CLEAN,
               's/x': CLEAN, 's/y': CLEAN, 's/z': CLEAN},
         standin=sorted_by_name(3),
         commands=['gscan 1 {r}/d; gscan 2 {r}/s'],
         reports=[(1, '{r}/d/a', None, [KNOWN]), (2, '{r}/s')],
         finished=[2], unfinished=[1]),
    dict(name='contscan with two infected files',
         tree={'d/a': CLEAN, 'd/v1': EICAR, 'd/v2': marker('VIRUS SE_KNOWN_VIRUS Second.Virus')},
         standin=sorted_by_name(3),
         commands=['gcont 1 {r}/d'],
         reports=[(1, '{r}/d/v1', None, [KNOWN]),
                  (1, '{r}/d/v2', None, [('SE_KNOWN_VIRUS', 'Second.Virus')])],
         finished=[1]),
] + [
    dict(name='contscan all clean, answered in %s order' % order,
         tree={'d/a': CLEAN, 'd/b': CLEAN, 'd/c': CLEAN},
         standin=['--batch', 3, '--order', order],
         commands=['gcont 1 {r}/d'],
         reports=[(1, '{r}/d')],
         finished=[1])
    for order in ('arrival', 'reverse', 'name')
] + [
    dict(name='contscan whose last answer is a response-level error',
         tree={'d/a': CLEAN, 'd/b': marker('FAIL EC_PERMISSION_DENIED')},
         standin=sorted_by_name(2),
         commands=['gcont 1 {r}/d'],
         reports=[(1, '{r}/d', 'SE_NO_ACCESS'), (1, '{r}/d')],
         finished=[1]),
    dict(name='scan with a response-level error first and a clean answer last',
         tree={'d/a': marker('FAIL EC_PERMISSION_DENIED'), 'd/b': CLEAN},
         standin=sorted_by_name(2),
         commands=['gscan 1 {r}/d'],
         reports=[(1, '{r}/d', 'SE_NO_ACCESS'), (1, '{r}/d')],
         finished=[1]),
    dict(name='scan with a response-level error last',
         tree={'d/a': CLEAN, 'd/b': marker('FAIL EC_NO_SUCH_ENTRY')},
         standin=sorted_by_name(2),
         commands=['gscan 1 {r}/d'],
         reports=[(1, '{r}/d', 'SE_FILE_NOT_FOUND')],
         finished=[1]),
    dict(name='after the detection a scan passes on no failure either',
         tree={'d/a': EICAR, 'd/b': marker('FAIL EC_PERMISSION_DENIED'), 'd/c': marker('SCANERROR SE_READ_ERROR')},
         standin=sorted_by_name(3),
         commands=['gscan 1 {r}/d'],
         reports=[(1, '{r}/d/a', None, [KNOWN])],
         finished=[1]),
    dict(name='contscan whose last answer is a response-level error after a detection',
         tree={'d/a': EICAR, 'd/b': marker('FAIL EC_PERMISSION_DENIED')},
         standin=sorted_by_name(2),
         commands=['gcont 1 {r}/d'],
         reports=[(1, '{r}/d/a', None, [KNOWN]), (1, '{r}/d', 'SE_NO_ACCESS')],
         finished=[1]),
    dict(name='a report with both an error and a virus does not end a scan',
         tree={'d/a': marker('SCANERROR SE_READ_ERROR', 'VIRUS SE_KNOWN_VIRUS Both.Virus'), 'd/b': EICAR},
         standin=sorted_by_name(2),
         commands=['gscan 1 {r}/d'],
         reports=[(1, '{r}/d/a', 'SE_READ_ERROR', [('SE_KNOWN_VIRUS', 'Both.Virus')]),
                  (1, '{r}/d/b', None, [KNOWN])],
         finished=[1]),
    dict(name='a nested infected item counts as a detection',
         tree={'d/a': marker('ITEM a.zip/in.exe SE_KNOWN_VIRUS Inner.Virus'), 'd/b': EICAR},
         standin=sorted_by_name(2),
         commands=['gscan 1 {r}/d'],
         reports=[(1, '{r}/d/a', None, [],
                   [text_report('a.zip/in.exe', viruses=[('SE_KNOWN_VIRUS', 'Inner.Virus')])])],
         finished=[1]),
    dict(name='a detection the endpoint does not report does not end a scan',
         tree={'d/a': marker('VIRUS SE_ADWARE Ad.Banner'), 'd/b': EICAR},
         standin=sorted_by_name(2),
         commands=['gscan 1 {r}/d'],
         reports=[(1, '{r}/d/b', None, [KNOWN])],
         finished=[1]),
    dict(name='a detection the endpoint reports ends a scan',
         tree={'d/a': marker('VIRUS SE_ADWARE Ad.Banner'), 'd/b': EICAR},
         standin=sorted_by_name(2),
         config=dict(detect_adware=True),
         commands=['gscan 1 {r}/d'],
         reports=[(1, '{r}/d/a', None, [('SE_ADWARE', 'Ad.Banner')])],
         finished=[1]),
    dict(name='an empty directory',
         tree={'e': DIR},
         commands=['gscan 1 {r}/e'],
         reports=[(1, '{r}/e')],
         requests=[],
         finished=[1]),
    dict(name='a directory of a FIFO, a socket and a dangling link',
         tree={'s/fifo': FIFO, 's/sock': SOCKET, 's/dangling': link('{r}/missing')},
         commands=['gcont 1 {r}/s'],
         reports=[(1, '{r}/s')],
         requests=[],
         finished=[1],
         log=[r'^Debug: Skipped non-regular file: "{r}/s/fifo"$',
              r'^Debug: Skipped non-regular file: "{r}/s/sock"$',
              r'^Debug: Skipped non-regular file: "{r}/s/dangling"$']),
    dict(name='a logged path is quoted, with & before every " and &',
         tree={'s/a"b&c': FIFO},
         commands=['gcont 1 {r}/s'],
         reports=[(1, '{r}/s')],
         requests=[],
         finished=[1],
         log=[r'^Debug: Skipped non-regular file: "{r}/s/a&"b&&c"$']),
    dict(name='a name cannot forge a log line: a line feed in it is written as \\x0a',
         tree={'s/sub/' + FORGED: link('{r}/s/sub/' + FORGED)},
         commands=['gcont 1 {r}/s'],
         reports=[(1, '{r}/s')],
         requests=[],
         finished=[1],
         log=[r'^Warning: Skipped file: "{r}/s/sub/x\\x0aError: Monitor connection: forged line": '
              r'Too many levels of symbolic links$'],
         nolog=[r'^Error: Monitor connection']),
    dict(name='every control character of a logged name is written as \\xhh',
         tree={'s/a\tb\rc\x01d\x7fe\x1ff': FIFO},
         commands=['gcont 1 {r}/s'],
         reports=[(1, '{r}/s')],
         requests=[],
         finished=[1],
         log=[r'^Debug: Skipped non-regular file: "{r}/s/a\\x09b\\x0dc\\x01d\\x7fe\\x1ff"$']),
    dict(name='a missing path',
         tree={},
         commands=['gscan 1 {r}/missing'],
         reports=[(1, '{r}/missing', 'SE_FILE_NOT_FOUND')],
         requests=[],
         finished=[1]),
    dict(name='a path with a NUL byte names no file, however its head resolves',
         tree={'d/a': CLEAN},
         commands=['gscan 1 {r}/d\0x', 'gcont 2 {r}/d/a\0x'],
         reports=[(1, '{r}/d\0x', 'SE_FILE_NOT_FOUND'), (2, '{r}/d/a\0x', 'SE_FILE_NOT_FOUND')],
         requests=[],
         finished=[1, 2]),
    dict(name='a FIFO given directly is sent as one request',
         tree={'f': FIFO},
         commands=['gscan 1 {r}/f'],
         reports=[(1, '{r}/f', 'SE_FILE_NOT_REGULAR')],
         requests=[(0, '{r}/f')],
         finished=[1]),
    dict(name='links to a directory are walked, links to a file requested under their own path',
         tree={'e/x': EICAR, 'c': CLEAN, 'd/to_dir': link('{r}/e'), 'd/to_file': link('{r}/c')},
         standin=sorted_by_name(2),
         commands=['gcont 1 {r}/d'],
         reports=[(1, '{r}/d/to_dir/x', None, [KNOWN])],
         requests={'{r}/d/to_dir/x', '{r}/d/to_file'},
         finished=[1]),
    dict(name='a trailing slash adds no second slash',
         tree={'d/a': CLEAN},
         commands=['gscan 1 {r}/d/'],
         reports=[(1, '{r}/d/')],
         requests=[(0, '{r}/d/a')],
         finished=[1]),
    dict(name='held jobs start in ascending id and serials continue across jobs',
         tree={'a': CLEAN, 'b': CLEAN},
         commands=['gscan 5 {r}/a; gscan 3 {r}/b', 'gscan 7 {r}/a'],
         reports=[(3, '{r}/b'), (5, '{r}/a'), (7, '{r}/a')],
         requests=[(0, '{r}/b'), (1, '{r}/a'), (2, '{r}/a')],
         finished=[3, 5, 7]),
    dict(name='held jobs that end at their start do not disturb the others',
         tree={'a': CLEAN, 'e': DIR},
         commands=['gscan 3 {r}/a; gscan 1 {r}/missing; gcont 2 {r}/e'],
         reports=[(1, '{r}/missing', 'SE_FILE_NOT_FOUND'), (2, '{r}/e'), (3, '{r}/a')],
         requests=[(0, '{r}/a')],
         finished=[1, 2, 3]),
    dict(name='links back to a directory on the walk path are skipped',
         tree={'d/a': CLEAN, 'd/l1': link('.'), 'd/l2': link('.')},
         commands=['gcont 1 {r}/d'],
         reports=[(1, '{r}/d')],
         requests=[(0, '{r}/d/a')],
         finished=[1],
         log=[r'^Debug: Skipped directory cycle: "{r}/d/l1"$',
              r'^Debug: Skipped directory cycle: "{r}/d/l2"$']),
    dict(name='an unreadable top directory is answered with its error',
         tree={'p': locked_dir()},
         commands=['gscan 1 {r}/p'],
         reports=[(1, '{r}/p', 'SE_NO_ACCESS')],
         requests=[],
         finished=[1],
         unprivileged=True,
         log=[r'^Warning: Skipped dir: "{r}/p": Permission denied$']),
    dict(name='a top directory that can be listed but not searched is answered with its error',
         tree={'n': ('dir', 0o444), 'n/a': CLEAN},
         commands=['gscan 1 {r}/n'],
         reports=[(1, '{r}/n', 'SE_NO_ACCESS')],
         requests=[],
         finished=[1],
         unprivileged=True,
         log=[r'^Warning: Skipped file: "{r}/n/a": Permission denied$']),
    dict(name='a directory below the top that can be listed but not searched is skipped',
         tree={'q/a': CLEAN, 'q/n': ('dir', 0o444), 'q/n/b': CLEAN},
         commands=['gcont 1 {r}/q'],
         reports=[(1, '{r}/q')],
         requests=[(0, '{r}/q/a')],
         finished=[1],
         unprivileged=True,
         log=[r'^Warning: Skipped file: "{r}/q/n/b": Permission denied$']),
    dict(name='an unreadable directory below the top is skipped',
         tree={'q/a': CLEAN, 'q/sub': locked_dir()},
         commands=['gcont 1 {r}/q'],
         reports=[(1, '{r}/q')],
         requests=[(0, '{r}/q/a')],
         finished=[1],
         unprivileged=True,
         log=[r'^Warning: Skipped dir: "{r}/q/sub": Permission denied$']),
]

NOBODY = 65534


def build_tree(root, tree):
    os.makedirs(root)
    later = []
    for name, content in sorted(tree.items()):
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(content, bytes):
            with open(path, 'wb') as f:
                f.write(content)
        elif content[0] == 'dir':
            os.makedirs(path, exist_ok=True)
            if len(content) > 1:
                later.append((path, content[1]))
        elif content[0] == 'fifo':
            os.mkfifo(path)
        elif content[0] == 'socket':
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.bind(path)
        elif content[0] == 'link':
            os.symlink(content[1].replace('{r}', root), path)
    for path, mode in later:
        os.chmod(path, mode)


class ReportRulesTest(VexadTestCase):

    def test_report_rules(self):
        for number, case in enumerate(CASES):
            with self.subTest(case['name']):
                self.run_case(number, case)

    def run_case(self, number, case):
        root = self.run_dir.file('c%d' % number)
        build_tree(root, case['tree'])
        self.addCleanup(lambda: [os.chmod(os.path.join(d, n), 0o755)
                                 for d, dirs, _ in os.walk(root) for n in dirs])
        r = lambda text: text.replace('{r}', root)

        gurdek = GurdekStandIn(self.run_dir, *case.get('standin', []), name='g%d' % number)
        self.addCleanup(gurdek.stop)
        gurdek.start()
        env = None
        if case.get('unprivileged'):
            if os.geteuid() != 0:
                self.skipTest('needs root to drop to another user')
            env = dict(os.environ, VX_PROBE_UID=str(NOBODY))
            os.chmod(self.run_dir.path, 0o777)
            os.chmod(root, 0o755)
            os.chmod(gurdek.socket_path, 0o777)
        probe = Probe(self.run_dir, config=probe_config(**case.get('config', {})),
                      gurdek=gurdek.socket_path, env=env, name='p%d' % number)
        self.addCleanup(probe.kill)
        probe.start()

        for line in case['commands']:
            probe.send(r(line))
        expected = [(job, text_report(r(obj), *rest[:1],
                                      viruses=rest[1] if len(rest) > 1 else (),
                                      items=rest[2] if len(rest) > 2 else ()))
                    for job, obj, *rest in case['reports']]
        probe.wait_output(r'^GREPORT ', count=len(expected))
        for job in case.get('finished', []):
            probe.wait_log(r'\): removing job: %d$' % job)
        self.assertEqual(probe.reports(), expected)
        for job in case.get('unfinished', []):
            self.assertFalse([l for l in probe.log() if re.search(r'\): removing job: %d$' % job, l)])

        requests = [re.match(r'.*serial: (\d+) path: "(.*)"$', text).groups()
                    for text in gurdek.frames('PROXY_SCAN_REQUEST')]
        requests = [(int(serial), path) for serial, path in requests]
        if isinstance(case.get('requests'), set):
            self.assertEqual({path for _, path in requests}, {r(p) for p in case['requests']})
            self.assertEqual([serial for serial, _ in requests], list(range(len(requests))))
        elif 'requests' in case:
            self.assertEqual(requests, [(serial, r(path)) for serial, path in case['requests']])
        log = probe.log()
        for regex in case.get('log', []):
            pattern = regex.replace('{r}', re.escape(root))
            self.assertTrue([l for l in log if re.search(pattern, l)], '%s not in log:\n%s'
                            % (pattern, '\n'.join(log)))
        for regex in case.get('nolog', []):
            self.assertEqual([l for l in log if re.search(regex, l)], [])
        self.assertEqual(probe.finish(), 0)
        self.assertFalse(gurdek.matching(r'^# \d+ (FAIL|BAD_MARKER) '))


if __name__ == '__main__':
    unittest.main()
