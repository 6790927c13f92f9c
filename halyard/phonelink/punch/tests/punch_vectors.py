#!/usr/bin/env python3
"""Writes punch_vectors.inc, computed with Python's own hmac module:
- a data packet the phone sends (session 0102030405060708, seq 1, ack 0, payload 41 42) with its
  tag under the key 00 01 02 ... 1f;
- an open the phone sends for the same session, stamped 800000000.5 (seconds since 2001);
- the key of that stream when this computer answers with the nonce 00 01 ... 0f.

    python3 punch_vectors.py > punch_vectors.inc
"""
import hashlib
import hmac
import struct

KEY = bytes(range(32))
MAC, PHONE = b"\x01", b"\x02"  # the sender byte each tag starts from
SESSION = 0x0102030405060708


def packet(sender, kind, session, seq, ack, payload):
    body = struct.pack(">BQII", kind, session, seq, ack) + payload
    return body + hmac.new(KEY, sender + body, hashlib.sha256).digest()


def hkdf_sha256(ikm, salt, info):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()


data = packet(PHONE, 4, SESSION, 1, 0, bytes.fromhex("4142"))
open_packet = packet(PHONE, 3, SESSION, 0, 0, struct.pack(">d", 800000000.5))
stream_nonce = bytes(range(16))
stream_key = hkdf_sha256(KEY, struct.pack(">Q", SESSION) + stream_nonce, b"halyard.punch.stream")

print("// Written by punch_vectors.py; do not edit.")
print('inline constexpr std::string_view kDataPacketHex = "%s";' % data.hex())
print('inline constexpr std::string_view kOpenPacketHex = "%s";' % open_packet.hex())
print('inline constexpr std::string_view kStreamKeyHex = "%s";' % stream_key.hex())
