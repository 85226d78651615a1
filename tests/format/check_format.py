#!/usr/bin/env python3
"""Fails when a C or C++ file of ours deviates from the repository's .clang-format.

Runs `clang-format --dry-run --Werror` over the sources under src/, tools/,
tests/, bench/ and fuzz/, which prints each deviation with its place. Exits
77 (skipped) when clang-format is not installed.

    check_format.py SOURCE_DIR [CLANG_FORMAT]
"""
import pathlib
import shutil
import subprocess
import sys

FOLDERS = ("src", "tools", "tests", "bench", "fuzz")
SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".c"}
# Not ours, or not C++: npm's modules, a fuzz target's corpus.
SKIPPED_PARTS = {"node_modules", "corpus"}
SKIP = 77


def sources(root: pathlib.Path):
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if (path.suffix in SUFFIXES and path.is_file()
                    and not SKIPPED_PARTS.intersection(path.relative_to(root).parts)):
                yield path


def main(root: pathlib.Path, clang_format: str) -> int:
    program = shutil.which(clang_format)
    if program is None:
        print(f"{clang_format} not found: the format check is skipped "
              "(scripts/install-deps test installs clang-format)")
        return SKIP
    files = list(sources(root))
    if not files:
        print(f"no C or C++ sources under {root}")
        return 1
    version = subprocess.run([program, "--version"], capture_output=True, text=True).stdout.strip()
    # In batches, so that no command line grows past the system's limit.
    faults = []
    for start in range(0, len(files), 200):
        batch = [str(p) for p in files[start:start + 200]]
        run = subprocess.run([program, f"--style=file:{root / '.clang-format'}", "--dry-run",
                              "--Werror", *batch], capture_output=True, text=True, cwd=root)
        if run.returncode != 0:
            faults.append(run.stderr or run.stdout)
    if faults:
        sys.stdout.write("".join(faults))
        print(f"these files deviate from .clang-format ({version}); "
              "run clang-format -i on them")
        return 1
    print(f"{len(files)} files follow .clang-format ({version})")
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(main(pathlib.Path(sys.argv[1]), sys.argv[2] if len(sys.argv) > 2 else "clang-format"))
