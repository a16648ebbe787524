#!/usr/bin/python3
"""Runs tavrin-tray and its peers side by side on a private bus with a
watcher of our own, several runs each, and prints medians and the ratio of
tavrin-tray to each peer. Usage: see bench/run.
"""
import argparse
import http.server
import os
import shutil
import ssl
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "desktop", "tray", "internal", "testing"))
from headless_desktop import XfceDesktop, wait_until  # noqa: E402
import xembed_measure  # noqa: E402

from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""


class Watcher:
    """Owns the watcher's name and notes when each caller registered."""

    def __init__(self, address):
        self.registrations = {}  # sender -> (time, argument)
        self.lock = threading.Lock()
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.context, False)
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._serve, args=(address,), daemon=True)
        self.thread.start()
        self.ready.wait(10)

    def _serve(self, address):
        self.context.push_thread_default()
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]

        def on_call(connection, sender, path, interface, method, params, invocation):
            if method == "RegisterStatusNotifierItem":
                with self.lock:
                    self.registrations[sender] = (time.monotonic(), params.unpack()[0])
            invocation.return_value(None)

        def on_get(connection, sender, path, interface, prop):
            values = {"RegisteredStatusNotifierItems": GLib.Variant("as", []),
                      "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                      "ProtocolVersion": GLib.Variant("i", 0)}
            return values[prop]

        conn.register_object("/StatusNotifierWatcher", info, on_call, on_get, None)
        conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "RequestName", GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)),
                       None, Gio.DBusCallFlags.NONE, -1, None)
        self.ready.set()
        self.loop.run()

    def registered(self, pid, bus):
        with self.lock:
            items = list(self.registrations.items())
        for sender, (when, argument) in items:
            if bus.pid_of(sender) == pid:
                return sender, when, argument
        return None


