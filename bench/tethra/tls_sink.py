#!/usr/bin/python3
"""The receiving end of the upload benchmark's floor: files streamed with no protocol around them.

Takes one connection on 127.0.0.1, speaks TLS with the simulated phone's own server certificate
and settings when asked to, and writes each file it receives into a folder, the way the simulated
phone's file service writes uploaded files: received into one reused buffer, written in pieces of
up to 1 MiB. A file comes as its size (8 bytes, little-endian) and then its bytes; the size
2**64 - 1 ends the stream, which is answered with one byte once everything is written.

Usage: tls_sink.py OUT_DIR [SERVER_PEM ROOT_PEM]   (prints "PORT <n>" once it listens)
"""

import os
import socket
import ssl
import struct
import sys

END = (1 << 64) - 1
PIECE = 1 << 20


def recv_into(sock, view):
    done = 0
    while done < len(view):
        got = sock.recv_into(view[done:], len(view) - done)
        if not got:
            raise EOFError
        done += got


def main():
    out_dir = sys.argv[1]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(f"PORT {listener.getsockname()[1]}", flush=True)
    sock, _ = listener.accept()
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if len(sys.argv) > 3:
        # As the simulated phone sets up its service connections.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(sys.argv[2])
        context.load_verify_locations(sys.argv[3])
        context.verify_mode = ssl.CERT_REQUIRED
        sock = context.wrap_socket(sock, server_side=True)
    buffer = bytearray(PIECE)
    view = memoryview(buffer)
    size_view = memoryview(bytearray(8))
    index = 0
    while True:
        recv_into(sock, size_view)
        size = struct.unpack("<Q", size_view)[0]
        if size == END:
            break
        with open(os.path.join(out_dir, f"file{index}"), "wb") as out:
            while size > 0:
                piece = view[:min(size, PIECE)]
                recv_into(sock, piece)
                out.write(piece)
                size -= len(piece)
        index += 1
    sock.sendall(b"\x01")
    sock.close()


if __name__ == "__main__":
    sys.exit(main())
