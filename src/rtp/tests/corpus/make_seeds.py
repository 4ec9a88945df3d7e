#!/usr/bin/env python3
"""Writes the seed inputs of the ruxrtp fuzz targets (run from this folder).

SRTP seeds are protected here with AES counter mode from the openssl tool and HMAC-SHA1, so
the decoder target starts from packets that authenticate."""
import hashlib
import hmac
import os
import struct
import subprocess


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


def packets(*ps):
    return b''.join(struct.pack('>H', len(p)) + p for p in ps)


def rtcp(count, ptype, *words):
    return bytes([0x80 | count, ptype]) + struct.pack('>H', len(words)) + b''.join(
        struct.pack('>I', w) for w in words)


def rtp(seq, ssrc, payload, pt=96, marker=False):
    return struct.pack('>BBHII', 0x80, (0x80 if marker else 0) | pt, seq, seq * 160, ssrc) + payload


SR = rtcp(0, 200, 0x10203040, 1, 2, 3, 4, 5)
RR = rtcp(0, 201, 0x10203040)
SDES = rtcp(1, 202, 0x10203040, 0x01026162, 0)
APP = rtcp(0, 204, 1111, 0x50534350, 7)
PLI = rtcp(1, 206, 0x10203040, 1111)
PLI_OTHER = rtcp(1, 206, 0x10203040, 3333)
NACK = rtcp(1, 205, 0x10203040, 1111, 0x00010000)
TWO_PADS = b'\x02' + struct.pack('>II', 1111, 2222)

d = 'ruxrtcpdemux'
write(d, 'no_pads', b'\x00' + packets(SR + APP, PLI))
write(d, 'sr_app', TWO_PADS + packets(SR + APP))
write(d, 'rr_sdes', TWO_PADS + packets(RR + SDES))
write(d, 'lone_pli', TWO_PADS + packets(PLI, APP))
write(d, 'mixed', TWO_PADS + packets(RR + PLI_OTHER + NACK + PLI + APP))
write(d, 'bad_length', TWO_PADS + packets(SR[:3] + b'\x09' + SR[4:], b'', b'\x80'))


def keystream(key, iv, n):
    out = subprocess.run(['openssl', 'enc', '-aes-%d-ctr' % (len(key) * 8), '-K', key.hex(),
                          '-iv', iv.hex(), '-nopad'], input=bytes(n), capture_output=True,
                         check=True).stdout
    return out


def derive(key, salt, label, n):
    x = bytearray(salt)
    x[7] ^= label
    return keystream(key, bytes(x) + b'\0\0', n)


def protect_rtp(key, salt, tag, packet, roc=0):
    skey = derive(key, salt, 0, len(key))
    sauth = derive(key, salt, 1, 20)
    ssalt = derive(key, salt, 2, 14)
    seq, ssrc = struct.unpack('>H', packet[2:4])[0], struct.unpack('>I', packet[8:12])[0]
    index = (roc << 16) | seq
    iv = bytearray(ssalt + b'\0\0')
    for i, b in enumerate(struct.pack('>I', ssrc)):
        iv[4 + i] ^= b
    for i, b in enumerate(struct.pack('>Q', index << 16)):
        iv[8 + i] ^= b
    body = packet[12:]
    ks = keystream(skey, bytes(iv), len(body))
    enc = packet[:12] + bytes(a ^ b for a, b in zip(body, ks))
    mac = hmac.new(sauth, enc + struct.pack('>I', roc), hashlib.sha1).digest()[:tag]
    return enc + mac


KEY = bytes(range(1, 17))
SALT = bytes(range(0x21, 0x21 + 14))
TEXT80 = b'AES_CM_128_HMAC_SHA1_80|MKI:0:0|' + (KEY + SALT).hex().upper().encode() + b'\n'
TEXT32 = b'AES_CM_128_HMAC_SHA1_32|MKI:0:0|' + (KEY + SALT).hex().upper().encode() + b'\n'
good = [protect_rtp(KEY, SALT, 10, rtp(s, 0xCAFE, bytes(range(40)))) for s in (1, 2, 3)]
d = 'ruxsrtpdecoder'
write(d, 'good_stream', b'\x00' + TEXT80 + packets(*good, good[1]))
write(d, 'good_32', b'\x00' + TEXT32 + packets(
    protect_rtp(KEY, SALT, 4, rtp(9, 0xBEEF, b'abcdefgh'))))
write(d, 'failures', b'\x04' + TEXT80 + packets(rtp(5, 1, bytes(30)), good[0][:-1] + b'\0',
                                                 bytes(20), b'\x80'))
write(d, 'rtcp', b'\x01' + TEXT80 + packets(SR + bytes(14), APP + bytes(14), b''))
write(d, 'refused', b'\x00' + b'F8_128_HMAC_SHA1_80|MKI:0:0|' + (KEY + SALT).hex().encode() +
      b'\n' + packets(rtp(1, 1, b'x')))
write(d, 'mki', b'\x00' + b'AES_CM_128_HMAC_SHA1_80|MKI:4:1|' + (KEY + SALT).hex().encode() +
      b'\n' + packets(good[0][:-10] + b'\0\0\0\1' + good[0][-10:]))

d = 'ruxrtpdepay'
for which, name in enumerate(['h224', 'aacld', 'g7221_24000', 'g7221_default']):
    write(d, name, bytes([which]) + packets(
        rtp(1, 5, bytes(range(120)), marker=True), rtp(2, 5, b''), rtp(3, 5, bytes(59)),
        b'\x80\x60', b'\x90\x60\0\4' + bytes(8) + b'\xbe\xde\0\9' + bytes(4)))
