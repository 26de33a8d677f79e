#!/usr/bin/python3
"""A simulated phone behind a simulated usbmuxd.

Speaks the real wire formats: usbmuxd packets (16-byte little-endian header, XML property
list), lockdown frames (4-byte big-endian length, property list) with TLS after StartSession,
AFC (afc_service.py, each connection in a process of its own) and the installation proxy's Lookup.

Usage: phone_sim.py --config phones.json --state-dir DIR [--record FILE] [--unix PATH]
Prints "PORT <n>" once the usbmuxd socket listens on 127.0.0.1:<n>. Every message received is
appended to the record file as one JSON object per line.

Each phone of the config may set:
  udid, device_id, connection ("USB", "Network" or any text), network_address (hex bytes),
  name, version, connect ("ok" or "refused"), getvalue_errors ({key: lockdown error text}),
  pair_record ("ok", "missing" or "broken"), wrong_certificate (bool), service_ssl (bool),
  key_type ("ec", the default, or "rsa"), refuse_host (bool: the host certificate is not trusted),
  expired_device (bool: the device certificate's validity ended long ago),
  apps ({bundle id: attributes}), lookup_error (text),
  setvalue_errors ({key: lockdown error text}), pair_record_delay (seconds before ReadPairRecord
  is answered), sha1_certificates ("plain" or "with_akid": SHA-1 signed pairing certificates, as
  phones make them, without or with Authority and Subject Key Identifiers); AFC options are in
  afc_service.py, house arrest options in house_arrest.py, AMFI options in amfi.py; the install
  keys are in install_sim.py.
"""

import argparse
import contextlib
import datetime
import json
import os
import plistlib
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import warnings

import afc_service
import install_sim

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID

import amfi
import house_arrest
from remote_pairing_peer import SERVICE as REMOTE_PAIRING_SERVICE, RemotePairingPeer

LOCKDOWN_PORT = 62078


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
        self.afc_sockets = set()  # of the AFC connections being served
        self.afc_gone = False  # drop_afc_after took effect: AFC connections are closed at once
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

    def server_tls(self, sock):
        return afc_service.server_context(self.config, *self.tls_files).wrap_socket(sock, server_side=True)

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
            if name == "com.apple.afc":
                return self.serve_afc_apart(phone, sock)
            if phone.config.get("service_ssl", True):
                sock = phone.server_tls(sock)
            if name == "com.apple.mobile.installation_proxy":
                self.serve_installation_proxy(phone, sock)
            elif name == house_arrest.SERVICE:
                house_arrest.serve(self, phone, sock)
            elif name == amfi.SERVICE:
                amfi.serve(self, phone, sock)
            elif name == REMOTE_PAIRING_SERVICE:
                phone.remote_pairing.serve(sock, self.recorder)
        except (EOFError, OSError, ssl.SSLError):
            return

    def serve_afc_apart(self, phone, sock):
        """Hands the connection to a process of its own, so that the AFC connections of one upload
        are served side by side, and waits for it; this thread's copy of the socket is closed once
        this returns. That process does the TLS handshake: nothing past the Connect reply has been
        read here, as recv_exact takes exact counts from the socket itself."""
        with phone.lock:
            if phone.afc_gone:
                return
            phone.afc_sockets.add(sock)
        config = phone.config
        settings = {"fd": sock.fileno(), "parent": os.getpid(), "udid": phone.udid, "root": phone.afc_root,
                    "config": {key: config[key] for key in afc_service.OPTIONS if key in config},
                    "tls": phone.tls_files if config.get("service_ssl", True) else None,
                    "record": self.recorder.path}
        try:
            # No stdout: a reader waiting for the end of the simulator's output must not wait for it.
            child = subprocess.Popen([sys.executable, "-S", afc_service.__file__, json.dumps(settings)],
                                     pass_fds=[sock.fileno()], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            gone = child.wait() == afc_service.PHONE_GONE
        finally:
            with phone.lock:
                phone.afc_sockets.discard(sock)
        if gone:
            self.phone_gone(phone)

    def serve_afc(self, phone, sock, root, service):
        """AFC on this thread, for house arrest, whose connection already speaks TLS here."""
        if afc_service.serve(sock, phone.config, phone.udid, root, service, self.recorder):
            self.phone_gone(phone)

    def phone_gone(self, phone):
        """Closes every AFC connection of the phone, and the ones to come; the connection that took
        the phone away is closed by its caller, after these."""
        with phone.lock:
            phone.afc_gone = True
            for other in phone.afc_sockets:
                with contextlib.suppress(OSError):  # the peer has left already
                    other.shutdown(socket.SHUT_RDWR)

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
    simulator = Simulator(config, state_dir, afc_service.Recorder(args.record))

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
