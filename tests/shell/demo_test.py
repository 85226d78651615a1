#!/usr/bin/env python3
"""scripts/demo as a player runs it, on a desktop: under the Xvfb display of
xvfb-run with a window manager, the launcher's window appears; a click on
Install installs the demo release; a click on Play starts the demo client and
minimises the window; closing it publishes a patch and opens the window
again, whose Update brings the install folder to the patch after fetching a
small part of the changed data file; closing that window ends the demo with
status 0, and its nginx with it.

The demo takes its programs from --build (NORWEN_DEMO_BUILD_DIR) and works in
its demo/ folder. As on a fresh clone, the launcher is not built when the demo
starts (the build's copy is moved aside for the run): the demo has to find
from the build itself that it can build the window, and build it. The
launcher is the real one, without test hooks, so this driver reads the window
as a player does: by its pixels, where the page's fixed layout puts the main
button, the bar and the close button. Screenshots of each stage, and the
demo's output, go to --artifacts.

Needs DISPLAY (xvfb-run with a 1600x1000 screen), xdotool, xprop, xwininfo,
ImageMagick, nginx and openbox (scripts/install-deps installs them).
"""
import argparse
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

from window_support import (bar_fill, button_gold, capture, end_session, find_window, geometry,
                            missing_tool, read_image, red_pixels, run, start_window_manager,
                            tree_digest)

# The whole run must end well inside ctest's limit, even on a slow machine
# with the launcher under AddressSanitizer.
RUN_LIMIT = 540

# Places in the 1040 x 640 window, from the page's fixed layout (rows of 64,
# 482 and 92 px inside a 1 px border; the bottom bar's padding of 22 px).
BUTTON = {"x": 820, "y": 568, "width": 194, "height": 52}
BAR = {"x": 23, "y": 590, "width": 772, "height": 10}
PROGRESS_TEXT = {"x": 23, "y": 565, "width": 772, "height": 20}
CLOSE = (1010, 22)

CLIENT_ARGS = ["--world", "Norwen Demo", "--lang=en"]


class Failed(Exception):
    pass


class Demo:
    def __init__(self, args, home):
        self.args = args
        self.source = pathlib.Path(args.source).resolve()
        self.build = pathlib.Path(args.build).resolve()
        self.work = self.build / "demo"
        self.artifacts = pathlib.Path(args.artifacts)
        self.home = home
        self.deadline = time.monotonic() + RUN_LIMIT
        self.stage = "set-up"
        self.proc = None
        self.window = None
        self.log_path = self.artifacts / "demo-output.log"
        self.shots = []

    def left(self, limit):
        return max(0.0, min(limit, self.deadline - time.monotonic()))

    def begin(self, stage):
        self.stage = stage
        print(f"stage: {stage}", flush=True)

    def fail(self, what):
        shot = self.artifacts / f"failed-{re.sub(r'[^a-z0-9]+', '-', self.stage.lower())}.png"
        try:
            capture(self.window or "root", shot)
        except Exception:  # the failure is what matters; the picture is a help
            pass
        tail = ""
        if self.log_path.exists():
            lines = self.log_path.read_text(errors="replace").splitlines()[-30:]
            tail = f"\n  scripts/demo's output ({self.log_path}), last lines:\n    " + \
                "\n    ".join(lines)
        raise Failed(f"stage '{self.stage}': {what}\n  screenshot: "
                     f"{shot if shot.exists() else 'none'}{tail}")

    def expect(self, cond, what):
        if not cond:
            self.fail(what)

    def screenshot(self, name, check, limit):
        """Screenshots of the window until check(image) names nothing wrong;
        the last one is kept as `name`."""
        path = self.artifacts / name
        end = time.monotonic() + self.left(limit)
        while True:
            if self.proc.poll() is not None:
                self.fail(f"scripts/demo ended with {self.proc.returncode}")
            failed = capture(self.window, path)
            wrong = f"screenshot failed: {failed}" if failed else check(read_image(path))
            if wrong is None:
                break
            if time.monotonic() >= end:
                self.fail(f"{wrong} (in {path})")
            time.sleep(0.3)
        self.shots.append(path)
        print(f"screenshot: {path}", flush=True)

    def click(self, x, y):
        g = geometry(self.window)
        run("xdotool", "mousemove", "--sync", str(g["x"] + x), str(g["y"] + y))
        time.sleep(0.2)
        run("xdotool", "click", "1")

    def wm_state(self):
        m = re.search(r"window state: (\w+)", run("xprop", "-id", self.window, "WM_STATE").stdout)
        return m.group(1) if m else None

    def wait_wm_state(self, wanted, limit):
        end = time.monotonic() + self.left(limit)
        while time.monotonic() < end:
            if self.wm_state() == wanted:
                return True
            time.sleep(0.2)
        return False

    def stop(self):
        # The demo, its nginx and the launcher share the session started here.
        # Its folder goes next, so every one of them must have ended.
        if self.proc is None:
            return
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
        end_session(self.proc, timeout=20)


