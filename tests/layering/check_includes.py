#!/usr/bin/env python3
"""Fails when a source file includes one of ours from a layer above its own.

The folders under src/ are layers, bottom to top; a file may include only
headers of its own folder and of the folders it lists. GTK, WebKit and GLib
belong to the shell alone, the operating system's headers to platform (and
the shell, which is platform code of its own kind), and the network's, TLS's,
the user database's and the terminal's to platform alone. The release format
does no system work of its own: its callers hand it the verifier and the
buffers. The command-line tools in tools/ stand on top, each on the layers it
lists (the publisher on the release format, never on the window shell;
norwenctl on the commands, which carry the launcher's settings), include their own
headers, and reach the operating system only through platform.
"""
import pathlib
import re
import sys

ALLOWED = {
    "base": set(),
    "url": {"base"},
    "platform": {"base"},
    "release": {"base", "url"},
    "updater": {"base", "url", "platform", "release"},
    "lib": {"base", "url", "platform", "release", "updater"},
    "shell": {"base", "url", "platform", "release", "lib"},
}
TOOLS_ALLOWED = {
    "common": {"base"},
    "norwen-publish": {"base", "url", "platform", "release"},
    "norwenctl": {"base", "url", "platform", "release", "lib"},
}
# Headers that say the file talks to the operating system or a system
# library, each with the layers that may include it. The operating system's
# calls belong to platform and the shell; the network, TLS, zstd, the user
# database, the terminal, the allocator and the scheduler to platform alone
# (the shell reaches them through it); GTK, WebKit and GLib to the shell
# alone.
SYSTEM = [
    (re.compile(r"^(unistd|fcntl|poll|dirent|spawn|signal|pthread|dlfcn)\.h$|^sys/"),
     {"platform", "shell"}),
    (re.compile(r"^(curl|openssl|netinet|arpa)/|^(netdb|pwd|grp|termios|malloc|sched)\.h$"
                r"|^zstd(_errors)?\.h$"),
     {"platform"}),
    (re.compile(r"^(gtk|gdk|gdk-pixbuf|glib|gio|webkit|webkit2|JavaScriptCore|libsoup)/"
                r"|^(glib|glib-object|gio/gio)\.h$"),
     {"shell"}),
]
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = {".h", ".cpp", ".c", ".in"}


ALL_LAYERS = set(ALLOWED)


def system_layers(name: str) -> set:
    """The layers that may include the system header <name>."""
    for pattern, layers in SYSTEM:
        if pattern.search(name):
            return layers
    return ALL_LAYERS


def sources(folder: pathlib.Path):
    for path in sorted(folder.rglob("*")):
        if path.suffix in SOURCE_SUFFIXES and path.is_file():
            yield path


def includes(path: pathlib.Path):
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        m = INCLUDE.match(line)
        if m:
            yield number, m.group(1), m.group(2)


def main(root: pathlib.Path) -> int:
    faults = []
    for path in sources(root / "src"):
        layer = path.relative_to(root / "src").parts[0]
        if layer not in ALLOWED:
            faults.append(f"{path}: folder {layer!r} is not a known layer")
            continue
        for number, kind, name in includes(path):
            if kind == '"':
                target = name.split("/")[0] if "/" in name else layer
                if target != layer and target not in ALLOWED[layer]:
                    faults.append(f"{path}:{number}: {layer} includes {name}")
            elif kind == "<" and layer not in system_layers(name):
                faults.append(f"{path}:{number}: {layer} includes system header <{name}>")
    for path in sources(root / "tools"):
        tool = path.relative_to(root / "tools").parts[0]
        if tool not in TOOLS_ALLOWED:
            faults.append(f"{path}: folder {tool!r} is not a known tool")
            continue
        for number, kind, name in includes(path):
            # A name without a folder is a tool's own header.
            if kind == '"' and "/" in name and name.split("/")[0] not in TOOLS_ALLOWED[tool]:
                faults.append(f"{path}:{number}: tools include {name}")
            elif kind == "<" and system_layers(name) != ALL_LAYERS:
                faults.append(f"{path}:{number}: tools include system header <{name}>")
    for fault in faults:
        print(fault)
    print(f"{len(faults)} include(s) cross the layering" if faults else "layering holds")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")))
