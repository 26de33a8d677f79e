#!/usr/bin/python3
"""Python's plistlib as the independent side of the codec tests.

  plistlib_check.py write xml|binary FILE   writes the shared corpus with plistlib
  plistlib_check.py check xml|binary FILE   reads FILE with plistlib and compares it to the corpus
  plistlib_check.py read FILE               reads FILE with plistlib; exit 0 when it is a property list

The corpus here and corpus() in plistlib_test.cpp describe the same document, built independently.
"""
import datetime
import math
import plistlib
import sys


def corpus(form):
    large = bytes((i * 7 + 3) % 256 for i in range(100_000))
    deep = b"x" * 40
    for _ in range(10):
        deep = [deep]
    document = {
        "zero": 0,
        "minus one": -1,
        "most negative": -(2**63),
        "most positive signed": 2**63 - 1,
        "two to the 63": 2**63,
        "most positive": 2**64 - 1,
        "small numbers": [1, 255, 256, 65535, 65536, 2**32 - 1, 2**32, -255, -256],
        "empty text": "",
        "non-ascii": "Gr\u00fc\u00dfe, \u4e16\u754c \U0001f389",
        "escapes": "a & b < c > d \"q\" 'a' ]]> \t tab\nline",
        "fourteen chars": "abcdefghijklmn",
        "fifteen chars!!": "abcdefghijklmno",
        "empty data": b"",
        "small data": b"\x00\x01\x02\xff",
        "fifteen bytes": b"0123456789abcde",
        "large data": large,
        "deep data": deep,
        "reals": [0.0, -0.0, 0.1, 1e300, -2.5, 1e-05, 123456789.125, 1e16, 1e15, 5e-324, 1.7976931348623157e308],
        "infinities": [math.inf, -math.inf],
        "dates": [
            datetime.datetime(2001, 1, 1),
            datetime.datetime(1970, 1, 1),
            datetime.datetime(2026, 12, 27, 15, 23, 13),
            datetime.datetime(1, 1, 1),
            datetime.datetime(9999, 12, 31, 23, 59, 59),
            datetime.datetime(2000, 2, 29, 12, 0, 1),
        ],
        "true": True,
        "false": False,
        "empty array": [],
        "empty dict": {},
        "nested": {"level1": [{"level2": [[1, 2], [{"deep": "x"}]]}]},
        "unordered keys": {"b": 1, "a": 2, "c": 3},
        "many": list(range(300)),
    }
    if form == "binary":
        document["uids"] = [plistlib.UID(v) for v in (0, 255, 256, 65536, 2**32, 2**64 - 1)]
        document["shared text"] = ["same", "same", "same"]
    return document


def differences(expected, actual, path="root"):
    """Yields one line per place where the two documents differ."""
    if type(expected) is not type(actual):
        yield f"{path}: expected {type(expected).__name__}, got {type(actual).__name__}"
    elif isinstance(expected, dict):
        if list(expected) != list(actual):
            yield f"{path}: keys {list(actual)} instead of {list(expected)}"
        for key in expected:
            if key in actual:
                yield from differences(expected[key], actual[key], f"{path}.{key}")
    elif isinstance(expected, list):
        if len(expected) != len(actual):
            yield f"{path}: {len(actual)} items instead of {len(expected)}"
        for index, (e, a) in enumerate(zip(expected, actual)):
            yield from differences(e, a, f"{path}[{index}]")
    elif isinstance(expected, float):
        if math.copysign(1, expected) != math.copysign(1, actual) or expected != actual:
            yield f"{path}: {actual!r} instead of {expected!r}"
    elif expected != actual:
        shown = repr(actual)[:80]
        yield f"{path}: {shown} instead of {repr(expected)[:80]}"


def main(argv):
    command = argv[1]
    if command == "read":
        with open(argv[2], "rb") as file:
            plistlib.load(file)
        return 0
    form, name = argv[2], argv[3]
    fmt = plistlib.FMT_XML if form == "xml" else plistlib.FMT_BINARY
    if command == "write":
        with open(name, "wb") as file:
            plistlib.dump(corpus(form), file, fmt=fmt, sort_keys=False)
        return 0
    if command == "check":
        with open(name, "rb") as file:
            document = plistlib.load(file, fmt=fmt)
        problems = list(differences(corpus(form), document))
        for problem in problems:
            print(problem)
        return 1 if problems else 0
    print(f"unknown command {command}")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
