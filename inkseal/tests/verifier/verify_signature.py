#!/usr/bin/python3
"""Independent checker of embedded code signatures and bundle seals, written from Apple's published
code-signature format (SuperBlob, CodeDirectory, requirements, entitlements, CMS) and the bundle
layout rules. It shares no code with the signer.

usage:
  verify_signature.py bundle APP --ca CA.pem --team TEAM [--entitlements ID=FILE.plist]... [--profile ID=FILE]...
  verify_signature.py macho FILE --ca CA.pem --team TEAM --identifier ID [--no-cms]
Exit status 0 when everything holds; otherwise each failure is printed and the status is 1.
"""
import argparse
import hashlib
import os
import plistlib
import struct
import subprocess
import sys
import tempfile

PAGE = 4096
FAILURES = []


def fail(where, text):
    FAILURES.append("%s: %s" % (where, text))


def expect(condition, where, text):
    if not condition:
        fail(where, text)
    return condition


# ---------------------------------------------------------------- DER

def der_read(data, at=0):
    tag = data[at]
    length = data[at + 1]
    at += 2
    if length & 0x80:
        count = length & 0x7F
        if count == 0 or count > 8:
            raise ValueError("bad DER length")
        length = int.from_bytes(data[at:at + count], "big")
        at += count
    if at + length > len(data):
        raise ValueError("DER element past the end")
    return tag, data[at:at + length], at + length


def der_children(content):
    items, at = [], 0
    while at < len(content):
        start = at
        tag, body, at = der_read(content, at)
        items.append((tag, body, content[start:at]))
    return items


