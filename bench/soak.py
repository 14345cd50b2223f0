#!/usr/bin/python3
"""The soak, run by bench/soak.sh inside its private host: a dozen persons
use their desktops through lighttpd while a fault injector breaks things
underneath, and the invariants are checked all along and at the end.

    soak.py MINUTES RUN_DIR SEED

Environment: SOAK_PASSWORD (every person's password), SOAK_PERSONS (their
names), SOAK_SERVICE (the service's command line), DORLANE_SOCKET.
Prints the run's figures as "NAME VALUE" lines and every violation as
"VIOLATION t=SECONDS seed=SEED: WHAT"; exits 1 when there was one.
"""

import base64
import glob
import json
import os
import random
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from collections import Counter

from cluster import WebSocket, fcgi, rfb_init

MINUTES, RUN, SEED = float(sys.argv[1]), sys.argv[2], int(sys.argv[3])
PASSWORD = os.environ["SOAK_PASSWORD"]
PERSONS = os.environ["SOAK_PERSONS"].split()
SOCKET = os.environ["DORLANE_SOCKET"]
FRONT = "http://127.0.0.1:8080"
BEGAN = time.monotonic()
QUICK = 5          # seconds: the bound of an answer
SLOW = {"start": 20, "setsize": 12, "stop": 10}
GRACE = 10         # seconds after a fault ends in which failures are its
LIMIT = 2          # sessions_per_person

lock = threading.Lock()
violations = []
calls = Counter()
faults = Counter()
status_times = {"quiet": [], "faults": []}
fault_until = [0.0]   # the end of the last fault (monotonic)
stopping = threading.Event()


def now():
    return time.monotonic() - BEGAN


def violation(what):
    with lock:
        violations.append(what)
    print("VIOLATION t=%.1f seed=%d: %s" % (now(), SEED, what), flush=True)


def in_fault():
    return time.monotonic() < fault_until[0] + GRACE


def fault_window(seconds):
    with lock:
        fault_until[0] = max(fault_until[0], time.monotonic() + seconds)


# ---- calls ----------------------------------------------------------------

def login(person):
    return "Basic " + base64.b64encode(("%s:%s" % (person, PASSWORD)).encode()).decode()


def call(person, method, params=None):
    """(reply or None, HTTP status, seconds)."""
    body = json.dumps({"method": method, "params": params or {}}).encode()
    request = urllib.request.Request(FRONT + "/dorlane", data=body, method="POST",
                                     headers={"Content-Type": "application/json", "Authorization": login(person)})
    bound = SLOW.get(method, QUICK)
    began = time.monotonic()
    try:
        with urllib.request.urlopen(request, timeout=bound + 30) as response:
            reply, status = json.loads(response.read()), response.status
    except urllib.error.HTTPError as error:
        reply, status = None, error.code
    except (OSError, ValueError):
        reply, status = None, 0
    took = time.monotonic() - began
    with lock:
        calls[method] += 1
    if took > bound:
        violation("%s of %s answered after %.1f s (bound %d s)" % (method, person, took, bound))
    if method == "status":
        status_times["faults" if in_fault() else "quiet"].append(took * 1000)
    return reply, status, took


def admin(method, params=None):
    try:
        return fcgi(json.dumps({"method": method, "params": params or {}}))
    except Exception:  # the service is restarting
        return None


def code(reply):
    return reply["error"]["code"] if reply and "error" in reply else None


def succeeded(reply):
    """An answer without an error (an error's answer has a "result" too)."""
    return bool(reply) and "result" in reply and "error" not in reply


# ---- what is running ------------------------------------------------------

def uid_of(name):
    import pwd
    return pwd.getpwnam(name).pw_uid


UIDS = {uid_of(p): p for p in PERSONS + [os.environ["SOAK_FORKER"]]}


def processes():
    """pid -> (uid, comm, cgroup) of every process."""
    found = {}
    for path in glob.glob("/proc/[0-9]*"):
        try:
            with open(path + "/status") as f:
                uid = int(next(line for line in f if line.startswith("Uid:")).split()[1])
            with open(path + "/comm") as f:
                comm = f.read().strip()
            with open(path + "/cgroup") as f:
                cgroup = [line.split("::", 1)[1].strip() for line in f if line.startswith("0::")]
            found[int(path[6:])] = (uid, comm, cgroup[0] if cgroup else "")
        except (OSError, StopIteration, ValueError):
            continue
    return found


def persons_processes():
    return {pid: p for pid, p in processes().items() if p[0] in UIDS}


