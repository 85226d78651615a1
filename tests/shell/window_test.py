#!/usr/bin/env python3
"""Runs the real window under Xvfb and checks it from outside.

--mode page: the test build of the shell (norwen-launcher-test) with the test
page. The page runs its checks through the bridge and reports each one; this
driver serves it a small release, points the opener at a recorder, serves a
probe origin that must never be reached, and checks the window's properties,
its drag regions and that closing it ends the process with status 0.

--mode launcher: build/norwen-launcher with the real page: the window's
properties, no white frame while the page loads, and a screenshot.

--mode foreign: the test build again, let go to one page of this driver's
outside the page's origin; that page posts messages to the bridge's handler,
which the shell must give no hearing.

Needs DISPLAY (run under xvfb-run with a 1600x1000 screen), xwininfo, xprop,
xdotool and ImageMagick's import.
"""
import argparse
import functools
import http.server
import json
import os
import pathlib
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from window_support import (capture, end_session, find_window, geometry, launch, pixel,
                            read_image, run)

SCREEN = (1600, 1000)
SIZE = (1040, 640)
failures = []
passes = [0]
# Every launcher started, so that main() can wait for each one's helpers.
launched = []


def fail(what):
    failures.append(what)
    print(f"FAIL: {what}", flush=True)


def expect(cond, what):
    if cond:
        passes[0] += 1
    else:
        fail(what)
    return cond


class Recorder(http.server.SimpleHTTPRequestHandler):
    """Serves a folder and keeps every requested path."""

    def __init__(self, *args, seen, **kwargs):
        self.seen = seen
        super().__init__(*args, **kwargs)

    def do_GET(self):
        self.seen.append(self.path)
        super().do_GET()

    def log_message(self, *args):
        pass