def oid_text(body):
    first = body[0]
    parts = [first // 40, first % 40]
    value = 0
    for byte in body[1:]:
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            parts.append(value)
            value = 0
    return ".".join(map(str, parts))


# ---------------------------------------------------------------- DER entitlements

def decode_der_value(tag, body, where):
    if tag == 0x01:
        return body == b"\xff"
    if tag == 0x02:
        return int.from_bytes(body, "big", signed=True)
    if tag == 0x0C:
        return body.decode("utf-8")
    if tag == 0x30:
        return [decode_der_value(t, b, where) for t, b, _ in der_children(body)]
    if tag == 0x31:
        return decode_der_dict(body, where)
    fail(where, "unexpected DER entitlement tag 0x%02x" % tag)
    return None


def decode_der_dict(content, where):
    result, keys = {}, []
    for tag, body, _ in der_children(content):
        expect(tag == 0x30, where, "dictionary entry is not a SEQUENCE")
        pair = der_children(body)
        expect(len(pair) == 2 and pair[0][0] == 0x0C, where, "dictionary entry is not key and value")
        key = pair[0][1]
        keys.append(key)
        result[key.decode("utf-8")] = decode_der_value(pair[1][0], pair[1][1], where)
    expect(keys == sorted(keys), where, "DER dictionary keys are not sorted")
    return result


def decode_der_entitlements(document, where):
    tag, content, end = der_read(document)
    expect(tag == 0x70 and end == len(document), where, "DER entitlements outer element")
    children = der_children(content)
    expect(len(children) == 2 and children[0][2] == b"\x02\x01\x01", where, "DER entitlements version")
    expect(children[1][0] == 0xB0, where, "DER entitlements dictionary tag")
    return decode_der_dict(children[1][1], where)


# ---------------------------------------------------------------- Mach-O

def slices_of(data, where):
    magic = data[:4]
    if magic == b"\xca\xfe\xba\xbe":
        count = struct.unpack(">I", data[4:8])[0]
        result, last_end = [], 8 + 20 * count
        for index in range(count):
            cputype, subtype, offset, size, align = struct.unpack(">5I", data[8 + 20 * index:28 + 20 * index])
            expect(offset % (1 << align) == 0, where, "fat slice %d misaligned" % index)
            expect(offset >= last_end, where, "fat slices overlap")
            last_end = offset + size
            sl = data[offset:offset + size]
            expect(struct.unpack("<II", sl[4:12]) == (cputype, subtype), where, "fat table cpu type differs from slice")
            result.append(sl)
        expect(last_end == len(data), where, "bytes after the last fat slice")
        return result
    return [data]


def parse_slice(sl, where):
    magic, cputype, subtype, filetype, ncmds, sizeofcmds = struct.unpack("<6I", sl[:24])
    header = 32 if magic == 0xFEEDFACF else 28
    info = {"filetype": filetype, "segments": {}, "codesig": None}
    at = header
    for _ in range(ncmds):
        cmd, size = struct.unpack("<II", sl[at:at + 8])
        if cmd == 0x19:
            segname = sl[at + 8:at + 24].rstrip(b"\0").decode()
            vmaddr, vmsize, fileoff, filesize = struct.unpack("<4Q", sl[at + 24:at + 56])
            info["segments"][segname] = (fileoff, filesize, vmsize)
        elif cmd == 0x1:
            segname = sl[at + 8:at + 24].rstrip(b"\0").decode()
            vmaddr, vmsize, fileoff, filesize = struct.unpack("<4I", sl[at + 24:at + 40])
            info["segments"][segname] = (fileoff, filesize, vmsize)
        elif cmd == 0x1D:
            expect(info["codesig"] is None, where, "two LC_CODE_SIGNATURE commands")
            info["codesig"] = struct.unpack("<II", sl[at + 8:at + 16])
        at += size
    expect(at == header + sizeofcmds, where, "load commands do not fill sizeofcmds")
    return info


# ---------------------------------------------------------------- signature

EXEC_SEG_BITS = {"get-task-allow": 0x10, "run-unsigned-code": 0x10, "com.apple.private.cs.debugger": 0x20,
                 "dynamic-codesigning": 0x40, "com.apple.private.skip-library-validation": 0x80,
                 "com.apple.private.amfi.can-load-cdhash": 0x100, "com.apple.private.amfi.can-execute-cdhash": 0x200}


def blob(superblob, offset, where):
    magic, length = struct.unpack(">II", superblob[offset:offset + 8])
    expect(offset + length <= len(superblob), where, "blob at %d runs past the SuperBlob" % offset)
    return magic, superblob[offset:offset + length]


def check_code_directory(cd, kind, sl, info, expected, where):
    digest = hashlib.sha1 if kind == 1 else hashlib.sha256
    (magic, length, version, flags, hash_offset, ident_offset, n_special, n_code, code_limit, hash_size, hash_type,
     platform, page_log, spare2, scatter, team_offset, spare3, code_limit64, seg_base, seg_limit,
     seg_flags) = struct.unpack(">9I4B4IQQQQ", cd[:88])
    expect(magic == 0xFADE0C02 and length == len(cd), where, "code directory header")
    expect(version >= 0x20400, where, "code directory version 0x%x" % version)
    expect(hash_type == kind and hash_size == digest().digest_size, where, "hash type %d size %d" % (hash_type, hash_size))
    expect(page_log == 12, where, "page size")
    limit = code_limit if code_limit else code_limit64
    expect(limit == info["codesig"][0], where, "code limit %d is not the signature offset" % limit)
    identifier = cd[ident_offset:cd.index(b"\0", ident_offset)].decode()
    team = cd[team_offset:cd.index(b"\0", team_offset)].decode()
    expect(identifier == expected["identifier"], where, "identifier %r" % identifier)
    expect(team == expected["team"], where, "team %r" % team)
    expect(n_code == (limit + PAGE - 1) // PAGE, where, "code slot count")
    for page in range(n_code):
        got = cd[hash_offset + page * hash_size:hash_offset + (page + 1) * hash_size]
        want = digest(sl[page * PAGE:min((page + 1) * PAGE, limit)]).digest()
        if got != want:
            fail(where, "page %d hash differs" % page)
            break
    text = info["segments"].get("__TEXT", (0, 0, 0))
    expect((seg_base, seg_limit) == (text[0], text[0] + text[1]), where, "exec segment range")
    main = info["filetype"] == 2
    want_flags = 1 if main else 0
    for key, bit in EXEC_SEG_BITS.items():
        if expected["entitlements"].get(key) is True:
            want_flags |= bit
    expect(seg_flags == want_flags, where, "exec segment flags 0x%x, expected 0x%x" % (seg_flags, want_flags))
    expect(n_special == (7 if main else 5), where, "special slot count %d" % n_special)
    zero = b"\0" * hash_size
    for slot, content in expected["special"].items():
        if slot > n_special:
            continue
        got = cd[hash_offset - slot * hash_size:hash_offset - (slot - 1) * hash_size]
        want = zero if content is None else digest(content).digest()
        expect(got == want, where, "special slot %d" % slot)
    return cd


def check_cms(cms, cds, ca, where):
    tag, content, _ = der_read(cms)
    content_info = der_children(content)
    expect(oid_text(content_info[0][1]) == "1.2.840.113549.1.7.2", where, "ContentInfo is not signedData")
    signed = der_children(der_children(content_info[1][1])[0][1])
    expect(signed[0][2] == b"\x02\x01\x01", where, "SignedData version")
    sha256_alg = bytes.fromhex("300d060960864801650304020105 00".replace(" ", ""))
    expect(signed[1][1] == sha256_alg, where, "digest algorithms")
    encap = der_children(signed[2][1])
    expect(len(encap) == 1 and oid_text(encap[0][1]) == "1.2.840.113549.1.7.1", where, "detached data content")
    expect(signed[3][0] == 0xA0, where, "certificates")
    signer_infos = der_children(signed[-1][1])
    expect(len(signer_infos) == 1, where, "one signer")
    signer = der_children(signer_infos[0][1])
    attrs = {}
    order = []
    for _, body, raw in der_children(signer[3][1]):
        parts = der_children(body)
        oid = oid_text(parts[0][1])
        order.append(raw)
        attrs[oid] = der_children(parts[1][1])
    expect(order == sorted(order), where, "signed attributes are not in DER SET order")
    expect(sorted(attrs) == sorted(["1.2.840.113549.1.9.3", "1.2.840.113549.1.9.5", "1.2.840.113549.1.9.4",
                                    "1.2.840.113635.100.9.1", "1.2.840.113635.100.9.2"]) and len(order) == 5,
           where, "signed attribute set %s" % sorted(attrs))
    expect(len(signer) == 6, where, "SignerInfo has unsigned attributes or misses a field")
    expect(len(signed) == 5 and signed[3][0] == 0xA0, where, "SignedData carries CRLs or misses a field")
    expect(signer[0][2] == b"\x02\x01\x01", where, "SignerInfo version")
    expect(signer[2][2] == sha256_alg, where, "signer digest algorithm")
    expect(signer[4][2] == bytes.fromhex("300d06092a864886f70d01010b0500"), where, "signature algorithm")
    expect(oid_text(attrs["1.2.840.113549.1.9.3"][0][1]) == "1.2.840.113549.1.7.1", where, "contentType attribute")
    expect("1.2.840.113549.1.9.5" in attrs, where, "signingTime attribute")
    expect(attrs["1.2.840.113549.1.9.4"][0][1] == hashlib.sha256(cds[0]).digest(), where, "messageDigest")
    der_hashes = sorted((oid_text(der_children(b)[0][1]), der_children(b)[1][1])
                        for _, b, _ in attrs["1.2.840.113635.100.9.2"])
    want = sorted([("1.3.14.3.2.26", hashlib.sha1(cds[0]).digest()),
                   ("2.16.840.1.101.3.4.2.1", hashlib.sha256(cds[1]).digest())])
    expect(der_hashes == want, where, "DER code-directory hashes")
    listed = plistlib.loads(attrs["1.2.840.113635.100.9.1"][0][1])
    expect(listed == {"cdhashes": [hashlib.sha1(cds[0]).digest(), hashlib.sha256(cds[1]).digest()[:20]]}, where,
           "property-list cdhashes")
    with tempfile.TemporaryDirectory() as tmp:
        cms_path, cd_path = os.path.join(tmp, "cms.der"), os.path.join(tmp, "cd.bin")
        open(cms_path, "wb").write(cms)
        open(cd_path, "wb").write(cds[0])
        done = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", cms_path,
                               "-content", cd_path, "-CAfile", ca, "-purpose", "any", "-out", os.devnull],
                              capture_output=True, text=True)
        expect(done.returncode == 0, where, "openssl cms -verify: " + done.stderr.strip())


