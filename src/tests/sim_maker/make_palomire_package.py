#!/usr/bin/python3
"""Builds the maker's app package for the operation tests with the sideload tests' package builder.

usage: make_palomire_package.py OUT
Writes OUT/Palomire.ipa: an app "com.venrick.palomire" named "Palomire" with one app extension.
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "corvane", "tests",
                                "sideload_fixtures"))
import make_packages  # noqa: E402


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="palomire-package-")
    try:
        top = os.path.join(work, "palomire")
        root = os.path.join(top, "Payload", "Palomire.app")
        make_packages.app(work, root, "com.venrick.palomire", "Palomire")
        make_packages.extension(work, os.path.join(root, "PlugIns", "Refresh.appex"), "com.venrick.palomire.refresh",
                                "Refresh")
        make_packages.pack(top, os.path.join(out, "Palomire.ipa"))
    finally:
        shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