def x_alive(number):
    try:
        with open("/tmp/.X%d-lock" % number) as f:
            pid = int(f.read().strip())
        os.kill(pid, 0)
        return True
    except (OSError, ValueError):
        return False


# ---- the persons ----------------------------------------------------------

def rfb_name(ticket, person):
    """The desktop's name in the server's greeting, through lighttpd."""
    ws = WebSocket(ticket, ("127.0.0.1", 8080), "/view/websockify", "Authorization: %s\r\n" % login(person),
                   timeout=QUICK * 2)
    try:
        return rfb_init(ws)[2]
    finally:
        ws.sock.close()


def person_loop(person, rng):
    mine = set()
    serial = 0
    while not stopping.is_set():
        call(person, "offers")
        reply, status, _ = call(person, "desktops")
        if succeeded(reply):
            mine = {d["name"] for d in reply["result"]["desktops"]}
        if len(mine) < LIMIT:
            serial += 1
            name = "d%d" % serial
            reply, status, _ = call(person, "start", {"app": "xvnc-desktop", "name": name})
            if succeeded(reply):
                number = reply["result"]["number"]
                mine.add(name)
                if not x_alive(number) and not in_fault():
                    violation("start of %s/%s answered %d without a live X server" % (person, name, number))
            elif code(reply) not in (-14, -4) and not in_fault():
                violation("start of %s/%s failed outside a fault: HTTP %d %r" % (person, name, status, reply))
        for name in sorted(mine):
            call(person, "status", {"name": name})
        if mine:
            name = rng.choice(sorted(mine))
            reply, status, _ = call(person, "view", {"name": name})
            if succeeded(reply):
                ticket = reply["result"]["ticket"]
                used = False
                try:
                    seen = rfb_name(ticket, person)
                    used = True
                    if not seen.startswith(person + "@"):
                        violation("%s's ticket for %s opened the desktop %r" % (person, name, seen))
                except Exception as error:  # noqa: BLE001
                    if not in_fault():
                        violation("%s's viewer of %s failed outside a fault: %s" % (person, name, error))
                # A ticket that opened its desktop opens nothing more. (One
                # whose first use a fault cut before the bridge took it is
                # still unused, and may open it now.)
                if used:
                    try:
                        again = rfb_name(ticket, person)
                        violation("%s's ticket opened a second connection (%r)" % (person, again))
                    except Exception:  # noqa: BLE001
                        pass
            call(person, "setsize", {"name": name, "width": rng.choice([1024, 1280]), "height": 768})
            if rng.random() < 0.5:
                reply, status, _ = call(person, "stop", {"name": name})
                if succeeded(reply) and reply["result"] == 0:
                    mine.discard(name)
                    deadline = time.monotonic() + SLOW["stop"] + 10
                    while time.monotonic() < deadline:
                        after, _, _ = call(person, "status", {"name": name})
                        if code(after) == -5:
                            break
                        time.sleep(0.2)
                    else:
                        if not in_fault():
                            violation("%s/%s still there after its stop answered 0" % (person, name))
        time.sleep(rng.uniform(0.2, 1.0))


# ---- the service and its neighbours ---------------------------------------

class Supervised:
    """A program restarted when it ends, as its unit's Restart= would."""

    def __init__(self, name, argv, ready=None):
        self.name, self.argv, self.ready = name, argv, ready
        self.process = None
        self.starts = 0
        self.start()

    def start(self):
        if self.name == "service" and os.path.exists(SOCKET):
            os.unlink(SOCKET)
        log = open(os.path.join(RUN, "log", self.name + ".log"), "ab")
        self.process = subprocess.Popen(self.argv, stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                                        start_new_session=True)
        self.starts += 1
        if self.ready:
            deadline = time.monotonic() + 20
            while not self.ready() and time.monotonic() < deadline:
                time.sleep(0.05)

    def kill(self, sig, meanwhile=None):
        """`meanwhile`: what happens while it is down."""
        try:
            os.killpg(self.process.pid, sig) if self.name != "service" else self.process.send_signal(sig)
        except ProcessLookupError:
            pass
        self.process.wait()
        if meanwhile:
            meanwhile()
        self.start()


def service_answers():
    return admin("stats") is not None


def bridge_answers():
    return subprocess.run(["curl", "-s", "-o", "/dev/null", "--unix-socket", "/run/dorlane/viewer.sock",
                           "http://localhost/"], check=False).returncode != 7