def check_slice(sl, expected, ca, where):
    info = parse_slice(sl, where)
    if not expect(info["codesig"] is not None, where, "no LC_CODE_SIGNATURE"):
        return
    dataoff, datasize = info["codesig"]
    expect(dataoff % 16 == 0, where, "signature offset not 16-aligned")
    expect(dataoff + datasize == len(sl), where, "signature space does not end the slice")
    linkedit = info["segments"].get("__LINKEDIT")
    expect(linkedit and linkedit[0] + linkedit[1] >= dataoff + datasize, where, "__LINKEDIT does not cover the signature")
    expect(linkedit and linkedit[2] >= linkedit[1], where, "__LINKEDIT vmsize below filesize")
    space = sl[dataoff:dataoff + datasize]
    magic, length, count = struct.unpack(">III", space[:12])
    if not expect(magic == 0xFADE0CC0, where, "SuperBlob magic"):
        return
    expect(all(b == 0 for b in space[length:]), where, "bytes after the SuperBlob are not zero")
    superblob = space[:length]
    blobs = {}
    types = []
    for index in range(count):
        kind, offset = struct.unpack(">II", superblob[12 + 8 * index:20 + 8 * index])
        types.append(kind)
        blobs[kind] = blob(superblob, offset, where)
    main = info["filetype"] == 2
    want_types = [0, 2, 5] + ([7] if main else []) + [0x1000] + ([0x10000] if expected["cms"] else [])
    expect(types == want_types, where, "SuperBlob slots %s" % [hex(t) for t in types])
    requirements = blobs[2][1]
    expect(requirements == b"\xfa\xde\x0c\x01\x00\x00\x00\x0c\x00\x00\x00\x00", where, "requirements set not empty")
    entitlements_blob = blobs[5][1]
    expect(blobs[5][0] == 0xFADE7171, where, "entitlements magic")
    xml_entitlements = plistlib.loads(entitlements_blob[8:])
    expect(xml_entitlements == expected["entitlements"], where, "XML entitlements %r" % (xml_entitlements,))
    special = dict(expected["slots"])
    special.update({2: requirements, 4: None, 5: entitlements_blob, 6: None})
    if main:
        der_blob = blobs[7][1]
        expect(blobs[7][0] == 0xFADE7172, where, "DER entitlements magic")
        expect(decode_der_entitlements(der_blob[8:], where) == xml_entitlements, where, "DER and XML entitlements differ")
        special[7] = der_blob
    expectation = dict(expected, special=special)
    cd1 = check_code_directory(blobs[0][1], 1, sl, info, expectation, where + " [sha1]")
    cd2 = check_code_directory(blobs[0x1000][1], 2, sl, info, expectation, where + " [sha256]")
    if expected["cms"]:
        wrapper = blobs[0x10000][1]
        expect(blobs[0x10000][0] == 0xFADE0B01, where, "CMS wrapper magic")
        check_cms(wrapper[8:], [cd1, cd2], ca, where)


