"""The simulated phone's AFC service: packets (40-byte header) backed by a folder.

phone_sim.py hands each "com.apple.afc" connection to a process of its own that runs this file
(see `main`), so that the connections of one upload are served side by side instead of taking
turns on one interpreter. House arrest serves its AFC on the simulator's own thread through
`serve`. The file imports only what that process needs, so that it starts quickly.

Options of the phone config read here:
  silent_afc (bool: AFC never answers),
  afc_refuse_write ({"path": p, "chunk": n, "code": c}: the n-th Write (from 0) to the file opened
    as p is answered with status c and not written),
  afc_hang_up_after (n: the connection is dropped, unanswered, when its n-th Write packet has come),
  drop_afc_after (bytes: once one AFC connection has taken more file data than this, the phone is
    gone: that connection closes unanswered, and so do every other AFC connection of the phone and
    every later one).
"""

import ctypes
import errno
import json
import os
import select
import shutil
import signal
import socket
import ssl
import struct
import sys

# What a connection's process is given of the phone's config.
OPTIONS = ("silent_afc", "afc_refuse_write", "afc_hang_up_after", "drop_afc_after", "sha1_certificates")
PHONE_GONE = 3  # the exit code of a connection's process that drop_afc_after ended
PR_SET_PDEATHSIG = 1

AFC_MAGIC = b"CFA6LPAA"
AFC_STATUS, AFC_REMOVE_PATH, AFC_MAKE_DIR, AFC_FILE_OPEN, AFC_FILE_OPEN_RES = 1, 8, 9, 13, 14
AFC_WRITE, AFC_FILE_CLOSE, AFC_MAKE_LINK, AFC_REMOVE_PATH_AND_CONTENTS = 16, 20, 28, 34
AFC_SYMLINK = 2
AFC_ERR_INVALID_ARG, AFC_ERR_OBJECT_NOT_FOUND, AFC_ERR_OBJECT_IS_DIR, AFC_ERR_PERM_DENIED = 7, 8, 9, 10
AFC_ERR_NOT_SUPPORTED, AFC_ERR_DIR_NOT_EMPTY = 15, 33
AFC_HEADER = struct.Struct("<8sQQQQ")
AFC_REPLY = struct.Struct("<8sQQQQQ")  # a header and one 64-bit value: a status or a file handle
AFC_FD = struct.Struct("<Q")
# One record line per AFC packet, formatted here rather than by json.dumps: an upload records
# tens of thousands of them. Every field is a number, a hex text or a text given in JSON form.
AFC_RECORD = ('{"service": %s, "phone": %s, "magic": %s, "entire_len": %d, "header_payload_len": %d, '
              '"packet_num": %d, "operation": %d, "header_payload": "%s", "payload_len": %d}\n')
AFC_OPEN_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC


class Recorder:
    """Appends record lines to the record file. The simulator and the processes of its AFC
    connections append to one file at once: each batch of lines is one write to a descriptor
    opened for appending, so that no line is torn or mixed with another."""

    def __init__(self, path):
        self.path = path
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o666) if path else None

    def write(self, **entry):
        if self.fd is not None:
            os.write(self.fd, (json.dumps(entry) + "\n").encode("utf-8"))

    def write_lines(self, lines):
        """Lines already in JSON form, written at once: the AFC service records a run of packets
        before it answers them, so a reader that has a reply also finds its record."""
        if self.fd is not None and lines:
            os.write(self.fd, "".join(lines).encode("utf-8"))