def serve(folder, seen):
    handler = functools.partial(Recorder, directory=str(folder), seen=seen)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def check_window_properties(window, source, icon=True):
    g = geometry(window)
    expect((g["width"], g["height"]) == SIZE, f"window size {g}")
    expect((g["x"], g["y"]) == ((SCREEN[0] - SIZE[0]) // 2, (SCREEN[1] - SIZE[1]) // 2),
           f"window not centred: {g}")
    props = run("xprop", "-id", window).stdout
    wm_class = re.search(r'WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"', props)
    desktop = (source / "config/norwen-launcher.desktop").read_text()
    startup_class = re.search(r"^StartupWMClass=(.*)$", desktop, re.M).group(1)
    expect(wm_class is not None and wm_class.group(2) == startup_class,
           f"WM_CLASS {wm_class and wm_class.groups()} does not match StartupWMClass {startup_class}")
    expect(wm_class is not None and wm_class.group(1) == "norwen-launcher",
           f"WM_CLASS instance {wm_class and wm_class.group(1)}")
    expect('_NET_WM_NAME(UTF8_STRING) = "Norwen"' in props, "title is not Norwen")
    # Motif hints: flags, functions, decorations, ... ; decorations 0 is no frame.
    motif = re.search(r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)", props)
    fields = [int(v, 0) for v in motif.group(1).split(", ")] if motif else []
    expect(len(fields) >= 3 and fields[0] & 2 and fields[2] == 0, f"frame hints {fields}")
    # Functions: MOVE 4, MINIMIZE 8, CLOSE 32; no RESIZE 2, no MAXIMIZE 16.
    expect(len(fields) >= 3 and fields[0] & 1 and fields[1] & 2 == 0 and fields[1] & 16 == 0
           and fields[1] & 8 and fields[1] & 32, f"window functions {fields}")
    size_hints = run("xprop", "-id", window, "WM_NORMAL_HINTS").stdout
    expect("minimum size: 1040 by 640" in size_hints and "maximum size: 1040 by 640" in size_hints,
           f"resizable: {size_hints!r}")
    if icon:
        expect("_NET_WM_ICON(CARDINAL)" in props, "no window icon")
    return g


def screenshot(window, path):
    failed = capture(window, path)
    expect(not failed, f"screenshot failed: {failed}")


def read_lines(stream, lines):
    for line in stream:
        lines.put(line.rstrip("\n"))
    lines.put(None)


def press(x, y, *, double=False, move=None):
    run("xdotool", "mousemove", str(x), str(y))
    time.sleep(0.2)
    if double:
        run("xdotool", "click", "--repeat", "2", "--delay", "80", "1")
        time.sleep(0.5)
        return
    run("xdotool", "mousedown", "1")
    time.sleep(0.4)
    if move:
        run("xdotool", "mousemove", str(x + move[0] // 2), str(y + move[1] // 2))
        time.sleep(0.1)
        run("xdotool", "mousemove", str(x + move[0]), str(y + move[1]))
        time.sleep(0.3)
    run("xdotool", "mouseup", "1")
    time.sleep(0.4)


def make_release(source, work):
    """A three-file release served with a status document."""
    files = work / "release-source"
    (files / "bin").mkdir(parents=True)
    (files / "data").mkdir()
    client = files / "bin/client"
    client.write_text('#!/bin/sh\nprintf "%s\\n" "$@" > "$NORWEN_TEST_PLAYED"\n')
    (files / "data/readme.txt").write_text("Norwen test release\n")
    (files / "data/world.pak").write_bytes(bytes(range(256)) * 2048)
    root = work / "served"
    (root / "launcher").mkdir(parents=True)
    # Members that a JavaScript object literal would read otherwise, and text
    # that would end a script: the page must get them as plain data.
    (root / "status.json").write_text(
        '{"players":3,"__proto__":{"online":true},"toString":1,'
        '"motd":"\\u2028 \\u2029 \\");window.__pwned=1;//"}')
    return files, root


def page_mode(args, work, env):
    source = pathlib.Path(args.source)
    files, root = make_release(source, work)
    seen = []
    server = serve(root, seen)
    port = server.server_address[1]
    subprocess.run([args.publish, str(files), str(root / "launcher"), "--version", "1.2.3",
                    "--launch", "bin/client", "--arg=--from", "--arg=window test",
                    "--status-url", f"http://127.0.0.1:{port}/status.json"],
                   check=True, stdout=subprocess.DEVNULL)
    probe_seen = []
    probe = serve(work, probe_seen)
    record = work / "opened.txt"
    recorder = work / "recorder"
    recorder.write_text('#!/bin/sh\nprintf "%s\\n" "$*" >> "$NORWEN_TEST_RECORD"\n')
    recorder.chmod(0o755)
    env.update({
        "NORWEN_MANIFEST_ROOT": f"http://127.0.0.1:{port}/launcher/",
        "NORWEN_TEST_OPENER": str(recorder),
        "NORWEN_TEST_RECORD": str(record),
        "NORWEN_TEST_PLAYED": str(work / "played.txt"),
        "NORWEN_TEST_PROBE": f"http://127.0.0.1:{probe.server_address[1]}",
    })

    proc = launch([args.launcher], env=env, stdout=subprocess.PIPE, text=True)
    launched.append(proc)
    lines = queue.Queue()
    threading.Thread(target=read_lines, args=(proc.stdout, lines), daemon=True).start()
    reports, natives, logged = [], [], []
    deadline = time.time() + 90
    done = False
    while not done and time.time() < deadline:
        try:
            line = lines.get(timeout=1)
        except queue.Empty:
            continue
        if line is None:
            break
        if not line.startswith("NORWEN-TEST "):
            continue
        entry = json.loads(line[len("NORWEN-TEST "):])
        logged.append(entry)
        if "report" in entry:
            if entry["report"].get("done"):
                done = True
            else:
                reports.append(entry["report"])
                print(("ok   " if entry["report"]["ok"] else "FAIL ") + entry["report"]["check"]
                      + ("" if entry["report"]["ok"] else f": {entry['report']['detail']}"),
                      flush=True)
        if "native" in entry:
            natives.append(entry["native"])
    expect(done, "the page did not finish its checks")
    at_done = len(natives)
    for r in reports:
        expect(r["ok"], f"page check {r['check']}: {r['detail']}")
    expect(len(reports) == 20, f"{len(reports)} page checks reported, 20 expected")

    install = env["NORWEN_INSTALL_DIR"]
    opened = record.read_text().splitlines() if record.exists() else []
    site = re.sub(r"^www\.", "", args.webhost)
    expect(opened == [install, f"https://{args.webhost}/guia",
                      f"https://www.{site}/baixar?x=1#top", f"https://{site}/noticias"],
           f"the opener was handed {opened}")
    played = work / "played.txt"
    expect(played.exists() and played.read_text() == "--from\nwindow test\n",
           "play did not start the client")
    expect("minimize" in natives, f"play did not minimise the window: {natives}")
    expect(probe_seen == [], f"the probe origin was reached: {probe_seen}")
    expect({"refusedNavigation": "https://example.org/"} in logged, "navigation not refused")
    expect({"refusedNewWindow": True} in logged, "target=_blank not refused")

    window = find_window(proc, 30)
    if not expect(window is not None, "no window"):
        proc.kill()
        return
    g = check_window_properties(window, source)
    shot = pathlib.Path(args.artifacts) / "shell-test-window.png"
    screenshot(window, shot)
    background = pixel(read_image(shot), 500, 600)
    expect(background == (13, 12, 17), f"page background {background}")

    # Drag regions: the bar itself and the logo move the window; a child
    # button in the bar does not; a double press leaves it as it is.
    press(g["x"] + 500, g["y"] + 30, move=(100, 50))
    moved = geometry(window)
    expect((moved["x"], moved["y"]) == (g["x"] + 100, g["y"] + 50),
           f"press on the bar: window at {moved}, expected moved by 100,50 from {g}")
    press(moved["x"] + 660, moved["y"] + 30, move=(80, 80))
    same = geometry(window)
    expect((same["x"], same["y"]) == (moved["x"], moved["y"]),
           f"press on a child moved the window: {same}")
    press(same["x"] + 28, same["y"] + 30, move=(-100, -50))
    back = geometry(window)
    expect((back["x"], back["y"]) == (g["x"], g["y"]), f"press on the logo: window at {back}")
    press(back["x"] + 500, back["y"] + 30, double=True)
    after = geometry(window)
    expect((after["width"], after["height"]) == SIZE, f"double press resized: {after}")

    # Closing through the page ends the process with status 0.
    press(after["x"] + 960, after["y"] + 30)
    try:
        status = proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        status = "still running"
    expect(status == 0, f"closing the window ended the process with {status}")
    while True:
        try:
            line = lines.get(timeout=1)
        except queue.Empty:
            break
        if line is None:
            break
        if line.startswith("NORWEN-TEST "):
            entry = json.loads(line[len("NORWEN-TEST "):])
            if "native" in entry:
                natives.append(entry["native"])
    # The bar and the logo start a move, the child does not; the double press
    # asks once to toggle (its first press may also ask for a move, which is
    # refused when the button is already up).
    later = natives[at_done:]
    expect(later[:2] == ["startDragging", "startDragging"] and
           later[2:].count("toggleMaximize") == 1 and
           set(later[2:]) <= {"startDragging", "toggleMaximize"},
           f"native calls after the page's checks: {later}")


def foreign_mode(args, work, env):
    seen = []
    (work / "foreign").mkdir()
    server = serve(work / "foreign", seen)
    address = f"http://127.0.0.1:{server.server_address[1]}/foreign.html"
    # Each message would do something the driver can see: create the install
    # folder and hand it to the opener, minimise, open an address, report a
    # check, close the window.
    (work / "foreign/foreign.html").write_text(f"""<!doctype html>
<title>Foreign</title>
<script>
const post = (m) => window.webkit.messageHandlers.norwen.postMessage(JSON.stringify(m));
post({{ id: 1, op: "invoke", cmd: "open_install_dir" }});
post({{ id: 2, op: "window", action: "minimize" }});
post({{ id: 3, op: "openUrl", url: "https://{args.webhost}/" }});
post({{ id: 4, op: "test", action: "report", data: {{ check: "foreign", ok: true }} }});
post({{ id: 5, op: "window", action: "close" }});
new Image().src = "/posted?bridge=" + typeof window.norwen;
</script>
""")
    record = work / "opened.txt"
    recorder = work / "recorder"
    recorder.write_text('#!/bin/sh\nprintf "%s\\n" "$*" >> "$NORWEN_TEST_RECORD"\n')
    recorder.chmod(0o755)
    env.update({
        "NORWEN_MANIFEST_ROOT": "http://127.0.0.1:9/launcher/",
        "NORWEN_TEST_OPENER": str(recorder),
        "NORWEN_TEST_RECORD": str(record),
        "NORWEN_TEST_FOREIGN_PAGE": address,
    })
    proc = launch([args.launcher], env=env, stdout=subprocess.PIPE, text=True)
    launched.append(proc)
    lines = queue.Queue()
    threading.Thread(target=read_lines, args=(proc.stdout, lines), daemon=True).start()
    logged = []
    deadline = time.time() + 60
    while time.time() < deadline and len([e for e in logged if "refusedMessage" in e]) < 5:
        try:
            line = lines.get(timeout=1)
        except queue.Empty:
            continue
        if line is None:
            break
        if line.startswith("NORWEN-TEST "):
            logged.append(json.loads(line[len("NORWEN-TEST "):]))
    # Time for anything that was let through to show.
    time.sleep(1.5)
    while not lines.empty():
        line = lines.get()
        if line is not None and line.startswith("NORWEN-TEST "):
            logged.append(json.loads(line[len("NORWEN-TEST "):]))
    try:
        expect("/posted?bridge=undefined" in seen, f"the foreign page did not run as expected: {seen}")
        refused = [e["refusedMessage"] for e in logged if "refusedMessage" in e]
        expect(refused == [address] * 5, f"messages refused: {refused}")
        expect(not any("report" in e or "native" in e for e in logged),
               f"a foreign message was carried out: {logged}")
        expect(not pathlib.Path(env["NORWEN_INSTALL_DIR"]).exists(),
               "open_install_dir ran for the foreign page")
        expect(not record.exists(), f"the opener was handed {record.read_text() if record.exists() else ''}")
        expect(proc.poll() is None, f"the launcher ended with {proc.poll()}")
        window = find_window(proc, 10)
        expect(window is not None, "the window was closed by the foreign page")
    finally:
        end_session(proc)


def launcher_mode(args, work, env):
    source = pathlib.Path(args.source)
    # Without a display the shell cannot be built: a message and status 101.
    bare = {k: v for k, v in env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    r = subprocess.run([args.launcher], env=bare, capture_output=True, text=True, timeout=30)
    expect(r.returncode == 101, f"without a display: status {r.returncode}")
    expect("norwen-launcher: error while running application: cannot open the display" in r.stderr,
           f"without a display: {r.stderr!r}")
    # A download limit that cannot be read stops start-up the same way, before
    # any window, rather than passing as no limit.
    r = subprocess.run([args.launcher], env={**env, "NORWEN_DOWNLOAD_LIMIT": "10X"},
                       capture_output=True, text=True, timeout=30)
    expect(r.returncode == 101, f"with a bad download limit: status {r.returncode}")
    expect('norwen-launcher: error while running application: NORWEN_DOWNLOAD_LIMIT "10X": '
           'not bytes per second (a number, then K, M, G or nothing)' in r.stderr,
           f"with a bad download limit: {r.stderr!r}")

    env["NORWEN_MANIFEST_ROOT"] = "http://127.0.0.1:9/launcher/"
    proc = launch([args.launcher], env=env)
    launched.append(proc)
    try:
        window = find_window(proc, 30)
        if not expect(window is not None, "no window"):
            return
        # Frames from mapping to some time after load: never a light one.
        shots = []
        for i in range(8):
            path = work / f"frame-{i}.png"
            if not capture(window, path):
                shots.append(path)
            time.sleep(0.15)
        for path in shots:
            image = read_image(path)
            for x, y in ((5, 5), (520, 320), (1030, 630)):
                r, g, b = pixel(image, x, y)
                expect(r + g + b < 3 * 200, f"light pixel {(r, g, b)} at {x},{y} in {path.name}")
        time.sleep(2)
        # The emblem comes with the page; a build without it has no icon.
        check_window_properties(window, source, icon=(source / "page/assets/icon.png").exists())
        shot = pathlib.Path(args.artifacts) / "launcher-window.png"
        screenshot(window, shot)
        print(f"screenshot: {shot}", flush=True)
    finally:
        end_session(proc)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--publish", help="norwen-publish, which lays out the test release")
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--webhost", required=True)
    parser.add_argument("--mode", choices=("page", "launcher", "foreign"), default="page")
    args = parser.parse_args()
    for tool in ("xwininfo", "xprop", "xdotool", "import", "convert"):
        if shutil.which(tool) is None:
            print(f"missing tool {tool} (scripts/install-deps installs it)")
            return 1
    with tempfile.TemporaryDirectory(prefix="norwen-window-") as tmp:
        work = pathlib.Path(tmp)
        env = dict(os.environ)
        env.update({
            "HOME": str(work / "home"),
            "XDG_DATA_HOME": str(work / "home/data"),
            "XDG_CACHE_HOME": str(work / "home/cache"),
            "XDG_CONFIG_HOME": str(work / "home/config"),
            "NORWEN_INSTALL_DIR": str(work / "install"),
        })
        (work / "home").mkdir()
        try:
            if args.mode == "page":
                page_mode(args, work, env)
            elif args.mode == "foreign":
                foreign_mode(args, work, env)
            else:
                launcher_mode(args, work, env)
        finally:
            for proc in launched:
                end_session(proc)
    print(f"{passes[0]} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
