#!/usr/bin/python3
"""A simulated phone behind a simulated usbmuxd.

Speaks the real wire formats: usbmuxd packets (16-byte little-endian header, XML property
list), lockdown frames (4-byte big-endian length, property list) with TLS after StartSession,
AFC packets (40-byte header) backed by a folder, and the installation proxy's Lookup.

Usage: phone_sim.py --config phones.json --state-dir DIR [--record FILE] [--unix PATH]
Prints "PORT <n>" once the usbmuxd socket listens on 127.0.0.1:<n>. Every message received is
appended to the record file as one JSON object per line.

Each phone of the config may set:
  udid, device_id, connection ("USB", "Network" or any text), network_address (hex bytes),
  name, version, connect ("ok" or "refused"), getvalue_errors ({key: lockdown error text}),
  pair_record ("ok", "missing" or "broken"), wrong_certificate (bool), service_ssl (bool),
  key_type ("ec", the default, or "rsa"), refuse_host (bool: the host certificate is not trusted),
  expired_device (bool: the device certificate's validity ended long ago),
  apps ({bundle id: attributes}), lookup_error (text), silent_afc (bool: AFC never answers),
  setvalue_errors ({key: lockdown error text}), pair_record_delay (seconds before ReadPairRecord
  is answered), sha1_certificates ("plain" or "with_akid": SHA-1 signed pairing certificates, as
  phones make them, without or with Authority and Subject Key Identifiers); house arrest
  options are in house_arrest.py, AMFI options in amfi.py; the install keys are in install_sim.py.
"""

import argparse
import datetime
import errno
import json
import os
import plistlib
import select
import socket
import socketserver
import ssl
import struct
import sys
import tempfile
import threading
import time
import warnings

import install_sim

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID

import amfi
import house_arrest
from remote_pairing_peer import SERVICE as REMOTE_PAIRING_SERVICE, RemotePairingPeer

LOCKDOWN_PORT = 62078
AFC_MAGIC = b"CFA6LPAA"
AFC_STATUS, AFC_MAKE_DIR, AFC_FILE_OPEN, AFC_FILE_OPEN_RES, AFC_WRITE, AFC_FILE_CLOSE = 1, 9, 13, 14, 16, 20
AFC_ERR_OBJECT_NOT_FOUND, AFC_ERR_OBJECT_IS_DIR, AFC_ERR_PERM_DENIED, AFC_ERR_NOT_SUPPORTED = 8, 9, 10, 15
AFC_HEADER = struct.Struct("<8sQQQQ")
AFC_REPLY = struct.Struct("<8sQQQQQ")  # a header and one 64-bit value: a status or a file handle
AFC_FD = struct.Struct("<Q")
# One record line per AFC packet, formatted here rather than by json.dumps: an upload records
# tens of thousands of them. Every field is a number, a hex text or a text given in JSON form.
AFC_RECORD = ('{"service": %s, "phone": %s, "magic": %s, "entire_len": %d, "header_payload_len": %d, '
              '"packet_num": %d, "operation": %d, "header_payload": "%s", "payload_len": %d}\n')
AFC_OPEN_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC


class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

        self.out = None

    def write(self, **entry):
        if not self.path:
            return
        with self.lock:
            # Kept open: an upload records every AFC packet, and reopening the file for each one
            # would cost more than the packet itself. Flushed, so readers see every line at once.
            if self.out is None:
                self.out = open(self.path, "a", encoding="utf-8")
            self.out.write(json.dumps(entry) + "\n")
            self.out.flush()

    def write_lines(self, lines):
        """Lines already in JSON form, written and flushed at once: the AFC service records a run of
        packets before it answers them, so a reader that has a reply also finds its record."""
        if not self.path or not lines:
            return
        with self.lock:
            if self.out is None:
                self.out = open(self.path, "a", encoding="utf-8")
            self.out.write("".join(lines))
            self.out.flush()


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


def recv_exact(sock, count):
    # Into one buffer: an upload's megabyte payloads are not copied piece by piece.
    buffer = bytearray(count)
    view = memoryview(buffer)
    got = 0
    while got < count:
        received = sock.recv_into(view[got:], count - got)
        if not received:
            raise EOFError
        got += received
    return bytes(buffer) if count < 4096 else buffer


