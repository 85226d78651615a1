#!/usr/bin/env python3
"""The launcher end to end, in its real window, as a player drives it.

The demo release (demo/ with a larger data file) is published with
norwen-publish and served by nginx through scripts/serve-release, throttled so
that the install lasts a few seconds. The launcher (its own page, in the shell
built with the test hooks so that this driver can read the page's state) runs
under a small window manager on the Xvfb display of xvfb-run:

 1. the window shows the ready-to-install state with the release's size;
 2. a click on the main button installs it, the bar moving (two screenshots
    with a different fill);
 3. the button turns to Play; a click starts the demo client with its
    arguments in the install folder and the window is minimised;
 4. the player closes the launcher; the publisher replaces the release (one
    file changed, one removed); the launcher, started again while the new
    manifest is not up yet, offers Try again, and a click on it finds the
    update;
 5. a click on Update brings the install folder to the new release, and a new
    Play starts the client again; the close button ends the launcher.

Every stage is checked in the page's state and in the screenshot's pixels;
screenshots go to --artifacts. A stage that does not happen fails the test,
named, with a screenshot of the moment.

Needs DISPLAY (xvfb-run with a 1600x1000 screen), xdotool, xprop, xwininfo,
ImageMagick, nginx and openbox (scripts/install-deps installs them).
"""
import argparse
import hashlib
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
import urllib.request

from window_support import (bar_fill, button_gold, capture, end_session, find_window, geometry,
                            launch, missing_tool, pixel, read_image, red_pixels, run,
                            start_window_manager, tree_digest)

# The whole run must end well inside ctest's limit, even on a slow machine
# with the launcher under AddressSanitizer.
RUN_LIMIT = 540
# nginx's per-response cap; the big data file takes several seconds.
RATE = "512k"
BIG_FILE = 8 * 1024 * 1024 + 123 * 1024 + 45
CLIENT_ARGS = ["--world", "Norwen Demo", "--lang=en"]

# What the driver reads from the page, by CSS selector.
WATCH = {
    "button": "#main-btn",
    "text": "#progress-text",
    "detail": "#progress-detail",
    "fill": "#bar-fill",
    "bar": ".bar",
    "installed": "#client-version",
    "lang": "#lang",
    "close": "#win-close",
}

# The page's texts that the stages look for, in both of its languages.
TEXTS = {
    "PT": {"install": "Instalar", "update": "Atualizar", "play": "Jogar", "wait": "Aguarde",
           "retry": "Tentar de novo", "needInstall": "Pronto para instalar ({}).",
           "needUpdate": "Atualização disponível ({}).", "ready": "Tudo pronto. Bom jogo!",
           "downloading": "Baixando…", "launching": "Abrindo o Norwen…"},
    "EN": {"install": "Install", "update": "Update", "play": "Play", "wait": "Please wait",
           "retry": "Try again", "needInstall": "Ready to install ({}).",
           "needUpdate": "Update available ({}).", "ready": "All set. Have fun!",
           "downloading": "Downloading…", "launching": "Starting Norwen…"},
}


class StageFailed(Exception):
    pass


def fmt_bytes(n):
    """The page's size format: 1024 steps, a point as decimal separator."""
    kb, mb, gb = 1024, 1024 ** 2, 1024 ** 3
    if n >= gb:
        return f"{n / gb:.2f} GB"
    if n >= mb:
        return f"{n / mb:.1f} MB"
    if n >= kb:
        return f"{int(n / kb + 0.5)} KB"
    return f"{n} B"


def region_difference(a, b, rect):
    """How many pixels of `rect` differ clearly between two images."""
    changed = 0
    for y in range(int(rect["y"]), int(rect["y"] + rect["height"])):
        for x in range(int(rect["x"]), int(rect["x"] + rect["width"])):
            pa, pb = pixel(a, x, y), pixel(b, x, y)
            changed += max(abs(pa[i] - pb[i]) for i in range(3)) > 40
    return changed


def write_big_file(path, size):
    """Data that neither compresses nor repeats, the same on every run, so
    that the publisher gives it no compressed form and the throttled
    install takes as long as its size says."""
    with open(path, "wb") as f:
        f.write(hashlib.shake_256(b"norwen").digest(size))


