#!/usr/bin/env python3
"""The usage synopses in the README and the publisher's guide say what the
programs' --help says.

What is compared, per program: the synopsis of its --help (from "usage:" to
the first blank line, "usage:" dropped) with the one synopsis of each document
that shows it (the run of indented lines whose first starts with the
program's name and that holds an optional part, "["), word by word, so
that line breaks and indentation may differ and nothing else. A flag added to
both sides passes; one added, renamed or dropped on one side only fails. And
every option the --help lists under "Options:" (but --help itself) is in its
own synopsis, so that a new flag cannot slip into the help and past the
documents at once.

    usage_text_test.py SOURCE_DIR NORWENCTL NORWEN_PUBLISH
"""
import pathlib
import re
import subprocess
import sys

# The documents, relative to the source folder, and the programs whose
# synopsis each shows.
DOCUMENTS = {
    "README.md": ("norwenctl", "norwen-publish"),
    "docs/publishing.md": ("norwen-publish",),
}
OPTION = re.compile(r"^  (--[a-z][a-z0-9-]*)")


def help_text(program: str) -> str:
    run = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30)
    if run.returncode != 0:
        raise SystemExit(f"{program} --help exited with {run.returncode}: {run.stderr}")
    return run.stdout


def help_synopsis(text: str) -> list:
    lines = text.splitlines()
    if not lines or not lines[0].startswith("usage: "):
        raise SystemExit(f"--help does not start with 'usage: ': {lines[:1]}")
    block = []
    for line in lines:
        if not line.strip():
            break
        block.append(line)
    return " ".join(block)[len("usage: "):].split()


def help_options(text: str) -> list:
    options, inside = [], False
    for line in text.splitlines():
        if line == "Options:":
            inside = True
        elif inside and line and not line.startswith(" "):
            break
        elif inside and (m := OPTION.match(line)) and m.group(1) != "--help":
            options.append(m.group(1))
    return options


def code_runs(markdown: str):
    """The runs of consecutive indented lines of a document (a code block's
    blank lines split it), each as its lines unindented."""
    run = []
    for line in markdown.splitlines() + [""]:
        if line.startswith("    ") and line.strip():
            run.append(line[4:])
        elif run:
            yield run
            run = []


def document_synopses(markdown: str, program: str) -> list:
    return [" ".join(run).split() for run in code_runs(markdown)
            if run[0].startswith(program + " ") and "[" in " ".join(run)]


def first_difference(a: list, b: list) -> str:
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return f"word {i + 1}: {x!r} against {y!r}"
    return f"one ends after {min(len(a), len(b))} words"


def main(source: pathlib.Path, programs: dict) -> int:
    faults = []
    synopses = {}
    for name, path in programs.items():
        text = help_text(path)
        synopsis = help_synopsis(text)
        synopses[name] = synopsis
        named = set(re.findall(r"--[a-z][a-z0-9-]*", " ".join(synopsis)))
        for option in help_options(text):
            if option not in named:
                faults.append(f"{name} --help lists {option} under Options but not in its "
                              f"synopsis: {' '.join(synopsis)}")
    for document, names in DOCUMENTS.items():
        markdown = (source / document).read_text()
        for name in names:
            found = document_synopses(markdown, name)
            if len(found) != 1:
                faults.append(f"{document}: expected one usage synopsis of {name}, "
                              f"found {len(found)}")
                continue
            if found[0] != synopses[name]:
                faults.append(
                    f"{document}: the usage of {name} differs from its --help "
                    f"({first_difference(found[0], synopses[name])})\n"
                    f"  {document}: {' '.join(found[0])}\n"
                    f"  --help:  {' '.join(synopses[name])}")
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print("usage blocks match --help: " + ", ".join(
        f"{name} in {document}" for document, names in DOCUMENTS.items() for name in names))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(pathlib.Path(sys.argv[1]),
                  {"norwenctl": sys.argv[2], "norwen-publish": sys.argv[3]}))
