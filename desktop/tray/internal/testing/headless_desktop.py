#!/usr/bin/python3
"""Real tray hosts without a screen, each on a private session bus in a
temporary home, with one panel that holds only its tray, 48 px high in
#333333 along the top of an 800x400 screen:

  xfce    xfce4-panel's systray on Xvfb
  lxqt    lxqt-panel's statusnotifier plugin on Xvfb (the menu opens on a
          right click; a left click asks for Activate)
  waybar  waybar's tray on sway, headless Wayland; sway runs as an
          unprivileged user, as it refuses root
  gnome   GNOME Shell with the AppIndicator extension, nested on Xvfb
  plasma  plasmashell's System Tray on Xvfb
  trayer  trayer, an XEmbed system tray (no StatusNotifier watcher), on Xvfb
  i3      i3 with i3bar's XEmbed tray, 23 px high, on Xvfb
  tint2   tint2's XEmbed systray on Xvfb, with a bar-less i3 as its window
          manager

(or, for the benchmark, the screen and the bus without the panel).

Used by the real-host check and by scripts/run on a machine without a
graphical session:

    python3 headless_desktop.py --host lxqt --show path/to/tavrin-tray --out DIR

starts the tray in the panel, saves screenshots of the panel with the icon
and with the menu open, quits the tray through its menu and cleans up.
"""
import argparse
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from PIL import Image

from wayland_pointer import VirtualPointer

PANEL_BACKGROUND = (51, 51, 51)
PANEL_HEIGHT = 48
# tint2 with its systray alone, along the top in the panel colour.
TINT2_CONFIG = """rounded = 0
border_width = 0
background_color = #%02x%02x%02x 100
border_color = #000000 0

panel_items = S
panel_position = top left horizontal
panel_size = 100%% %d
panel_margin = 0 0
panel_padding = 0 0 0
panel_background_id = 1
panel_layer = top
wm_menu = 0
systray_padding = 4 4 4
systray_background_id = 0
systray_icon_size = 22
"""

# i3 with its bar on top: only the tray on it, in the panel colour.
I3_CONFIG = """# i3 config file (v4)
font pango:DejaVu Sans 10
bar {
    position top
    tray_output screen
    workspace_buttons no
    status_command sleep 1000000
    colors {
        background #%02x%02x%02x
        statusline #%02x%02x%02x
    }
}
"""
SCREEN = (800, 400)

XFCE_PANEL_CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="48"/>
      <property name="background-style" type="uint" value="1"/>
      <property name="background-rgba" type="array">
        <value type="double" value="0.2"/>
        <value type="double" value="0.2"/>
        <value type="double" value="0.2"/>
        <value type="double" value="1"/>
      </property>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
  </property>
</channel>
"""

# The panel's colour as Qt stores a QColor: colour model RGB, then alpha, red, green
# and blue in 16 bits each.
LXQT_PANEL_CONFIG = r"""[General]
__userfile__=true
panels=panel1

[panel1]
alignment=-1
background-color=@Variant(\0\0\0\x43\x1\xff\xff\x33\x33\x33\x33\x33\x33\0\0)
font-color=@Variant(\0\0\0\x43\x1\xff\xff\xff\xff\xff\xff\xff\xff\0\0)
hidable=false
iconSize=32
lineCount=1
lockPanel=true
opacity=100
panelSize=48
plugins=statusnotifier
position=Top
width=100
width-percent=true

[statusnotifier]
type=statusnotifier
"""

SWAY_CONFIG = """output HEADLESS-1 resolution {width}x{height} position 0 0 bg #000000 solid_color
seat * hide_cursor 100
default_border none
"""

WAYBAR_CONFIG = """{"layer": "top", "position": "top", "height": 48, "modules-left": ["tray"],
 "tray": {"icon-size": 32, "spacing": 8}}
"""

WAYBAR_STYLE = """* { font-family: sans-serif; font-size: 14px; }
window#waybar { background: #333333; }
"""

# GNOME Shell: the AppIndicator extension on, banners off (the lock-screen
# notice would cover the desktop), in a settings key file read before start.
GNOME_SETTINGS = """[org/gnome/shell]
enabled-extensions=['ubuntu-appindicators@ubuntu.com']
disable-user-extensions=false
welcome-dialog-last-shown-version='999'