# --- certificates ----------------------------------------------------------------------------

def make_key(kind):
    # EC keys keep start-up fast; "rsa" gives the 2048-bit RSA keys that phones use.
    if kind == "rsa":
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return ec.generate_private_key(ec.SECP256R1())


def make_cert(subject_key, issuer_key, common_name, issuer_name=None, is_ca=False, expired=False, sha1=None):
    now = datetime.datetime.now(datetime.timezone.utc)
    if expired:
        now -= datetime.timedelta(days=7300)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    issuer = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer_name or common_name)])
    builder = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(issuer)
        .public_key(subject_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=3650))
        .add_extension(x509.BasicConstraints(ca=is_ca, path_length=None), critical=True)
    )
    if sha1 == "with_akid":
        builder = builder.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()), critical=False
        ).add_extension(x509.SubjectKeyIdentifier.from_public_key(subject_key.public_key()), critical=False)
    if not sha1:
        return builder.sign(issuer_key, hashes.SHA256())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return builder.sign(issuer_key, hashes.SHA1())


def pem_cert(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption())


class Phone:
    def __init__(self, config, state_dir):
        self.config = config
        self.udid = config["udid"]
        self.device_id = int(config["device_id"])
        self.values = {
            "DeviceName": config.get("name", "Simulated iPhone"),
            "ProductVersion": config.get("version", "17.4"),
            "UniqueDeviceID": config.get("unique_device_id", self.udid),
        }
        self.services = {}  # port -> service name
        self.next_port = 49152
        self.lock = threading.Lock()
        self.afc_root = os.path.realpath(config.get("afc_root") or os.path.join(state_dir, self.udid, "afc"))
        os.makedirs(self.afc_root, exist_ok=True)
        self.host_id = config.get("host_id", "HOST-" + self.udid)
        self.system_buid = config.get("system_buid", "BUID-" + self.udid)
        self._make_pairing(state_dir)
        self.remote_pairing = RemotePairingPeer(config, self.udid, state_dir)

    def _make_pairing(self, state_dir):
        kind = self.config.get("key_type", "ec")
        root_key, host_key, device_key = make_key(kind), make_key(kind), make_key(kind)
        sha1 = self.config.get("sha1_certificates")
        root = make_cert(root_key, root_key, "Root", is_ca=True, sha1=sha1)
        host = make_cert(host_key, root_key, "Host", "Root", sha1=sha1)
        device = make_cert(device_key, root_key, "Device", "Root", expired=bool(self.config.get("expired_device")),
                           sha1=sha1)
        self.record = {
            "DeviceCertificate": pem_cert(device),
            "HostPrivateKey": pem_key(host_key),
            "HostCertificate": pem_cert(host),
            "RootPrivateKey": pem_key(root_key),
            "RootCertificate": pem_cert(root),
            "SystemBUID": self.system_buid,
            "HostID": self.host_id,
            "EscrowBag": b"escrow-" + self.udid.encode(),
            "WiFiMACAddress": "aa:bb:cc:dd:ee:ff",
            "UDID": self.udid,
            "ExtraServiceKey": "dropped by readers",
        }
        folder = os.path.join(state_dir, self.udid)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "pair_record.plist"), "wb") as out:
            out.write(plistlib.dumps(self.record))
        presented_key, presented = device_key, device
        if self.config.get("wrong_certificate"):
            presented_key = make_key(kind)
            presented = make_cert(presented_key, root_key, "Device", "Root")
        trusted = root
        if self.config.get("refuse_host"):
            other_key = make_key(kind)
            trusted = make_cert(other_key, other_key, "Other Root", is_ca=True)
        self.tls_files = []
        for name, data in (("server.pem", pem_cert(presented) + pem_key(presented_key)),
                           ("root.pem", pem_cert(trusted))):
            path = os.path.join(folder, name)
            with open(path, "wb") as out:
                out.write(data)
            self.tls_files.append(path)

    def server_tls(self, sock, bulk=False):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        if self.config.get("sha1_certificates"):
            context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.load_cert_chain(self.tls_files[0])
        context.load_verify_locations(self.tls_files[1])
        context.verify_mode = ssl.CERT_REQUIRED
        if bulk:
            return BulkTls(sock, context)
        return context.wrap_socket(sock, server_side=True)

    def usbmuxd_record(self):
        properties = {"ConnectionType": self.config.get("connection", "USB"), "SerialNumber": self.udid}
        if "network_address" in self.config:
            properties["NetworkAddress"] = bytes.fromhex(self.config["network_address"])
        return {"DeviceID": self.device_id, "Properties": properties}

    def register_service(self, name):
        with self.lock:
            port = self.next_port
            self.next_port += 1
            self.services[port] = name
            return port


