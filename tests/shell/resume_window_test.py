#!/usr/bin/env python3
"""The launcher closed in the middle of an install and started again.

A release with a large data file is published with norwen-publish and served
by nginx through scripts/serve-release, throttled so that the install lasts
several seconds. The launcher (its own page, in the shell built with the test
hooks, under a small window manager on the Xvfb display of xvfb-run):

 1. shows the ready-to-install state; a click on the main button starts the
    install;
 2. once the bar has passed a third, the player closes the window with its
    close button: the launcher ends with status 0 and no file in the install
    folder holds bytes other than the release's;
 3. started again, the launcher offers the install again; a click on it
    finishes it: the bar starts where the first run left it, not at zero;
 4. Play shows, the install folder is the release, and nginx sent the large
    file's bytes about once over both runs.

Every stage is checked in the page's state and in the screenshot's pixels;
screenshots go to --artifacts. A stage that does not happen fails the test,
named, with a screenshot of the moment.

Needs DISPLAY (xvfb-run with a 1600x1000 screen), xdotool, xprop, xwininfo,
ImageMagick, nginx and openbox (scripts/install-deps installs them).
"""
import hashlib
import re
import shutil
import sys

import e2e_test
from e2e_test import fmt_bytes, player_env, write_big_file
from window_support import bar_fill, button_gold, tree_digest

# The large file, and nginx's per-response cap: the install takes about 16 s.
# Large enough that what a partial may hold beyond its last record (2 MiB)
# is well inside the 5 % that both runs may fetch beyond what is needed.
BIG_FILE = 64 * 1024 * 1024 + 77
RATE = "4m"
# The bar's share at which the player closes the window.
CLOSE_AT = 35
# The most that both runs together may fetch, as a share of what the install
# needs.
MOST_FETCHED = 1.05

# nginx's log as scripts/serve-release writes it: the combined format, then
# $request_length $bytes_sent.
LOG_LINE = re.compile(r'"GET (?P<path>\S+) HTTP/[0-9.]+" (?P<status>\d{3}) (?P<body>\d+) ')


def object_bodies(log):
    """(path, status, body bytes) of every object request in nginx's log."""
    out = []
    for line in log.read_text().splitlines():
        m = LOG_LINE.search(line)
        if m and "/windows/files/" in m["path"]:
            out.append((m["path"], int(m["status"]), int(m["body"])))
    return out


def held_bytes(install, digests):
    """Files in the install folder (outside .norwen) whose bytes are not the
    release's for their path."""
    return [p for p, d in tree_digest(install).items() if digests.get(p) != d]


