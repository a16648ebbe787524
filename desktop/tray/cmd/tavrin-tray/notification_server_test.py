#!/usr/bin/python3
"""The built tray against a real notification server, dunst, on a virtual X
screen with no tray: the notice that nothing shows the icon comes once after
the grace, again on a second start, not at all when a tray comes within the
grace, and goes when a tray comes later; a newer release is announced once
across restarts and again for a still newer one. What dunst shows is read
with dunstctl.

    notification_server_test.py path/to/tavrin-tray-testbuild
"""
import http.server
import json
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "internal", "testing"))
from headless_desktop import TrayerDesktop, wait_until  # noqa: E402

GRACE = 1.0  # seconds, in place of the shipped 5
# Notices stay until closed, so that a test sees each one.
DUNSTRC = """[global]
    monitor = 0
    follow = none
[urgency_low]
    timeout = 0
[urgency_normal]
    timeout = 0
[urgency_critical]
    timeout = 0
"""
TOLD = "trayicon: nothing shows the icon: telling the user"


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


class Session:
    """A screen with no tray, a private bus, dunst, and the tray under test."""

    def __init__(self, binary, desktop, extra_env=None):
        self.binary = binary
        self.desktop = desktop
        self.env = {"TAVRIN_TEST_NOTICE_GRACE_MS": str(int(GRACE * 1000)),
                    "TAVRIN_DISABLE_SENTRY": "1"}
        self.env.update(extra_env or {})
        desktop.write("config/dunst/dunstrc", DUNSTRC)
        desktop._start(["dunst"], "dunst")
        if not wait_until(lambda: desktop.name_owned("org.freedesktop.Notifications"), 30):
            fail("dunst did not start:\n" + desktop.output("dunst"))
        self.tray = None

    def start(self):
        self.started = time.monotonic()
        self.tray = self.desktop.start_program([self.binary], self.env)
        if not wait_until(lambda: self.desktop.name_owned("example.tavrin.Tray"), 30):
            fail("the tray did not start:\n" + self.log())

    def stop(self):
        self.tray.send_signal(signal.SIGTERM)
        self.tray.wait(timeout=30)
        if not wait_until(lambda: not self.desktop.name_owned("example.tavrin.Tray"), 30):
            fail("the tray's name stayed")

    def second_start(self):
        r = subprocess.run([self.binary], env=dict(self.desktop.env, **self.env),
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0 or r.stderr != "tavrin-tray is already running\n":
            fail("the second start: exit %d, %r" % (r.returncode, r.stderr))

    def log(self):
        try:
            with open(self.desktop.path("home", ".local", "state", "tavrin", "tray.log")) as f:
                return f.read()
        except OSError:
            return ""

    def dunstctl(self, *args):
        r = self.desktop.run(["dunstctl", *args], capture_output=True, text=True)
        if r.returncode != 0:
            fail("dunstctl %s: %s" % (" ".join(args), r.stderr))
        return r.stdout

    def displayed(self):
        return int(self.dunstctl("count", "displayed"))

    def history(self):
        """What dunst showed and was closed, oldest first."""
        data = json.loads(self.dunstctl("history"))["data"][0]
        return [{k: v["data"] for k, v in n.items()} for n in reversed(data)]

    def close_shown(self):
        """Closes what dunst shows, as a user does; returns it."""
        self.dunstctl("close-all")
        wait_until(lambda: self.displayed() == 0, 10)
        return self.history()


def shown_within(session, count, timeout):
    if not wait_until(lambda: session.displayed() >= count, timeout):
        fail("dunst shows %d notices, not %d:\n%s" % (session.displayed(), count, session.log()))


def test_told_once_after_the_grace_and_again_on_a_second_start(binary):
    with TrayerDesktop(panel=False) as desktop:
        s = Session(binary, desktop)
        s.start()
        shown_within(s, 1, 30)
        if time.monotonic() - s.started < GRACE:
            fail("the notice came within the grace")
        notice = s.close_shown()[-1]
        if notice["summary"] != "Tavrin is running" or notice["appname"] != "Tavrin":
            fail("the notice: %r" % notice)
        if "no tray icons" not in notice["body"]:
            fail("the notice's text: %r" % notice["body"])
        s.second_start()
        shown_within(s, 1, 10)
        if s.log().count(TOLD) != 2:
            fail("told %d times:\n%s" % (s.log().count(TOLD), s.log()))
        print("told once after the grace and again on a second start")


def test_a_tray_within_the_grace_means_no_notice(binary):
    with TrayerDesktop(panel=False) as desktop:
        s = Session(binary, desktop, {"TAVRIN_TEST_NOTICE_GRACE_MS": "4000"})
        s.start()
        desktop._start_panel()
        if not wait_until(lambda: "docked in the XEmbed tray" in s.log(), 30):
            fail("the icon did not dock:\n" + s.log())
        if time.monotonic() - s.started > 4:
            print("skipped the grace check: the tray came after the grace")
            return
        # Past the grace and the last moment it waits for a tray to say.
        time.sleep(max(0, s.started + 3 * 4 + 0.5 - time.monotonic()))
        s.second_start()  # with the icon shown, this adds nothing
        if s.displayed() != 0 or s.history() or TOLD in s.log():
            fail("a notice with a tray:\n" + s.log())
        print("no notice with a tray that came within the grace")


def test_a_tray_that_comes_later_withdraws_it(binary):
    with TrayerDesktop(panel=False) as desktop:
        s = Session(binary, desktop)
        s.start()
        shown_within(s, 1, 30)
        desktop._start_panel()
        if not wait_until(lambda: "docked in the XEmbed tray" in s.log(), 30):
            fail("the icon did not dock:\n" + s.log())
        if not wait_until(lambda: s.displayed() == 0, 30):
            fail("the notice stayed with the icon in a tray")
        if [n["summary"] for n in s.history()] != ["Tavrin is running"]:
            fail("what dunst showed: %r" % s.history())
        print("withdrawn when a tray came")


class Manifest(http.server.BaseHTTPRequestHandler):
    version = "v1.4.0"

    def do_GET(self):
        body = json.dumps({"version": Manifest.version,
                           "downloads": {"linux-amd64": "https://dl.example/t.tar.gz"}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def test_a_new_release_is_announced_once(binary):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Manifest)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/latest.json" % server.server_address[1]
    try:
        with TrayerDesktop(panel=False) as desktop:
            # The icon shows nowhere, and no notice of that comes in the test.
            s = Session(binary, desktop, {"TAVRIN_TEST_VERSION": "v1.3.8",
                                          "TAVRIN_TEST_MANIFEST_URL": url,
                                          "TAVRIN_TEST_NOTICE_GRACE_MS": "600000"})
            s.start()
            shown_within(s, 1, 30)
            if s.close_shown()[-1]["summary"] != "Tavrin 1.4.0 is available":
                fail("the announcement: %r" % s.history())
            s.stop()
            s.start()
            if not wait_until(lambda: s.log().count("update available: 1.4.0") == 2, 30):
                fail("the second run's check:\n" + s.log())
            if s.log().count("update announced: 1.4.0") != 1 or s.displayed() != 0:
                fail("announced again after a restart:\n" + s.log())
            s.stop()
            Manifest.version = "v1.5.0"
            s.start()
            shown_within(s, 1, 30)
            if s.close_shown()[-1]["summary"] != "Tavrin 1.5.0 is available":
                fail("the newer announcement: %r" % s.history())
            s.stop()
            print("a new release announced once, and a newer one again")
    finally:
        server.shutdown()


def main():
    binary = sys.argv[1]
    test_told_once_after_the_grace_and_again_on_a_second_start(binary)
    test_a_tray_within_the_grace_means_no_notice(binary)
    test_a_tray_that_comes_later_withdraws_it(binary)
    test_a_new_release_is_announced_once(binary)
    print("PASS")


if __name__ == "__main__":
    main()