class Simulator:
    def __init__(self, config, state_dir, recorder):
        self.phones = [Phone(p, state_dir) for p in config["phones"]]
        self.recorder = recorder
        self.connections = 0
        self.lock = threading.Lock()
        self.afc_dirs = {}  # (root, phone path) -> afc_path of a folder, see afc_dir

    def phone_by(self, key, value):
        return next((p for p in self.phones if getattr(p, key) == value), None)

    def new_connection_id(self):
        with self.lock:
            self.connections += 1
            return self.connections

    # --- usbmuxd ---------------------------------------------------------------------------

    def serve_usbmuxd(self, sock):
        conn_id = self.new_connection_id()
        while True:
            try:
                header = recv_exact(sock, 16)
            except (EOFError, OSError):
                return
            length, version, message_type, tag = struct.unpack("<IIII", header)
            body = recv_exact(sock, length - 16)
            request = plistlib.loads(body)
            self.recorder.write(service="usbmuxd", conn=conn_id, header=header.hex(), length=length,
                                version=version, message_type=message_type, tag=tag,
                                body=body.decode("utf-8", "replace"))
            kind = request.get("MessageType")
            if kind == "ListDevices":
                self.send_usbmuxd(sock, tag, {"DeviceList": [p.usbmuxd_record() for p in self.phones]})
            elif kind == "ReadPairRecord":
                phone = self.phone_by("udid", request.get("PairRecordID"))
                mode = phone.config.get("pair_record", "ok") if phone else "missing"
                if phone and "pair_record_delay" in phone.config:
                    time.sleep(float(phone.config["pair_record_delay"]))
                if mode == "ok":
                    self.send_usbmuxd(sock, tag, {"PairRecordData": plistlib.dumps(phone.record)})
                elif mode == "broken":
                    self.send_usbmuxd(sock, tag, {"PairRecordData": b"<plist>not a pair record"})
                else:
                    self.send_usbmuxd(sock, tag, {"MessageType": "Result", "Number": 2})
            elif kind == "Connect":
                phone = self.phone_by("device_id", request.get("DeviceID"))
                port = struct.unpack("<H", struct.pack(">H", request.get("PortNumber", 0)))[0]
                if phone is None:
                    self.send_usbmuxd(sock, tag, {"MessageType": "Result", "Number": 2})
                    continue
                if port == LOCKDOWN_PORT and phone.config.get("connect", "ok") == "ok":
                    self.send_usbmuxd(sock, tag, {"MessageType": "Result", "Number": 0})
                    return self.serve_lockdown(phone, sock)
                service = phone.services.get(port)
                if service is None or port == LOCKDOWN_PORT:
                    self.send_usbmuxd(sock, tag, {"MessageType": "Result", "Number": 3})
                    continue
                self.send_usbmuxd(sock, tag, {"MessageType": "Result", "Number": 0})
                return self.serve_service(phone, service, sock)
            else:
                self.send_usbmuxd(sock, tag, {"MessageType": "Result", "Number": 1})

    def send_usbmuxd(self, sock, tag, reply):
        body = plistlib.dumps(reply)
        sock.sendall(struct.pack("<IIII", len(body) + 16, 1, 8, tag) + body)

    # --- lockdown and property-list services ------------------------------------------------

    def read_frame(self, sock, service, phone):
        size = struct.unpack(">I", recv_exact(sock, 4))[0]
        body = recv_exact(sock, size)
        request = plistlib.loads(body)
        self.recorder.write(service=service, phone=phone.udid, length=size, body=body.decode("utf-8", "replace"))
        return request

    def send_frame(self, sock, reply):
        body = plistlib.dumps(reply)
        sock.sendall(struct.pack(">I", len(body)) + body)

    def serve_lockdown(self, phone, sock):
        while True:
            try:
                request = self.read_frame(sock, "lockdown", phone)
            except (EOFError, OSError, ssl.SSLError):
                return
            kind = request.get("Request")
            if kind == "GetValue":
                key = request.get("Key")
                error = phone.config.get("getvalue_errors", {}).get(key)
                if error:
                    self.send_frame(sock, {"Request": kind, "Error": error})
                elif key is None:
                    self.send_frame(sock, {"Request": kind, "Value": dict(phone.values)})
                elif key in phone.values:
                    self.send_frame(sock, {"Request": kind, "Key": key, "Value": phone.values[key]})
                else:
                    self.send_frame(sock, {"Request": kind, "Error": "MissingValue"})
            elif kind == "SetValue":
                error = phone.config.get("setvalue_errors", {}).get(request.get("Key"))
                if error:
                    self.send_frame(sock, {"Request": kind, "Error": error})
                    continue
                phone.values[request["Key"]] = request["Value"]
                self.send_frame(sock, {"Request": kind})
            elif kind == "StartSession":
                if request.get("HostID") != phone.host_id or request.get("SystemBUID") != phone.system_buid:
                    self.send_frame(sock, {"Request": kind, "Error": "InvalidHostID"})
                    continue
                self.send_frame(sock, {"Request": kind, "SessionID": "SESSION", "EnableSessionSSL": True})
                try:
                    sock = phone.server_tls(sock)
                except (ssl.SSLError, OSError) as error:
                    self.recorder.write(service="lockdown", phone=phone.udid, tls_error=str(error))
                    return
                self.recorder.write(service="lockdown", phone=phone.udid, tls=sock.version())
            elif kind == "StartService":
                name = request.get("Service")
                if not isinstance(sock, ssl.SSLSocket):
                    self.send_frame(sock, {"Request": kind, "Error": "SessionInactive"})
                    continue
                port = phone.register_service(name)
                self.send_frame(sock, {"Request": kind, "Service": name, "Port": port,
                                       "EnableServiceSSL": phone.config.get("service_ssl", True)})
            else:
                self.send_frame(sock, {"Request": kind, "Error": "MalformedCommand"})

    def serve_service(self, phone, name, sock):
        try:
            if phone.config.get("service_ssl", True):
                sock = phone.server_tls(sock, bulk=name == "com.apple.afc")
            if name == "com.apple.afc":
                self.serve_afc(phone, sock)
            elif name == "com.apple.mobile.installation_proxy":
                self.serve_installation_proxy(phone, sock)
            elif name == house_arrest.SERVICE:
                house_arrest.serve(self, phone, sock)
            elif name == amfi.SERVICE:
                amfi.serve(self, phone, sock)
            elif name == REMOTE_PAIRING_SERVICE:
                phone.remote_pairing.serve(sock, self.recorder)
        except (EOFError, OSError, ssl.SSLError):
            return

    def serve_installation_proxy(self, phone, sock):
        while True:
            request = self.read_frame(sock, "installation_proxy", phone)
            if phone.config.get("lookup_error"):
                self.send_frame(sock, {"Error": phone.config["lookup_error"], "LookupResult": {}})
                continue
            if request.get("Command") == "Install":
                install_sim.serve_install(self, phone, sock, request)
                continue
            if request.get("Command") != "Lookup":
                self.send_frame(sock, {"Error": "UnknownCommand"})
                continue
            options = request.get("ClientOptions", {})
            wanted = options.get("ApplicationType", "Any")
            ids = options.get("BundleIDs")
            result = {bundle: attributes for bundle, attributes in phone.config.get("apps", {}).items()
                      if (wanted == "Any" or attributes.get("ApplicationType") == wanted)
                      and (ids is None or bundle in ids)}
            self.send_frame(sock, {"LookupResult": result, "Status": "Complete"})

    # --- AFC -------------------------------------------------------------------------------

    def afc_path(self, root, path):
        """The folder-backed location of a phone path; None when it would leave the folder."""
        full = os.path.realpath(os.path.join(root, path.lstrip("/")))
        if full != root and not full.startswith(root + os.sep):
            return None
        return full

    def afc_dir(self, root, path):
        """afc_path of a folder, remembered: an upload opens thousands of files in a few folders, and
        resolving each path component by component costs more than the file. Only a link or a
        removal changes where a path leads, and each of them forgets what was remembered."""
        key = (root, path)
        found = self.afc_dirs.get(key, self)
        if found is self:
            found = self.afc_dirs[key] = self.afc_path(root, path)
        return found

    def afc_open(self, root, path):
        """(the file's descriptor, 0) for a FileOpen of `path`, created or truncated, or (None, status)."""
        folder, _, name = path.lstrip("/").rpartition("/")
        if name not in ("", ".", ".."):
            parent = self.afc_dir(root, folder)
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
        target = self.afc_path(root, path)
        if target is None:
            return None, AFC_ERR_PERM_DENIED
        if not os.path.isdir(os.path.dirname(target)):
            return None, AFC_ERR_OBJECT_NOT_FOUND
        if os.path.isdir(target):
            return None, AFC_ERR_OBJECT_IS_DIR
        return os.open(target, AFC_OPEN_FLAGS, 0o666), 0

    def serve_afc(self, phone, sock, root=None, service="afc"):
        """Phone options: afc_refuse_write ({"path": p, "chunk": n, "code": c}): the n-th Write (from 0)
        to the file opened as p is answered with status c and not written; afc_hang_up_after (n): the
        phone drops the connection, unanswered, when the n-th Write packet has come.

        Requests are answered in turn, as a phone does; the answers to every request that has already
        arrived whole go out together, in one write, before the service waits for more."""
        root = root or phone.afc_root
        files, next_fd = {}, 1  # handle -> [descriptor, path as opened, Write packets to it so far]
        try:
            # Answers go out while requests keep coming; Nagle would hold them back.
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass  # a Unix socket
        try:
            self.afc_loop(phone, sock, root, service, files, next_fd)
        finally:
            for entry in files.values():
                os.close(entry[0])

    def afc_loop(self, phone, sock, root, service, files, next_fd):
        config = phone.config
        silent = config.get("silent_afc")
        refuse = config.get("afc_refuse_write")
        hang_up_after = config.get("afc_hang_up_after")
        drop_after = config.get("drop_afc_after", float("inf"))
        recording = bool(self.recorder.path)
        service_json, phone_json = json.dumps(service), json.dumps(phone.udid)
        received, writes = 0, 0  # file bytes written; Write packets on this connection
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
            self.recorder.write_lines(lines)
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
                    return  # no packet boundary left to find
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
                        return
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
                            return
                    if entry is not None:
                        entry[2] += 1
                elif operation == AFC_FILE_OPEN:
                    path = str(buffer[at + 48:at + header_len], "utf-8")
                    descriptor, status = self.afc_open(root, path)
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
                    target = self.afc_dir(root, str(buffer[at + 40:at + header_len], "utf-8"))
                    if target is None:
                        status = AFC_ERR_PERM_DENIED
                    else:
                        try:
                            os.mkdir(target)
                        except FileExistsError:
                            if not os.path.isdir(target):
                                raise
                        except FileNotFoundError:
                            os.makedirs(target, exist_ok=True)
                elif operation in install_sim.AFC_OPERATIONS:
                    status = install_sim.afc_operation(self, root, operation, bytes(buffer[at + 40:at + header_len]))
                    self.afc_dirs.clear()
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--state-dir", default=None)
    parser.add_argument("--record", default=None)
    parser.add_argument("--unix", default=None)
    args = parser.parse_args()
    with open(args.config, encoding="utf-8") as source:
        config = json.load(source)
    state_dir = args.state_dir or tempfile.mkdtemp(prefix="phone-sim-")
    simulator = Simulator(config, state_dir, Recorder(args.record))

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            # The usbmuxd socket is a Unix socket on Linux; over TCP, Nagle's wait would hold back
            # each second short reply that a pipelining client has not acknowledged yet.
            if self.request.family == socket.AF_INET:
                self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            simulator.serve_usbmuxd(self.request)

    class TcpServer(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    tcp = TcpServer(("127.0.0.1", 0), Handler)
    servers = [tcp]
    if args.unix:
        class UnixServer(socketserver.ThreadingUnixStreamServer):
            daemon_threads = True
        servers.append(UnixServer(args.unix, Handler))
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {tcp.server_address[1]}", flush=True)
    try:
        tcp.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