def web_answers():
    return subprocess.run(["curl", "-s", "-o", "/dev/null", FRONT + "/"], check=False).returncode == 0


# ---- invariants -----------------------------------------------------------

def known_cgroups():
    """The session cgroups of the sessions the service lists, or None."""
    listed = admin("list")
    if not succeeded(listed):
        return None
    return {s.get("number") for s in listed["result"]}


def outsiders():
    """Processes of the persons in no session the service knows."""
    numbers = known_cgroups()
    if numbers is None:
        return None
    found = {}
    for pid, (uid, comm, cgroup) in persons_processes().items():
        leaf = cgroup.rsplit("/", 1)[-1]
        number = leaf.rsplit("-", 1)[-1] if leaf.startswith("session-") else ""
        if not number.isdigit() or int(number) not in numbers:
            found[pid] = "%s %s in %s" % (UIDS[uid], comm, cgroup)
    return found


def audit(when):
    """Twice, two seconds apart: what is outside both times stays outside."""
    first = outsiders()
    time.sleep(2)
    second = outsiders()
    if first is None or second is None:
        return
    for pid in set(first) & set(second):
        violation("%s: %s lives in no session the service knows" % (when, second[pid]))


def descriptors_and_memory(pid):
    try:
        fds = len(os.listdir("/proc/%d/fd" % pid))
        with open("/proc/%d/status" % pid) as f:
            rss = int(next(line for line in f if line.startswith("VmRSS:")).split()[1])
        return fds, rss
    except (OSError, StopIteration):
        return None


