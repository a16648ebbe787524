#!/usr/bin/python3
"""The built tray in a real StatusNotifierItem host (see headless_desktop.py
for the hosts). The icon must look like the artwork at the size the host
draws it, the menu must open on the click that host uses, with its labels,
the greyed status line and the checkbox; the checkbox must write and remove
the autostart entry and show it each time; a title change must show when
the menu opens and while it is open; "Quit Tavrin" must end the program
with status 0 and take the icon away. Screenshots of each step are kept in
OUT-DIR.

    real_host_test.py HOST path/to/tavrin-tray-testbuild path/to/make_icon.py OUT-DIR

Exits 77 (skipped) for gnome, plasma and mate unless TAVRIN_HOSTS asks for them.
"""
import io
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "internal", "testing"))
import headless_desktop  # noqa: E402
from headless_desktop import (HOSTS, open_menu_and_read, read_menu,  # noqa: E402
                              settled_icon_box, wait_until)
from PIL import Image  # noqa: E402

# The greyed status line is checked by its pixels: OCR reads faint text poorly.
LABELS = ["Download Tavrin", "Check for Updates", "License and Pricing", "Start at login",
          "Support", "Quit Tavrin"]


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def artwork(make_icon, size):
    out = subprocess.run([sys.executable, make_icon, "png", str(size)], check=True,
                         capture_output=True).stdout
    with Image.open(io.BytesIO(out)) as image:
        return image.convert("RGBA")


def expected_icon(make_icon, box, panel):
    """The artwork drawn at the size the host shows it, over the panel."""
    reference = artwork(make_icon, 128)
    opaque = reference.getchannel("A").point(lambda a: 255 if a > 128 else 0).getbbox()
    size = max(1, round((box[2] - box[0]) * 128 / (opaque[2] - opaque[0])))
    icon = artwork(make_icon, size)
    inner = icon.getchannel("A").point(lambda a: 255 if a > 128 else 0).getbbox()
    icon = icon.crop(inner).resize((box[2] - box[0], box[3] - box[1]), Image.LANCZOS)
    background = Image.new("RGBA", icon.size, tuple(panel) + (255,))
    return Image.alpha_composite(background, icon).convert("RGB")


def check_icon(desktop, image, box, make_icon):
    drawn = image.crop(box)
    want = expected_icon(make_icon, box, desktop.panel_colour(image, box))
    diffs = [abs(a - b) for p, q in zip(drawn.getdata(), want.getdata()) for a, b in zip(p, q)]
    mean = sum(diffs) / len(diffs)
    print("icon drawn in a %dx%d box, mean channel difference from the artwork: %.1f"
          % (box[2] - box[0], box[3] - box[1], mean))
    if mean > 30:
        fail("the drawn icon does not look like the artwork (mean difference %.1f)" % mean)
    pixels = list(drawn.getdata())
    blue = sum(1 for r, g, b in pixels if b > 170 and r < 90)
    white = sum(1 for r, g, b in pixels if min(r, g, b) > 225)
    amber = sum(1 for r, g, b in pixels if r > 200 and 120 < g < 210 and b < 110)
    if blue < len(pixels) // 4 or white < len(pixels) // 20 or amber == 0:
        fail("icon colours are off: %d blue, %d white, %d amber of %d pixels"
             % (blue, white, amber, len(pixels)))


def ink(image, box):
    """How far the text in the box stands out from the box's background (the
    most common shade), for light and dark menus alike."""
    values = list(image.crop(box).convert("L").getdata())
    background = max(set(values), key=values.count)
    return max(abs(v - background) for v in values)


def line_box(words, first_word):
    return next(b for w, b in words if w == first_word)


def centre(box):
    return (box[0] + box[2]) // 2, (box[1] + box[3]) // 2


def mark_area(image, words):
    """What the menu draws left of "Start at login": the checkbox."""
    start = line_box(words, "Start")
    return image.crop((start[0] - 30, start[1] - 3, start[0] - 3, start[3] + 3)).convert("L")


