#!/usr/bin/env python3
"""Writes protocol_vectors.inc: the phone link's keys, code, tag, session key and one sealed
line for fixed inputs, computed independently of our code with Debian's python3-cryptography.

    python3 protocol_vectors.py > protocol_vectors.inc
"""
import base64
import hashlib
import hmac

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

AUTH = b"halyard.auth.v1"
SESSION = b"halyard.session.1"
PAIR_SALT = b"halyard.pair"
CHANNEL = b"channel"


def raw_public(private):
    return private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def short_code(a, b):
    low, high = sorted([a, b])
    return "%06d" % (int.from_bytes(hashlib.sha256(low + high).digest()[:4], "big") % 1000000)


def pair_for(index):
    mac = hashlib.sha256(b"mac-%d" % index).digest()
    phone = hashlib.sha256(b"phone-%d" % index).digest()
    return mac, phone


# The first pair of fixed keys whose code is below 100000, so the leading zero shows.
index = 0
while True:
    mac, phone = pair_for(index)
    mac_key, phone_key = X25519PrivateKey.from_private_bytes(mac), X25519PrivateKey.from_private_bytes(phone)
    if int(short_code(raw_public(mac_key), raw_public(phone_key))) < 100000:
        break
    index += 1

shared = mac_key.exchange(phone_key.public_key())
channel = HKDF(hashes.SHA256(), 32, PAIR_SALT, CHANNEL).derive(shared)
server_nonce, phone_nonce, name = "00112233445566778899aabbccddeeff", "phone-nonce-1", "Test iPhone"
tag = hmac.new(channel, AUTH + f"{server_nonce}|{phone_nonce}|{name}".encode(), hashlib.sha256).hexdigest()
session = HKDF(hashes.SHA256(), 32, f"{server_nonce}|{phone_nonce}".encode(), SESSION).derive(channel)
nonce, plaintext = bytes(range(12)), b'{"kind":"ready"}'
sealed = nonce + ChaCha20Poly1305(session).encrypt(nonce, plaintext, None)
line = '{"s":"' + base64.b64encode(sealed).decode() + '"}'

print("// Written by protocol_vectors.py; do not edit.")
for key, value in [
    ("kMacPrivate", mac.hex()),
    ("kPhonePrivate", phone.hex()),
    ("kMacPublic", raw_public(mac_key).hex()),
    ("kPhonePublic", raw_public(phone_key).hex()),
    ("kChannelKey", channel.hex()),
    ("kShortCode", short_code(raw_public(mac_key), raw_public(phone_key))),
    ("kServerNonce", server_nonce),
    ("kPhoneNonce", phone_nonce),
    ("kPhoneName", name),
    ("kTag", tag),
    ("kSessionKey", session.hex()),
    ("kSealNonce", nonce.hex()),
    ("kSealPlaintext", plaintext.decode().replace('"', '\\"')),
    ("kSealedLine", line.replace('"', '\\"')),
]:
    print(f'inline constexpr std::string_view {key} = "{value}";')