class Run:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.source = pathlib.Path(args.source)
        self.artifacts = pathlib.Path(args.artifacts)
        self.deadline = time.monotonic() + RUN_LIMIT
        self.stage = "set-up"
        self.shots = []
        self.launcher = None
        self.window = None
        self.states = queue.Queue()
        self.state = None
        self.lines = []
        self.launches = 0
        self.log_path = None
        self.cleanup = []

    # -- reporting -----------------------------------------------------------

    def fail(self, what):
        shot = self.artifacts / f"failed-{re.sub(r'[^a-z0-9]+', '-', self.stage.lower())}.png"
        try:
            mapped = self.window is not None and self.window_mapped()
            capture(self.window if mapped else "root", shot)
        except Exception:  # the failure is what matters; the picture is a help
            pass
        last = json.dumps(self.state, ensure_ascii=False) if self.state else "none"
        log = ""
        if self.log_path is not None and self.log_path.exists():
            tail = self.log_path.read_text(errors="replace").splitlines()[-40:]
            log = f"\n  the launcher's standard error ({self.log_path}), last lines:\n    " + \
                "\n    ".join(tail)
        raise StageFailed(f"stage '{self.stage}': {what}\n  page state: {last}\n"
                          f"  screenshot: {shot if shot.exists() else 'none'}{log}")

    def expect(self, cond, what):
        if not cond:
            self.fail(what)

    def begin(self, stage):
        self.stage = stage
        print(f"stage: {stage}", flush=True)

    def left(self, limit):
        return max(0.0, min(limit, self.deadline - time.monotonic()))

    def screenshot(self, name, check=None, limit=20):
        """A screenshot of the window; with `check`, taken again until the
        window shows what the page's state already says (the page paints a
        moment after its elements change). check(image) names what is wrong,
        or returns None."""
        path = self.artifacts / name
        end = time.monotonic() + self.left(limit)
        while True:
            failed = capture(self.window, path)
            self.expect(not failed, f"screenshot {name} failed: {failed}")
            image = read_image(path)
            wrong = check(image) if check else None
            if wrong is None:
                break
            if time.monotonic() >= end:
                self.fail(f"{wrong} (in {path})")
            time.sleep(0.2)
        if path not in self.shots:
            self.shots.append(path)
        print(f"screenshot: {path}", flush=True)
        return image

    # -- servers and window manager ------------------------------------------

    def start_window_manager(self):
        env = dict(os.environ, HOME=str(self.work / "home"))
        wm, failed = start_window_manager(env, self.left(20))
        self.cleanup.append(lambda: (wm.terminate(), wm.wait(timeout=10)))
        if failed:
            self.fail(failed)

    def start_nginx(self, www, rate=RATE):
        state = self.work / "nginx"
        script = self.source / "scripts/serve-release"
        nginx = subprocess.Popen([str(script), "--limit-rate", rate, str(www), str(state)],
                                 stdout=subprocess.PIPE, text=True)
        self.cleanup.append(lambda: (nginx.terminate(), nginx.wait(timeout=20)))
        port = nginx.stdout.readline().strip()
        self.expect(port.isdigit(), f"serve-release gave no port: {port!r}")
        base = f"http://127.0.0.1:{port}"
        end = time.monotonic() + self.left(30)
        while time.monotonic() < end:
            if nginx.poll() is not None:
                log = state / "error.log"
                self.fail(f"nginx ended with {nginx.returncode}: "
                          f"{log.read_text() if log.exists() else ''}")
            try:
                with urllib.request.urlopen(f"{base}/status.json", timeout=5) as r:
                    if r.status == 200:
                        return base, state
            except OSError:
                time.sleep(0.1)
        self.fail("nginx did not answer")

    def publish(self, files, www, version, base, previous=None, extra=()):
        # One object per content, as the count of what nginx served expects;
        # packs have tests of their own (tests/tools).
        cmd = [self.args.publish, str(files), str(www / "launcher"), "--version", version,
               "--launch", "bin/norwen-client", "--news", str(self.source / "demo/news.json"),
               "--status-url", f"{base}/status.json", "--no-packs"]
        for arg in CLIENT_ARGS:
            cmd.append(f"--arg={arg}")
        if previous is not None:
            cmd += ["--previous", str(previous)]
        cmd += list(extra)
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
        self.expect(r.returncode == 0, f"norwen-publish {version}: {r.stderr}")

    # -- the launcher ----------------------------------------------------------

    def start_launcher(self, env):
        self.launches += 1
        self.log_path = self.artifacts / f"launcher-{self.launches}.log"
        log = open(self.log_path, "w")
        proc = launch([self.args.launcher], env=env, stdout=subprocess.PIPE, stderr=log,
                      text=True)
        log.close()
        self.launcher = proc
        self.states = queue.Queue()
        self.state = None
        states = self.states

        def read():
            for line in proc.stdout:
                if not line.startswith("NORWEN-TEST "):
                    continue
                entry = json.loads(line[len("NORWEN-TEST "):])
                report = entry.get("report")
                if isinstance(report, dict) and "page" in report:
                    states.put(report["page"])
            states.put(None)

        threading.Thread(target=read, daemon=True).start()
        self.window = find_window(proc, self.left(90))
        if self.window is None and proc.poll() is not None:
            self.fail(f"the launcher ended with {proc.returncode}")
        self.expect(self.window is not None, "no launcher window appeared")

    def wait_state(self, what, pred, limit, give_up=None):
        """The first page state reported from now on for which pred holds.

        States come in the order the page went through them, so a state that
        the caller has already seen never answers a later wait. give_up names
        states after which pred can no longer come (the page went past it).
        """
        end = time.monotonic() + self.left(limit)
        while True:
            remaining = end - time.monotonic()
            if remaining <= 0:
                self.fail(f"timed out waiting for {what}")
            try:
                state = self.states.get(timeout=min(remaining, 1.0))
            except queue.Empty:
                continue
            if state is None:
                self.fail(f"the launcher ended ({self.launcher.poll()}) while waiting for {what}")
            self.state = state
            if pred(state):
                return state
            if give_up is not None and give_up(state):
                self.fail(f"the page went past {what}")

    def texts(self):
        return TEXTS.get(self.state["lang"]["text"], TEXTS["EN"]) if self.state else TEXTS["EN"]

    def click(self, element):
        r = element["rect"]
        g = geometry(self.window)
        x, y = g["x"] + int(r["x"] + r["width"] / 2), g["y"] + int(r["y"] + r["height"] / 2)
        run("xdotool", "mousemove", "--sync", str(x), str(y))
        time.sleep(0.2)
        run("xdotool", "click", "1")

    def wm_state(self):
        out = run("xprop", "-id", self.window, "WM_STATE").stdout
        m = re.search(r"window state: (\w+)", out)
        return m.group(1) if m else None

    def window_mapped(self):
        return "IsViewable" in run("xwininfo", "-id", self.window).stdout

    def wait_wm_state(self, wanted, limit):
        end = time.monotonic() + self.left(limit)
        while time.monotonic() < end:
            if self.wm_state() == wanted:
                return True
            time.sleep(0.2)
        return False

    def restore(self):
        # As a player does from a task bar: the window manager brings it back.
        run("xdotool", "windowactivate", self.window)
        if not self.wait_wm_state("Normal", 15):
            run("xdotool", "windowmap", self.window)
        self.expect(self.wait_wm_state("Normal", 15), f"the window did not come back: "
                    f"WM_STATE {self.wm_state()}")
        end = time.monotonic() + self.left(15)
        while time.monotonic() < end and not self.window_mapped():
            time.sleep(0.1)
        self.expect(self.window_mapped(), "the restored window is not viewable")
        time.sleep(0.5)  # the page repaints after mapping

    def close_launcher(self):
        self.click(self.state["close"])
        try:
            status = self.launcher.wait(timeout=self.left(60))
        except subprocess.TimeoutExpired:
            self.launcher.kill()
            self.launcher.wait()
            self.fail("the close button did not end the launcher")
        self.expect(status == 0, f"the launcher ended with {status} after its close button")
        # The next launch shares the profile; this one's helpers go first.
        end_session(self.launcher)
        self.launcher = None

    def stop(self):
        if self.launcher is not None:
            end_session(self.launcher, timeout=20)
        for step in reversed(self.cleanup):
            try:
                step()
            except Exception as e:  # keep stopping the others
                print(f"clean-up: {e}", flush=True)


