#!/usr/bin/python3
"""A desktop as a login of its host, what it costs: from a click on "Start"
in the people's page to the first frame of the new desktop, and the memory
the desktop holds once it has settled (the proportional set size of every
process in its cgroup: the login's keeper, the runner and its programs).
Run by bench/login.sh inside its private host, once per PAM stack.

    login.py RUNS OUT_DIR PASSWORD_OF_alice TITLE...

Prints one line per desktop title: "TITLE|p50 p95 memory_mib" (seconds, MiB).
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from browser import Browser, Session  # noqa: E402
from page import FIRST_FRAME, fcgi, wait  # noqa: E402


def runner_cgroup():
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
            if argv[0] == b"/proc/self/exe" and b"-s" in argv:
                with open("/proc/%s/cgroup" % entry) as f:
                    return f.read()
        except OSError:
            continue
    return None


def desktop_memory():
    """The PSS of every process in the desktop's cgroup, in MiB, once the
    number of its processes has been the same for two seconds."""
    cgroup = runner_cgroup()
    last, steady_since = None, time.monotonic()
    while True:
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cgroup" % entry) as f:
                    if f.read() == cgroup:
                        pids.append(entry)
            except OSError:
                continue
        if pids != last:
            last, steady_since = pids, time.monotonic()
        elif time.monotonic() - steady_since >= 2:
            break
        time.sleep(0.2)
    total = 0
    for pid in last:
        try:
            with open("/proc/%s/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total / 1024.0


def one_desktop(browser, person, title):
    browser.call("Page.navigate", url="http://127.0.0.1:8080/desktops/")
    wait(browser, "document.body && document.body.innerText.includes('You have no desktops running.')")
    start = time.monotonic()
    person.do({"do": "click", "name": "Start", "near": title})
    took = wait(browser, FIRST_FRAME) - start
    memory = desktop_memory()
    fcgi('{"method":"stop","params":{"name":"alice/desktop-1"}}')
    wait(browser, "document.body.innerText.includes('has ended')")
    deadline = time.monotonic() + 30
    while os.path.exists("/tmp/.X1-lock") and time.monotonic() < deadline:
        time.sleep(0.05)
    return took, memory


def main():
    runs, out, password, titles = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
    profile = tempfile.mkdtemp(prefix="chromium-")
    browser = Browser(profile, out, 1280, 860)
    browser.login = ("alice", password)
    try:
        browser.attach()
        person = Session(browser, None)
        results = {title: ([], []) for title in titles}
        for _ in range(runs):
            for title in titles:
                took, memory = one_desktop(browser, person, title)
                results[title][0].append(took)
                results[title][1].append(memory)
        for title in titles:
            times = sorted(results[title][0])
            p95 = times[min(len(times) - 1, int(round(0.95 * (len(times) - 1))))]
            print("%s|%.3f %.3f %.1f" % (title, statistics.median(times), p95, statistics.median(results[title][1])))
    finally:
        browser.close()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