def check_menu(image, words):
    text = " ".join(w for w, _ in words)
    for label in LABELS:
        if label not in text:
            fail("menu label %r not read in: %s" % (label, text))
    support = line_box(words, "Support")
    # The status line sits between "License and Pricing" and "Start at login":
    # it must hold text, much fainter than the other labels.
    pricing = line_box(words, "License")
    start = line_box(words, "Start")
    status = (pricing[0], pricing[3] + 4, pricing[0] + 160, start[1] - 8)
    label = (support[0], support[1], support[2], support[3])
    if ink(image, status) < 30:
        fail("no status line between the pricing item and the checkbox")
    if ink(image, status) > ink(image, label) * 0.75:
        fail("the status line is not greyed out (contrast %d vs %d)"
             % (ink(image, status), ink(image, label)))


def difference(a, b):
    return sum(abs(p - q) for p, q in zip(a.getdata(), b.getdata())) / (a.width * a.height)


def quit_through_menu(desktop, tray, words, label):
    """Clicks the Quit line (found by the word label) of the open menu: the
    program must end with status 0."""
    desktop.click(*centre(line_box(words, label)))
    try:
        status = tray.wait(timeout=desktop.timeout)
    except Exception:
        fail("the program did not end after a click on %r" % label)
    if status != 0:
        fail("the program ended with status %d" % status)


# The trays that dock the icon through XEmbed, where the program draws its
# own menu.
XEMBED_HOSTS = ("trayer", "i3", "tint2")
# The hosts that call Activate on a left click, whatever ItemIsMenu says:
# there the program draws its own menu too.
ACTIVATING_HOSTS = ("lxqt", "mate")


def fake_opener(desktop):
    """A directory with an "xdg-open" that records each run's argument and
    its startup token ("-" when none) in opened.txt beside it."""
    directory = desktop.path("opener")
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "xdg-open"), "w") as f:
        f.write('#!/bin/sh\nprintf "%%s %%s\\n" "$1" "${DESKTOP_STARTUP_ID:--}" >> %s\n'
                % os.path.join(directory, "opened.txt"))
    os.chmod(os.path.join(directory, "xdg-open"), 0o755)
    return directory


def opened(desktop):
    try:
        with open(desktop.path("opener", "opened.txt")) as f:
            return [line.split(" ", 1) for line in f.read().splitlines()]
    except OSError:
        return []


def check_left_click_menu(desktop, tray, box, shot):
    """A left click, which this host turns into Activate, opens the program's
    own menu: its labels; Escape closes it; "License and Pricing" chosen in
    it reaches the opener."""
    found = open_menu_and_read(desktop, box, shot("menu-left"), click="left")
    if not found:
        fail("the menu did not open on a left click (Activate)")
    image, words = found
    check_menu(image, words)
    quit_box = line_box(words, "Quit")
    desktop.run(["xdotool", "key", "Escape"], check=True)
    if not wait_until(lambda: ink(desktop.screenshot(), quit_box) < 30, desktop.timeout):
        fail("Escape did not close the menu of a left click")
    check_no_toolkit(tray)
    found = open_menu_and_read(desktop, box, shot("menu-left-again"), click="left")
    if not found:
        fail("the menu did not open on a second left click")
    desktop.click(*centre(line_box(found[1], "License")))
    if not wait_until(lambda: any("/pay/" in url for url, _ in opened(desktop)), desktop.timeout):
        fail("License and Pricing from the left click's menu opened nothing")
    check_no_toolkit(tray)
    print("a left click (Activate) opens the program's own menu")
# Large or extra hosts, checked when TAVRIN_HOSTS asks for them.
OPT_IN_HOSTS = ("gnome", "plasma", "mate")
# How often an XEmbed tray restarts under the icon in one check.
TRAY_RESTARTS = 5


