#!/usr/bin/python3
"""Writes minisign keys and signatures for the updater tests, independently of the program.

usage: minisign_fixture.py <data file> <out folder>
Writes in <out folder>: key.b64 (the public-key file, base64), other_key.b64 (a second key),
prehashed.sig.b64, plain.sig.b64 and forged_comment.sig.b64 (signature files over the data, base64).
"""
import base64
import hashlib
import os
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def public_file(key_id, private):
    raw = private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    body = base64.b64encode(b"Ed" + key_id + raw).decode()
    text = "untrusted comment: minisign public key %s\n%s\n" % (key_id[::-1].hex().upper(), body)
    return base64.b64encode(text.encode()).decode()


def signature_file(key_id, private, data, prehashed, shown_comment=None):
    message = hashlib.blake2b(data, digest_size=64).digest() if prehashed else data
    signature = private.sign(message)
    trusted = "timestamp:1766800000\tfile:palomire-setup"
    global_signature = private.sign(signature + trusted.encode())
    algorithm = b"ED" if prehashed else b"Ed"
    text = "untrusted comment: signature from minisign secret key\n%s\ntrusted comment: %s\n%s\n" % (
        base64.b64encode(algorithm + key_id + signature).decode(),
        shown_comment or trusted,
        base64.b64encode(global_signature).decode(),
    )
    return base64.b64encode(text.encode()).decode()


def main():
    data = open(sys.argv[1], "rb").read()
    out = sys.argv[2]
    key_id = os.urandom(8)
    private = Ed25519PrivateKey.generate()
    other = Ed25519PrivateKey.generate()
    files = {
        "key.b64": public_file(key_id, private),
        # Same key id, different key: only the signature check can tell.
        "other_key.b64": public_file(key_id, other),
        "prehashed.sig.b64": signature_file(key_id, private, data, True),
        "plain.sig.b64": signature_file(key_id, private, data, False),
        # The trusted comment changed after signing.
        "forged_comment.sig.b64": signature_file(key_id, private, data, True, "timestamp:1\tfile:other"),
    }
    for name, text in files.items():
        with open(os.path.join(out, name), "w") as handle:
            handle.write(text)


main()