def player_env(work, base, install, client_log):
    """The launcher's environment: a home of its own under `work`, the
    release served at `base`, the install folder, the demo client's notes in
    `client_log`, and the page's elements that the driver watches."""
    env = dict(os.environ)
    env.update({
        "HOME": str(work / "home"),
        "XDG_DATA_HOME": str(work / "home/data"),
        "XDG_CACHE_HOME": str(work / "home/cache"),
        "XDG_CONFIG_HOME": str(work / "home/config"),
        "NORWEN_MANIFEST_ROOT": f"{base}/launcher/",
        "NORWEN_INSTALL_DIR": str(install),
        "NORWEN_DEMO_LOG": str(client_log),
        "NORWEN_TEST_WATCH_PAGE": json.dumps(WATCH),
    })
    return env


def client_runs(log):
    """The demo client's notes: one (folder, [arguments]) per start."""
    runs = []
    if not log.exists():
        return runs
    for line in log.read_text().splitlines():
        if line == "Norwen demo client started":
            runs.append([None, []])
        elif line.startswith("working folder: ") and runs:
            runs[-1][0] = line[len("working folder: "):]
        elif line.startswith("argument: ") and runs:
            runs[-1][1].append(line[len("argument: "):])
    return runs


def wait_client(t, log, starts):
    """The client's notes once it has written all of its `starts`-th one."""
    end = time.monotonic() + t.left(60)
    while time.monotonic() < end:
        runs = client_runs(log)
        if len(runs) >= starts and len(runs[starts - 1][1]) >= len(CLIENT_ARGS):
            break
        time.sleep(0.2)
    time.sleep(0.2)  # anything it would add beyond that
    return client_runs(log)