def descendants(pid):
    """The processes started by pid, and theirs."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def read_proc(pid, name):
    try:
        with open("/proc/%d/%s" % (pid, name), "rb") as f:
            return f.read().decode(errors="replace")
    except OSError:
        return ""


def check_no_toolkit(tray):
    """Docked and idle, no process of the tray maps GTK: once a popup menu
    has closed, its program is gone."""
    def popups():
        return [p for p in descendants(tray.pid) if "--popup" in read_proc(p, "cmdline")]
    if not wait_until(lambda: not popups(), 30):
        fail("a popup program outlived its menu")
    for pid in [tray.pid] + descendants(tray.pid):
        if "libgtk-3" in read_proc(pid, "maps") or "libgdk-3" in read_proc(pid, "maps"):
            fail("%s (pid %d) maps GTK while the icon is docked and idle"
                 % (read_proc(pid, "comm").strip(), pid))


def tray_log(desktop):
    try:
        with open(os.path.join(desktop.env["HOME"], ".local", "state", "tavrin", "tray.log")) as f:
            return f.read()
    except OSError:
        return ""


def check_tooltip(desktop, box, shot):
    """The pointer resting on the icon shows the tooltip "Tavrin" below the
    bar: an XEmbed tray leaves tooltips to its icons."""
    desktop.run(["xdotool", "mousemove", str((box[0] + box[2]) // 2),
                 str((box[1] + box[3]) // 2)], check=True)

    def tooltip_read():
        # Read where it shows, just under the icon: a small text on a
        # screen of black is no page for OCR.
        below = desktop.screenshot(shot("tooltip")).crop(
            (max(0, box[0] - 100), box[3], box[2] + 100, box[3] + 60))
        below.resize((below.width * 4, below.height * 4)).convert("L").save(
            shot("tooltip") + ".ocr.png")
        return any(word == "Tavrin" for word, _ in headless_desktop.ocr_words(
            shot("tooltip") + ".ocr.png"))
    if not wait_until(tooltip_read, desktop.timeout, step=0.5):
        fail("no tooltip \"Tavrin\" under the icon")
    # Away from the icon, so it goes.
    desktop.run(["xdotool", "mousemove", "400", "300"], check=True)
    print("the tooltip shows \"Tavrin\"")


def check_tray_restarts(desktop, tray, make_icon, shot):
    """The tray manager restarts again and again: each time the icon docks
    with the new one and is drawn like the artwork. The icon's place last."""
    def docked():
        return tray_log(desktop).count("trayicon: docked in the XEmbed tray\n")
    box = None
    for restart in range(1, TRAY_RESTARTS + 1):
        before = docked()
        desktop.restart_tray()
        if not wait_until(lambda: docked() > before, desktop.timeout):
            fail("the icon did not dock again after tray restart %d" % restart)
        box = settled_icon_box(desktop, shot("panel-restart-%d" % restart))
        if not box:
            fail("the icon was not drawn after tray restart %d" % restart)
        check_icon(desktop, desktop.screenshot(), box, make_icon)
    print("the icon docked again after each of %d tray restarts" % TRAY_RESTARTS)
    return box

# The German menu as the user reads it, line by line.
GERMAN_LABELS = ["Tavrin herunterladen", "Nach Aktualisierungen suchen", "Lizenz und Preise",
                 "Bei der Anmeldung starten", "Support", "Tavrin beenden"]


# The notice in GNOME Shell: the shell's notification of the tray, its
# actions' labels, and a choice of one, through the shell itself.
FIND_NOTICE = """
let found = null;
for (const source of Main.messageTray.getSources())
    for (const n of source.notifications)
        if (n.title === 'Tavrin is running') found = n;
"""
NOTICE_ACTIONS = FIND_NOTICE + "found ? found.actions.map(a => a.label).join('|') : 'none'"
CHOOSE_SHOW_ICON = FIND_NOTICE + (
    "found.actions.find(a => a.label === 'Show the icon').callback(); 'chosen'")


