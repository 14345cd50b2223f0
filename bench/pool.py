#!/usr/bin/python3
"""The pool's figures, run by bench/pool.sh once its hosts and HAProxy are
up: how 100 new persons spread, a call and a viewer handshake through
HAProxy against host1 directly, and the time to route around a host that
stops answering.

    pool.py CALLS POOL_DIR      (POOL_PASSWORD: every person's password)

Prints "NAME p50 p95 min max" lines (milliseconds) and "NAME VALUE" lines.
"""

import base64
import http.client
import json
import os
import subprocess
import sys
import time
from collections import Counter

from cluster import WebSocket
from page import summary

FRONT = ("127.0.0.1", 8080)
HOSTS = {"host1": ("10.78.0.2", 8080), "host2": ("10.78.0.3", 8080), "host3": ("10.78.0.4", 8080)}
PASSWORD = os.environ["POOL_PASSWORD"]


def login(person):
    return "Basic " + base64.b64encode(("%s:%s" % (person, PASSWORD)).encode()).decode()


def call(address, person, method, params=None, path="/dorlane", connection=None, timeout=5):
    own = connection is None
    connection = connection or http.client.HTTPConnection(*address, timeout=timeout)
    try:
        connection.request("POST", path, json.dumps({"method": method, "params": params or {}}),
                           {"Content-Type": "application/json", "Authorization": login(person)})
        response = connection.getresponse()
        body = response.read()
        return json.loads(body) if response.status == 200 else {"status": response.status}
    finally:
        if own:
            connection.close()


def host_of(person, timeout=5):
    return call(FRONT, person, "desktops", timeout=timeout).get("result", {}).get("host")


def server_state(pool, name):
    out = subprocess.run(["socat", "stdio", "UNIX-CONNECT:%s/haproxy.sock" % pool], input=b"show stat\n",
                         capture_output=True, check=False).stdout.decode()
    for line in out.splitlines():
        fields = line.split(",")
        if len(fields) > 18 and fields[0] == "pool" and fields[1] == name:
            return fields[17]
    return ""


def wait(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError("waited %d s in vain" % seconds)
        time.sleep(0.05)


def main():
    calls, pool = int(sys.argv[1]), sys.argv[2]
    wait(lambda: all(server_state(pool, name).startswith("UP") for name in HOSTS), 60)
    # The agents have reported once everything is up; new persons follow.
    time.sleep(3)
    placed = {"p%d" % i: host_of("p%d" % i) for i in range(1, 101)}
    counts = Counter(placed.values())
    print("spread " + ", ".join("%s %d" % (name, counts.get(name, 0)) for name in HOSTS))

    # One call, again and again on a kept-alive connection, through HAProxy
    # to host1's pinned path and to host1 itself, alternating in blocks.
    front = http.client.HTTPConnection(*FRONT, timeout=5)
    direct = http.client.HTTPConnection(*HOSTS["host1"], timeout=5)
    times = {"front": [], "direct": []}
    for _ in range(calls // 50):
        for kind, connection, path in (("front", front, "/hosts/host1/dorlane"), ("direct", direct, "/dorlane")):
            for _ in range(50):
                began = time.monotonic()
                call(None, "alice", "desktops", path=path, connection=connection)
                times[kind].append((time.monotonic() - began) * 1000)
    for kind in ("front", "direct"):
        summary("call-" + kind, times[kind])

    # A viewer's handshake: a fresh ticket (not timed) to the server's RFB
    # greeting through the WebSocket, both ways.
    started = call(FRONT, "alice", "start", {"app": "xvnc-desktop", "name": "bench"}, path="/hosts/host1/dorlane",
                   timeout=30)
    if "result" not in started:
        raise RuntimeError("start on host1: %r" % started)
    shakes = {"front": [], "direct": []}
    for _ in range(max(calls // 25, 10)):
        for kind, address, path in (("front", FRONT, "/hosts/host1/view/websockify"),
                                    ("direct", HOSTS["host1"], "/view/websockify")):
            ticket = call(address, "alice", "view", {"name": "bench"}, path=path.replace("view/websockify", "dorlane"))
            began = time.monotonic()
            ws = WebSocket(ticket["result"]["ticket"], address, path, "Authorization: %s\r\n" % login("alice"))
            ws.read(12)
            shakes[kind].append((time.monotonic() - began) * 1000)
            ws.sock.close()
    for kind in ("front", "direct"):
        summary("handshake-" + kind, shakes[kind])
    call(FRONT, "alice", "stop", {"name": "bench"}, path="/hosts/host1/dorlane")

    # host2 stops answering: how long until HAProxy knows, and until a
    # person kept there is answered by another host.
    person = next(p for p, h in placed.items() if h == "host2")
    subprocess.run(["bash", "tests/pool/pool.sh", "cut", "2"], check=True)
    began = time.monotonic()
    marked = None
    while True:
        try:
            answered = host_of(person, timeout=1)
        except OSError:
            answered = None
        if marked is None and server_state(pool, "host2").startswith("DOWN"):
            marked = time.monotonic() - began
        if answered not in (None, "host2"):
            break
        time.sleep(0.05)
    moved = time.monotonic() - began
    wait(lambda: server_state(pool, "host2").startswith("DOWN"), 30)
    print("marked-down %.1f" % (marked if marked is not None else time.monotonic() - began))
    print("rerouted %.1f" % moved)
    subprocess.run(["bash", "tests/pool/pool.sh", "mend", "2"], check=True)


if __name__ == "__main__":
    main()
