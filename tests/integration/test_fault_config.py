"""Configuration churn while clients are connected: SIGHUP with nothing
changed, revisions that add, move and remove endpoints, and a burst of
revisions under traffic. Sessions opened before a change go on through it;
every endpoint of the current revision serves, every removed one refuses;
back at the first configuration the daemon holds the descriptors it held
at the start."""

import os
import unittest

import vxfaults
import vxsuite
from vxharness import connect_tcp, endpoint, free_port, make_config


def config_text(suite, ports, locals_, extra=()):
    """The suite's configuration with the given TCP ports and local paths
    (an endpoint missing from them is removed), plus extra sections."""
    sections = []
    for tag, (kind, fields) in sorted(suite.endpoints.items()):
        if kind == 'local' and tag in locals_:
            sections.append(endpoint(tag, local=locals_[tag], **fields))
        elif kind != 'local' and tag in ports:
            sections.append(endpoint(tag, port=ports[tag], **fields))
    return make_config(endpoints=sections + list(extra), **vxsuite.GLOBAL_FIELDS)


class ChurnTest(vxfaults.FaultCase):
    def apply(self, suite, text):
        """A new revision through SIGHUP; returns once it is applied."""
        infos = suite.daemon.count(r'^< \d+ MY_INFO_NOTIFICATION ')
        suite.daemon.write_config(text)
        suite.daemon.reload()
        suite.daemon.wait_transcript(r'^< \d+ MY_INFO_NOTIFICATION ', count=infos + 1)

    def assert_ping(self, client):
        with client as c:
            c.send(b'nPING\n')
            self.assertEqual(vxsuite.read_to_end(c), b'PONG\n')

    def test_endpoints_added_moved_and_removed_under_sessions(self):
        suite = self.start_suite()
        sessions = [self.bystander(suite, 'strict'), self.bystander(suite, 'local')]
        daemon = suite.daemon
        with open(daemon.config_path) as f:
            first_text = f.read()
        ports, locals_ = dict(suite.ports), dict(suite.locals)

        # Nothing changed: the equal revision is dropped.
        infos = daemon.count(r'^< \d+ MY_INFO_NOTIFICATION ')
        daemon.reload()
        self.assertEqual(daemon.count(r'^< \d+ MY_INFO_NOTIFICATION '), infos)

        steps = []
        extra_port, extra_path = free_port(), suite.run_dir.file('extra.sock')
        added = [endpoint('extra', port=extra_port), endpoint('extra_local', local=extra_path)]
        steps.append(('add', config_text(suite, ports, locals_, added),
                      [extra_port], [extra_path], []))
        moved = dict(ports, strict=free_port())
        steps.append(('move', config_text(suite, moved, locals_, added),
                      [moved['strict']], [], [ports['strict']]))
        steps.append(('remove', config_text(suite, moved, {}, added[:1]),
                      [extra_port], [], []))
        steps.append(('back', first_text, list(ports.values()), list(locals_.values()),
                      [extra_port, moved['strict']]))
        for name, text, serving, serving_local, refusing in steps:
            with self.subTest(step=name):
                self.apply(suite, text)
                for s in sessions:
                    s.check()
                for port in serving:
                    self.assert_ping(connect_tcp(port))
                for path in serving_local:
                    self.assert_ping(vxsuite.connect_local(path))
                for port in refusing:
                    with self.assertRaises(ConnectionRefusedError):
                        connect_tcp(port).close()
        # The removed local endpoints took their socket files with them.
        self.assertFalse(os.path.exists(extra_path))
        self.assert_healthy(suite, *sessions)
        for s in sessions:
            s.finish()

    def test_burst_of_revisions_under_traffic(self):
        suite = self.start_suite()
        ports, locals_ = dict(suite.ports), dict(suite.locals)
        # 'strict' and 'local' carry the traffic and stay; the others come
        # and go, and 'relaxed' changes port each time.
        traffic = vxfaults.Traffic(suite, threads=6, kinds=('ping', 'session')).start()
        texts = []
        for n in range(8):
            changed = dict(ports, relaxed=free_port())
            if n % 2:
                del changed['quick']
            texts.append(config_text(suite, changed, locals_))
        for text in texts:
            suite.daemon.write_config(text)
            suite.daemon.control('push')
        suite.daemon.wait_transcript(r'^< \d+ MY_INFO_NOTIFICATION ', count=1 + len(texts))
        traffic.wait_answers(traffic.answered + 20)
        traffic.stop()
        self.apply(suite, config_text(suite, ports, locals_))
        self.assert_healthy(suite)


if __name__ == '__main__':
    unittest.main()