def check_macho(path, expected, ca):
    data = open(path, "rb").read()
    for index, sl in enumerate(slices_of(data, path)):
        check_slice(sl, expected, ca, "%s slice %d" % (path, index))


# ---------------------------------------------------------------- bundles

def nested_bundles(root):
    found = []
    for folder in ("Frameworks", "PlugIns"):
        base = os.path.join(root, folder)
        if os.path.isdir(base) and not os.path.islink(base):
            for name in os.listdir(base):
                path = os.path.join(base, name)
                if os.path.isdir(path) and not os.path.islink(path) and os.path.lexists(os.path.join(path, "Info.plist")):
                    found.append(path)
    return sorted(found, key=lambda p: [c.encode() for c in p.split("/")])


def own_files(root, nested):
    result = []
    for directory, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(directory, d))
                   and os.path.join(directory, d) not in nested]
        for name in files:
            path = os.path.join(directory, name)
            if not os.path.islink(path):
                result.append(path)
    return sorted(result, key=lambda p: [c.encode() for c in relative(p, root).split("/")])


def relative(path, root):
    # Every path here was joined onto root; slicing is what relpath would give, at a fraction of
    # its cost for bundles of thousands of files.
    base = os.path.join(root, "")
    assert path.startswith(base), (path, root)
    return path[len(base):]