def scenario(t, work):
    # The first release: the demo client, its texts, and a data file big
    # enough that the throttled install lasts several seconds.
    v1 = work / "release-1"
    shutil.copytree(t.source / "demo/client", v1)
    write_big_file(v1 / "data/world.pak", BIG_FILE)
    www = work / "www"
    www.mkdir()
    (work / "home").mkdir()
    shutil.copy(t.source / "demo/status.json", www / "status.json")
    t.start_window_manager()
    base, nginx_state = t.start_nginx(www)
    t.publish(v1, www, "1.0.0", base)

    install = work / "install"
    client_log = work / "client.log"
    env = player_env(work, base, install, client_log)

    # 1. Ready to install, with the release's size.
    t.begin("ready to install")
    t.start_launcher(env)
    size1 = sum(p.stat().st_size for p in v1.rglob("*") if p.is_file())
    s = t.wait_state("the Install button", lambda s: s["button"] and not s["button"]["disabled"]
                     and s["button"]["text"] == t.texts()["install"], 120)
    tx = t.texts()
    t.expect(s["text"]["text"] == tx["needInstall"].format(fmt_bytes(size1)),
             f"progress text {s['text']['text']!r}, expected the size {fmt_bytes(size1)}")
    t.expect(s["fill"]["width"] == "0%", f"bar at {s['fill']['width']} before the install")
    t.expect(s["detail"]["text"] == "1.0.0", f"detail {s['detail']['text']!r}")

    def ready_look(image):
        gold = button_gold(image, s["button"]["rect"])
        if gold <= 50:
            return f"the Install button does not look enabled ({gold:.0f})"
        if bar_fill(image, s["bar"]["rect"]) >= 0.03:
            return f"the bar shows {bar_fill(image, s['bar']['rect']):.2f} filled"
        return None

    ready = t.screenshot("1-ready-to-install.png", ready_look)

    # 2. A click installs; the bar moves.
    t.begin("install with a moving bar")
    t.click(s["button"])

    def downloading(s):
        return (s["text"]["text"].startswith(tx["downloading"] + " ") and
                s["fill"]["width"].endswith("%") and 0 < int(s["fill"]["width"][:-1]) < 100)

    def finished(s):  # the install is over, one way or the other
        return s["button"]["text"] in (tx["play"], tx["retry"])

    s = t.wait_state("download progress", downloading, 90, give_up=finished)
    t.expect(s["button"]["disabled"] and s["button"]["text"] == tx["wait"],
             "the button is not disabled during the install")
    first_width = s["fill"]["width"]

    def installing_look(image):
        gold = button_gold(image, s["button"]["rect"])
        if gold >= 40:
            return f"the button looks enabled while installing ({gold:.0f})"
        if not 0 < bar_fill(image, s["bar"]["rect"]) < 1:
            return f"the bar shows {bar_fill(image, s['bar']['rect']):.2f} filled"
        return None

    shot_a = t.screenshot("2a-installing.png", installing_look)
    fill_a = bar_fill(shot_a, s["bar"]["rect"])
    # Well past what the first screenshot showed, however long it took.
    s = t.wait_state("the bar to move on", lambda s: downloading(s) and
                     int(s["fill"]["width"][:-1]) >= 100 * fill_a + 15, 90, give_up=finished)
    shot_b = t.screenshot("2b-installing.png", lambda image: installing_look(image) or (
        None if bar_fill(image, s["bar"]["rect"]) > fill_a + 0.08 else
        f"the bar did not move on from {fill_a:.2f}: {bar_fill(image, s['bar']['rect']):.2f}"))
    fill_b = bar_fill(shot_b, s["bar"]["rect"])
    print(f"bar fill in the screenshots: {fill_a:.2f} then {fill_b:.2f} "
          f"(page: {first_width} then {s['fill']['width']})", flush=True)

    # 3. Play, then a click on it starts the client and minimises the window.
    t.begin("Play after the install")
    s = t.wait_state("the Play button", lambda s: s["button"]["text"] == tx["play"] and
                     not s["button"]["disabled"], 180)
    t.expect(s["text"]["text"] == tx["ready"], f"progress text {s['text']['text']!r}")
    t.expect(s["installed"]["text"] == "1.0.0", f"installed version {s['installed']['text']!r}")

    def play_look(image):
        if bar_fill(image, s["bar"]["rect"]) <= 0.97:
            return f"the bar shows {bar_fill(image, s['bar']['rect']):.2f} filled"
        if button_gold(image, s["button"]["rect"]) <= 50:
            return "the Play button does not look enabled"
        changed = region_difference(ready, image, s["button"]["rect"])
        if changed <= 100:
            return f"the button looks the same as Install ({changed} pixels differ)"
        return None

    t.screenshot("3-play.png", play_look)
    t.expect(tree_digest(install) == tree_digest(v1), "the install folder differs from release 1")

    t.begin("Play starts the client and minimises")
    t.expect(t.wm_state() == "Normal", f"WM_STATE {t.wm_state()} before Play")
    t.click(s["button"])
    runs = wait_client(t, client_log, 1)
    t.expect(len(runs) == 1, f"the client was started {len(runs)} times")
    t.expect(runs[0] == [str(install), CLIENT_ARGS], f"the client ran as {runs[0]}")
    t.expect(t.wait_wm_state("Iconic", 30), f"the window is not minimised: WM_STATE "
             f"{t.wm_state()}")
    shot = t.artifacts / "4-minimised.png"
    capture("root", shot)
    print(f"screenshot: {shot} (the whole screen, without the window)", flush=True)
    t.shots.append(shot)
    # Three seconds later the page shows Play again.
    t.wait_state("Play again after starting the client", lambda s: s["button"]["text"] ==
                 tx["play"] and not s["button"]["disabled"] and s["text"]["text"] == tx["ready"],
                 60)

    # 4. The player closes the launcher; the publisher replaces the release:
    # the manifest goes first, the launcher starts while it is missing.
    t.begin("closing the launcher")
    t.restore()
    t.close_launcher()
    previous = work / "manifest-1.0.0.json"
    shutil.move(www / "launcher/windows/manifest.json", previous)

    t.begin("Try again while the release is being replaced")
    t.start_launcher(env)
    s = t.wait_state("the Try again button", lambda s: s["button"]["text"] == t.texts()["retry"]
                     and not s["button"]["disabled"], 120)
    tx = t.texts()
    t.expect("error" in s["text"]["classes"].split(), "the failure is not shown as an error")

    def retry_look(image):
        if button_gold(image, s["button"]["rect"]) <= 50:
            return "the Try again button does not look enabled"
        red = red_pixels(image, s["text"]["rect"])
        if red <= 20:
            return f"the error message is not drawn in red ({red} red pixels)"
        return None

    retry = t.screenshot("5-try-again.png", retry_look)

    v2 = work / "release-2"
    shutil.copytree(v1, v2)
    (v2 / "data/readme.txt").write_text("Norwen demo, second release: the readme changed.\n")
    (v2 / "lang/pt.txt").unlink()
    t.publish(v2, www, "2.0.0", base, previous=previous)

    t.begin("Try again finds the update")
    t.click(s["button"])
    size2 = (v2 / "data/readme.txt").stat().st_size
    s = t.wait_state("the Update button", lambda s: s["button"]["text"] == tx["update"] and
                     not s["button"]["disabled"], 120)
    t.expect(s["text"]["text"] == tx["needUpdate"].format(fmt_bytes(size2)),
             f"progress text {s['text']['text']!r}, expected the size {fmt_bytes(size2)}")
    t.expect(s["installed"]["text"] == "1.0.0", f"installed version {s['installed']['text']!r}")
    t.expect(s["detail"]["text"] == "2.0.0", f"detail {s['detail']['text']!r}")
    t.screenshot("6-update-available.png", lambda image: (
        None if red_pixels(image, s["text"]["rect"]) == 0 and
        region_difference(retry, image, s["text"]["rect"]) > 50 else
        "the progress text looks as it did with Try again"))

    # 5. The update, and Play again.
    t.begin("the update")
    t.click(s["button"])
    t.wait_state("the update to start", lambda s: s["button"]["disabled"] and
                 s["text"]["text"].startswith(tx["downloading"]), 60)
    s = t.wait_state("Play after the update", lambda s: s["button"]["text"] == tx["play"] and
                     not s["button"]["disabled"], 180)
    t.expect(s["installed"]["text"] == "2.0.0", f"installed version {s['installed']['text']!r}")
    t.screenshot("7-updated.png",
                 lambda image: None if bar_fill(image, s["bar"]["rect"]) > 0.97 else
                 f"the bar shows {bar_fill(image, s['bar']['rect']):.2f} filled")
    t.expect(not (install / "lang/pt.txt").exists(), "the removed file is still installed")
    t.expect((install / "data/readme.txt").read_text() == (v2 / "data/readme.txt").read_text(),
             "the changed file has its old content")
    t.expect(tree_digest(install) == tree_digest(v2), "the install folder differs from release 2")

    t.begin("Play after the update")
    t.click(s["button"])
    runs = wait_client(t, client_log, 2)
    t.expect(len(runs) == 2 and runs[1] == [str(install), CLIENT_ARGS],
             f"the client's starts: {runs}")
    t.expect(t.wait_wm_state("Iconic", 30), f"the window is not minimised: WM_STATE "
             f"{t.wm_state()}")

    t.begin("closing")
    t.wait_state("Play again", lambda s: s["button"]["text"] == tx["play"] and
                 not s["button"]["disabled"], 60)
    t.restore()
    t.close_launcher()

    # The files came from nginx: the manifests and the objects, each object
    # once, raw or as its compressed form (the second release fetched only
    # its changed file).
    served = (nginx_state / "access.log").read_text()
    objects = re.findall(
        r'"GET /launcher/windows/files/[0-9a-f]{2}/([0-9a-f]{64})(?:\.zst)? HTTP/1\.1" 200', served)
    t.expect(len(objects) == len(set(objects)) == len(tree_digest(v1)) + 1,
             f"nginx served {len(objects)} objects ({len(set(objects))} distinct)")


