#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into corpus/<target>/seed-*.

The seeds are built here from hand-encoded protobuf fields, so that they can
be read and changed without the schema tools. Inputs that libFuzzer found
are kept beside them: corpus/<target>/finding-* showed a fault of the
daemon (fixed since), corpus/<target>/found-* one of a fuzz target's own
checks; this script never touches those.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def varint(n):
    n &= (1 << 64) - 1
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def vi(field, n):
    return varint(field << 3) + varint(n)


def ld(field, data):
    if isinstance(data, str):
        data = data.encode()
    return varint(field << 3 | 2) + varint(len(data)) + data


def frame(payload):
    return struct.pack("<I", len(payload)) + payload


# kz.VexadConfig and its parts
def log_stderr():
    return ld(1000, vi(1, 3))


def local_endpoint(tag, path, extra=b""):
    return ld(1, ld(1, ld(1, path)) + extra + ld(1000, tag))


def tcp_endpoint(tag, address, port, extra=b""):
    return ld(1, ld(1, ld(2, ld(1, address) + vi(2, port))) + extra + ld(1000, tag))


def config(*items, level=1, extra=b""):
    body = vi(1, level) + log_stderr() + vi(5, 1000) + vi(6, 100000) + extra
    if items:
        body += ld(400, b"".join(items))
    return body


def config_records(*configs):
    return b"".join(struct.pack(">H", len(c)) + c for c in configs)


BASE = config(local_endpoint("local", "vexad.sock"), tcp_endpoint("tcp_one", "127.0.0.1", 3310, vi(12, 1)))
MOVED = config(local_endpoint("local", "moved.sock"), tcp_endpoint("v6", "::1", 3311))

CONFIG = {
    "base": config_records(BASE),
    "churn": config_records(BASE, MOVED, config(), BASE),
    "port_70000": config_records(BASE, config(tcp_endpoint("t", "127.0.0.1", 70000))),
    "hostname": config_records(config(tcp_endpoint("t", "localhost", 1))),
    "path_107": config_records(config(local_endpoint("l", "p" * 107))),
    "path_108": config_records(config(local_endpoint("l", "p" * 108))),
    "file_log_empty": config_records(config(extra=ld(1000, vi(1, 2)))),
    "duplicate_tags": config_records(config(local_endpoint("A_b", "a.sock", vi(2, 5)),
                                            local_endpoint("ab", "b.sock", vi(2, 0)),
                                            ld(1, ld(1000, "nosocket")))),
    "wildcards": config_records(config(tcp_endpoint("a", "0.0.0.0", 1), tcp_endpoint("b", "::", 1),
                                       tcp_endpoint("c", "0.0.0.0", 1))),
}

# kz.Pelind2VexadMessage
def config_response(revision, body):
    return vi(1, 1) + vi(2, revision) + ld(4, body)


GURDEK_OK = vi(1, 2) + ld(7, "/nonexistent/gurdek.sock")
ZOMRIT_ERR = vi(1, 3) + ld(100, vi(1, 123))
MONITOR = {
    "config_then_eof": b"\x00" + frame(config_response(1, BASE)),
    "revisions": b"\x00" + frame(config_response(5, BASE)) + frame(config_response(5, MOVED))
    + frame(config_response(3, MOVED)),
    "socket_answers": b"\x1f" + frame(GURDEK_OK) + frame(ZOMRIT_ERR) + frame(GURDEK_OK),
    "no_revision": b"\x00" + frame(vi(1, 1) + ld(4, BASE)),
    "no_config": b"\x00" + frame(vi(1, 1) + vi(2, 9)),
    "token": b"\x00" + frame(vi(1, 4) + ld(8, "t")),
    "garbage": b"\x00" + frame(b"\xff\xff\xff"),
    "zero_length": b"\x00" + struct.pack("<I", 0),
    "huge_length": b"\x00" + struct.pack("<I", 0x4000001),
    "truncated": b"\x01" + struct.pack("<I", 100) + b"abc",
    "bad_config": b"\x00" + frame(config_response(2, config(tcp_endpoint("t", "127.0.0.1", 70000)))),
}