def check_gnome_notice(binary, out):
    """GNOME Shell with the AppIndicator extension installed but switched
    off: the tray's notice offers "Show the icon", and choosing it switches
    the extension on and the icon appears."""
    shot = lambda name: os.path.join(out, "gnome-notice-%s.png" % name)  # noqa: E731
    desktop_class = type("GnomeWithoutExtension", (headless_desktop.GnomeDesktop,),
                         {"extension_enabled": False})
    with desktop_class(timeout=60) as desktop:
        desktop.start_program([binary], {"TAVRIN_DISABLE_SENTRY": "1",
                                         "TAVRIN_TEST_NOTICE_GRACE_MS": "1000"})
        if not wait_until(lambda: "Show the icon" in desktop.eval_js(NOTICE_ACTIONS),
                          desktop.timeout, step=0.5):
            fail("no notice with \"Show the icon\" in the shell: %s\n%s"
                 % (desktop.eval_js(NOTICE_ACTIONS), tray_log(desktop)))
        if "Quit Tavrin" not in desktop.eval_js(NOTICE_ACTIONS):
            fail("the notice lacks Quit Tavrin: " + desktop.eval_js(NOTICE_ACTIONS))
        if "chosen" not in desktop.eval_js(CHOOSE_SHOW_ICON):
            fail("could not choose \"Show the icon\"")
        if not settled_icon_box(desktop, shot("panel")):
            fail("the icon did not appear after \"Show the icon\":\n" + tray_log(desktop))
        if not wait_until(lambda: "none" in desktop.eval_js(NOTICE_ACTIONS), desktop.timeout):
            fail("the notice stayed with the icon shown")
    print("the notice's \"Show the icon\" switched the extension on and the icon appeared")


def check_german(host, binary, out):
    """The menu in German, read by OCR in German; Quit by its German label."""
    headless_desktop.ocr_language = "deu"
    shot = lambda name: os.path.join(out, "%s-de-%s.png" % (host, name))  # noqa: E731
    with HOSTS[host](timeout=60) as desktop:
        tray = desktop.start_program([binary], {
            "PATH": fake_opener(desktop) + ":" + desktop.env["PATH"],
            "TAVRIN_DISABLE_SENTRY": "1", "LANG": "C.UTF-8", "LANGUAGE": "de"})
        box = settled_icon_box(desktop, shot("panel"))
        if not box:
            fail("the icon never appeared in the panel:\n" + desktop.output("program"))
        found = open_menu_and_read(desktop, box, shot("menu"), ("herunterladen", "beenden"))
        if not found:
            fail("the German menu did not open on a %s click" % desktop.menu_button)
        _, words = found
        text = " ".join(w for w, _ in words)
        for label in GERMAN_LABELS:
            if label not in text:
                fail("German label %r not read in: %s" % (label, text))
        quit_through_menu(desktop, tray, words, "beenden")
    print("PASS: the %s panel shows the menu in German" % host)


