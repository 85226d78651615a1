#!/usr/bin/env python3
"""The layering check against a small tree with one include per case: each
case must be reported, or pass, as the table says."""
import contextlib
import io
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import check_includes  # noqa: E402

# (folder the file sits in, the include line, whether the check must report it)
CASES = [
    ("src/updater", "#include <termios.h>", True),
    ("src/updater", "#include <netinet/in.h>", True),
    ("src/lib", "#include <arpa/inet.h>", True),
    ("src/release", "#include <pwd.h>", True),
    ("src/lib", "#include <glib.h>", True),
    ("src/lib", "#include <unistd.h>", True),
    ("src/lib", "#include <curl/curl.h>", True),
    ("src/platform", "#include <glib.h>", True),
    ("src/platform", "#include <gtk/gtk.h>", True),
    ("src/shell", "#include <pwd.h>", True),
    ("src/shell", "#include <arpa/inet.h>", True),
    ("src/shell", "#include <openssl/evp.h>", True),
    ("src/base", '#include "updater/engine_options.h"', True),
    ("tools/norwenctl", "#include <termios.h>", True),
    ("tools/norwenctl", "#include <sys/stat.h>", True),
    ("tools/norwenctl", '#include "lib/command_handler.h"', False),
    ("src/platform", "#include <termios.h>", False),
    ("src/platform", "#include <netinet/in.h>", False),
    ("src/platform", "#include <pwd.h>", False),
    ("src/platform", "#include <unistd.h>", False),
    ("src/shell", "#include <glib.h>", False),
    ("src/shell", "#include <pthread.h>", False),
    ("src/updater", "#include <string>", False),
    ("src/updater", '#include "platform/file_system.h"', False),
]


def main() -> int:
    failures = 0
    for number, (folder, line, reported) in enumerate(CASES):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            for top in ("src", "tools"):
                (root / top).mkdir()
            (root / folder).mkdir(parents=True, exist_ok=True)
            (root / folder / f"case{number}.cpp").write_text(line + "\n")
            with contextlib.redirect_stdout(io.StringIO()) as out:
                status = check_includes.main(root)
        if (status != 0) != reported or (reported and f"case{number}.cpp:1:" not in out.getvalue()):
            failures += 1
            print(f"{folder}: {line}: expected {'a fault' if reported else 'no fault'}, got "
                  f"status {status}: {out.getvalue().strip()}")
    print(f"{len(CASES) - failures} of {len(CASES)} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
