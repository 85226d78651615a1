"""What the window tests' drivers (window_test.py, e2e_test.py) share: finding
the launcher's window, its place on the screen, screenshots and their
pixels. Uses xdotool, xwininfo and ImageMagick (scripts/install-deps installs
them) on the display in DISPLAY.
"""
import os
import re
import subprocess
import time

# ImageMagick's own, not a stand-in that an earlier PATH entry may hold.
CONVERT = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else "convert"
# The launcher's window title, as xdotool matches it.
TITLE = "^Norwen$"


def run(*cmd, timeout=30):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)


def find_window(proc, timeout):
    """The id of the launcher's visible window once it shows; None when the
    process `proc` ends first or `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return None
        ids = run("xdotool", "search", "--onlyvisible", "--name", TITLE).stdout.split()
        if ids:
            return ids[0]
        time.sleep(0.05)
    return None


def geometry(window):
    """{x, y, width, height} of `window` on the screen, as xwininfo has it."""
    info = run("xwininfo", "-id", window).stdout

    def field(name):
        return int(re.search(rf"{name}:\s+(-?\d+)", info).group(1))

    return {"x": field("Absolute upper-left X"), "y": field("Absolute upper-left Y"),
            "width": field("Width"), "height": field("Height")}


def capture(window, path):
    """Saves what `window` (an id, or "root" for the whole screen) shows to
    `path`. Returns the empty string, or why it failed."""
    r = run("import", "-window", window, str(path), timeout=60)
    if r.returncode != 0 or not path.exists():
        return r.stderr.strip() or f"import ended with {r.returncode}"
    return ""


def read_image(path):
    """(width, height, bytes) of an image file, three bytes a pixel."""
    data = subprocess.run([CONVERT, str(path), "-depth", "8", "ppm:-"], capture_output=True,
                          timeout=60, check=True).stdout
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    assert fields[0] == b"P6", fields
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[at + 1:at + 1 + 3 * width * height]


def pixel(image, x, y):
    """(red, green, blue) at x, y of a read_image() result; a point outside
    the image counts as the nearest edge pixel."""
    width, height, data = image
    x, y = min(max(int(x), 0), width - 1), min(max(int(y), 0), height - 1)
    i = 3 * (y * width + x)
    return data[i], data[i + 1], data[i + 2]
