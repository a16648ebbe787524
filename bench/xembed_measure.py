"""The XEmbed mode beside GtkStatusIcon peers in trayer's tray: the memory of
each program and of what it starts, 10 s after its icon docked; the wakeups
of each of its processes over an idle window; and the time from a click on
the icon to its menu on the screen. Used by measure.py."""
import os
import statistics
import subprocess
import time

from headless_desktop import TrayerDesktop, settled_icon_box, wait_until

SETTLE_SECONDS = 10


def descendants(pid):
    """pid and every process it started, and theirs."""
    found, todo = [pid], [pid]
    while todo:
        current = todo.pop()
        try:
            with open("/proc/%d/task/%d/children" % (current, current)) as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            children = []
        found += children
        todo += children
    return found


def pss_kb(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            return next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
    except (OSError, StopIteration):
        return 0


def switches(pid):
    """Context switches of all the process's threads so far."""
    total = 0
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                total += sum(int(line.split()[1]) for line in f
                             if line.startswith(("voluntary_ctxt_switches",
                                                 "nonvoluntary_ctxt_switches")))
        except OSError:
            pass
    return total


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def timed_menu(desktop, map_waiter, open_menu):
    """Seconds from open_menu's start to a menu window mapped on the screen;
    the menu is closed with Escape after."""
    waiter = subprocess.Popen([map_waiter], stdout=subprocess.PIPE, text=True,
                              env=dict(desktop.env))
    try:
        if waiter.stdout.readline().strip() != "ready":
            raise RuntimeError("the map waiter did not start")
        start = time.monotonic_ns()
        open_menu()
        mapped, _ = waiter.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        raise RuntimeError("no menu came")
    finally:
        waiter.kill()
        waiter.wait()
    desktop.run(["xdotool", "key", "Escape"], check=True)
    time.sleep(0.5)  # the menu closes; the next one comes as a user's would
    return (int(mapped) - start) / 1e9


def click_to_menu(desktop, box, button, clicks, map_waiter):
    """Seconds from each click on the icon to its menu on the screen."""
    centre = ((box[0] + box[2]) // 2, (box[1] + box[3]) // 2)
    return [timed_menu(desktop, map_waiter, lambda: desktop.click(*centre, button))
            for _ in range(clicks)]


def activate_to_menu(desktop, pid, calls, map_waiter):
    """Seconds from each Activate call on the item, as LXQt's or MATE's
    panel makes it on a left click, to the menu on the screen."""
    call = ["dbus-send", "--session", "--print-reply",
            "--dest=org.kde.StatusNotifierItem-%d-1" % pid, "/StatusNotifierItem",
            "org.kde.StatusNotifierItem.Activate", "int32:100", "int32:30"]
    return [timed_menu(desktop, map_waiter, lambda: desktop.run(call, check=True,
                                                                 capture_output=True))
            for _ in range(calls)]


def measure(programs, runs, idle_seconds, clicks, map_waiter):
    """For each program, medians over runs: {"pss": KiB, "wakeups": {comm: count},
    "click": seconds, "click_max": seconds, "activate": seconds or None}."""
    raw = {p["name"]: {"pss": [], "wakeups": {}, "click": [], "activate": []} for p in programs}
    with TrayerDesktop(timeout=60) as desktop:
        for _ in range(runs):
            for program in programs:  # interleaved, so load hits all alike
                proc = desktop.start_program(program["argv"], program.get("env", {}))
                try:
                    box = settled_icon_box(desktop)
                    if not box:
                        raise RuntimeError("%s never docked" % program["name"])
                    time.sleep(SETTLE_SECONDS)
                    pids = descendants(proc.pid)
                    raw[program["name"]]["pss"].append(sum(pss_kb(p) for p in pids))
                    before = {p: switches(p) for p in pids}
                    time.sleep(idle_seconds)
                    for p in pids:
                        raw[program["name"]]["wakeups"].setdefault(comm(p), []).append(
                            switches(p) - before[p])
                    raw[program["name"]]["click"] += click_to_menu(
                        desktop, box, program["button"], clicks, map_waiter)
                    if program.get("activate"):
                        raw[program["name"]]["activate"] += activate_to_menu(
                            desktop, proc.pid, clicks, map_waiter)
                finally:
                    started = descendants(proc.pid)[1:]
                    proc.kill()
                    proc.wait()
                    for p in started:  # what outlives its parent
                        try:
                            os.kill(p, 9)
                        except OSError:
                            pass
    return {name: {"pss": statistics.median(r["pss"]),
                   "wakeups": {c: statistics.median(v) for c, v in r["wakeups"].items()},
                   "click": statistics.median(r["click"]),
                   "click_max": max(r["click"]),
                   "activate": statistics.median(r["activate"]) if r["activate"] else None}
            for name, r in raw.items()}


def report(results, idle_seconds):
    names = list(results)
    print("\nIn an XEmbed tray (trayer, no StatusNotifier watcher), medians: PSS %d s after\n"
          "the icon docked (the program and what it starts), wakeups per process over\n"
          "%g s of idle, and click on the icon to its menu on the screen.\n"
          % (SETTLE_SECONDS, idle_seconds))
    print("| metric | " + " | ".join(names) + " |")
    print("|" + "---|" * (1 + len(names)))
    print("| PSS (KiB) | " + " | ".join("%.0f" % results[n]["pss"] for n in names) + " |")
    print("| wakeups at idle | " + " | ".join(
        ", ".join("%s %g" % kv for kv in results[n]["wakeups"].items()) for n in names) + " |")
    print("| click to menu (ms, median) | " + " | ".join(
        "%.0f" % (results[n]["click"] * 1000) for n in names) + " |")
    print("| click to menu (ms, slowest) | " + " | ".join(
        "%.0f" % (results[n]["click_max"] * 1000) for n in names) + " |")
    print("| Activate to menu (ms, median) | " + " | ".join(
        "%.0f" % (results[n]["activate"] * 1000) if results[n]["activate"] else "n/a"
        for n in names) + " |")
    ours = names[0]
    for n in names[1:]:
        print("\n%s PSS / %s PSS: %.3f" % (ours, n, results[ours]["pss"] / results[n]["pss"]))
