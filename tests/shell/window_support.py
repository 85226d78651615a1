"""What the window tests' drivers (window_test.py, e2e_test.py, demo_test.py)
share: a window manager, finding the launcher's window, its place on the
screen, screenshots, their pixels and what those show of the page. Uses
openbox, xdotool, xprop, xwininfo and ImageMagick (scripts/install-deps
installs them) on the display in DISPLAY.
"""
import hashlib
import os
import re
import shutil
import signal
import subprocess
import time

# ImageMagick's own, not a stand-in that an earlier PATH entry may hold.
CONVERT = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else "convert"
# The launcher's window title, as xdotool matches it.
TITLE = "^Norwen$"


def run(*cmd, timeout=30):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)


def launch(cmd, **kwargs):
    """Starts `cmd` in a session of its own, whose process group
    end_session() can wait for."""
    return subprocess.Popen(cmd, start_new_session=True, **kwargs)


def end_session(proc, timeout=15):
    """Ends `proc` (started by launch()) if it still runs, then waits until
    the rest of its process group has ended too: the web engine's network and
    web processes outlive the launcher for a moment and still write its
    profile, so its folder cannot be removed before they are gone. Kills what
    is left after `timeout` seconds."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    deadline = time.monotonic() + timeout
    while group_members(proc.pid):
        if time.monotonic() >= deadline:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            deadline = time.monotonic() + timeout
            while group_members(proc.pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            return
        time.sleep(0.05)


def group_members(group):
    """Pids of the live (not yet ended) processes in process group `group`."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = open(f"/proc/{entry}/stat").read()
        except OSError:
            continue
        # The name in brackets may hold spaces; the fields after it are
        # state, parent and process group.
        state, _, pgrp = stat[stat.rindex(")") + 2:].split()[:3]
        if int(pgrp) == group and state not in ("Z", "X"):
            members.append(int(entry))
    return members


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


def start_window_manager(env, timeout):
    """Starts openbox on the display and waits until it announces itself.
    Returns (process, "") or (process, why it failed). Minimising needs a
    window manager: under bare Xvfb nobody answers the request, and WM_STATE
    never says Iconic. Openbox follows the window's own hints (no frame) and
    answers iconify and activate."""
    wm = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if wm.poll() is not None:
            return wm, f"the window manager ended with {wm.returncode}"
        if "window id" in run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").stdout:
            return wm, ""
        time.sleep(0.1)
    return wm, "the window manager did not announce itself"


def bar_fill(image, bar):
    """Fraction of the bar's inner width that shows the gold fill, along its
    middle; `bar` is the bar's {x, y, width, height} in the image."""
    y = bar["y"] + bar["height"] / 2
    left, right = int(bar["x"]) + 2, int(bar["x"] + bar["width"]) - 2
    gold = 0
    for x in range(left, right):
        red, _, blue = pixel(image, x, y)
        gold += red >= 100 and red - blue >= 40
    return gold / max(right - left, 1)


def button_gold(image, button):
    """Mean of red minus blue over the button's {x, y, width, height}: high
    when gold (enabled), low when greyed (disabled)."""
    total, count = 0, 0
    for y in range(int(button["y"]) + 3, int(button["y"] + button["height"]) - 3, 2):
        for x in range(int(button["x"]) + 3, int(button["x"] + button["width"]) - 3, 2):
            red, _, blue = pixel(image, x, y)
            total += red - blue
            count += 1
    return total / max(count, 1)


def red_pixels(image, rect):
    """Pixels of `rect` in the page's error red (224, 128, 110) or near it."""
    count = 0
    for y in range(int(rect["y"]), int(rect["y"] + rect["height"])):
        for x in range(int(rect["x"]), int(rect["x"] + rect["width"])):
            r, g, b = pixel(image, x, y)
            count += r > 170 and r - g > 60 and r - b > 70
    return count


def tree_digest(root):
    """{relative path: sha256} of the files under root, leaving out .norwen."""
    out = {}
    for path in sorted(root.rglob("*")):
        rel = path.relative_to(root).as_posix()
        if path.is_file() and not rel.startswith(".norwen/"):
            out[rel] = hashlib.sha256(path.read_bytes()).hexdigest()
    return out


def missing_tool():
    """The first program the window tests need that this machine lacks, or None."""
    for tool in ("xwininfo", "xprop", "xdotool", "import", "openbox", "nginx"):
        if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
            return tool
    return None