def main():
    rng = random.Random(SEED)
    service = Supervised("service", os.environ["SOAK_SERVICE"].split(), service_answers)
    bridge = Supervised("bridge", [os.path.join(RUN, "bin", "dorlane-viewer"), "/run/dorlane/viewer.sock",
                                   os.path.join(RUN, "log", "viewer-bridge.log")], bridge_answers)
    web = Supervised("lighttpd", ["lighttpd", "-D", "-f", os.path.join(RUN, "lighttpd.conf")], web_answers)
    idle = descriptors_and_memory(service.process.pid)
    samples = [idle]

    threads = [threading.Thread(target=person_loop, args=(p, random.Random(SEED * 1000 + i)), daemon=True)
               for i, p in enumerate(PERSONS)]
    for thread in threads:
        thread.start()

    def some(comm):
        pids = [pid for pid, p in persons_processes().items() if p[1] == comm]
        return rng.choice(pids) if pids else None

    def kill_one(comm, sig=signal.SIGKILL):
        pid = some(comm)
        if pid:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:  # it ended between the look and the kill
                return None
        return pid

    def restart_service(sig, meanwhile=None):
        before = admin("stats")
        fault_window(15)
        service.kill(sig, meanwhile)
        threading.Thread(target=audit, args=("after a restart (%s)" % sig.name,), daemon=True).start()
        return before is not None

    def fill_state():
        fault_window(8)
        filler = "/run/dorlane/filler"
        subprocess.run(["dd", "if=/dev/zero", "of=" + filler, "bs=64k"], capture_output=True, check=False)
        full_until = time.monotonic() + 5
        while time.monotonic() < full_until:
            # While full, a start is refused and nothing of it is left, or
            # (a session ended meanwhile and gave back room) its record is
            # kept: never a session a restarted service would not know.
            reply = admin("start", {"app": "xvnc-desktop", "name": "while-full", "user": PERSONS[0]})
            if succeeded(reply):
                kept = "/run/dorlane/sessions/%d.json" % reply["result"]["number"]
                if not os.path.exists(kept):
                    violation("a start while the state file system was full answered %r without %s" % (reply, kept))
                admin("stop", {"name": "while-full"})
            time.sleep(1)
        os.unlink(filler)

    kinds = {
        "kill runner": lambda: fault_window(3) or kill_one("dorlane"),
        "kill X server": lambda: fault_window(3) or kill_one("Xvnc"),
        "kill window manager": lambda: fault_window(3) or kill_one("twm"),
        "stop X server 4 s": None,
        "kill bridge": lambda: fault_window(3) or bridge.kill(signal.SIGKILL),
        "kill lighttpd": lambda: fault_window(3) or web.kill(signal.SIGKILL),
        "kill service": lambda: restart_service(signal.SIGKILL),
        # A runner that ends while nobody supervises it: the next service
        # sweeps what it leaves.
        "kill service, then a runner": lambda: restart_service(
            signal.SIGKILL, lambda: kill_one("dorlane") and time.sleep(0.5)),
        "stop service (orderly)": lambda: restart_service(signal.SIGTERM),
        "state file system full": fill_state,
    }

    def stop_x():
        fault_window(8)
        pid = kill_one("Xvnc", signal.SIGSTOP)
        if pid:
            time.sleep(4)
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass

    kinds["stop X server 4 s"] = stop_x

    def fork_past_limit():
        # Its forks fail at the limit; the service and everybody else's
        # desktops go on, and its stop ends all it made.
        fault_window(10)
        forker = os.environ["SOAK_FORKER"]
        reply = admin("start", {"app": "forker", "name": "forker", "user": forker})
        if not succeeded(reply):
            return
        time.sleep(3)
        if not service_answers():
            violation("the service does not answer while a session forks past its limit")
        admin("stop", {"name": "forker", "kill": True})

    kinds["session forks past its limit"] = fork_past_limit
    end = time.monotonic() + MINUTES * 60
    next_audit = time.monotonic() + 15
    while time.monotonic() < end:
        time.sleep(rng.uniform(1.5, 5))
        kind = rng.choice(sorted(kinds))
        kinds[kind]()
        faults[kind] += 1
        sample = descriptors_and_memory(service.process.pid)
        if sample:
            samples.append(sample)
        if time.monotonic() > next_audit and not in_fault():
            audit("a quiet moment")
            next_audit = time.monotonic() + 15

    # The end: every person stops everything; nothing may be left.
    stopping.set()
    for thread in threads:
        thread.join(120)
    time.sleep(GRACE)
    for person in PERSONS:
        reply, _, _ = call(person, "desktops")
        for desktop in (reply or {}).get("result", {}).get("desktops", []):
            call(person, "stop", {"name": desktop["name"]})
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and persons_processes():
        time.sleep(0.2)
    for pid, (uid, comm, cgroup) in persons_processes().items():
        violation("at the end: %s %s still runs in %s" % (UIDS[uid], comm, cgroup))
    leftovers = (glob.glob("/run/dorlane/sessions/*") + glob.glob("/run/dorlane/viewers/*") +
                 glob.glob("/tmp/.X[0-9]*-lock") + glob.glob("/tmp/.X11-unix/X*"))
    time.sleep(2)
    for path in leftovers:
        if os.path.exists(path):
            violation("at the end: %s outlives its session" % path)
    final = descriptors_and_memory(service.process.pid)
    samples.append(final)
    if final and idle and final[0] > idle[0] + 4:
        violation("the service holds %d descriptors at the end, %d when it began" % (final[0], idle[0]))
    if final and idle and final[1] > max(2 * idle[1], idle[1] + 16384):
        violation("the service's resident memory is %d KiB at the end, %d when it began" % (final[1], idle[1]))
    service.process.send_signal(signal.SIGINT)
    try:
        service.process.wait(60)
    except subprocess.TimeoutExpired:
        violation("the service's orderly stop took over 60 s")
        service.process.kill()
    for program in (bridge, web):
        try:
            os.killpg(program.process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass

    print("seed %d" % SEED)
    print("minutes %.1f" % MINUTES)
    print("calls " + ", ".join("%s %d" % kv for kv in sorted(calls.items())))
    print("faults " + ", ".join("%s %d" % kv for kv in sorted(faults.items())))
    print("restarts service %d, bridge %d, lighttpd %d" % (service.starts - 1, bridge.starts - 1, web.starts - 1))
    # What the restarted services did with what they found, from their log.
    with open(os.path.join(RUN, "log", "service.log"), errors="replace") as log:
        lines = log.read().splitlines()
    print("adopted %d" % sum(": adopted: user " in line for line in lines))
    print("swept %d runners gone, %d cgroups of no session ended" % (
        sum("is gone; cleaning up after it" in line for line in lines),
        sum("belongs to no session this service knows" in line for line in lines)))
    print("descriptors %d %d %d" % (idle[0], max(s[0] for s in samples if s), final[0] if final else -1))
    print("memory %d %d %d" % (idle[1], max(s[1] for s in samples if s), final[1] if final else -1))
    for kind in ("quiet", "faults"):
        times = sorted(status_times[kind]) or [0]
        print("status-%s %.1f %.1f %d" % (kind, statistics.median(times), times[int(0.99 * (len(times) - 1))],
                                          len(times)))
    print("violations %d" % len(violations))
    sys.exit(1 if violations else 0)


if __name__ == "__main__":
    main()
