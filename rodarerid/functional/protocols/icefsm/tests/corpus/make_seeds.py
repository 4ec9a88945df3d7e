#!/usr/bin/env python3
"""Writes the seed datagrams of icefsm_stun_fuzz (credentials as in the harness)."""
import hashlib
import hmac
import os
import struct
import zlib

COOKIE = 0x2112A442
LOCAL_PWD = b"localpassword012345678"
REMOTE_PWD = b"remotepassword01234567"


def attr(t, v):
    pad = (4 - len(v) % 4) % 4
    return struct.pack("!HH", t, len(v)) + v + b"\0" * pad


def message(mtype, tid, attrs, key=None, fingerprint=True):
    body = b"".join(attrs)
    if key is not None:
        head = struct.pack("!HHI", mtype, len(body) + 24, COOKIE) + tid
        mac = hmac.new(key, head + body, hashlib.sha1).digest()
        body += attr(0x0008, mac)
    if fingerprint:
        head = struct.pack("!HHI", mtype, len(body) + 8, COOKIE) + tid
        crc = (zlib.crc32(head + body) & 0xFFFFFFFF) ^ 0x5354554E
        body += attr(0x8028, struct.pack("!I", crc))
    return struct.pack("!HHI", mtype, len(body), COOKIE) + tid + body


def xor_addr(ip, port):
    a = bytes(int(x) for x in ip.split("."))
    return struct.pack("!BBH", 0, 1, port ^ (COOKIE >> 16)) + bytes(
        b ^ c for b, c in zip(a, struct.pack("!I", COOKIE)))


TID = bytes(range(1, 13))
check_ours = message(0x0001, TID, [
    attr(0x0006, b"LOCL:REMO"), attr(0x0024, struct.pack("!I", 0x6E7F00FF)),
    attr(0x0025, b""), attr(0x802A, struct.pack("!Q", 0x1122334455667788)),
    attr(0x8022, b"zuna")], LOCAL_PWD)
check_nice = message(0x0001, bytes(range(20, 32)), [
    attr(0x0006, b"LOCL:REMO"), attr(0x0024, struct.pack("!I", 0x6E0001FF)),
    attr(0x8029, struct.pack("!Q", 0x0102030405060708)),
    attr(0x8022, b"libnice")], LOCAL_PWD)
role_conflict = message(0x0111, bytes(range(40, 52)), [
    attr(0x0009, struct.pack("!HBB", 0, 4, 87) + b"Role Conflict")], REMOTE_PWD)
success = message(0x0101, bytes(range(60, 72)), [attr(0x0020, xor_addr("10.0.0.1", 5000))],
                  REMOTE_PWD)
success_prflx = message(0x0101, bytes(range(70, 82)), [attr(0x0020, xor_addr("192.0.2.9", 40000))],
                        REMOTE_PWD)
wrong_key = message(0x0001, TID, [attr(0x0006, b"LOCL:REMO"),
                                  attr(0x0024, struct.pack("!I", 1))], b"wrong")
truncated = check_ours[:40]
long_attr = bytearray(check_nice)
long_attr[22:24] = struct.pack("!H", 0x0FFF)  # USERNAME longer than the message

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stun")
os.makedirs(out, exist_ok=True)
for name, data in [("check_ours", check_ours), ("check_libnice", check_nice),
                   ("error_487", role_conflict), ("success", success),
                   ("success_prflx", success_prflx), ("check_wrong_key", wrong_key),
                   ("truncated", truncated), ("attr_past_end", bytes(long_attr))]:
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
