#!/usr/bin/env python3
"""Draws the launcher's images as SVG: the star emblem, the wordmark and the
painted backdrop. scripts/draw-page-images renders and encodes them.

Usage: draw.py emblem|logo|hero > out.svg

Everything is deterministic (fixed seeds), so the same source always gives
the same pictures.
"""

import math
import random
import sys

# ---------------------------------------------------------------- the emblem

GOLD_DEFS = """
  <linearGradient id="gold-light" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#fff4cf"/>
    <stop offset="0.45" stop-color="#f0d48a"/>
    <stop offset="1" stop-color="#c99a45"/>
  </linearGradient>
  <linearGradient id="gold-dark" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#b88a3a"/>
    <stop offset="0.55" stop-color="#8a6424"/>
    <stop offset="1" stop-color="#5b3f12"/>
  </linearGradient>
  <linearGradient id="gold-ring" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#f7e2a4"/>
    <stop offset="0.48" stop-color="#d7b05c"/>
    <stop offset="0.52" stop-color="#a87b2e"/>
    <stop offset="1" stop-color="#e2bf6c"/>
  </linearGradient>
  <radialGradient id="disc" cx="0.5" cy="0.38" r="0.7">
    <stop offset="0" stop-color="#2e2740"/>
    <stop offset="0.7" stop-color="#17131f"/>
    <stop offset="1" stop-color="#0d0b12"/>
  </radialGradient>
  <radialGradient id="jewel" cx="0.4" cy="0.35" r="0.7">
    <stop offset="0" stop-color="#fffbe8"/>
    <stop offset="0.35" stop-color="#f3d892"/>
    <stop offset="1" stop-color="#9c7128"/>
  </radialGradient>
  <radialGradient id="halo" cx="0.5" cy="0.5" r="0.5">
    <stop offset="0" stop-color="#ffe7a8" stop-opacity="0.55"/>
    <stop offset="0.45" stop-color="#e8b75a" stop-opacity="0.18"/>
    <stop offset="1" stop-color="#e8b75a" stop-opacity="0"/>
  </radialGradient>
"""


def point(cx, cy, r, angle_deg):
    a = math.radians(angle_deg - 90)  # 0 degrees points up
    return cx + r * math.cos(a), cy + r * math.sin(a)


def star_points(cx, cy, long_r, short_r, waist_r, angle0=0):
    """Eight faceted points: each point is two triangles, one lit, one shaded."""
    parts = []
    for i in range(8):
        angle = angle0 + i * 45
        tip_r = long_r if i % 2 == 0 else short_r
        waist = waist_r if i % 2 == 0 else waist_r * 0.8
        tip = point(cx, cy, tip_r, angle)
        left = point(cx, cy, waist, angle - 22.5)
        right = point(cx, cy, waist, angle + 22.5)
        # Light from the upper left: the facet facing it is lit.
        lit_left = math.cos(math.radians(angle + 45)) > -0.2
        fill_l = "url(#gold-light)" if lit_left else "url(#gold-dark)"
        fill_r = "url(#gold-dark)" if lit_left else "url(#gold-light)"
        for side, fill in ((left, fill_l), (right, fill_r)):
            parts.append(
                f'<path d="M{cx:.1f},{cy:.1f} L{tip[0]:.1f},{tip[1]:.1f} L{side[0]:.1f},{side[1]:.1f} Z" '
                f'fill="{fill}"/>')
    return "\n".join(parts)


def star_outline(cx, cy, long_r, short_r, waist_r, grow):
    """The star's silhouette, grown by `grow`: the dark edge behind the facets."""
    pts = []
    for i in range(8):
        angle = i * 45
        tip_r = (long_r if i % 2 == 0 else short_r) + grow * 1.6
        pts.append(point(cx, cy, tip_r, angle))
        pts.append(point(cx, cy, waist_r * 0.9 + grow, angle + 22.5))
    d = "M" + " L".join(f"{x:.1f},{y:.1f}" for x, y in pts) + " Z"
    return d