def server_context(config, certificate, trusted):
    """The phone's TLS: its certificate and key in one PEM file, and a client certificate issued by
    `trusted` required."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    if config.get("sha1_certificates"):
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
    context.load_cert_chain(certificate)
    context.load_verify_locations(trusted)
    context.verify_mode = ssl.CERT_REQUIRED
    return context


class BulkTls:
    """TLS over memory buffers for a service that receives bulk data: the socket is read a megabyte
    at a time and the records are decrypted from memory, instead of two system calls for each
    16 KiB record. Offers what the AFC service uses of a TLS socket."""

    def __init__(self, sock, context):
        self.sock = sock
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.raw = bytearray(1 << 20)
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush()
                if not self.fill():
                    raise ssl.SSLEOFError("the peer left during the handshake")
        self.flush()

    def fill(self):
        got = self.sock.recv_into(self.raw)
        if got:
            self.incoming.write(memoryview(self.raw)[:got])
        else:
            self.incoming.write_eof()
        return got

    def flush(self):
        out = self.outgoing.read()
        if out:
            self.sock.sendall(out)

    def recv_into(self, view):
        while True:
            try:
                return self.tls.read(len(view), view)
            except ssl.SSLWantReadError:
                self.flush()
                if not self.fill():
                    return 0
            except ssl.SSLZeroReturnError:
                return 0

    def sendall(self, data):
        self.tls.write(data)
        self.flush()

    def pending(self):
        return self.tls.pending() or self.incoming.pending

    def version(self):
        return self.tls.version()

    def fileno(self):
        return self.sock.fileno()

    def setsockopt(self, *args):
        self.sock.setsockopt(*args)

    def shutdown(self, how):
        self.sock.shutdown(how)

    def close(self):
        self.sock.close()


# --- paths ---------------------------------------------------------------------------------

def afc_path(root, path):
    """The folder-backed location of a phone path; None when it would leave the folder."""
    full = os.path.realpath(os.path.join(root, path.lstrip("/")))
    if full != root and not full.startswith(root + os.sep):
        return None
    return full


# (root, phone path) -> afc_path of a folder, see afc_dir. Each process has its own, so a removal
# or a link made on one connection leaves the others' stale; the upload makes every folder and link
# on its first connection before files are written on the others, so no stale entry is used.
folders = {}


def afc_dir(root, path):
    """afc_path of a folder, remembered: an upload opens thousands of files in a few folders, and
    resolving each path component by component costs more than the file. Only a link or a
    removal changes where a path leads, and each of them forgets what was remembered."""
    key = (root, path)
    found = folders.get(key, folders)
    if found is folders:
        found = folders[key] = afc_path(root, path)
    return found


def afc_open(root, path):
    """(the file's descriptor, 0) for a FileOpen of `path`, created or truncated, or (None, status)."""
    folder, _, name = path.lstrip("/").rpartition("/")
    if name not in ("", ".", ".."):
        parent = afc_dir(root, folder)
        if parent is None:
            return None, AFC_ERR_PERM_DENIED
        try:
            # Not through a link: where a link leads is checked below.
            return os.open(parent + os.sep + name, AFC_OPEN_FLAGS | os.O_NOFOLLOW, 0o666), 0
        except (FileNotFoundError, NotADirectoryError):
            return None, AFC_ERR_OBJECT_NOT_FOUND
        except IsADirectoryError:
            return None, AFC_ERR_OBJECT_IS_DIR
        except OSError as error:
            if error.errno != errno.ELOOP:
                raise
    target = afc_path(root, path)
    if target is None:
        return None, AFC_ERR_PERM_DENIED
    if not os.path.isdir(os.path.dirname(target)):
        return None, AFC_ERR_OBJECT_NOT_FOUND
    if os.path.isdir(target):
        return None, AFC_ERR_OBJECT_IS_DIR
    return os.open(target, AFC_OPEN_FLAGS, 0o666), 0


def make_dir(root, path):
    target = afc_dir(root, path)
    if target is None:
        return AFC_ERR_PERM_DENIED
    try:
        os.mkdir(target)
    except FileExistsError:
        if not os.path.isdir(target):
            raise
    except FileNotFoundError:
        os.makedirs(target, exist_ok=True)
    return 0


def make_link(root, header_payload):
    """A symbolic link whose target, taken from the link's folder, stays inside the phone's folder."""
    kind = struct.unpack("<Q", header_payload[:8])[0]
    parts = header_payload[8:].split(b"\0")
    if kind != AFC_SYMLINK or len(parts) < 2:
        return AFC_ERR_INVALID_ARG
    target, name = parts[0].decode("utf-8"), parts[1].decode("utf-8")
    path = afc_path(root, name)
    if path is None or os.path.isabs(target) or os.path.lexists(path):
        return AFC_ERR_PERM_DENIED
    resolved = os.path.realpath(os.path.join(os.path.dirname(path), target))
    if resolved != root and not resolved.startswith(root + os.sep):
        return AFC_ERR_PERM_DENIED
    os.symlink(target, path)
    return 0


def remove(root, operation, header_payload):
    """Status code of a removal below `root`, which itself can never be removed."""
    target = afc_path(root, header_payload.rstrip(b"\0").decode("utf-8"))
    if target is None or target == root:
        return AFC_ERR_PERM_DENIED
    if not os.path.lexists(target):
        return AFC_ERR_OBJECT_NOT_FOUND
    if os.path.isdir(target) and not os.path.islink(target):
        if operation == AFC_REMOVE_PATH_AND_CONTENTS:
            shutil.rmtree(target)
        elif os.listdir(target):
            return AFC_ERR_DIR_NOT_EMPTY
        else:
            os.rmdir(target)
    else:
        os.remove(target)
    return 0


# --- the service ---------------------------------------------------------------------------

def serve(sock, config, udid, root, service, recorder):
    """Serves AFC on `sock` (a socket, a TLS socket or a BulkTls) until the peer leaves; True when
    drop_afc_after ended it.

    Requests are answered in turn, as a phone does; the answers to every request that has already
    arrived whole go out together, in one write, before the service waits for more."""
    files = {}  # handle -> [descriptor, path as opened, Write packets to it so far]
    try:
        # Answers go out while requests keep coming; Nagle would hold them back.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    except OSError:
        pass  # a Unix socket
    try:
        return afc_loop(sock, config, udid, root, service, recorder, files)
    finally:
        for entry in files.values():
            os.close(entry[0])


def afc_loop(sock, config, udid, root, service, recorder, files):
    silent = config.get("silent_afc")
    refuse = config.get("afc_refuse_write")
    hang_up_after = config.get("afc_hang_up_after")
    drop_after = config.get("drop_afc_after", float("inf"))
    recording = bool(recorder.path)
    service_json, phone_json = json.dumps(service), json.dumps(udid)
    received, writes, next_fd = 0, 0, 1  # file bytes written; Write packets on this connection
    # Every packet is read into one buffer and handled where it lies: file data comes in packets
    # of up to 1 MiB, a TLS socket gives at most one record (16 KiB) per read, and copying or
    # allocating per packet costs more than the data.
    buffer = bytearray(4 << 20)
    view = memoryview(buffer)
    start = end = 0  # the bytes read and not yet handled
    replies, lines = [], []
    # Looked up once: the loop below runs for every packet.
    unpack_header, unpack_fd, pack_reply = AFC_HEADER.unpack_from, AFC_FD.unpack_from, AFC_REPLY.pack
    add_reply, add_line, write = replies.append, lines.append, os.write

    def answer():
        recorder.write_lines(lines)
        lines.clear()
        if replies:
            sock.sendall(b"".join(replies))
            replies.clear()

    # Whether more requests have already arrived, so that their answers can join the ones ready.
    waiting = select.poll()
    waiting.register(sock, select.POLLIN)
    pending = sock.pending if isinstance(sock, (ssl.SSLSocket, BulkTls)) else (lambda: 0)

    while True:
        need = 40
        while end - start >= 40:
            magic, entire, header_len, number, operation = unpack_header(buffer, start)
            if header_len < 40 or entire < header_len:
                answer()
                return False  # no packet boundary left to find
            if end - start < entire:
                need = entire
                break
            if recording:
                add_line(AFC_RECORD % (
                    service_json, phone_json,
                    '"CFA6LPAA"' if magic == AFC_MAGIC else json.dumps(magic.decode("latin-1")),
                    entire, header_len, number, operation,
                    buffer[start + 40:start + (header_len if header_len < 1064 else 1064)].hex(),
                    entire - header_len))
            at, start = start, start + entire
            if silent:
                continue
            status = 0
            if operation == AFC_WRITE:
                handle = unpack_fd(buffer, at + 40)[0]
                entry = files.get(handle)
                writes += 1
                if writes == hang_up_after:
                    answer()
                    sock.shutdown(socket.SHUT_RDWR)
                    sock.close()
                    return False
                if entry is None:
                    status = AFC_ERR_OBJECT_NOT_FOUND
                elif refuse and entry[1] == refuse["path"] and entry[2] == refuse["chunk"]:
                    status = refuse["code"]
                else:
                    payload = view[at + header_len:at + entire]
                    while payload:
                        payload = payload[write(entry[0], payload):]
                    received += entire - header_len
                    if received > drop_after:
                        answer()
                        return True
                if entry is not None:
                    entry[2] += 1
            elif operation == AFC_FILE_OPEN:
                path = str(buffer[at + 48:at + header_len], "utf-8")
                descriptor, status = afc_open(root, path)
                if descriptor is not None:
                    files[next_fd] = [descriptor, path, 0]
                    add_reply(pack_reply(AFC_MAGIC, 48, 48, number, AFC_FILE_OPEN_RES, next_fd))
                    next_fd += 1
                    continue
            elif operation == AFC_FILE_CLOSE:
                entry = files.pop(unpack_fd(buffer, at + 40)[0], None)
                if entry is None:
                    status = AFC_ERR_OBJECT_NOT_FOUND
                else:
                    os.close(entry[0])
            elif operation == AFC_MAKE_DIR:
                status = make_dir(root, str(buffer[at + 40:at + header_len], "utf-8"))
            elif operation == AFC_MAKE_LINK:
                status = make_link(root, bytes(buffer[at + 40:at + header_len]))
                folders.clear()
            elif operation in (AFC_REMOVE_PATH, AFC_REMOVE_PATH_AND_CONTENTS):
                status = remove(root, operation, bytes(buffer[at + 40:at + header_len]))
                folders.clear()
            else:
                status = AFC_ERR_NOT_SUPPORTED
            add_reply(pack_reply(AFC_MAGIC, 48, 48, number, AFC_STATUS, status))
        if not replies or len(replies) >= 64 or not (pending() or waiting.poll(0)):
            answer()
        if start == end:
            start = end = 0
        elif start + need > len(buffer):
            # The packet does not fit behind what came before it: move it to the front.
            if need > len(buffer):
                buffer = bytearray(need)
                buffer[:end - start] = view[start:end]
                view = memoryview(buffer)
            else:
                buffer[:end - start] = bytes(view[start:end])
            start, end = 0, end - start
        got = sock.recv_into(view[end:])
        if not got:
            raise EOFError
        end += got


# --- the process of one connection ---------------------------------------------------------

def end_with_parent(parent):
    """Has the kernel kill this process when the thread that started it ends. That thread waits
    for this process, so it ends first only when the simulator itself is killed; a process left
    behind would keep the connection open and hang the test that killed the simulator."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG) failed")
    if os.getppid() != parent:
        os._exit(1)  # the simulator ended before the line above took effect


def main():
    """`afc_service.py SETTINGS`: serves the connection whose socket is the descriptor that the
    JSON text SETTINGS names; the TLS handshake has not begun. Exits with PHONE_GONE when
    drop_afc_after ended it."""
    settings = json.loads(sys.argv[1])
    end_with_parent(settings["parent"])
    sock = socket.socket(fileno=settings["fd"])
    config = settings["config"]
    try:
        if settings["tls"]:
            sock = BulkTls(sock, server_context(config, *settings["tls"]))
        gone = serve(sock, config, settings["udid"], settings["root"], "afc", Recorder(settings["record"]))
    except (EOFError, OSError):  # the peer left, or its TLS failed
        return 0
    return PHONE_GONE if gone else 0


if __name__ == "__main__":
    sys.exit(main())
