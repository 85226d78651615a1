#!/usr/bin/env python3
"""Fails when a source file includes one of ours from a layer above its own.

The folders under src/ are layers, bottom to top; a file may include only
headers of its own folder and of the folders it lists. GTK and WebKit belong
to the shell alone, and the operating system's headers to platform (and the
shell, which is platform code of its own kind).
"""
import pathlib
import re
import sys

ALLOWED = {
    "base": set(),
    "url": {"base"},
    "platform": {"base"},
    "release": {"base", "url", "platform"},
    "updater": {"base", "url", "platform", "release"},
    "lib": {"base", "url", "platform", "release", "updater"},
    "shell": {"base", "url", "platform", "release", "updater", "lib"},
}
# Headers that say the file talks to the operating system or a desktop library.
SYSTEM = re.compile(r"^(unistd|fcntl|poll|dirent|spawn|signal|pthread|dlfcn)\.h$|^sys/|^(gtk|gdk|glib|gio|webkit|webkit2|JavaScriptCore|libsoup)/|^curl/|^openssl/")
SYSTEM_ALLOWED = {"platform", "shell"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def main(root: pathlib.Path) -> int:
    faults = []
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in {".h", ".cpp", ".c", ".in"} or not path.is_file():
            continue
        layer = path.relative_to(root / "src").parts[0]
        if layer not in ALLOWED:
            faults.append(f"{path}: folder {layer!r} is not a known layer")
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, name = m.groups()
            if kind == '"':
                target = name.split("/")[0] if "/" in name else layer
                if target != layer and target not in ALLOWED[layer]:
                    faults.append(f"{path}:{number}: {layer} includes {name}")
            elif SYSTEM.search(name) and layer not in SYSTEM_ALLOWED:
                faults.append(f"{path}:{number}: {layer} includes system header <{name}>")
    for fault in faults:
        print(fault)
    print(f"{len(faults)} include(s) cross the layering" if faults else "layering holds")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")))
