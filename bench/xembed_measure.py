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


def visible_windows(desktop, classname):
    r = desktop.run(["xdotool", "search", "--onlyvisible", "--classname", classname],
                    capture_output=True, text=True)
    return len(r.stdout.split())


def click_to_menu(desktop, box, button, classname, clicks):
    """Seconds from each click on the icon to a new window of the menu's
    program on the screen; the menu is closed with Escape after each."""
    times = []
    centre = ((box[0] + box[2]) // 2, (box[1] + box[3]) // 2)
    for _ in range(clicks):
        before = visible_windows(desktop, classname)
        start = time.monotonic()
        desktop.click(*centre, button)
        if not wait_until(lambda: visible_windows(desktop, classname) > before, 10, step=0.001):
            raise RuntimeError("no menu of %s after a click" % classname)
        times.append(time.monotonic() - start)
        desktop.run(["xdotool", "key", "Escape"], check=True)
        wait_until(lambda: visible_windows(desktop, classname) <= before, 10, step=0.01)
        time.sleep(0.3)  # the next click comes as a user's would
    return times


def measure(programs, runs, idle_seconds, clicks):
    """For each program: {"pss": KiB, "processes": {comm: wakeups}, "click": seconds},
    medians over runs."""
    raw = {p["name"]: {"pss": [], "wakeups": {}, "click": []} for p in programs}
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
                        desktop, box, program["button"], program["menu_class"], clicks)
                finally:
                    proc.kill()
                    proc.wait()
                    for p in descendants(proc.pid)[1:]:
                        try:
                            os.kill(p, 9)
                        except OSError:
                            pass
    return {name: {"pss": statistics.median(r["pss"]),
                   "wakeups": {c: statistics.median(v) for c, v in r["wakeups"].items()},
                   "click": statistics.median(r["click"]),
                   "click_max": max(r["click"])}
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
    ours = names[0]
    for n in names[1:]:
        print("\n%s PSS / %s PSS: %.3f" % (ours, n, results[ours]["pss"] / results[n]["pss"]))