def scenario(t, work):
    release = work / "release"
    shutil.copytree(t.source / "demo/client", release)
    write_big_file(release / "data/world.pak", BIG_FILE)
    www = work / "www"
    www.mkdir()
    (work / "home").mkdir()
    shutil.copy(t.source / "demo/status.json", www / "status.json")
    t.start_window_manager()
    base, nginx_state = t.start_nginx(www, rate=RATE)
    # Random bytes have no compressed form worth its time.
    t.publish(release, www, "1.0.0", base, extra=["--no-compress"])
    digests = tree_digest(release)

    install = work / "install"
    env = player_env(work, base, install, work / "client.log")

    def offers_install(s):
        return (s["button"] and not s["button"]["disabled"] and
                s["button"]["text"] in (t.texts()["install"], t.texts()["update"]))

    def downloading(s):
        return (s["text"]["text"].startswith(t.texts()["downloading"] + " ") and
                s["fill"]["width"].endswith("%"))

    def finished(s):
        return s["button"]["text"] in (t.texts()["play"], t.texts()["retry"])

    def fill(s):
        return float(s["fill"]["width"][:-1])

    # 1. Ready to install; a click starts it.
    t.begin("ready to install")
    t.start_launcher(env)
    s = t.wait_state("the Install button", offers_install, 120)
    t.screenshot("1-ready-to-install.png",
                 lambda image: None if button_gold(image, s["button"]["rect"]) > 50 else
                 "the Install button does not look enabled")
    t.click(s["button"])

    # 2. Closed once the bar has passed a third.
    t.begin("closing the window mid-install")
    s = t.wait_state(f"the bar past {CLOSE_AT} %", lambda s: downloading(s) and
                     fill(s) >= CLOSE_AT, 120, give_up=finished)
    closed_at = fill(s)
    shot = t.screenshot("2-closing-mid-install.png", lambda image: (
        None if bar_fill(image, s["bar"]["rect"]) >= CLOSE_AT / 100 - 0.05 else
        f"the bar shows {bar_fill(image, s['bar']['rect']):.2f} filled"))
    print(f"closing at {s['fill']['width']} (the screenshot's bar: "
          f"{bar_fill(shot, s['bar']['rect']):.2f})", flush=True)
    t.close_launcher()
    wrong = held_bytes(install, digests)
    t.expect(not wrong, f"after the close, files with bytes not of the release: {wrong}")
    t.expect(digests.get("data/world.pak") != tree_digest(install).get("data/world.pak"),
             "the large file was complete before the close: the close came too late")
    kept = sorted(str(p.relative_to(install)) for p in (install / ".norwen").rglob("*")
                  if p.is_file()) if (install / ".norwen").exists() else []
    print(f"after the close, .norwen holds: {kept}", flush=True)

    # 3. Started again: the install is offered again and goes on from where
    # it stopped.
    t.begin("the install offered again")
    t.start_launcher(env)
    s = t.wait_state("the Install button again", offers_install, 120)
    print(f"offered again: {s['button']['text']!r}, {s['text']['text']!r}", flush=True)
    t.screenshot("3-offered-again.png",
                 lambda image: None if button_gold(image, s["button"]["rect"]) > 50 else
                 "the button does not look enabled")
    t.click(s["button"])

    t.begin("the install goes on")
    first = t.wait_state("download progress after the restart", downloading, 60,
                         give_up=finished)
    # The page's first figure after the restart; the bar starts from the
    # bytes already held.
    resumed_at = fill(first)
    print(f"first progress after the restart: {first['fill']['width']}; closed at "
          f"{closed_at:.0f} %", flush=True)
    t.expect(resumed_at >= closed_at / 2,
             f"the bar fell back to {resumed_at} % after the restart (closed at {closed_at} %)")
    # The bar's width eases over 0.2 s: the drawn bar follows.
    shot = t.screenshot("4-resumed.png", lambda image: (
        None if bar_fill(image, first["bar"]["rect"]) >= closed_at / 200 else
        f"the bar shows {bar_fill(image, first['bar']['rect']):.2f} filled"))
    print(f"the screenshot's bar: {bar_fill(shot, first['bar']['rect']):.2f}", flush=True)
    lowest = resumed_at

    def track(s):
        nonlocal lowest
        if downloading(s):
            lowest = min(lowest, fill(s))
        return finished(s)

    s = t.wait_state("the install to end", track, 180)

    # 4. Play, the release in place, its bytes fetched about once.
    t.begin("Play after the restarted install")
    t.expect(s["button"]["text"] == t.texts()["play"] and not s["button"]["disabled"],
             f"the install ended with {s['button']['text']!r}: {s['text']['text']!r}")
    t.expect(lowest >= closed_at / 2, f"the bar went down to {lowest} % during the install")
    t.screenshot("5-play.png", lambda image: None if bar_fill(image, s["bar"]["rect"]) > 0.97
                 else f"the bar shows {bar_fill(image, s['bar']['rect']):.2f} filled")
    t.expect(tree_digest(install) == digests, "the install folder differs from the release")
    left = [str(p.relative_to(install)) for p in install.rglob("*.norwen-part")]
    t.expect(not left, f"left behind after the install: {left}")
    t.close_launcher()

    bodies = object_bodies(nginx_state / "access.log")
    objects = www / "launcher"
    needed = sum((objects / p.split("/launcher/", 1)[1]).stat().st_size
                 for p in {path for path, _, _ in bodies})
    fetched = sum(b for _, _, b in bodies)
    big = hashlib.sha256((release / "data/world.pak").read_bytes()).hexdigest()
    big_requests = [(status, b) for path, status, b in bodies if path.endswith(big)]
    print(f"fetched {fetched:,} body bytes of objects over both runs for {needed:,} needed "
          f"({fetched / needed:.3f} x; {fmt_bytes(fetched)}); the large file's requests "
          f"(status, bytes): {big_requests}", flush=True)
    t.expect(fetched <= MOST_FETCHED * needed,
             f"both runs fetched {fetched / needed:.2f} x what the install needs")


if __name__ == "__main__":
    sys.exit(e2e_test.main(scenario, "norwen-resume-", "restarted install: every stage passed"))