def look(*, gold, bar):
    """A check for screenshots: the main button enabled (gold) or disabled,
    the bar's fill within `bar` (low, high), and no error in the progress text."""
    def check(image):
        if red_pixels(image, PROGRESS_TEXT) > 20:
            return "the page shows an error"
        g = button_gold(image, BUTTON)
        if gold and g <= 50:
            return f"the main button does not look enabled ({g:.0f})"
        if not gold and g >= 40:
            return f"the main button looks enabled ({g:.0f})"
        fill = bar_fill(image, BAR)
        if not bar[0] <= fill <= bar[1]:
            return f"the bar shows {fill:.2f} filled"
        return None
    return check


def scenario(d):
    wm, failed = start_window_manager(dict(os.environ, HOME=str(d.home)), d.left(20))
    try:
        d.expect(not failed, failed)
        play_demo(d)
    finally:
        wm.terminate()
        wm.wait(timeout=10)


def play_demo(d):
    d.begin("the window appears")
    env = dict(os.environ)
    env.update({
        "NORWEN_DEMO_BUILD_DIR": str(d.build),
        "HOME": str(d.home),
        "XDG_DATA_HOME": str(d.home / "data"),
        "XDG_CACHE_HOME": str(d.home / "cache"),
        "XDG_CONFIG_HOME": str(d.home / "config"),
    })
    for name in ("NORWEN_MANIFEST_ROOT", "NORWEN_INSTALL_DIR", "NORWEN_DEMO_LOG", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    with open(d.log_path, "w") as log:
        d.proc = subprocess.Popen([str(d.source / "scripts/demo")], env=env, stdout=log,
                                  stderr=subprocess.STDOUT, start_new_session=True)
    d.window = find_window(d.proc, d.left(300))
    if d.window is None and d.proc.poll() is not None:
        d.fail(f"scripts/demo ended with {d.proc.returncode} and showed no window")
    d.expect((d.build / "norwen-launcher").exists(), "the demo did not build the launcher")
    d.expect(d.window is not None, "no launcher window appeared")
    output = d.log_path.read_text(errors="replace")
    served = re.search(r"release served by nginx at http://127\.0\.0\.1:(\d+)/", output)
    d.expect(served is not None, "the demo did not say where it serves the release")
    port = int(served.group(1))

    d.begin("ready to install")
    d.screenshot("demo-1-ready-to-install.png", look(gold=True, bar=(0, 0.03)), 120)

    d.begin("install")
    install = d.work / "install"
    d.expect(not install.exists() or tree_digest(install) == {}, "the game was there before Install")
    d.click(BUTTON["x"] + BUTTON["width"] // 2, BUTTON["y"] + BUTTON["height"] // 2)
    d.screenshot("demo-2-installed.png", look(gold=True, bar=(0.97, 1)), 180)
    installed = tree_digest(install)
    d.expect(installed == tree_digest(d.work / "source"),
             f"the install folder does not hold the release: {sorted(installed)}")

    d.begin("play")
    client_log = d.work / "client.log"
    d.click(BUTTON["x"] + BUTTON["width"] // 2, BUTTON["y"] + BUTTON["height"] // 2)
    end = time.monotonic() + d.left(60)
    notes = []
    while time.monotonic() < end:
        notes = client_log.read_text().splitlines() if client_log.exists() else []
        if len([n for n in notes if n.startswith("argument: ")]) >= len(CLIENT_ARGS):
            break
        time.sleep(0.2)
    d.expect(notes == ["Norwen demo client started", f"working folder: {install}"] +
             [f"argument: {a}" for a in CLIENT_ARGS], f"the demo client noted {notes}")
    d.expect(d.wait_wm_state("Iconic", 30), f"Play did not minimise the window: {d.wm_state()}")

    d.begin("close")
    # As a player does from a task bar: the window manager brings it back.
    run("xdotool", "windowactivate", d.window)
    d.expect(d.wait_wm_state("Normal", 15), f"the window did not come back: {d.wm_state()}")
    d.screenshot("demo-3-ready-to-play.png", look(gold=True, bar=(0.97, 1)), 30)
    d.click(*CLOSE)

    # The demo then publishes a patch and opens the window again.
    d.begin("the patch's window appears")
    # The new window may get the old one's id (X reuses a closed client's
    # ids), so wait for the demo to say that the first launcher has ended.
    end = time.monotonic() + d.left(120)
    while time.monotonic() < end and d.proc.poll() is None:
        if "patch 0.9.1-demo is out" in d.log_path.read_text(errors="replace"):
            break
        time.sleep(0.2)
    d.window = find_window(d.proc, max(1, end - time.monotonic()))
    if d.window is None and d.proc.poll() is not None:
        d.fail(f"scripts/demo ended with {d.proc.returncode} and showed no window for the patch")
    d.expect(d.window is not None, "no launcher window appeared for the patch")
    d.screenshot("demo-4-ready-to-update.png", look(gold=True, bar=(0, 0.03)), 120)

    d.begin("update")
    d.click(BUTTON["x"] + BUTTON["width"] // 2, BUTTON["y"] + BUTTON["height"] // 2)
    d.screenshot("demo-5-updated.png", look(gold=True, bar=(0.97, 1)), 180)
    updated = tree_digest(install)
    d.expect(updated == tree_digest(d.work / "source"),
             f"the install folder does not hold the patch: {sorted(updated)}")
    d.expect(updated != installed, "the patch changed nothing in the install folder")

    d.begin("close")
    d.click(*CLOSE)
    try:
        status = d.proc.wait(timeout=d.left(60))
    except subprocess.TimeoutExpired:
        d.fail("closing the window did not end the demo")
    d.expect(status == 0, f"the demo ended with status {status}")
    output = d.log_path.read_text(errors="replace")
    d.expect("demo: the client wrote:" in output, "the demo did not show the client's note")
    fetched = re.search(r"the update fetched ([\d.]+) MiB of objects for a data file of ([\d.]+) MiB",
                        output)
    d.expect(fetched is not None, "the demo did not say what the patch fetched")
    d.expect(float(fetched.group(1)) < float(fetched.group(2)) / 4,
             f"the patch fetched most of the data file: {fetched.group(0)}")
    with socket.socket() as probe:
        probe.settimeout(5)
        d.expect(probe.connect_ex(("127.0.0.1", port)) != 0, "nginx still serves after the demo")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, help="the repository")
    parser.add_argument("--build", required=True, help="the build folder with the programs")
    parser.add_argument("--artifacts", required=True, help="where screenshots and output go")
    args = parser.parse_args()
    tool = missing_tool()
    if tool is not None:
        print(f"missing tool {tool} (scripts/install-deps installs it)")
        return 1
    artifacts = pathlib.Path(args.artifacts)
    artifacts.mkdir(parents=True, exist_ok=True)
    for old in artifacts.glob("demo-*"):
        old.unlink()
    launcher = pathlib.Path(args.build) / "norwen-launcher"
    aside = launcher.with_name("norwen-launcher.before-demo")
    launcher.rename(aside)
    with tempfile.TemporaryDirectory(prefix="norwen-demo-") as tmp:
        home = pathlib.Path(tmp)
        d = Demo(args, home)
        try:
            scenario(d)
        except Failed as e:
            print(f"FAIL: {e}", flush=True)
            return 1
        finally:
            d.stop()
            if launcher.exists():
                aside.unlink()
            else:
                aside.rename(launcher)
    print("screenshots:\n  " + "\n  ".join(str(p) for p in d.shots))
    print("demo: every stage passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
