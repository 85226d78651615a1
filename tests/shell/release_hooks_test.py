#!/usr/bin/env python3
"""The launcher's own build carries none of the test hooks: no code that
prints the driver's lines, reads NORWEN_TEST_ variables or answers the hooks'
script. The test build, which has them, shows that the markers are found
where they are.

Usage: release_hooks_test.py --release build/norwen-launcher --test build/norwen-launcher-test
"""
import argparse
import sys

# Text that only the hooks put into a program.
MARKERS = (b"NORWEN-TEST ", b"NORWEN_TEST_", b"__norwenTestReceive")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--release", required=True)
    parser.add_argument("--test", required=True)
    args = parser.parse_args()
    failures = []
    for path, wanted in ((args.release, False), (args.test, True)):
        with open(path, "rb") as f:
            data = f.read()
        for marker in MARKERS:
            if (marker in data) != wanted:
                failures.append(f"{path}: {marker.decode()!r} "
                                f"{'missing' if wanted else 'present'}")
    for failure in failures:
        print(f"FAIL: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