def emblem(cx, cy, size, detail=True):
    """The Norwen star: a dark disc in a gold ring, an eight-pointed star over it."""
    s = size / 512.0
    ring_r = 178 * s
    long_r, short_r, waist_r = 250 * s, 150 * s, 46 * s
    out = [f'<circle cx="{cx}" cy="{cy}" r="{ring_r + 6 * s:.1f}" fill="url(#disc)"/>']
    if detail:
        # Fine inner ring and four tiny stars between the points.
        out.append(f'<circle cx="{cx}" cy="{cy}" r="{ring_r - 18 * s:.1f}" fill="none" '
                   f'stroke="#c9a24a" stroke-opacity="0.35" stroke-width="{3 * s:.1f}"/>')
        for i in range(4):
            x, y = point(cx, cy, ring_r - 48 * s, 22.5 + i * 90)
            out.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="{5 * s:.1f}" fill="#f0d48a" fill-opacity="0.8"/>')
    # Dark outline behind the ring and the star so they read on any ground.
    out.append(f'<circle cx="{cx}" cy="{cy}" r="{ring_r:.1f}" fill="none" stroke="#1a1206" '
               f'stroke-width="{30 * s:.1f}"/>')
    out.append(f'<path d="{star_outline(cx, cy, long_r, short_r, waist_r, 9 * s)}" fill="#1a1206" '
               f'stroke="#1a1206" stroke-width="{6 * s:.1f}" stroke-linejoin="round"/>')
    out.append(f'<circle cx="{cx}" cy="{cy}" r="{ring_r:.1f}" fill="none" stroke="url(#gold-ring)" '
               f'stroke-width="{18 * s:.1f}"/>')
    out.append(star_points(cx, cy, long_r, short_r, waist_r))
    out.append(f'<circle cx="{cx}" cy="{cy}" r="{20 * s:.1f}" fill="#1a1206"/>')
    out.append(f'<circle cx="{cx}" cy="{cy}" r="{14 * s:.1f}" fill="url(#jewel)"/>')
    return "\n".join(out)


def emblem_svg():
    return f"""<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 512 512">
<defs>{GOLD_DEFS}</defs>
{emblem(256, 256, 512)}
</svg>
"""


def emblem_small_svg():
    """The emblem for 16 to 32 pixels: no fine ring, no tiny stars."""
    return f"""<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 512 512">
<defs>{GOLD_DEFS}</defs>
{emblem(256, 256, 512, detail=False)}
</svg>
"""


# -------------------------------------------------------------- the wordmark

def logo_svg():
    w, h = 2000, 667
    text_x, base_y, size = 650, 440, 268
    return f"""<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" viewBox="0 0 {w} {h}">
<defs>{GOLD_DEFS}
  <linearGradient id="word" gradientUnits="userSpaceOnUse" x1="0" y1="{base_y - 182}" x2="0" y2="{base_y + 4}">
    <stop offset="0" stop-color="#fff3cc"/>
    <stop offset="0.38" stop-color="#f1d58d"/>
    <stop offset="0.5" stop-color="#c49340"/>
    <stop offset="0.56" stop-color="#dcb565"/>
    <stop offset="0.8" stop-color="#e9c878"/>
    <stop offset="1" stop-color="#9a6f2a"/>
  </linearGradient>
  <filter id="shadow" x="-10%" y="-30%" width="120%" height="160%">
    <feGaussianBlur stdDeviation="10"/>
    <feOffset dy="8"/>
  </filter>
</defs>
<circle cx="322" cy="333" r="322" fill="url(#halo)"/>
{emblem(322, 333, 600)}
<g font-family="Linux Libertine O" font-weight="bold" font-size="{size}" letter-spacing="8">
  <text x="{text_x}" y="{base_y}" fill="#000" fill-opacity="0.7" filter="url(#shadow)">NORWEN</text>
  <text x="{text_x}" y="{base_y}" fill="none" stroke="#1a1206" stroke-width="13" stroke-linejoin="round">NORWEN</text>
  <text x="{text_x}" y="{base_y}" fill="url(#word)" stroke="#fff0c2" stroke-opacity="0.35" stroke-width="2">NORWEN</text>
</g>
<g transform="translate(0 {base_y + 50})">
  <path d="M{text_x + 20},0 H1240 M1320,0 H1930" stroke="#1a1206" stroke-width="11" stroke-linecap="round"/>
  <path d="M1280,-22 L1304,0 L1280,22 L1256,0 Z" fill="#1a1206" stroke="#1a1206" stroke-width="10" stroke-linejoin="round"/>
  <path d="M{text_x + 20},0 H1240 M1320,0 H1930" stroke="#d4af5e" stroke-width="4" stroke-linecap="round"/>
  <path d="M1280,-22 L1304,0 L1280,22 L1256,0 Z" fill="#e9ca7f"/>
</g>
</svg>
"""