class Bus:
    def __init__(self, address):
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        self.conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)

    def call(self, dest, path, interface, method, params=None, reply=None, timeout=5000):
        return self.conn.call_sync(dest, path, interface, method, params,
                                   GLib.VariantType(reply) if reply else None,
                                   Gio.DBusCallFlags.NONE, timeout, None)

    def pid_of(self, sender):
        try:
            return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", GLib.Variant("(s)", (sender,)), "(u)")[0]
        except GLib.Error:
            return None

    def menu_path(self, sender, item_path):
        value = self.call(sender, item_path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)")[0]
        return value

    def layout(self, sender, menu):
        return self.call(sender, menu, "com.canonical.dbusmenu", "GetLayout",
                         GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")


def menu_entries(layout):
    return layout[1][2]


def quit_id(layout):
    for child in menu_entries(layout):
        if child[1].get("label", "").replace("_", "") == "Quit Tavrin":
            return child[0]
    return None


def proc_status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def context_switches(pid):
    """Switches so far, per thread (a thread's count ends with it)."""
    counts = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                counts[task] = sum(int(line.split()[1]) for line in f
                                   if line.startswith(("voluntary_ctxt_switches",
                                                       "nonvoluntary_ctxt_switches")))
        except OSError:
            pass
    return counts


def memory_kb(pid):
    values = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if parts[0] in ("Rss:", "Pss:"):
                values[parts[0][:-1]] = int(parts[1])
    return values["Pss"], values["Rss"]


def pss_by_mapping(pid, binary):
    """PSS (KiB) by what is mapped: the program's own binary, each shared
    library, anonymous memory (heap, stacks, arenas) and other files."""
    binary = os.path.realpath(binary)
    groups = {}
    name = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if not parts[0].endswith(":"):  # a mapping's header line
                path = parts[5] if len(parts) > 5 else ""
                if path.startswith("/") and os.path.realpath(path) == binary:
                    name = "the program's binary"
                elif ".so" in os.path.basename(path):
                    name = os.path.basename(path).split(".so")[0]
                elif not path.startswith("/"):
                    name = "anonymous (heap, stacks, arenas)"
                else:
                    name = "other files"
            elif parts[0] == "Pss:":
                groups[name] = groups.get(name, 0) + int(parts[1])
    return groups


def shared_libraries(pid):
    libs = set()
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            path = line.split()[-1]
            if ".so" in os.path.basename(path) and path.startswith("/"):
                libs.add(path)
    return len(libs)


def run_once(desktop, bus, watcher, program, idle_seconds, peers):
    env = dict(program.get("env", {}))
    start = time.monotonic()
    proc = desktop.start_program(program["argv"], env)
    try:
        found = wait_until(lambda: watcher.registered(proc.pid, bus), 30, step=0.002)
        if not found:
            raise RuntimeError("%s never registered:\n%s" % (program["name"], desktop.output("program")))
        sender, registered_at, argument = found
        item_path = argument if argument.startswith("/") else "/StatusNotifierItem"
        menu = bus.menu_path(sender, item_path)

        def full_menu():
            try:
                layout = bus.layout(sender, menu)
                return layout if len(menu_entries(layout)) == 9 else None
            except GLib.Error:
                return None
        layout = wait_until(full_menu, 30, step=0.002)
        menu_at = time.monotonic()
        if not layout:
            raise RuntimeError("%s never served the full menu" % program["name"])

        time.sleep(max(0, start + 3 - time.monotonic()))
        pss, rss = memory_kb(proc.pid)
        mappings = pss_by_mapping(proc.pid, program["binary"])
        threads = proc_status(proc.pid, "Threads")
        libs = shared_libraries(proc.pid)
        before = context_switches(proc.pid)
        time.sleep(idle_seconds)
        after = context_switches(proc.pid)
        # Threads alive across the whole window, plus those born in it.
        switches = sum(n - before.get(task, 0) for task, n in after.items())

        rate = desktop.run([os.path.join(peers, "layout_rate"), sender, menu, "2"],
                           capture_output=True, text=True)
        if rate.returncode != 0:
            raise RuntimeError("%s did not answer GetLayout" % program["name"])

        quit_at = time.monotonic()
        try:
            bus.call(sender, menu, "com.canonical.dbusmenu", "Event",
                     GLib.Variant("(isvu)", (quit_id(layout), "clicked", GLib.Variant("i", 0), 0)))
        except GLib.Error:
            pass  # some peers leave without answering the click that quits them
        proc.wait(timeout=30)
        exited_at = time.monotonic()
        return {
            "exec to registration (ms)": (registered_at - start) * 1000,
            "exec to full menu (ms)": (menu_at - start) * 1000,
            "PSS after 3 s (KiB)": pss,
            "RSS after 3 s (KiB)": rss,
            "threads at idle": threads,
            "context switches in idle": switches,
            "GetLayout calls per second": float(rate.stdout),
            "Quit click to exit (ms)": (exited_at - quit_at) * 1000,
            "shared libraries loaded": libs,
        }, mappings
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


class ManifestServer:
    """The release server of the release build: HTTPS on 127.0.0.1, answering
    /latest.json with the version the build has, so the check succeeds."""

    def __init__(self, port, cert, key):
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests += 1
                body = b'{"version":"v1.3.8"}'
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.requests = 0
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


def tree_pss_kb(pid):
    """PSS of a process and all its descendants."""
    total = memory_kb(pid)[0]
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            children = [int(c) for c in f.read().split()]
    except OSError:
        children = []
    return total + sum(tree_pss_kb(c) for c in children)


def print_mappings(mappings, names):
    """Median PSS after 3 s by mapping, largest first in the first column."""
    medians = {}
    for name in names:
        keys = set().union(*mappings[name])
        medians[name] = {k: statistics.median(m.get(k, 0) for m in mappings[name]) for k in keys}
    rows = sorted(set().union(*medians.values()),
                  key=lambda k: [-medians[n].get(k, 0) for n in names])
    print("\nPSS after 3 s by mapping (KiB, medians).\n")
    print("| mapping | " + " | ".join(names) + " |")
    print("|" + "---|" * (1 + len(names)))
    for row in rows:
        print("| %s | %s |" % (row, " | ".join("%.0f" % medians[n].get(row, 0) for n in names)))
    print("| sum | %s |" % " | ".join("%.0f" % sum(medians[n].values()) for n in names))


def measure_xembed(args):
    """XEmbed mode beside GtkStatusIcon, plain and in its leanest form."""
    peer = os.path.join(args.peers, "status_icon_peer")
    return xembed_measure.measure([
        {"name": "tavrin-tray (tray and XEmbed side)", "argv": [args.tray],
         "env": {"TAVRIN_DISABLE_SENTRY": "1"}, "button": "left", "activate": True},
        {"name": "GtkStatusIcon, GDK_GL=disable", "argv": [peer, args.icon],
         "env": {"GDK_GL": "disable"}, "button": "right"},
        {"name": "GtkStatusIcon", "argv": [peer, args.icon], "button": "right"},
    ], args.runs, args.idle, args.clicks, os.path.join(args.peers, "map_waiter"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tray", required=True, help="the development build (never checks)")
    parser.add_argument("--release", required=True,
                        help="a release build whose release host is 127.0.0.1:--port")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True, help="the manifest server's certificate")
    parser.add_argument("--key", required=True)
    parser.add_argument("--peers", required=True, help="directory of the built peers")
    parser.add_argument("--icon", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--idle", type=float, default=20, help="seconds of idle for context switches")
    parser.add_argument("--clicks", type=int, default=5, help="clicks on the XEmbed icon each run")
    parser.add_argument("--xembed-only", action="store_true", help="only the XEmbed mode's figures")
    args = parser.parse_args()
    if args.xembed_only:
        xembed_measure.report(measure_xembed(args), args.idle)
        return

    icons = tempfile.mkdtemp(prefix="tavrin-bench-icons.")
    shutil.copy(args.icon, os.path.join(icons, "tavrin-tray.png"))
    # The release build's start-up check fails fast through a closed proxy
    # port, or succeeds against the local manifest server.
    closed_proxy = "http://127.0.0.1:9"
    programs = [
        {"name": "tavrin-tray dev", "argv": [args.tray], "binary": args.tray,
         "env": {"TAVRIN_DISABLE_SENTRY": "1"}},
        {"name": "tavrin-tray release, check fails", "argv": [args.release], "binary": args.release,
         "env": {"TAVRIN_DISABLE_SENTRY": "1", "https_proxy": closed_proxy,
                 "HTTPS_PROXY": closed_proxy}},
        {"name": "tavrin-tray release, check succeeds", "argv": [args.release],
         "binary": args.release, "env": {"TAVRIN_DISABLE_SENTRY": "1"}},
        {"name": "sd-bus floor", "argv": [os.path.join(args.peers, "sdbus_floor")],
         "binary": os.path.join(args.peers, "sdbus_floor")},
        {"name": "appindicator (GTK)", "argv": [os.path.join(args.peers, "appindicator_peer"), icons],
         "binary": os.path.join(args.peers, "appindicator_peer")},
        {"name": "Qt5 QSystemTrayIcon", "argv": [os.path.join(args.peers, "qt_peer"), args.icon],
         "binary": os.path.join(args.peers, "qt_peer"), "env": {"QT_QPA_PLATFORM": "xcb"}},
    ]
    results = {p["name"]: [] for p in programs}
    mappings = {p["name"]: [] for p in programs}
    manifest = ManifestServer(args.port, args.cert, args.key)
    with XfceDesktop(timeout=60, panel=False) as desktop:
        bus = Bus(desktop.env["DBUS_SESSION_BUS_ADDRESS"])
        watcher = Watcher(desktop.env["DBUS_SESSION_BUS_ADDRESS"])
        for run in range(args.runs):
            for program in programs:  # interleaved, so load hits all alike
                figures, by_mapping = run_once(desktop, bus, watcher, program, args.idle, args.peers)
                results[program["name"]].append(figures)
                mappings[program["name"]].append(by_mapping)
    xembed = measure_xembed(args)
    manifest.close()
    if manifest.requests != args.runs:
        print("warning: the manifest server answered %d checks, not %d" % (manifest.requests, args.runs))
    shutil.rmtree(icons, ignore_errors=True)

    ours = [p["name"] for p in programs if p["name"].startswith("tavrin-tray")]
    metrics = list(results[ours[0]][0].keys())
    medians = {name: {m: statistics.median(r[m] for r in runs) for m in metrics}
               for name, runs in results.items()}
    for p in programs:
        medians[p["name"]]["binary size (KiB)"] = os.path.getsize(p["binary"]) / 1024
    metrics.append("binary size (KiB)")

    names = [p["name"] for p in programs]
    peers = [n for n in names if n not in ours]
    print("Medians of %d runs (idle window %g s).\n" % (args.runs, args.idle))
    print("| metric | " + " | ".join(names) + " |")
    print("|" + "---|" * (1 + len(names)))
    for m in metrics:
        print("| %s | %s |" % (m, " | ".join("%.1f" % medians[n][m] for n in names)))
    xembed_measure.report(xembed, args.idle)
    print_mappings(mappings, [n for n in names if n.startswith("tavrin-tray release")] +
                   ["sd-bus floor"])
    for name in ours:
        print("\nRatio = %s / peer.\n" % name)
        print("| metric | " + " | ".join("ratio to " + n for n in peers) + " |")
        print("|" + "---|" * (1 + len(peers)))
        for m in metrics:
            mine = medians[name][m]
            ratios = ["%.2f" % (mine / medians[n][m]) if medians[n][m] else "n/a" for n in peers]
            print("| %s | %s |" % (m, " | ".join(ratios)))


if __name__ == "__main__":
    main()