# gk.ServerMessage
def scan_response(serial, obj, virus=None, error=None, scan_error=None):
    report = ld(1, obj)
    if virus:
        report += ld(6, vi(1, 1) + ld(2, virus))
    if scan_error:
        report += vi(7, scan_error)
    body = vi(1, 41) + vi(2, serial) + ld(11, report)
    if error:
        body += ld(100, vi(1, error))
    return body


def raw_ops(data, piece=200):
    """Raw service bytes as operations 0 of at most `piece` bytes each."""
    out = b""
    for i in range(0, len(data), piece):
        chunk = data[i:i + piece]
        out += bytes([0, len(chunk) - 1]) + chunk
    return out


OPEN = frame(vi(1, 40))
GURDEK = {
    "scan_clean": b"\x03\x00\x00\x05\x00" + raw_ops(OPEN + frame(scan_response(0, "clean.txt"))),
    "contscan_dir": b"\x05\x00\x04\x01\x02" + raw_ops(OPEN + frame(scan_response(0, "dir/a.txt"))
                                               + frame(scan_response(1, "dir/sub/virus.b", "Eicar"))),
    "held_jobs": b"\x03\x02\x00\x04\x03\x0b\x03\x01\x0e\x05\x00"
    + raw_ops(OPEN + b"".join(frame(scan_response(s, "x", error=24 if s % 2 else None)) for s in range(12))),
    "stop_in_callback": b"\xc7\x00\x05\x00\x03\x00\x01" + raw_ops(OPEN + frame(scan_response(0, "virus.txt", "V"))),
    "alarm": b"\x05\x00\x03\x00\x02" + raw_ops(OPEN + frame(vi(1, 49) + ld(100, vi(1, 24)))),
    "refused": b"\x05\x00" + raw_ops(frame(vi(1, 40) + ld(100, vi(1, 24)))),
    "unknown_serial": b"\x05\x00\x03\x00\x00" + raw_ops(OPEN + frame(scan_response(77, "x")) + frame(vi(1, 4))),
    "unparsable": b"\x05\x00" + raw_ops(frame(b"\x08")),
    "split_frame": b"\x05\x00\x03\x00\x00" + raw_ops(OPEN + frame(scan_response(0, "clean.txt")), piece=3),
    "service_error": b"\x46\x78\x03\x00\x00",
    # The proxy opened again while held jobs walk: none is started twice.
    "open_twice": b"\x03\x02\x00\x04\x01\x02\x05\x00"
    + raw_ops(OPEN + frame(scan_response(0, "clean.txt")) + OPEN
              + b"".join(frame(scan_response(s, "dir/a.txt")) for s in range(1, 5)) + OPEN),
}

# zm.ServerMessage
def adjust(change):
    return frame(vi(1, 5) + vi(6, change))


def zresult(job, virus=None):
    report = ld(1, "stream") + (ld(6, vi(1, 1) + ld(2, virus)) if virus else b"")
    return frame(vi(1, 1) + vi(2, job) + ld(4, report))


def zraw(data):
    out = b""
    for i in range(0, len(data), 200):
        chunk = data[i:i + 200]
        out += bytes([0, 0, len(chunk) - 1]) + chunk
    return out


ZOMRIT = {
    "stream": b"\x07\x00" + zraw(adjust(100)) + b"\x02\x00\x03\x00\x05\x04\x00" + zraw(zresult(0)),
    "held_work": b"\x02\x01\x03\x01\x02\x04\x01\x07\x00" + zraw(adjust(4096) + zresult(1, "V")),
    "negative_credit": b"\x07\x00" + zraw(adjust(-5) + adjust(3) + adjust(3) + adjust(2**31 - 1) + adjust(1)),
    "alarm": b"\x02\x02\x07\x00" + zraw(frame(vi(1, 4) + vi(2, 2) + ld(100, vi(1, 24)))),
    "reset": b"\x07\x00\x02\x03\x05\x03" + zraw(zresult(3)),
    "stop_in_callback": b"\xc7\x00\x07\x00\x02\x00" + zraw(zresult(0)),
    "unparsable": b"\x07\x00" + zraw(frame(b"\x10")),
    "window_ops": b"\x86\x00\xff\xff\xff\xff\x01\x06\x00\x00\x00\x10\x00\x07\x00\x03\x00\xff",
}