# -------------------------------------------------------------- the backdrop

def ridge(rng, x0, x1, base, amp, rough, steps):
    """A mountain ridge by midpoint displacement, as a list of (x, y)."""
    n = 2 ** steps
    ys = [0.0] * (n + 1)
    ys[0] = base + rng.uniform(-amp, amp) * 0.5
    ys[n] = base + rng.uniform(-amp, amp) * 0.5
    step, scale = n, amp
    while step > 1:
        half = step // 2
        for i in range(half, n, step):
            ys[i] = (ys[i - half] + ys[i + half]) / 2 + rng.uniform(-scale, scale)
        step, scale = half, scale * rough
    return [(x0 + (x1 - x0) * i / n, ys[i]) for i in range(n + 1)]


def area(points, bottom):
    d = f"M{points[0][0]:.1f},{bottom} " + " ".join(f"L{x:.1f},{y:.1f}" for x, y in points)
    return d + f" L{points[-1][0]:.1f},{bottom} Z"


def peaks(rng, x0, x1, base, spec):
    """A ridge with chosen summits (x, height, width) added to a rough line."""
    pts = ridge(rng, x0, x1, base, 30, 0.5, 9)
    jag = ridge(rng, x0, x1, 0, 60, 0.74, 9)
    out = []
    for (x, y), (_, j) in zip(pts, jag):
        lift = 0.0
        for px, ph, pw in spec:
            t = (x - px) / pw
            lift = max(lift, ph * math.exp(-3.2 * t * t) * (1 - 0.25 * abs(t)))
        # Higher ground is rockier: the jagged part grows with the lift.
        out.append((x, y - lift + j * (0.25 + lift / 260)))
    return out


def trees(rng, x0, x1, line_y, height, density):
    parts = []
    x = x0
    while x < x1:
        h = height * rng.uniform(0.5, 1.15)
        w = h * rng.uniform(0.3, 0.4)
        y = line_y(x) + rng.uniform(-2, 10)
        tiers = 3
        for k in range(tiers):
            top = y - h + k * h * 0.22
            bottom = y - h * 0.25 * (tiers - 1 - k) + 2
            half = w / 2 * (0.55 + 0.45 * (k + 1) / tiers)
            parts.append(f"M{x - half:.1f},{bottom:.1f} L{x:.1f},{top:.1f} L{x + half:.1f},{bottom:.1f} Z")
        parts.append(f"M{x - 2:.1f},{y + 6:.1f} h4 v-{h * 0.3:.1f} h-4 Z")
        x += rng.uniform(0.35, 1.0) * density
    return '<path d="' + " ".join(parts) + '"/>'


def interp(points, x):
    for (xa, ya), (xb, yb) in zip(points, points[1:]):
        if xa <= x <= xb:
            return ya + (yb - ya) * (x - xa) / (xb - xa)
    return points[-1][1]