def main(run_scenario=None, temp_prefix="norwen-e2e-", passed="end to end: every stage passed"):
    """Runs `run_scenario` (default: this file's) with a Run on the
    command line's programs, in a temporary folder; the screenshots and
    launcher logs of an earlier run in --artifacts go first."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True, help="the launcher with the test hooks")
    parser.add_argument("--publish", required=True, help="norwen-publish")
    parser.add_argument("--source", required=True, help="the repository")
    parser.add_argument("--artifacts", required=True, help="where the screenshots go")
    args = parser.parse_args()
    tool = missing_tool()
    if tool is not None:
        print(f"missing tool {tool} (scripts/install-deps installs it)")
        return 1
    artifacts = pathlib.Path(args.artifacts)
    artifacts.mkdir(parents=True, exist_ok=True)
    for old in list(artifacts.glob("*.png")) + list(artifacts.glob("*.log")):
        old.unlink()
    with tempfile.TemporaryDirectory(prefix=temp_prefix) as tmp:
        t = Run(args, pathlib.Path(tmp))
        try:
            (run_scenario or scenario)(t, pathlib.Path(tmp))
        except StageFailed as e:
            print(f"FAIL: {e}", flush=True)
            return 1
        finally:
            t.stop()
    print("screenshots:\n  " + "\n  ".join(str(p) for p in t.shots))
    print(passed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
