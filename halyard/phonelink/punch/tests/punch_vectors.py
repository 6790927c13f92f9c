#!/usr/bin/env python3
"""Writes punch_vectors.inc: a data packet (session 0102030405060708, seq 1, ack 0, payload
41 42) with its tag under the key 00 01 02 ... 1f, computed with Python's own hmac module.

    python3 punch_vectors.py > punch_vectors.inc
"""
import hashlib
import hmac
import struct

KEY = bytes(range(32))
body = struct.pack(">BQII", 4, 0x0102030405060708, 1, 0) + bytes.fromhex("4142")
packet = body + hmac.new(KEY, body, hashlib.sha256).digest()

print("// Written by punch_vectors.py; do not edit.")
print('inline constexpr std::string_view kDataPacketHex = "%s";' % packet.hex())
