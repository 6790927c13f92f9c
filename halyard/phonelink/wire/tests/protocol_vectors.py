#!/usr/bin/env python3
"""Writes protocol_vectors.inc: the phone link's keys, pairing commitments and code, tag,
session key, sealed lines and an endpoints tag for fixed inputs, computed independently of our code with Debian's
python3-cryptography.

    python3 protocol_vectors.py > protocol_vectors.inc
"""
import base64
import hashlib
import hmac
import struct

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

AUTH = b"halyard.auth.v1"
SESSION = b"halyard.session.1"
PAIR_SALT = b"halyard.pair"
CHANNEL = b"channel"
COMMIT = b"halyard.pair.commit.v1"
CODE = b"halyard.pair.code.v1"
MAC_TO_PHONE, PHONE_TO_MAC = 1, 2


def raw_public(private):
    return private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def commitment(role, key, nonce):
    return hashlib.sha256(COMMIT + role + key + nonce).digest()


def short_code(mac_key, phone_key, mac_nonce, phone_nonce):
    digest = hashlib.sha256(CODE + mac_key + phone_key + mac_nonce + phone_nonce).digest()
    return "%06d" % (int.from_bytes(digest[:4], "big") % 1000000)


def line_nonce(direction, sequence):
    return direction.to_bytes(4, "big") + sequence.to_bytes(8, "big")


def pair_for(index):
    mac = hashlib.sha256(b"mac-%d" % index).digest()
    phone = hashlib.sha256(b"phone-%d" % index).digest()
    return mac, phone


# The keys of the vectors before the pairing exchange took nonces (their channel key, tag and
# session key stay as they were).
mac, phone = pair_for(19)
mac_key, phone_key = X25519PrivateKey.from_private_bytes(mac), X25519PrivateKey.from_private_bytes(phone)
mac_public, phone_public = raw_public(mac_key), raw_public(phone_key)

# The first pair of fixed pairing nonces whose code is below 100000, so the leading zero shows.
index = 0
while True:
    mac_nonce = hashlib.sha256(b"mac-nonce-%d" % index).digest()
    phone_nonce_pairing = hashlib.sha256(b"phone-nonce-%d" % index).digest()
    code = short_code(mac_public, phone_public, mac_nonce, phone_nonce_pairing)
    if int(code) < 100000:
        break
    index += 1

shared = mac_key.exchange(phone_key.public_key())
channel = HKDF(hashes.SHA256(), 32, PAIR_SALT, CHANNEL).derive(shared)
server_nonce, phone_nonce, name = "00112233445566778899aabbccddeeff", "phone-nonce-1", "Test iPhone"
tag = hmac.new(channel, AUTH + f"{server_nonce}|{phone_nonce}|{name}".encode(), hashlib.sha256).hexdigest()
session = HKDF(hashes.SHA256(), 32, f"{server_nonce}|{phone_nonce}".encode(), SESSION).derive(channel)


def sealed_line(direction, sequence, text):
    nonce = line_nonce(direction, sequence)
    return '{"s":"' + base64.b64encode(nonce + ChaCha20Poly1305(session).encrypt(nonce, text, None)).decode() + '"}'


plaintext, request = b'{"kind":"ready"}', b'{"kind":"status"}'

endpoints, endpoints_at, dial_at = ["192.0.2.1:5000", "198.51.100.2:6000"], 800000000.5, 800000010.25
endpoints_tag = hmac.new(channel, b"halyard.endpoints.v1" + b"phone\n" + ",".join(endpoints).encode() + b"\n" +
                         struct.pack(">d", endpoints_at) + struct.pack(">d", dial_at), hashlib.sha256).hexdigest()

print("// Written by protocol_vectors.py; do not edit.")
for key, value in [
    ("kMacPrivate", mac.hex()),
    ("kPhonePrivate", phone.hex()),
    ("kMacPublic", mac_public.hex()),
    ("kPhonePublic", phone_public.hex()),
    ("kChannelKey", channel.hex()),
    ("kMacPairingNonce", mac_nonce.hex()),
    ("kPhonePairingNonce", phone_nonce_pairing.hex()),
    ("kMacCommitment", commitment(b"mac", mac_public, mac_nonce).hex()),
    ("kPhoneCommitment", commitment(b"phone", phone_public, phone_nonce_pairing).hex()),
    ("kShortCode", code),
    ("kServerNonce", server_nonce),
    ("kPhoneNonce", phone_nonce),
    ("kPhoneName", name),
    ("kTag", tag),
    ("kSessionKey", session.hex()),
    ("kSealPlaintext", plaintext.decode().replace('"', '\\"')),
    ("kSealedLine", sealed_line(MAC_TO_PHONE, 0, plaintext).replace('"', '\\"')),
    ("kSecondSealedLine", sealed_line(MAC_TO_PHONE, 1, plaintext).replace('"', '\\"')),
    ("kRequestPlaintext", request.decode().replace('"', '\\"')),
    ("kRequestLine", sealed_line(PHONE_TO_MAC, 0, request).replace('"', '\\"')),
    ("kEndpoints", ",".join(endpoints)),
    ("kEndpointsTag", endpoints_tag),
]:
    print(f'inline constexpr std::string_view {key} = "{value}";')
