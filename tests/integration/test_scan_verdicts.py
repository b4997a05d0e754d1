"""SCAN, MULTISCAN and CONTSCAN verdict lines over the fixture tree.

Each row sends one command outside a session and reads everything up to the
daemon's close; it also checks which paths the file-checking stand-in was
asked for, and that the daemon's descriptor count is back afterwards.
"""

import os
import re
import unittest

import vxsuite

OK, FOUND = 'OK', 'FOUND'


class ScanVerdictTest(vxsuite.SharedSuiteCase):
    def p(self, name):
        return self.suite.tree.path(name)

    def scan(self, command, path, tag='strict', style='n'):
        """Sends one path command; returns (reply bytes, paths requested)."""
        if isinstance(path, str):
            path = path.encode()
        mark = self.suite.gurdek.mark()
        if style == 'n':
            request = b'n' + command.encode() + b' ' + path + b'\n'
        elif style == 'z':
            request = b'z' + command.encode() + b' ' + path + b'\0'
        else:
            request = command.encode() + b' ' + path + b'\n'
        with self.suite.client(tag) as c:
            c.send(request)
            reply = vxsuite.read_to_end(c)
        requested = [vxsuite.unescape(re.search(r'path: "((?:[^"\\]|\\.)*)"', f).group(1))
                     for f in self.suite.gurdek.frames('PROXY_SCAN_REQUEST', since=mark)]
        self.suite.wait_fds_back()
        return reply, requested

    def line(self, path, verdict, end=b'\n'):
        if isinstance(path, str):
            path = path.encode()
        return path + b': ' + verdict.encode() + end

    def test_single_objects(self):
        eicar = vxsuite.EICAR_NAME + ' FOUND'
        rows = [
            # command, path name, endpoint, verdict
            ('SCAN', 'clean.txt', 'strict', 'OK'),
            ('SCAN', 'eicar.com', 'strict', eicar),
            ('MULTISCAN', 'eicar.com', 'strict', eicar),
            ('CONTSCAN', 'eicar.com', 'strict', eicar),
            ('SCAN', 'nested.zip', 'strict', 'Inner.Virus FOUND'),
            ('SCAN', 'read_error.bin', 'strict', 'Read error. ERROR'),
            # Items are looked at before the report's own error.
            ('SCAN', 'error_and_item.zip', 'strict', 'Inner.Virus FOUND'),
            ('SCAN', 'denied.bin', 'strict', 'Permission denied. ERROR'),
            ('MULTISCAN', 'denied.bin', 'strict', 'Permission denied. ERROR'),
            ('SCAN', 'adware.bin', 'strict', 'OK'),
            ('SCAN', 'adware.bin', 'relaxed', 'Ad.Banner FOUND'),
            # A type switched off never hides a known virus after it.
            ('SCAN', 'adware_then_virus.bin', 'strict', 'Real.Virus FOUND'),
            ('SCAN', 'adware_then_virus.bin', 'relaxed', 'Ad.Banner FOUND'),
            # Nested reports in order: the first that gives a verdict wins,
            # and one of a type switched off gives none.
            ('SCAN', 'items_adware_then_virus.zip', 'strict', 'Real.Virus FOUND'),
            ('SCAN', 'items_adware_then_virus.zip', 'relaxed', 'Ad.Banner FOUND'),
            ('SCAN', 'items_error_then_virus.zip', 'strict', 'Read error. ERROR'),
            # A password-protected object yields to a detection elsewhere.
            ('SCAN', 'password_and_item.zip', 'strict', 'Inner.Virus FOUND'),
            ('SCAN', 'link_to_clean', 'strict', 'OK'),
            ('SCAN', 'link_to_eicar', 'local', eicar),
            # A FIFO given directly is sent; the service refuses it.
            ('SCAN', 'fifo', 'strict', 'Not a regular file. ERROR'),
        ]
        for command, name, tag, verdict in rows:
            with self.subTest(command=command, name=name, tag=tag):
                reply, requested = self.scan(command, self.p(name), tag)
                self.assertEqual(reply, self.line(self.p(name), verdict))
                self.assertEqual(requested, [self.p(name).encode()])

    def test_failures_before_any_request(self):
        rows = [
            (self.p('missing'), 'File not found. ERROR'),
            (self.p('clean.txt') + '/below', 'File not found. ERROR'),
            (self.p('dangling_link'), 'File not found. ERROR'),
            (self.suite.tree.long_path, 'Path or filename is too long. ERROR'),
            # The carriage return belongs to the path; the line shows it as \r.
            (self.p('clean.txt') + '\r', 'File not found. ERROR', self.p('clean.txt') + r'\r'),
        ]
        for path, verdict, *shown in rows:
            for command in ('SCAN', 'CONTSCAN'):
                with self.subTest(path=path[-40:], command=command):
                    reply, requested = self.scan(command, path)
                    self.assertEqual(reply, self.line(shown[0] if shown else path, verdict))
                    self.assertEqual(requested, [])

    def test_styles(self):
        path = self.p('clean.txt')
        for style, end in (('n', b'\n'), ('z', b'\0'), ('plain', b'\n')):
            with self.subTest(style=style):
                reply, requested = self.scan('SCAN', path, style=style)
                self.assertEqual(reply, self.line(path, 'OK', end))
                self.assertEqual(requested, [path.encode()])

    def test_password_protected_reads_ok_with_info_line(self):
        path = self.p('password.zip')
        reply, _ = self.scan('SCAN', path)
        self.assertEqual(reply, self.line(path, 'OK'))
        self.suite.daemon.wait_log(re.escape('%s: File "%s" ignored: password protected' % (path, path)))

    def test_password_protected_name_cannot_forge_a_log_line(self):
        # Sent in the z style, whose terminator a path cannot hold.
        path = self.suite.tree.write('pw\x1b\nError: forged.zip', vxsuite.marker('SCANERROR SE_PASSWORD_PROTECTED'))
        reply, _ = self.scan('SCAN', path, style='z')
        self.assertEqual(reply, self.line(path, 'OK', b'\0'))
        logged = path.replace('\x1b', '\\x1b').replace('\n', '\\x0a')
        self.suite.daemon.wait_log('^' + re.escape('Info: %s: File "%s" ignored: password protected'
                                                   % (logged, logged)) + '$')

    def test_password_protected_nested_object_reads_ok_with_info_line(self):
        path = self.p('item_password.zip')
        reply, _ = self.scan('SCAN', path)
        self.assertEqual(reply, self.line(path, 'OK'))
        self.suite.daemon.wait_log(re.escape('%s: File "in.zip" ignored: password protected' % path))

    def test_response_error_under_contscan_is_followed_by_ok(self):
        path = self.p('denied.bin')
        reply, _ = self.scan('CONTSCAN', path)
        self.assertEqual(reply, self.line(path, 'Permission denied. ERROR') + self.line(path, 'OK'))

    def test_directories(self):
        eicar = vxsuite.EICAR_NAME + ' FOUND'
        d = self.p
        rows = [
            # command, directory, expected lines (any order), files requested
            ('SCAN', 'dir_clean', [(d('dir_clean'), 'OK')], ['dir_clean/a.txt', 'dir_clean/b.txt']),
            ('CONTSCAN', 'dir_clean', [(d('dir_clean'), 'OK')], ['dir_clean/a.txt', 'dir_clean/b.txt']),
            ('SCAN', 'dir_one', [(d('dir_one/virus.com'), eicar)], ['dir_one/clean.txt', 'dir_one/virus.com']),
            ('CONTSCAN', 'dir_one', [(d('dir_one/virus.com'), eicar)],
             ['dir_one/clean.txt', 'dir_one/virus.com']),
            ('CONTSCAN', 'dir_two', [(d('dir_two/v1.com'), eicar), (d('dir_two/v2.bin'), 'Second.Virus FOUND')],
             ['dir_two/clean.txt', 'dir_two/v1.com', 'dir_two/v2.bin']),
            ('SCAN', 'dir_deep', [(d('dir_deep/level1/level2/deep.com'), eicar)],
             ['dir_deep/top.txt', 'dir_deep/level1/level2/deep.com']),
            ('SCAN', 'dir_empty', [(d('dir_empty'), 'OK')], []),
            ('CONTSCAN', 'dir_empty', [(d('dir_empty'), 'OK')], []),
            ('SCAN', 'dir_special', [(d('dir_special'), 'OK')], []),
            ('CONTSCAN', 'dir_denied', [(d('dir_denied'), 'Permission denied. ERROR'), (d('dir_denied'), 'OK')],
             ['dir_denied/clean.txt', 'dir_denied/denied.bin']),
            # A link to a directory is walked, a link to a file kept under its own name.
            ('CONTSCAN', 'dir_links', [(d('dir_links/to_dir_one/virus.com'), eicar)],
             ['dir_links/to_dir_one/clean.txt', 'dir_links/to_dir_one/virus.com', 'dir_links/to_clean']),
        ]
        for command, name, lines, files in rows:
            with self.subTest(command=command, name=name):
                reply, requested = self.scan(command, d(name))
                got = reply.split(b'\n')
                self.assertEqual(got[-1], b'', reply)
                want = [self.line(path, verdict)[:-1] for path, verdict in lines]
                if command == 'CONTSCAN' and name == 'dir_denied':
                    self.assertEqual(got[:-1], want)
                else:
                    self.assertCountEqual(got[:-1], want)
                self.assertCountEqual(requested, [d(f).encode() for f in files])

    def test_names_cannot_break_a_line(self):
        eicar = vxsuite.EICAR_NAME + ' FOUND'
        rows = [
            # file in its own directory, content, command, style, name in the line, verdict, end
            ('report.pdf: OK\nx', vxsuite.EICAR, 'SCAN', 'n', r'report.pdf: OK\nx', eicar, b'\n'),
            ('a\rb.com', vxsuite.EICAR, 'SCAN', 'n', r'a\rb.com', eicar, b'\n'),
            ('c\r\nd\n\n.com', vxsuite.EICAR, 'CONTSCAN', 'n', r'c\r\nd\n\n.com', eicar, b'\n'),
            ('e\nf.bin', vxsuite.marker('SCANERROR SE_READ_ERROR'), 'SCAN', 'plain', r'e\nf.bin',
             'Read error. ERROR', b'\n'),
            # Blanks, colons and backslashes are not touched.
            ('name: with blanks\\and: colons.com', vxsuite.EICAR, 'SCAN', 'n',
             'name: with blanks\\and: colons.com', eicar, b'\n'),
            # A NUL ends a z-style reply: the name goes out as it is.
            ('report.pdf: OK\nx', vxsuite.EICAR, 'SCAN', 'z', 'report.pdf: OK\nx', eicar, b'\0'),
        ]
        for i, (name, content, command, style, shown, verdict, end) in enumerate(rows):
            with self.subTest(name=name, style=style):
                directory = 'names%d' % i
                self.suite.tree.write(os.path.join(directory, name), content)
                reply, requested = self.scan(command, self.p(directory), style=style)
                self.assertEqual(reply, self.line(os.path.join(self.p(directory), shown), verdict, end))
                self.assertEqual(requested, [self.p(os.path.join(directory, name)).encode()])

    def test_scan_of_two_infected_files_gives_one_line(self):
        eicar = vxsuite.EICAR_NAME + ' FOUND'
        for command in ('SCAN', 'MULTISCAN'):
            with self.subTest(command=command):
                reply, requested = self.scan(command, self.p('dir_two'))
                self.assertIn(reply, [self.line(self.p('dir_two/v1.com'), eicar),
                                      self.line(self.p('dir_two/v2.bin'), 'Second.Virus FOUND')])
                self.assertEqual(len(requested), 3)


if __name__ == '__main__':
    unittest.main()
