#!/usr/bin/python3
"""The built tray in a real StatusNotifierItem host: xfce4-panel's system
tray on Xvfb. The icon must be drawn with the right colours, the menu must
open with its labels, the greyed status line and the checkbox, and
"Quit Tavrin" must end the program with status 0 and take the icon away.

    real_host_test.py path/to/tavrin-tray path/to/icon.png
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "internal", "testing"))
from headless_desktop import (PANEL_BACKGROUND, HeadlessDesktop, open_menu_and_read,  # noqa: E402
                              wait_until)
from PIL import Image  # noqa: E402

# The greyed status line is checked by its pixels: OCR reads faint text poorly.
LABELS = ["Download Tavrin", "Check for Updates", "License and Pricing", "Start at login",
          "Support", "Quit Tavrin"]


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def expected_icon(icon_path, box):
    """The shipped picture as the panel should show it in the box: scaled so
    its opaque square fills the box, over the panel's background."""
    with Image.open(icon_path) as source:
        icon = source.convert("RGBA")
    opaque = icon.getchannel("A").point(lambda a: 255 if a > 128 else 0).getbbox()
    scale = (box[2] - box[0]) / (opaque[2] - opaque[0])
    size = max(1, round(icon.width * scale))
    scaled = icon.resize((size, size), Image.LANCZOS)
    background = Image.new("RGBA", scaled.size, PANEL_BACKGROUND + (255,))
    shown = Image.alpha_composite(background, scaled).convert("RGB")
    left, top = round(opaque[0] * scale), round(opaque[1] * scale)
    return shown.crop((left, top, left + box[2] - box[0], top + box[3] - box[1]))


def check_icon(image, box, icon_path):
    drawn = image.crop(box)
    want = expected_icon(icon_path, box)
    diffs = [abs(a - b) for p, q in zip(drawn.getdata(), want.getdata()) for a, b in zip(p, q)]
    mean = sum(diffs) / len(diffs)
    print("icon drawn in a %dx%d box, mean channel difference from the picture: %.1f"
          % (box[2] - box[0], box[3] - box[1], mean))
    if mean > 30:
        fail("the drawn icon does not look like the shipped picture (mean difference %.1f)" % mean)
    pixels = list(drawn.getdata())
    blue = sum(1 for r, g, b in pixels if b > 170 and r < 90)
    white = sum(1 for r, g, b in pixels if min(r, g, b) > 225)
    amber = sum(1 for r, g, b in pixels if r > 200 and 120 < g < 210 and b < 110)
    if blue < len(pixels) // 4 or white < len(pixels) // 20 or amber == 0:
        fail("icon colours are off: %d blue, %d white, %d amber of %d pixels"
             % (blue, white, amber, len(pixels)))


def darkest(image, box):
    region = image.crop(box).convert("L")
    return min(region.getdata())


def line_box(words, first_word):
    return next(b for w, b in words if w == first_word)


def check_menu(image, words):
    text = " ".join(w for w, _ in words)
    for label in LABELS:
        if label not in text:
            fail("menu label %r not read in: %s" % (label, text))
    support = line_box(words, "Support")
    # The status line sits between "License and Pricing" and "Start at login":
    # it must hold text, much lighter than the other labels.
    pricing = line_box(words, "License")
    start = line_box(words, "Start")
    status = (pricing[0], pricing[3] + 4, pricing[0] + 160, start[1] - 8)
    if darkest(image, status) > 200:
        fail("no status line between the pricing item and the checkbox")
    if darkest(image, status) < darkest(image, support) + 60:
        fail("the status line is not greyed out (%d vs %d)"
             % (darkest(image, status), darkest(image, support)))
    # A checkbox is drawn left of "Start at login", nothing left of "Support".

    def left_of(box):
        return image.crop((2, box[1] - 2, box[0] - 3, box[3] + 2)).convert("L")
    marks = sum(1 for v in left_of(start).getdata() if v < 160)
    plain = sum(1 for v in left_of(support).getdata() if v < 160)
    if marks < 10 or plain > 2:
        fail("no checkbox left of 'Start at login' (%d dark pixels, %d beside Support)"
             % (marks, plain))


def main():
    binary, icon_path = sys.argv[1], sys.argv[2]
    shots = tempfile.mkdtemp(prefix="tavrin-host-shots.")
    with HeadlessDesktop(timeout=60) as desktop:
        tray = desktop.start_program([binary], {"TAVRIN_DISABLE_SENTRY": "1"})
        box = wait_until(lambda: desktop.panel_icon_box(desktop.screenshot()), desktop.timeout)
        if not box:
            fail("the icon never appeared in the panel:\n" + desktop.output("program"))
        # Let the host finish drawing before comparing.
        image = wait_until(lambda: desktop.screenshot(), 1)
        box = desktop.panel_icon_box(image)
        check_icon(image, box, icon_path)

        found = open_menu_and_read(desktop, box, os.path.join(shots, "menu.png"))
        if not found:
            fail("the menu did not open")
        image, words = found
        check_menu(image, words)

        quit_box = line_box(words, "Quit")
        desktop.click((quit_box[0] + quit_box[2]) // 2, (quit_box[1] + quit_box[3]) // 2)
        try:
            status = tray.wait(timeout=desktop.timeout)
        except Exception:
            fail("the program did not end after Quit")
        if status != 0:
            fail("the program ended with status %d" % status)
        if not wait_until(lambda: desktop.panel_icon_box(desktop.screenshot()) is None, desktop.timeout):
            fail("the icon stayed in the panel after the quit")
    print("real host check passed")


if __name__ == "__main__":
    main()
