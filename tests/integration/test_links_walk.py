"""The file-checking link's directory walk, seen from the service: the
requests of a walk, in the order a walk that ran to its end at once would
send them, a directory reached through links walked once however many of
them rejoin there, a link back up never followed; at most 1,024
requests of one job unanswered, the walk going on as answers come; a SCAN
that has its detection walks no further.

Each row drives the link from the probe over a generated tree and compares
the stand-in's PROXY_SCAN_REQUEST frames with a reference walk of the same
tree (the system lists a directory's entries in the same order to every
reader)."""

import os
import re
import unittest

from vxharness import VexadTestCase
from vxstandins import EICAR, EICAR_NAME, GurdekStandIn, Probe, text_report
import vxsuite

OUTSTANDING = 1024


def mixed_tree(root):
    """Some 3,500 files over nested directories, with links: to a file, to a
    directory walked before, to one walked later, two that rejoin, one back
    to the top, a dangling one and a FIFO."""
    vxsuite.file_tree(root + '/plain', 2000, per_dir=400)
    vxsuite.file_tree(root + '/nest/inner', 900, per_dir=300)
    vxsuite.file_tree(root + '/later', 600, per_dir=600)
    os.symlink(root + '/plain/d0000/f000000', root + '/nest/to_file')
    os.symlink(root + '/plain/d0001', root + '/nest/to_plain')
    os.symlink(root + '/later', root + '/nest/inner/to_later')
    os.symlink(root + '/nest/inner/d0002', root + '/nest/again1')
    os.symlink(root + '/nest/inner/d0002', root + '/nest/again2')
    os.symlink(root, root + '/nest/to_top')
    os.symlink(root + '/missing', root + '/nest/dangling')
    os.mkfifo(root + '/nest/fifo')
    return root


def request_paths(gurdek):
    """(serial, path) of every request the stand-in received, in order."""
    out = []
    for text in gurdek.frames('PROXY_SCAN_REQUEST'):
        serial, path = re.match(r'.*serial: (\d+) path: "(.*)"$', text).groups()
        out.append((int(serial), path))
    return out


class WalkOrderTest(VexadTestCase):
    def start(self, name, tree, *standin_args):
        gurdek = GurdekStandIn(self.run_dir, *standin_args, name='g-' + name)
        self.addCleanup(gurdek.stop)
        gurdek.start()
        probe = Probe(self.run_dir, gurdek=gurdek.socket_path, name='p-' + name)
        self.addCleanup(probe.kill)
        probe.start()
        return gurdek, probe

    def assert_requests(self, gurdek, paths):
        self.assertEqual(request_paths(gurdek), list(enumerate(paths)))

    def test_requests_come_in_walk_order(self):
        # A second job started in the same turn is walked after the first.
        root = mixed_tree(self.run_dir.file('mixed'))
        single = root + '/plain/d0003/f001200'
        skipped = []
        expected = vxsuite.reference_walk(root, skipped) + [single]
        gurdek, probe = self.start('order', root)
        probe.send('gcont 1 ' + root, 'gscan 2 ' + single)
        probe.wait_log(r'\): removing job: 2$')
        self.assertEqual(probe.reports(), [(1, text_report(root)), (2, text_report(single))])
        self.assert_requests(gurdek, expected)
        # Whatever the listing order: the top through to_top, and the second
        # of the two links to inner/d0002 (the directory itself too when a
        # link reached it first). A directory walked under its own name is
        # walked again through a link met later: the walk keeps no record
        # of every directory.
        self.assertIn(root + '/nest/to_top', skipped)
        self.assertEqual(len({root + '/nest/again1', root + '/nest/again2'} & set(skipped)), 1)
        self.assertEqual(len(skipped), len(set(skipped)))
        self.assertEqual([l for l in probe.log() if l.startswith('Debug: Skipped directory cycle: ')],
                         ['Debug: Skipped directory cycle: "%s"' % path for path in skipped])
        self.assertEqual(probe.finish(), 0)

    def test_at_most_1024_requests_wait_for_answers(self):
        # Columns: stand-in batch (it answers nothing until it holds that
        # many requests), files, the probe's command; then the requests
        # that reach the stand-in and the reports.
        root = vxsuite.file_tree(self.run_dir.file('even'), 3 * OUTSTANDING, per_dir=OUTSTANDING // 2)
        infected = vxsuite.file_tree(self.run_dir.file('infected'), 3 * OUTSTANDING, per_dir=OUTSTANDING,
                                     content=lambda i: EICAR)
        walk, infected_walk = vxsuite.reference_walk(root), vxsuite.reference_walk(infected)
        rows = (
            ('the walk stops at the bound', OUTSTANDING + 1, 'gcont 1 ' + root, walk[:OUTSTANDING], None),
            ('the walk goes on as answers come', OUTSTANDING, 'gcont 1 ' + root, walk, [(1, text_report(root))]),
            ('a scan with its detection walks no further', OUTSTANDING, 'gscan 1 ' + infected,
             infected_walk[:OUTSTANDING],
             [(1, text_report(infected_walk[0], viruses=[('SE_KNOWN_VIRUS', EICAR_NAME)]))]),
        )
        for number, (name, batch, command, requests, reports) in enumerate(rows):
            with self.subTest(name):
                gurdek, probe = self.start('bound%d' % number, root, '--batch', batch)
                probe.send(command)
                gurdek.wait(r'^< \d+ PROXY_SCAN_REQUEST ', count=len(requests))
                if reports is None:
                    # Whatever the link sent before it stopped reaches the
                    # stand-in before its end of stream.
                    probe.send('gstop')
                    gurdek.wait(r'^# \d+ EOF ')
                    self.assertEqual(probe.reports(), [])
                else:
                    probe.wait_log(r'\): removing job: 1$')
                    self.assertEqual(probe.reports(), reports)
                self.assert_requests(gurdek, requests)
                self.assertEqual(probe.finish(), 0)


if __name__ == '__main__':
    unittest.main()