def castle(x, y, s):
    """A keep with towers on a crag, with a few lit windows."""
    body = [
        (x - 60 * s, y), (x - 60 * s, y - 70 * s), (x - 48 * s, y - 70 * s), (x - 48 * s, y - 120 * s),
        (x - 58 * s, y - 120 * s), (x - 36 * s, y - 165 * s), (x - 14 * s, y - 120 * s), (x - 24 * s, y - 120 * s),
        (x - 24 * s, y - 95 * s), (x + 2 * s, y - 95 * s), (x + 2 * s, y - 175 * s), (x - 8 * s, y - 175 * s),
        (x + 16 * s, y - 235 * s), (x + 40 * s, y - 175 * s), (x + 30 * s, y - 175 * s), (x + 30 * s, y - 105 * s),
        (x + 62 * s, y - 105 * s), (x + 62 * s, y - 140 * s), (x + 54 * s, y - 140 * s), (x + 72 * s, y - 176 * s),
        (x + 90 * s, y - 140 * s), (x + 82 * s, y - 140 * s), (x + 82 * s, y - 60 * s), (x + 110 * s, y - 60 * s),
        (x + 110 * s, y),
    ]
    d = "M" + " L".join(f"{px:.1f},{py:.1f}" for px, py in body) + " Z"
    windows = [(x + 13 * s, y - 150 * s), (x + 19 * s, y - 128 * s), (x - 36 * s, y - 100 * s),
               (x + 70 * s, y - 118 * s), (x - 10 * s, y - 78 * s), (x + 44 * s, y - 80 * s)]
    lights = "".join(
        f'<rect x="{wx:.1f}" y="{wy:.1f}" width="{4 * s:.1f}" height="{7 * s:.1f}" rx="{1.5 * s:.1f}" fill="#ffd88a"/>'
        for wx, wy in windows)
    glow = "".join(
        f'<circle cx="{wx + 2 * s:.1f}" cy="{wy + 3 * s:.1f}" r="{9 * s:.1f}" fill="#ffb347" fill-opacity="0.18"/>'
        for wx, wy in windows)
    return f'<path d="{d}" fill="#17121d"/>{glow}{lights}'