def sealed(root, executable, key):
    # The seal cannot hold itself: the old one is gone before the files are listed.
    if key == executable or key.startswith("SC_Info") or key == "_CodeSignature/CodeResources":
        return False
    for folder in ("Frameworks/", "PlugIns/"):
        if key.startswith(folder) and "/" in key[len(folder):]:
            return False
    return True


def expected_entries(root):
    """(key, path, in_lproj) in seal order; nested bundles first, their own seals folded in."""
    info = plistlib.load(open(os.path.join(root, "Info.plist"), "rb"))
    executable = info["CFBundleExecutable"]
    nested = nested_bundles(root)
    entries = []
    for child in nested:
        prefix = os.path.relpath(child, root)
        child_exe = plistlib.load(open(os.path.join(child, "Info.plist"), "rb"))["CFBundleExecutable"]
        for key, path, lproj in expected_entries(child):
            entries.append((prefix + "/" + key, path, lproj))
        for inner in (child_exe, "_CodeSignature/CodeResources"):
            key = prefix + "/" + inner
            entries.append((key, os.path.join(child, inner), ".lproj" in key))
    for path in own_files(root, nested):
        key = relative(path, root)
        if sealed(root, executable, key):
            entries.append((key, path, ".lproj" in key))
    return entries


RULES = {"^.*": True, "^.*\\.lproj/": {"optional": True, "weight": 1000.0},
         "^.*\\.lproj/locversion.plist$": {"omit": True, "weight": 1100.0}, "^Base\\.lproj/": {"weight": 1010.0},
         "^version.plist$": True}
RULES2 = {".*\\.dSYM($|/)": {"weight": 11.0}, "^(.*/)?\\.DS_Store$": {"omit": True, "weight": 2000.0}, "^.*": True,
          "^.*\\.lproj/": {"optional": True, "weight": 1000.0},
          "^.*\\.lproj/locversion.plist$": {"omit": True, "weight": 1100.0}, "^Base\\.lproj/": {"weight": 1010.0},
          "^Info\\.plist$": {"omit": True, "weight": 20.0}, "^PkgInfo$": {"omit": True, "weight": 20.0},
          "^embedded\\.provisionprofile$": {"weight": 20.0}, "^version\\.plist$": {"weight": 20.0}}