def cop(op, data):
    if isinstance(data, str):
        data = data.encode()
    out = b""
    while True:
        out += bytes([op, min(len(data), 255)]) + data[:255]
        data = data[255:]
        if not data:
            return out


def instream(*chunks):
    return b"nINSTREAM\n" + b"".join(struct.pack(">I", len(c)) + c for c in chunks) + struct.pack(">I", 0)


CLIENT = {
    "ping": b"\x10\x00" + cop(0, "nPING\n"),
    "styles": b"\x10\x00" + cop(0, "zVERSION\0") + cop(0, "PING\r\n") + cop(0, "nVERSIONCOMMANDS\n"),
    "session": b"\x10\x00" + cop(0, "nIDSESSION\nnPING\nzSTATS\0nVERSION\nnEND\n"),
    "split": b"\x10\x00" + cop(0, "nIDS") + cop(1, "ESSION\nnPI") + cop(2, "NG\n") + cop(0, "nEND\n"),
    "scan": b"\x10\x00" + cop(0, "nIDSESSION\nnSCAN clean.txt\nnCONTSCAN dir\nzMULTISCAN virus.txt\0nEND\n"),
    "instream": b"\x10\x10" + cop(0, instream(b"hello", b"VIRUS")),
    "instream_limit": b"\x01\x01" + cop(0, instream(b"a" * 60, b"b" * 10)),
    "no_credit": b"\x00\x00" + cop(0, instream(b"hello")),
    "fildes": b"\x10\x00" + cop(4, "nFILDES\n") + cop(0, "nIDSESSION\n") + cop(4 | 8, "nFILDES\n") + cop(0, "nEND\n"),
    "fildes_two_fds": b"\x10\x00" + cop(5, "nFILDES\n"),
    "fd_with_ping": b"\x10\x00" + cop(4, "nIDSESSION\nnPING\n"),
    "stream": b"\x10\x00" + cop(0, "nSTREAM\n") + cop(7 | 0x80 | 0x40, "stream data"),
    "stream_open": b"\x10\x00" + cop(0, "nSTREAM\n") + cop(7 | 0x80, "partial"),
    "half_close": b"\x10\x00" + cop(0, "nINSTREAM\n\x00\x00") + cop(6, ""),
    "long_word": b"\x10\x00" + cop(0, "nABCDEFGHIJKLMNOPQRSTU"),
    "shutdown": b"\x10\x00" + cop(0, "nIDSESSION\nnSCAN dir\nnSHUTDOWN\n"),
    "gurdek_fails": b"\x10\x00" + cop(0, "nIDSESSION\nnSCAN clean.txt\n") + cop(7 | 8, "") + cop(0, "nPING\n"),
    "zomrit_fails": b"\x10\x00" + cop(0, "nINSTREAM\n" + "\x00\x00\x00\x03abc") + cop(7 | 16, ""),
    "alarms": b"\x10\x00" + cop(0, "nIDSESSION\nnSCAN alarm.txt\n") + cop(0, instream(b"ALARM now", b"rest")),
    "credit_changes": b"\x00\x00" + cop(0, instream(b"x" * 100)) + cop(7 | 24, b"\x7f") + cop(7 | 24, b"\x80"),
}

SEEDS = {"fuzz_config": CONFIG, "fuzz_monitor": MONITOR, "fuzz_gurdek_link": GURDEK,
         "fuzz_zomrit_link": ZOMRIT, "fuzz_client": CLIENT}

for target, seeds in SEEDS.items():
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, "seed-" + name), "wb") as f:
            f.write(data)