[org/gnome/desktop/notifications]
show-banners=false
"""

# Plasma: one panel along the top edge holding only the System Tray, laid
# out before plasmashell starts, in a fixed activity.
PLASMA_ACTIVITY = "8a3b3c4e-0f1d-4e6b-9b0a-2f6c1d7e5a90"
PLASMA_APPLETS = """[Containments][1]
activityId=
formfactor=2
immutability=1
lastScreen=0
location=3
plugin=org.kde.panel
wallpaperplugin=org.kde.image

[Containments][1][Applets][2]
immutability=1
plugin=org.kde.plasma.systemtray

[Containments][1][Applets][2][Configuration]
SystrayContainmentId=3

[Containments][1][General]
AppletOrder=2

[Containments][3]
activityId=
formfactor=2
immutability=1
lastScreen=0
location=3
plugin=org.kde.plasma.private.systemtray
wallpaperplugin=org.kde.image

[Containments][3][General]
extraItems=
knownItems=
"""
PLASMA_SHELL = """[PlasmaViews][Panel 1][Defaults]
thickness=48
"""
PLASMA_ACTIVITIES = """[activities]
{id}=Default

[main]
currentActivity={id}
""".format(id=PLASMA_ACTIVITY)

# sway runs as this user.
SWAY_USER = "nobody"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def wait_until(predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class HeadlessDesktop:
    """Context manager: everything it starts is ended on exit. A host class
    below gives the screen, the panel, screenshots and clicks."""

    name = None
    # The button that opens the item's menu in this host.
    menu_button = "left"
    # What the panel is drawn in, where nothing is on it, and how tall it is.
    panel_background = PANEL_BACKGROUND
    panel_height = PANEL_HEIGHT

    def __init__(self, timeout=30, panel=True):
        self.timeout = timeout
        self.with_panel = panel
        self.dir = tempfile.mkdtemp(prefix="tavrin-host.")
        self.procs = []

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, relative, text):
        os.makedirs(os.path.dirname(self.path(relative)), exist_ok=True)
        with open(self.path(relative), "w") as f:
            f.write(text)

    def __enter__(self):
        for sub in ("home", "config", "data", "cache", "runtime"):
            os.makedirs(self.path(sub), exist_ok=True)
        os.chmod(self.path("runtime"), 0o700)
        socket = self.path("bus")
        self._link_services()
        self.write("bus.conf", BUS_CONFIG.format(socket=socket, services=self.path("services")))
        self.env = {
            "PATH": "/usr/bin:/bin",
            "HOME": self.path("home"),
            "XDG_CONFIG_HOME": self.path("config"),
            "XDG_DATA_HOME": self.path("data"),
            "XDG_CACHE_HOME": self.path("cache"),
            "XDG_RUNTIME_DIR": self.path("runtime"),
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + socket,
            "LANG": "C.UTF-8",
            # Marks every process of this desktop, bus-activated ones too.
            "TAVRIN_HEADLESS_DESKTOP": self.dir,
        }
        try:
            self._start_screen()
            self._start(["dbus-daemon", "--config-file=" + self.path("bus.conf"),
                         "--nofork", "--nopidfile"], "dbus")
            if not wait_until(lambda: os.path.exists(socket), self.timeout):
                raise RuntimeError("the session bus did not start")
            if self.with_panel:
                self._start_panel()
                if not wait_until(self._tray_ready, self.timeout):
                    raise RuntimeError("the panel's tray did not come up:\n" + self.output("panel"))
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _link_services(self):
        """The session services the bus may start, but a notification
        server: one started on demand would draw over the screen being
        checked. A test starts its own when it wants one."""
        os.makedirs(self.path("services"))
        system = "/usr/share/dbus-1/services"
        for name in sorted(os.listdir(system)) if os.path.isdir(system) else []:
            with open(os.path.join(system, name), errors="replace") as f:
                if "Name=org.freedesktop.Notifications" in f.read():
                    continue
            os.symlink(os.path.join(system, name), self.path("services", name))

    def _log(self, name):
        return open(self.path(name + ".log"), "wb")

    def output(self, name):
        try:
            with open(self.path(name + ".log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def _start(self, argv, name, env=None):
        proc = subprocess.Popen(argv, stdout=self._log(name), stderr=subprocess.STDOUT,
                                start_new_session=True, env=dict(env or self.env))
        self.procs.append(proc)
        return proc

    def start_program(self, argv, extra_env=None):
        env = dict(self.env)
        env.update(extra_env or {})
        return self._start(argv, "program", env)

    def run(self, argv, **kwargs):
        return subprocess.run(argv, env=dict(self.env), timeout=self.timeout, **kwargs)

    def _tray_ready(self):
        return self.name_owned("org.kde.StatusNotifierWatcher")

    def name_owned(self, name):
        r = self.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                      "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                     capture_output=True, text=True)
        return "boolean true" in r.stdout

    def screenshot(self, path=None):
        path = path or self.path("shot.png")
        self._capture(path)
        with Image.open(path) as image:
            return image.convert("RGB")

    def panel_icon_box(self, image):
        """The bounding box of whatever is drawn on the panel, or None."""
        pixels = image.load()
        xs, ys = [], []
        for y in range(self.panel_height):
            for x in range(image.width):
                if max(abs(a - b) for a, b in zip(pixels[x, y], self.panel_background)) > 24:
                    xs.append(x)
                    ys.append(y)
        if not xs:
            return None
        return (min(xs), min(ys), max(xs) + 1, max(ys) + 1)

    @staticmethod
    def panel_colour(image, box):
        """The panel's colour just left of the box."""
        return image.getpixel((max(0, box[0] - 2), (box[1] + box[3]) // 2))

    def __exit__(self, *exc):
        for proc in reversed(self.procs):
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for proc in self.procs:
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        self._kill_marked()
        shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def _kill_marked(self):
        """Ends processes the bus started for this desktop (xfconfd and such)."""
        marker = ("TAVRIN_HEADLESS_DESKTOP=" + self.dir).encode()
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if marker in f.read().split(b"\0"):
                        os.kill(int(pid), signal.SIGKILL)
            except (OSError, ProcessLookupError):
                pass


class XDesktop(HeadlessDesktop):
    """An X server without a screen: Xvfb, screenshots by import, clicks by
    xdotool."""

    def _start_screen(self):
        read, write = os.pipe()
        proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "%dx%dx24" % SCREEN, "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=self._log("xvfb"),
            start_new_session=True, env=dict(self.env))
        os.close(write)
        self.procs.append(proc)
        number = b""
        with os.fdopen(read, "rb") as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.env["DISPLAY"] = ":" + number.decode()

    def _capture(self, path):
        self.run(["import", "-window", "root", path], check=True, capture_output=True)

    def click(self, x, y, button="left"):
        number = {"left": "1", "right": "3"}[button]
        self.run(["xdotool", "mousemove", str(x), str(y), "click", number], check=True)


class XfceDesktop(XDesktop):
    name = "xfce"

    def _start_panel(self):
        self.write("config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml", XFCE_PANEL_CONFIG)
        self._start(["xfce4-panel", "--disable-wm-check"], "panel")


class LxqtDesktop(XDesktop):
    name = "lxqt"
    menu_button = "right"

    def _start_panel(self):
        self.write("config/lxqt/panel.conf", LXQT_PANEL_CONFIG)
        env = dict(self.env, QT_QPA_PLATFORM="xcb")
        self._start(["lxqt-panel"], "panel", env)


class TrayerDesktop(XDesktop):
    """trayer: an XEmbed system tray (the _NET_SYSTEM_TRAY_S0 selection), no
    StatusNotifier watcher, no window manager; the icon docks into it."""
    name = "trayer"

    def _start_panel(self):
        # Tinted fully in the panel colour: the icon's parent-relative
        # background must show it.
        self.tray_manager = self._start(["trayer", "--edge", "top", "--align", "left", "--widthtype", "percent",
                     "--width", "100", "--heighttype", "pixel", "--height", str(PANEL_HEIGHT),
                     "--transparent", "true", "--alpha", "0",
                     "--tint", "0x%02x%02x%02x" % PANEL_BACKGROUND, "--SetDockType", "true"],
                    "panel")

    def _tray_ready(self):
        return self.panel_drawn()

    def restart_tray(self):
        """Ends the tray manager and starts it again, as a changed
        configuration does."""
        stop_process(self.tray_manager)
        self._start_panel()

    def panel_drawn(self):
        pixel = self.screenshot().getpixel((SCREEN[0] // 2, self.panel_height // 2))
        return max(abs(a - b) for a, b in zip(pixel, self.panel_background)) <= 8


class I3Desktop(XDesktop):
    """i3 with i3bar, whose tray is an XEmbed system tray on the screen's
    output; the bar shows nothing else."""
    name = "i3"
    panel_height = 23

    def _start_panel(self):
        self.write("config/i3/config", I3_CONFIG % tuple(PANEL_BACKGROUND * 2))
        self._start(["i3", "-c", self.path("config/i3/config")], "panel")

    def _tray_ready(self):
        return TrayerDesktop.panel_drawn(self)

    def restart_tray(self):
        """i3 restarts in place, and its bar with it."""
        self.run(["i3-msg", "restart"], check=True, capture_output=True)


class Tint2Desktop(XDesktop):
    """tint2 with only its XEmbed systray, 48 px in the panel colour; tint2
    draws nothing without a window manager, so a bar-less i3 runs first."""
    name = "tint2"

    def _start_panel(self):
        self.write("config/i3/bare", "# i3 config file (v4)\nfont pango:DejaVu Sans 10\n")
        self._start(["i3", "-c", self.path("config/i3/bare")], "wm")
        self.write("config/tint2/tint2rc", TINT2_CONFIG % (PANEL_BACKGROUND + (PANEL_HEIGHT,)))
        self._start_tint2()

    def _start_tint2(self):
        self.tray_manager = self._start(["tint2", "-c", self.path("config/tint2/tint2rc")], "panel")

    def _tray_ready(self):
        return TrayerDesktop.panel_drawn(self)

    def restart_tray(self):
        stop_process(self.tray_manager)
        self._start_tint2()


class WaybarDesktop(HeadlessDesktop):
    """sway without a screen, run by an unprivileged user in a home and a
    runtime directory of its own; screenshots by grim, clicks by one virtual
    pointer for the whole run."""

    name = "waybar"

    def _start_screen(self):
        user = pwd.getpwnam(SWAY_USER)
        # The compositor's user may pass through the desktop's directory
        # into its own, and nowhere else.
        os.chmod(self.dir, 0o711)
        for sub in ("sway-home", "sway-runtime"):
            os.makedirs(self.path(sub), mode=0o700)
            os.chown(self.path(sub), user.pw_uid, user.pw_gid)
        self.write("sway.conf", SWAY_CONFIG.format(width=SCREEN[0], height=SCREEN[1]))
        os.chmod(self.path("sway.conf"), 0o644)
        env = {
            "PATH": "/usr/bin:/bin",
            "HOME": self.path("sway-home"),
            "XDG_RUNTIME_DIR": self.path("sway-runtime"),
            "WLR_BACKENDS": "headless",
            "WLR_LIBINPUT_NO_DEVICES": "1",
            "WLR_RENDERER": "pixman",
            "TAVRIN_HEADLESS_DESKTOP": self.dir,
        }
        self._start(["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid,
                     "--clear-groups", "sway", "-c", self.path("sway.conf")], "sway", env)
        socket = self.path("sway-runtime", "wayland-1")
        if not wait_until(lambda: os.path.exists(socket), self.timeout):
            raise RuntimeError("sway did not start:\n" + self.output("sway"))
        # Clients reach the compositor by the socket's full path.
        self.env["WAYLAND_DISPLAY"] = socket
        self.pointer = VirtualPointer(socket, SCREEN)

    def _start_panel(self):
        self.write("config/waybar/config", WAYBAR_CONFIG)
        self.write("config/waybar/style.css", WAYBAR_STYLE)
        self._start(["waybar"], "panel")

    def _capture(self, path):
        self.run(["grim", path], check=True, capture_output=True)

    def click(self, x, y, button="left"):
        self.pointer.click(x, y, button)

    def __exit__(self, *exc):
        if getattr(self, "pointer", None):
            self.pointer.close()
        return super().__exit__(*exc)


def stop_process(proc):
    """Ends a process of the desktop and waits until it is gone."""
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def blue_icon_box(image):
    """The box of the icon's blue square in the panel rows: for hosts whose
    panels hold other things besides the tray."""
    pixels = image.load()
    xs, ys = [], []
    for y in range(PANEL_HEIGHT):
        for x in range(image.width):
            r, g, b = pixels[x, y]
            if b > 170 and r < 90 and g < 170:
                xs.append(x)
                ys.append(y)
    if len(xs) < 16:
        return None
    return (min(xs), min(ys), max(xs) + 1, max(ys) + 1)


class GnomeDesktop(XDesktop):
    """GNOME Shell nested on Xvfb as a Wayland compositor, with the
    AppIndicator extension and a second bus standing in for the system bus."""

    name = "gnome"
    # False: the extension installed but switched off, and the shell open to
    # Eval (unsafe mode), so that a test can choose a notification's action.
    extension_enabled = True

    def _tray_ready(self):
        if self.extension_enabled:
            return super()._tray_ready()
        return (self.name_owned("org.gnome.Shell")
                and self.name_owned("org.freedesktop.Notifications"))

    def eval_js(self, script):
        """Runs script in the shell (unsafe mode only): its result as text."""
        r = self.run(["gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path",
                      "/org/gnome/Shell", "--method", "org.gnome.Shell.Eval", script],
                     capture_output=True, text=True)
        return r.stdout.strip()

    def _start_panel(self):
        system = self.path("system-bus")
        self.write("system-bus.conf", BUS_CONFIG.format(socket=system, services=self.path("services")).replace(
            "<type>session</type>", "<type>system</type>"))
        self._start(["dbus-daemon", "--config-file=" + self.path("system-bus.conf"),
                     "--nofork", "--nopidfile"], "system-bus")
        if not wait_until(lambda: os.path.exists(system), self.timeout):
            raise RuntimeError("the stand-in system bus did not start")
        settings = GNOME_SETTINGS
        if not self.extension_enabled:
            settings = settings.replace("enabled-extensions=['ubuntu-appindicators@ubuntu.com']",
                                        "enabled-extensions=@as []")
        self.write("config/glib-2.0/settings/keyfile", settings)
        self.env.update({"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + system,
                         "GSETTINGS_BACKEND": "keyfile", "XDG_CURRENT_DESKTOP": "GNOME"})
        env = dict(self.env, MUTTER_DEBUG_DUMMY_MODE_SPECS="%dx%d" % SCREEN)
        self._start(["gnome-shell", "--nested", "--wayland", "--no-x11"]
                    + ([] if self.extension_enabled else ["--unsafe-mode"]), "panel", env)

    panel_icon_box = staticmethod(blue_icon_box)


class PlasmaDesktop(XDesktop):
    """plasmashell on Xvfb with its layout written before it starts; kded5
    serves the watcher, kactivitymanagerd comes by bus activation."""

    name = "plasma"

    def _start_panel(self):
        self.write("config/plasma-org.kde.plasma.desktop-appletsrc", PLASMA_APPLETS)
        self.write("config/plasmashellrc", PLASMA_SHELL)
        self.write("config/kactivitymanagerdrc", PLASMA_ACTIVITIES)
        self.env.update({"XDG_CURRENT_DESKTOP": "KDE", "KDE_FULL_SESSION": "true",
                         "QT_QPA_PLATFORM": "xcb"})
        self._start(["kded5"], "kded")
        if not wait_until(lambda: self.name_owned("org.kde.kded5"), self.timeout):
            raise RuntimeError("kded5 did not start:\n" + self.output("kded"))
        # A session's start-up would load the watcher's module; here it is asked for.
        self.run(["dbus-send", "--session", "--print-reply", "--dest=org.kde.kded5", "/kded",
                  "org.kde.kded5.loadModule", "string:statusnotifierwatcher"],
                 check=True, capture_output=True)
        self._start(["plasmashell", "--no-respawn"], "panel")

    panel_icon_box = staticmethod(blue_icon_box)


class MateDesktop(XDesktop):
    """mate-panel with its default layout (settings in memory): the
    notification area is its StatusNotifier host, which calls Activate on a
    left click and shows the item's menu on a right click."""

    name = "mate"
    menu_button = "right"

    def _start_panel(self):
        self.env.update({"XDG_CURRENT_DESKTOP": "MATE", "GSETTINGS_BACKEND": "memory"})
        self._start(["mate-panel"], "panel")

    panel_icon_box = staticmethod(blue_icon_box)


HOSTS = {host.name: host for host in
         (XfceDesktop, LxqtDesktop, WaybarDesktop, GnomeDesktop, PlasmaDesktop, TrayerDesktop,
          I3Desktop, Tint2Desktop, MateDesktop)}


# The language tesseract reads menus in ("deu" for a German menu).
ocr_language = "eng"


def ocr_words(image_path):
    """Words tesseract reads in the picture, with their boxes (left, top, right, bottom)."""
    r = subprocess.run(["tesseract", image_path, "-", "-l", ocr_language, "tsv"],
                       capture_output=True, text=True, timeout=60)
    words = []
    for line in r.stdout.splitlines()[1:]:
        cols = line.split("\t")
        if len(cols) == 12 and cols[11].strip() and float(cols[10]) > 30:
            left, top, width, height = map(int, cols[6:10])
            words.append((cols[11], (left, top, left + width, top + height)))
    return words


def settled_icon_box(desktop, shot_path=None):
    """Where the panel draws the icon once the panel has laid it out: the same
    box in two screenshots half a second apart; None when it never settles."""
    seen = []

    def settled():
        seen.append(desktop.panel_icon_box(desktop.screenshot(shot_path)))
        return seen[-1] if len(seen) > 1 and seen[-1] and seen[-1] == seen[-2] else None

    return wait_until(settled, desktop.timeout, step=0.5)


def read_menu(desktop, shot_path, wanted=("Quit", "Download"), timeout=None):
    """Waits until the open menu shows all the wanted words and reads it:
    (image, words at screen scale), or None."""
    scale = 3

    def menu_read():
        image = desktop.screenshot(shot_path)
        big = image.resize((image.width * scale, image.height * scale)).convert("L")
        big_path = shot_path + ".ocr.png"
        big.save(big_path)
        words = [(w, tuple(v // scale for v in box)) for w, box in ocr_words(big_path)]
        texts = [w for w, _ in words]
        return (image, words) if all(w in texts for w in wanted) else None

    return wait_until(menu_read, timeout or desktop.timeout, step=0.5)


def open_menu_and_read(desktop, icon_box, shot_path, wanted=("Quit", "Download"), click=None):
    """Clicks the icon as the host opens menus (or with the button given) and
    reads the menu. A host still setting the item up may drop the first
    click: one more comes when no menu showed in half the time."""
    for _ in range(2):
        desktop.click((icon_box[0] + icon_box[2]) // 2, (icon_box[1] + icon_box[3]) // 2,
                      click or desktop.menu_button)
        found = read_menu(desktop, shot_path, wanted, desktop.timeout / 2)
        if found:
            return found
    return None


def show(host, binary, out_dir):
    """Shows the tray in a headless panel, saves two screenshots, quits it."""
    os.makedirs(out_dir, exist_ok=True)
    panel_shot = os.path.join(out_dir, "%s-panel.png" % host)
    menu_shot = os.path.join(out_dir, "%s-menu.png" % host)
    with HOSTS[host](timeout=60) as desktop:
        tray = desktop.start_program([binary], {"TAVRIN_DISABLE_SENTRY": "1"})
        box = settled_icon_box(desktop, panel_shot)
        if not box:
            raise RuntimeError("the icon did not appear in the panel")
        found = open_menu_and_read(desktop, box, menu_shot)
        if not found:
            raise RuntimeError("the menu did not open")
        _, words = found
        quit_box = next(b for w, b in words if w == "Quit")
        desktop.click((quit_box[0] + quit_box[2]) // 2, (quit_box[1] + quit_box[3]) // 2)
        status = tray.wait(timeout=desktop.timeout)
        print("panel with the icon: " + panel_shot)
        print("menu open:           " + menu_shot)
        print("tavrin-tray quit from its menu with status %d" % status)
        return status


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", choices=sorted(HOSTS), default="xfce", help="the tray host")
    parser.add_argument("--show", required=True, help="the tavrin-tray binary")
    parser.add_argument("--out", required=True, help="where the screenshots go")
    args = parser.parse_args()
    return show(args.host, args.show, args.out)


if __name__ == "__main__":
    sys.exit(main())