def check_code_resources(root):
    where = os.path.join(root, "_CodeSignature/CodeResources")
    document = plistlib.load(open(where, "rb"))
    expect(list(document) == ["files", "files2", "rules", "rules2"], where, "top-level keys")
    expect(document.get("rules") == RULES and list(document.get("rules", {})) == list(RULES), where, "rules table")
    expect(document.get("rules2") == RULES2 and list(document.get("rules2", {})) == list(RULES2), where, "rules2 table")
    files, files2 = {}, {}
    for key, path, lproj in expected_entries(root):
        content = open(path, "rb").read()
        sha1, sha256 = hashlib.sha1(content).digest(), hashlib.sha256(content).digest()
        if key.endswith(".lproj/locversion.plist"):
            continue
        files[key] = {"hash": sha1, "optional": True} if lproj else sha1
        if key in ("Info.plist", "PkgInfo", ".DS_Store") or key.endswith("/.DS_Store"):
            continue
        files2[key] = {"hash": sha1, "hash2": sha256}
        if lproj:
            files2[key]["optional"] = True
    expect(document.get("files") == files, where, "files table differs: %s" % sorted(
        set(files) ^ set(document.get("files", {}))))
    expect(document.get("files2") == files2, where, "files2 table differs: %s" % sorted(
        set(files2) ^ set(document.get("files2", {}))))
    expect(list(document.get("files", {})) == list(files), where, "files order")
    expect(list(document.get("files2", {})) == list(files2), where, "files2 order")
    for table in ("files", "files2"):
        for key, value in document.get(table, {}).items():
            if isinstance(value, dict):
                want = ["hash", "optional"] if table == "files" else ["hash", "hash2"] + (["optional"] if "optional" in value else [])
                expect(list(value) == want, where, "%s entry %s keys %s" % (table, key, list(value)))


def check_bundle(root, args, entitlements, profiles, main=True):
    info_path = os.path.join(root, "Info.plist")
    info_bytes = open(info_path, "rb").read()
    expect(info_bytes.startswith(b"bplist00"), info_path, "Info.plist is not a binary property list")
    info = plistlib.loads(info_bytes)
    identifier = info["CFBundleIdentifier"]
    expect(not os.path.exists(os.path.join(root, "SC_Info")), root, "SC_Info still present")
    profile = profiles.get(identifier, profiles.get("") if main else None)
    if profile is not None:
        expect(open(os.path.join(root, "embedded.mobileprovision"), "rb").read() == profile, root, "embedded profile")
    check_code_resources(root)
    nested = nested_bundles(root)
    checked = 1
    for child in nested:
        checked += check_bundle(child, args, entitlements, profiles, main=False)
    for path in own_files(root, nested):
        if path.endswith(".dylib"):
            check_macho(path, {"identifier": os.path.basename(path), "team": args.team, "entitlements": {},
                               "slots": {1: None, 3: None}, "cms": True}, args.ca)
            checked += 1
    ents = entitlements.get(identifier, entitlements.get("") if main else None) or {}
    code_resources = open(os.path.join(root, "_CodeSignature/CodeResources"), "rb").read()
    check_macho(os.path.join(root, info["CFBundleExecutable"]),
                {"identifier": identifier, "team": args.team, "entitlements": ents,
                 "slots": {1: info_bytes, 3: code_resources}, "cms": True}, args.ca)
    return checked


def pairs(values, loader):
    result = {}
    for item in values or []:
        key, _, path = item.partition("=")
        result[key] = loader(open(path, "rb").read())
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["bundle", "macho"])
    parser.add_argument("path")
    parser.add_argument("--ca", required=True)
    parser.add_argument("--team", required=True)
    parser.add_argument("--identifier")
    parser.add_argument("--no-cms", action="store_true")
    parser.add_argument("--entitlements", action="append", help="ID=FILE.plist; an empty ID means the main bundle")
    parser.add_argument("--profile", action="append", help="ID=FILE; an empty ID means the main bundle")
    args = parser.parse_args()
    try:
        if args.mode == "macho":
            check_macho(args.path, {"identifier": args.identifier, "team": args.team, "entitlements": {},
                                    "slots": {1: None, 3: None}, "cms": not args.no_cms}, args.ca)
            checked = 1
        else:
            checked = check_bundle(args.path, args, pairs(args.entitlements, plistlib.loads),
                                   pairs(args.profile, lambda b: b))
    except (ValueError, KeyError, IndexError, struct.error, OSError) as error:
        fail(args.path, "unreadable: %r" % (error,))
        checked = 0
    for line in FAILURES:
        print(line)
    if FAILURES:
        return 1
    print("OK: %d signed Mach-O files" % checked)
    return 0


if __name__ == "__main__":
    sys.exit(main())
