#!/usr/bin/python3
"""Builds app packages (.ipa) for the whole-install tests and the sideload benchmark: Mach-O files
made with the signing fixtures' clang and ld64.lld helpers, Info.plist files, resources and links.

usage: make_packages.py OUT [--only NAME...] [--big-mib N]
Writes OUT/<name>.ipa for: plain, extensions, sidestore, livecontainer, sidestore_livecontainer,
altstore, stikstore, and with --big-mib N also big (about N MiB).
"""
import argparse
import os
import plistlib
import shutil
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "inkseal", "tests",
                                "fixtures"))
import make_fixtures  # noqa: E402  (the signing tests' Mach-O builders)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def info(path, identifier, executable, name=None, extra=None):
    body = {"CFBundleIdentifier": identifier, "CFBundleExecutable": executable, "CFBundleName": name or executable,
            "CFBundleVersion": "1", "MinimumOSVersion": "14.0"}
    body.update(extra or {})
    write(os.path.join(path, "Info.plist"), plistlib.dumps(body))


def app(work, root, identifier, name, data_bytes=0):
    info(root, identifier, name, extra={"BGTaskSchedulerPermittedIdentifiers": [identifier + ".refresh"]})
    make_fixtures.executable(work, os.path.join(root, name), "main_" + name, data_bytes=data_bytes)
    write(os.path.join(root, "en.lproj", "Localizable.strings"), b'"hello" = "Hello";\n')


def extension(work, root, identifier, name):
    info(root, identifier, name, extra={"NSExtension": {"NSExtensionPointIdentifier": "com.apple.widgetkit-extension"}})
    make_fixtures.executable(work, os.path.join(root, name), "ext_" + name)


def framework(work, root, identifier, name):
    info(root, identifier, name, extra={"CFBundlePackageType": "FMWK"})
    make_fixtures.dylib(work, os.path.join(root, name), "fw_" + name.replace("+", "_"))


def build(work, name, big_mib):
    top = os.path.join(work, name)
    payload = os.path.join(top, "Payload")
    if name == "plain":
        root = os.path.join(payload, "Plain.app")
        app(work, root, "com.example.plain", "Plain")
        write(os.path.join(root, "Versions", "A", "data.bin"), os.urandom(5000))
        os.symlink("A", os.path.join(root, "Versions", "Current"))
    elif name == "extensions":
        root = os.path.join(payload, "Ext.app")
        app(work, root, "com.example.ext", "Ext")
        extension(work, os.path.join(root, "PlugIns", "One.appex"), "com.example.ext.one", "One")
        extension(work, os.path.join(root, "PlugIns", "Two.appex"), "com.example.ext.two", "Two")
        extension(work, os.path.join(root, "PlugIns", "Two.appex", "PlugIns", "Nested.appex"),
                  "com.example.ext.two.nested", "Nested")
        framework(work, os.path.join(root, "Frameworks", "Kit.framework"), "com.example.kit", "Kit")
        make_fixtures.dylib(work, os.path.join(root, "Frameworks", "libextra.dylib"), "extra")
    elif name == "sidestore":
        app(work, os.path.join(payload, "SideStore.app"), "com.SideStore.SideStore", "SideStore")
        extension(work, os.path.join(payload, "SideStore.app", "PlugIns", "Widget.appex"),
                  "com.SideStore.SideStore.Widget", "Widget")
    elif name == "livecontainer":
        root = os.path.join(payload, "LiveContainer.app")
        app(work, root, "com.kdt.livecontainer", "LiveContainer")
        extension(work, os.path.join(root, "PlugIns", "LiveProcess.appex"), "com.kdt.livecontainer.LiveProcess",
                  "LiveProcess")
    elif name == "sidestore_livecontainer":
        root = os.path.join(payload, "LiveContainer.app")
        app(work, root, "com.kdt.livecontainer", "LiveContainer")
        extension(work, os.path.join(root, "PlugIns", "LiveProcess.appex"), "com.kdt.livecontainer.LiveProcess",
                  "LiveProcess")
        framework(work, os.path.join(root, "Frameworks", "SideStoreApp.framework"), "com.SideStore.SideStore",
                  "SideStoreApp")
    elif name == "altstore":
        app(work, os.path.join(payload, "AltStore.app"), "com.rileytestut.AltStore", "AltStore")
    elif name == "stikstore":
        app(work, os.path.join(payload, "StikStore.app"), "app.stik.store", "StikStore")
    elif name == "big":
        # Large and many small files and several Mach-O files, about big_mib MiB in all.
        root = os.path.join(payload, "Big.app")
        app(work, root, "com.example.big", "Big", data_bytes=24 * 1024 * 1024)
        for index in range(4):
            extension(work, os.path.join(root, "PlugIns", "E%d.appex" % index), "com.example.big.e%d" % index,
                      "E%d" % index)
            make_fixtures.dylib(work, os.path.join(root, "Frameworks", "lib%d.dylib" % index), "big%d" % index,
                                data_bytes=4 * 1024 * 1024)
        budget = big_mib * 1024 * 1024 - 40 * 1024 * 1024
        large = max(budget // 2, 0)
        for index in range(4):
            write(os.path.join(root, "Assets", "large%d.bin" % index), os.urandom(large // 4))
        small = budget - large
        count = max(small // 16384, 1)
        for index in range(count):
            write(os.path.join(root, "res", "d%02d" % (index % 64), "f%05d.dat" % index), os.urandom(16384))
    return top


def pack(top, out):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
        for directory, dirs, files in os.walk(top):
            for entry in sorted(dirs + files):
                path = os.path.join(directory, entry)
                relative = os.path.relpath(path, top)
                if os.path.islink(path):
                    link = zipfile.ZipInfo(relative)
                    link.create_system = 3
                    link.external_attr = (0o120777 << 16)
                    archive.writestr(link, os.readlink(path))
                elif os.path.isdir(path):
                    archive.writestr(relative + "/", b"")
                else:
                    archive.write(path, relative)


NAMES = ["plain", "extensions", "sidestore", "livecontainer", "sidestore_livecontainer", "altstore", "stikstore"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--only", nargs="*")
    parser.add_argument("--big-mib", type=int, default=0)
    args = parser.parse_args()
    names = args.only or (NAMES + (["big"] if args.big_mib else []))
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="packages-")
    try:
        for name in names:
            pack(build(work, name, args.big_mib), os.path.join(args.out, name + ".ipa"))
    finally:
        shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