def hero_svg():
    w, h = 2000, 1125
    rng = random.Random(1881)
    horizon = 660
    sun_x, sun_y = 1210, 600

    far = peaks(rng, -80, w + 80, 560, [(300, 170, 260), (760, 120, 240), (1560, 210, 300), (1900, 120, 200)])
    mid = peaks(rng, -80, w + 80, 640, [(120, 210, 260), (560, 150, 260), (1040, 90, 200), (1700, 260, 300)])
    crag = peaks(rng, -80, w + 80, 760, [(1480, 215, 200), (1560, 250, 130), (380, 90, 300)])
    near = ridge(rng, -80, w + 80, 880, 60, 0.5, 8)

    castle_x = 1530
    castle_y = interp(crag, castle_x) + 10
    # Level the crag's top under the castle so it stands on rock, not on air.
    crag = [(x, min(y, castle_y + 4)) if castle_x - 55 <= x <= castle_x + 85 else (x, y) for x, y in crag]

    mist = "".join(
        f'<ellipse cx="{rng.uniform(0, w):.0f}" cy="{y:.0f}" rx="{rng.uniform(260, 520):.0f}" '
        f'ry="{rng.uniform(16, 34):.0f}" fill="{c}" fill-opacity="{o}"/>'
        for y, c, o in [(655, "#d8a27a", 0.35), (690, "#c79bb0", 0.3), (725, "#b48fa6", 0.28),
                        (770, "#8f7b9e", 0.25), (812, "#6f6386", 0.25), (700, "#e7b887", 0.3),
                        (740, "#a48aa8", 0.3), (795, "#7e6e93", 0.3)])

    return f"""<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" viewBox="32 18 {w - 64} {h - 36}">
<defs>
  <linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#141a36"/>
    <stop offset="0.22" stop-color="#2b2d55"/>
    <stop offset="0.38" stop-color="#5a4470"/>
    <stop offset="0.5" stop-color="#a3607a"/>
    <stop offset="0.57" stop-color="#e0915f"/>
    <stop offset="0.62" stop-color="#f6c27a"/>
    <stop offset="1" stop-color="#f6c27a"/>
  </linearGradient>
  <radialGradient id="sun" gradientUnits="userSpaceOnUse" cx="{sun_x}" cy="{sun_y}" r="760">
    <stop offset="0" stop-color="#fff2c8" stop-opacity="1"/>
    <stop offset="0.05" stop-color="#ffe1a0" stop-opacity="0.95"/>
    <stop offset="0.2" stop-color="#f7b56b" stop-opacity="0.55"/>
    <stop offset="0.5" stop-color="#d77a63" stop-opacity="0.2"/>
    <stop offset="1" stop-color="#d77a63" stop-opacity="0"/>
  </radialGradient>
  <linearGradient id="far" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#8d7598"/>
    <stop offset="1" stop-color="#c79a94"/>
  </linearGradient>
  <linearGradient id="mid" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#5a4a6e"/>
    <stop offset="1" stop-color="#7a6280"/>
  </linearGradient>
  <linearGradient id="crag" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#3a2f4a"/>
    <stop offset="1" stop-color="#2a2236"/>
  </linearGradient>
  <linearGradient id="lake" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#b98a86"/>
    <stop offset="0.25" stop-color="#7d5a72"/>
    <stop offset="1" stop-color="#2a2238"/>
  </linearGradient>
  <!-- Painted look: streaky clouds, ragged brush edges, canvas grain. -->
  <filter id="clouds" x="0" y="0" width="100%" height="100%">
    <feTurbulence type="fractalNoise" baseFrequency="0.0016 0.009" numOctaves="5" seed="7"/>
    <feColorMatrix type="matrix" values="0 0 0 0 1  0 0 0 0 0.86  0 0 0 0 0.72  0 0 0 2.6 -1.25"/>
  </filter>
  <filter id="clouds-dark" x="0" y="0" width="100%" height="100%">
    <feTurbulence type="fractalNoise" baseFrequency="0.0022 0.011" numOctaves="5" seed="21"/>
    <feColorMatrix type="matrix" values="0 0 0 0 0.22  0 0 0 0 0.18  0 0 0 0 0.32  0 0 0 2.4 -1.1"/>
  </filter>
  <filter id="brush" x="-3%" y="-5%" width="106%" height="110%">
    <feTurbulence type="fractalNoise" baseFrequency="0.012 0.03" numOctaves="3" seed="3" result="n"/>
    <feDisplacementMap in="SourceGraphic" in2="n" scale="12" xChannelSelector="R" yChannelSelector="G"/>
  </filter>
  <filter id="brush-fine" x="-2%" y="-10%" width="104%" height="120%">
    <feTurbulence type="fractalNoise" baseFrequency="0.03 0.05" numOctaves="2" seed="5" result="n"/>
    <feDisplacementMap in="SourceGraphic" in2="n" scale="7" xChannelSelector="R" yChannelSelector="G"/>
  </filter>
  <radialGradient id="rim" gradientUnits="userSpaceOnUse" cx="{sun_x}" cy="{sun_y}" r="900">
    <stop offset="0" stop-color="#ffd7a0" stop-opacity="0.55"/>
    <stop offset="0.35" stop-color="#e9a27a" stop-opacity="0.22"/>
    <stop offset="1" stop-color="#e9a27a" stop-opacity="0"/>
  </radialGradient>
  <linearGradient id="snow" x1="0" y1="0" x2="1" y2="0">
    <stop offset="0" stop-color="#e8d6e4"/>
    <stop offset="1" stop-color="#ffe2c0"/>
  </linearGradient>
  <linearGradient id="snow-fade" gradientUnits="userSpaceOnUse" x1="0" y1="340" x2="0" y2="470">
    <stop offset="0" stop-color="#fff" stop-opacity="0.75"/>
    <stop offset="1" stop-color="#fff" stop-opacity="0"/>
  </linearGradient>
  <mask id="snow-mask"><rect x="-100" width="{w + 200}" height="{h}" fill="url(#snow-fade)"/></mask>
  <filter id="soft" x="-10%" y="-50%" width="120%" height="200%">
    <feGaussianBlur stdDeviation="18"/>
  </filter>
  <filter id="haze" x="-5%" y="-20%" width="110%" height="140%">
    <feGaussianBlur stdDeviation="3"/>
  </filter>
  <filter id="grain" x="0" y="0" width="100%" height="100%">
    <feTurbulence type="fractalNoise" baseFrequency="0.55" numOctaves="2" seed="11"/>
    <feColorMatrix type="matrix" values="0 0 0 0 0.5  0 0 0 0 0.45  0 0 0 0 0.4  0.6 0 0 0 -0.22"/>
  </filter>
  <linearGradient id="cloud-mask-g" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#fff" stop-opacity="0.25"/>
    <stop offset="0.35" stop-color="#fff" stop-opacity="0.9"/>
    <stop offset="0.55" stop-color="#fff" stop-opacity="0.7"/>
    <stop offset="0.62" stop-color="#fff" stop-opacity="0"/>
  </linearGradient>
  <mask id="cloud-mask"><rect width="{w}" height="{h}" fill="url(#cloud-mask-g)"/></mask>
</defs>

<rect width="{w}" height="{h}" fill="url(#sky)"/>
<rect width="{w}" height="{h}" fill="url(#sun)"/>
<g mask="url(#cloud-mask)">
  <rect width="{w}" height="{h}" filter="url(#clouds-dark)" opacity="0.85"/>
  <rect width="{w}" height="{h}" filter="url(#clouds)" opacity="0.55"/>
</g>
<circle cx="{sun_x}" cy="{sun_y}" r="46" fill="#fff6dc" filter="url(#haze)"/>

<g filter="url(#brush)">
  <path d="{area(far, h)}" fill="url(#far)" opacity="0.95"/>
  <path d="{area(far, h)}" fill="url(#snow)" mask="url(#snow-mask)"/>
  <path d="{area(far, h)}" fill="url(#rim)"/>
</g>
<g filter="url(#soft)">{mist}</g>
<g filter="url(#brush)">
  <path d="{area(mid, h)}" fill="url(#mid)"/>
  <path d="{area(mid, h)}" fill="url(#rim)" opacity="0.8"/>
</g>
<rect x="-40" y="{horizon + 40}" width="{w + 80}" height="{h - horizon}" fill="url(#lake)" opacity="0.7"/>
<ellipse cx="{w / 2}" cy="{horizon + 42}" rx="{w * 0.6}" ry="14" fill="#e2b4a0" fill-opacity="0.35" filter="url(#soft)"/>
<ellipse cx="{sun_x}" cy="{horizon + 150}" rx="60" ry="260" fill="#ffd9a0" fill-opacity="0.35" filter="url(#soft)"/>
<g filter="url(#brush)">
  <path d="{area(crag, h)}" fill="url(#crag)"/>
  <path d="{area(crag, h)}" fill="url(#rim)" opacity="0.45"/>
</g>
{castle(castle_x, castle_y, 0.62)}
<g filter="url(#brush-fine)" fill="#1b1622">
  <path d="{area(near, h)}"/>
  {trees(rng, -40, 900, lambda x: interp(near, x), 120, 20)}
  {trees(rng, 1720, w + 40, lambda x: interp(near, x), 140, 20)}
</g>
<rect x="-40" y="960" width="{w + 80}" height="{h - 920}" fill="#120f18" opacity="0.8" filter="url(#soft)"/>
<rect width="{w}" height="{h}" filter="url(#grain)" opacity="0.35"/>
</svg>
"""


def main():
    which = sys.argv[1] if len(sys.argv) > 1 else ""
    drawings = {"emblem": emblem_svg, "emblem-small": emblem_small_svg, "logo": logo_svg, "hero": hero_svg}
    if which not in drawings:
        sys.stderr.write("usage: draw.py " + "|".join(drawings) + "\n")
        return 2
    sys.stdout.write(drawings[which]())
    return 0


if __name__ == "__main__":
    sys.exit(main())