def main():
    host, binary, make_icon, out = sys.argv[1:5]
    if sys.argv[5:] == ["de"]:
        os.makedirs(out, exist_ok=True)
        return check_german(host, binary, out)
    wanted = os.environ.get("TAVRIN_HOSTS", "")
    if host in OPT_IN_HOSTS and wanted != "all" and host not in wanted.split(","):
        print("skipped: %s runs when TAVRIN_HOSTS asks for it" % host)
        sys.exit(77)
    os.makedirs(out, exist_ok=True)
    if host == "gnome":
        check_gnome_notice(binary, out)
    shot = lambda name: os.path.join(out, "%s-%s.png" % (host, name))  # noqa: E731
    with HOSTS[host](timeout=60) as desktop:
        entry = os.path.join(desktop.env["XDG_CONFIG_HOME"], "autostart", "tavrin-tray.desktop")
        tray = desktop.start_program([binary], {
            "PATH": fake_opener(desktop) + ":" + desktop.env["PATH"],
            "TAVRIN_DISABLE_SENTRY": "1",
            "TAVRIN_TEST_VERSION": "v1.3.8",
            "TAVRIN_TEST_MANIFEST_URL": "http://127.0.0.1:1/latest.json",  # nobody listens
            "TAVRIN_TEST_FLASH_MS": "12000",
            # A GTK fault in a popup menu ends it, and the log says so.
            "G_DEBUG": "fatal-criticals"})
        box = settled_icon_box(desktop, shot("panel"))
        if not box:
            fail("the icon never appeared in the panel:\n" + desktop.output("program"))
        check_icon(desktop, desktop.screenshot(shot("panel")), box, make_icon)
        if host in XEMBED_HOSTS:
            check_no_toolkit(tray)
            box = check_tray_restarts(desktop, tray, make_icon, shot)
            check_tooltip(desktop, box, shot)
        if host in ACTIVATING_HOSTS:
            check_left_click_menu(desktop, tray, box, shot)

        found = open_menu_and_read(desktop, box, shot("menu"))
        if not found:
            fail("the menu did not open on a %s click" % desktop.menu_button)
        image, words = found
        check_menu(image, words)
        if host in XEMBED_HOSTS:
            # The XEmbed menu is a real popup: Escape closes it, and the
            # other button opens it as well.
            quit_box = line_box(words, "Quit")
            desktop.run(["xdotool", "key", "Escape"], check=True)
            if not wait_until(lambda: ink(desktop.screenshot(), quit_box) < 30, desktop.timeout):
                fail("Escape did not close the menu")
            found = open_menu_and_read(desktop, box, shot("menu-right"), click="right")
            if not found:
                fail("the menu did not open on a right click")
            image, words = found
            check_menu(image, words)
        unchecked = mark_area(image, words)

        # "Start at login" both ways: the entry appears and goes, and the menu
        # shows the mark each time it opens.
        for checked, name in ((True, "menu-checked"), (False, "menu-unchecked")):
            desktop.click(*centre(line_box(words, "Start")))
            if not wait_until(lambda: os.path.exists(entry) == checked, desktop.timeout):
                fail("the autostart entry was not %s" % ("written" if checked else "removed"))
            found = open_menu_and_read(desktop, box, shot(name))
            if not found:
                fail("the menu did not open again")
            image, words = found
            change = difference(mark_area(image, words), unchecked)
            print("checkbox %s: mark area differs from unchecked by %.1f" % (name, change))
            if checked and change < 4:
                fail("the checkbox does not show the check")
            if not checked and change > 2:
                fail("the checkbox still shows the check")

        # A title change: a check that fails shows "Update Check Failed" for a
        # while (stretched here) and then "Check for Updates" again, seen once
        # when the menu opens and once while it stays open.
        desktop.click(*centre(line_box(words, "Check")))
        found = open_menu_and_read(desktop, box, shot("menu-title"), ("Failed", "Quit"))
        if not found:
            fail("the new title did not show when the menu opened")
        found = read_menu(desktop, shot("menu-title-back"), ("Check", "Updates", "Quit"))
        if not found:
            fail("the title did not change back while the menu was open")
        image, words = found

        if host in XEMBED_HOSTS:
            desktop.run(["xdotool", "key", "Escape"], check=True)
            check_no_toolkit(tray)
            found = open_menu_and_read(desktop, box, shot("menu-quit"))
            if not found:
                fail("the menu did not open for the quit")
            words = found[1]
        quit_through_menu(desktop, tray, words, "Quit")
        if not wait_until(lambda: desktop.panel_icon_box(desktop.screenshot()) is None, desktop.timeout):
            fail("the icon stayed in the panel after the quit")
        if "XEmbed popup" in tray_log(desktop) or "CRITICAL" in desktop.output("program"):
            fail("a popup menu failed:\n" + tray_log(desktop) + desktop.output("program"))
    print("%s: real host check passed; screenshots in %s" % (host, out))


if __name__ == "__main__":
    main()
