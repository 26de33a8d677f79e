#!/usr/bin/python3
"""Writes the small seed corpus of the fuzz targets into corpus/<target>/ beside this script.

usage: make_seeds.py
"""
import json
import os
import plistlib
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


SAMPLE = {
    "text": "a & b <c> \u00e9\U0001f600",
    "integer": 42,
    "negative": -7,
    "real": 1.5,
    "flag": True,
    "data": b"\x00\x01\x02binary",
    "list": ["x", 1, False, {"nested": [b"", {}]}],
    "empty": {},
}


def usbmuxd_packet(body, message_type=8):
    return struct.pack("<IIII", 16 + len(body), 1, message_type, 1) + body


def tiny_macho(filetype=6, linkedit_offset=0x4000, linkedit_size=0x100):
    data = bytearray(linkedit_offset + linkedit_size)
    struct.pack_into("<IIIIIII", data, 0, 0xFEEDFACF, 0x0100000C, 0, filetype, 2, 152 + 72, 0)
    at = 32
    struct.pack_into("<II16sQQQQIIII", data, at, 0x19, 152, b"__TEXT", 0, linkedit_offset, 0,
                     linkedit_offset, 5, 5, 1, 0)
    struct.pack_into("<16s16sQQIIIIIIII", data, at + 72, b"__text", b"__TEXT", 0x400, 0x10, 0x400, 2,
                     0, 0, 0x80000400, 0, 0, 0)
    at += 152
    struct.pack_into("<II16sQQQQIIII", data, at, 0x19, 72, b"__LINKEDIT", 0x4000, 0x4000, linkedit_offset,
                     linkedit_size, 1, 1, 0, 0)
    data[0x400:0x410] = b"\xc0" * 16
    return bytes(data)


def fat(slices):
    header = struct.pack(">II", 0xCAFEBABE, len(slices))
    out = bytearray()
    offset = 0x4000
    layout = []
    for slice_bytes in slices:
        layout.append((offset, len(slice_bytes)))
        offset = (offset + len(slice_bytes) + 0x3FFF) // 0x4000 * 0x4000
    for (at, size) in layout:
        header += struct.pack(">IIIII", 0x0100000C, 0, at, size, 14)
    out += header
    for (at, size), slice_bytes in zip(layout, slices):
        out += b"\0" * (at - len(out))
        out += slice_bytes
    return bytes(out)


def main():
    write("plist_xml", "sample.plist", plistlib.dumps(SAMPLE, fmt=plistlib.FMT_XML))
    write("plist_xml", "uid.plist", b'<?xml version="1.0"?><plist version="1.0"><dict><key>CF$UID</key>'
                                    b"<integer>3</integer></dict></plist>")
    write("plist_binary", "sample.bplist", plistlib.dumps(SAMPLE, fmt=plistlib.FMT_BINARY))
    write("plist_binary", "array.bplist", plistlib.dumps([1, "two", 3.0, b"four"], fmt=plistlib.FMT_BINARY))

    devices = plistlib.dumps({"DeviceList": [{"DeviceID": 3, "MessageType": "Attached", "Properties": {
        "ConnectionType": "USB", "DeviceID": 3, "SerialNumber": "00008030-001A2D1E0C38802E",
        "ProductID": 4776, "LocationID": 0}}]})
    write("usbmuxd", "list", b"\x00" + usbmuxd_packet(devices))
    pair = plistlib.dumps({"PairRecordData": plistlib.dumps({"HostID": "H", "SystemBUID": "B"})})
    write("usbmuxd", "pair", b"\x01" + usbmuxd_packet(pair))
    write("usbmuxd", "result", b"\x02" + usbmuxd_packet(plistlib.dumps({"MessageType": "Result", "Number": 0})))

    for name, body in (("value", {"Request": "GetValue", "Value": "17.0"}),
                       ("error", {"Request": "StartSession", "Error": "InvalidHostID"})):
        xml = plistlib.dumps(body)
        write("lockdown", name, struct.pack(">I", len(xml)) + xml)

    def afc(operation, header_payload=b"", payload=b""):
        header_len = 40 + len(header_payload)
        return struct.pack("<8sQQQQ", b"CFA6LPAA", header_len + len(payload), header_len, 1,
                           operation) + header_payload + payload
    write("afc", "status", afc(1, struct.pack("<Q", 0)))
    write("afc", "open_then_data", afc(14, struct.pack("<Q", 5)) + afc(2, b"", b"file bytes"))

    certificate = (b"-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUYQ==\n-----END CERTIFICATE-----\n")
    key = b"-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n"
    write("pairing_file", "record.plist", plistlib.dumps({
        "DeviceCertificate": certificate, "HostPrivateKey": key, "HostCertificate": certificate,
        "RootPrivateKey": key, "RootCertificate": certificate, "SystemBUID": "BUID", "HostID": "HOST",
        "EscrowBag": b"escrow", "WiFiMACAddress": "aa:bb:cc:dd:ee:ff", "UDID": "UDID"}))

    write("tlv8", "setup_m1", bytes([0, 1, 0, 6, 1, 1]))
    write("tlv8", "split_key", bytes([6, 1, 2, 2, 16]) + b"s" * 16 + bytes([3, 255]) + b"B" * 255 +
          bytes([3, 129]) + b"B" * 129 + bytes([255, 0]))
    write("opack", "description", bytes([0xE4, 0x46]) + b"altIRK" + bytes([0x80]) + b"k" * 16 +
          bytes([0x45]) + b"model" + bytes([0x4A]) + b"iPhone16,1" + bytes([0x44]) + b"name" + bytes([0xA2]) +
          bytes([0x41]) + b"n" + bytes([0xDF, 0x30, 0x28, 0x35, 0x3F, 0x80, 0, 0, 0x92, 2, 0, 1, 2, 0xC1, 4, 0x03]))

    def rppairing(value):
        text = json.dumps({"message": {"plain": {"_0": value}}, "originatedBy": "device", "sequenceNumber": 0},
                          separators=(",", ":")).encode()
        return b"RPPairing" + struct.pack(">H", len(text)) + text
    write("rppairing_frame", "handshake", rppairing({"response": {"_1": {"handshake": {"_0": {}}}}}))
    write("rppairing_frame", "pairing_data", rppairing({"event": {"_0": {"pairingData": {"_0": {
        "data": "BgEC", "kind": "setupManualPairing"}}}}}) + rppairing({"event": {"_0": {"awaitingUserConsent": {}}}}))

    write("macho", "thin", tiny_macho())
    write("macho", "executable", tiny_macho(filetype=2, linkedit_size=0x900))
    write("macho", "fat", fat([tiny_macho(), tiny_macho(linkedit_size=0x200)]))


if __name__ == "__main__":
    main()
