#!/usr/bin/python3
"""Cluster desktops against local ones, run by bench/cluster.sh inside its
private host: the click on "Start" to the first frame in the page, a fresh
ticket to the first screen update through the bridge, and a full-screen raw
update's throughput through it.

    cluster.py RUNS OUT_DIR PASSWORD_OF_alice

Prints "NAME p50 p95 min max" lines for the times (seconds) and
"NAME MB/s" for the throughputs.
"""

import base64
import json
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from browser import Browser, Session  # noqa: E402
from page import FIRST_FRAME, summary, wait  # noqa: E402
BRIDGE = "/run/dorlane/viewer.sock"
TITLES = {"cluster": "Desktop on the cluster", "local": "Desktop in the browser"}
APPS = {"cluster": "cluster-desktop", "local": "xvnc-desktop"}


def fcgi(body):
    reply = subprocess.run(["cgi-fcgi", "-bind", "-connect", os.environ["DORLANE_SOCKET"]], input=body.encode(),
                           env={"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/json",
                                "CONTENT_LENGTH": str(len(body)), "PATH": "/usr/bin:/bin"},
                           stdout=subprocess.PIPE, check=True).stdout.decode()
    return json.loads(reply[reply.index("\r\n\r\n") + 4:])


def gone(name):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if "error" in fcgi(json.dumps({"method": "status", "params": {"name": name}})):
            return
        time.sleep(0.1)
    raise RuntimeError("%s never ended" % name)


def node_idle():
    """Until the node has finished with the job before (a desktop on an idle
    node is what is measured)."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        states = subprocess.run(["sinfo", "-h", "-o", "%t"], stdout=subprocess.PIPE).stdout.decode().split()
        if states == ["idle"]:
            return
        time.sleep(0.05)
    raise RuntimeError("the node never became idle")


def click_to_frame(browser, person, kind):
    node_idle()
    browser.call("Page.navigate", url="http://127.0.0.1:8080/desktops/")
    wait(browser, "document.body && document.body.innerText.includes('You have no desktops running.')")
    start = time.monotonic()
    person.do({"do": "click", "name": "Start", "near": TITLES[kind]})
    took = wait(browser, FIRST_FRAME) - start
    fcgi('{"method":"stop","params":{"name":"alice/desktop-1"}}')
    gone("alice/desktop-1")
    return took


class WebSocket:
    """A minimal WebSocket client: over the bridge's Unix socket, or to
    `address` (host, port) at `path` with `headers` besides (a login)."""

    def __init__(self, ticket, address=BRIDGE, path="/", headers="", timeout=None):
        self.sock = socket.socket(socket.AF_UNIX if isinstance(address, str) else socket.AF_INET)
        self.sock.settimeout(timeout)
        self.sock.connect(address)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s?token=%s HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Protocol: binary\r\n%s\r\n" % (path, ticket, key, headers)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            byte = self.sock.recv(1)
            if not byte:
                raise RuntimeError("closed during the handshake: %r" % head)
            head += byte
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("bridge said %r" % head)
        self.buffer = b""

    def send(self, data):
        mask = os.urandom(4)
        length = len(data)
        header = bytes([0x82]) + (bytes([0x80 | length]) if length < 126 else
                                  bytes([0x80 | 126]) + struct.pack(">H", length))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _frame(self):
        while True:
            head = self._raw(2)
            length = head[1] & 0x7f
            if length == 126:
                length = struct.unpack(">H", self._raw(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._raw(8))[0]
            payload = self._raw(length)
            if head[0] & 0x0f in (1, 2, 0):
                return payload

    def _raw(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise RuntimeError("closed")
            data += chunk
        return data

    def read(self, count):
        while len(self.buffer) < count:
            self.buffer += self._frame()
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data


def rfb_init(ws):
    """RFB 3.8 without security up to the server's greeting: its screen's
    width, height and the desktop's name."""
    ws.read(12)
    ws.send(b"RFB 003.008\n")
    count = ws.read(1)[0]
    ws.read(count)
    ws.send(b"\x01")
    ws.read(4)
    ws.send(b"\x01")
    width, height = struct.unpack(">HH", ws.read(4))
    ws.read(16)
    name = ws.read(struct.unpack(">I", ws.read(4))[0]).decode(errors="replace")
    return width, height, name


def rfb_session(ticket, updates):
    """Ticket to first update (s), and MB/s over `updates` full raw updates."""
    start = time.monotonic()
    ws = WebSocket(ticket)
    width, height, _name = rfb_init(ws)
    ws.send(struct.pack(">BxHi", 2, 1, 0))  # raw only
    first = None
    total = 0
    began = None
    for _ in range(updates + 1):
        ws.send(struct.pack(">BBHHHH", 3, 0, 0, 0, width, height))
        kind = ws.read(1)[0]
        if kind != 0:
            raise RuntimeError("message %d" % kind)
        ws.read(1)
        rects = struct.unpack(">H", ws.read(2))[0]
        if first is None:
            first = time.monotonic() - start
            began = time.monotonic()
            for _ in range(rects):
                _x, _y, w, h, _enc = struct.unpack(">HHHHi", ws.read(12))
                ws.read(w * h * 4)
            continue
        for _ in range(rects):
            _x, _y, w, h, _enc = struct.unpack(">HHHHi", ws.read(12))
            ws.read(w * h * 4)
            total += w * h * 4
    seconds = time.monotonic() - began
    ws.sock.close()
    return first, total / seconds / 1e6


def main():
    runs, out, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    profile = tempfile.mkdtemp(prefix="chromium-")
    browser = Browser(profile, out, 1280, 860)
    browser.login = ("alice", password)
    clicks = {"cluster": [], "local": []}
    try:
        browser.attach()
        person = Session(browser, None)
        for _ in range(runs):
            for kind in ("cluster", "local"):
                clicks[kind].append(click_to_frame(browser, person, kind))
    finally:
        browser.close()
        shutil.rmtree(profile, ignore_errors=True)
    for kind in ("cluster", "local"):
        summary(kind + "-click", clicks[kind])
    tickets = {"cluster": [], "local": []}
    speeds = {"cluster": [], "local": []}
    for kind in ("cluster", "local"):
        name = "bench-" + kind
        fcgi(json.dumps({"method": "start", "params": {"app": APPS[kind], "name": "alice/" + name}}))
        for _ in range(runs):
            ticket = fcgi(json.dumps({"method": "view", "params": {"name": "alice/" + name}}))["result"]["ticket"]
            first, speed = rfb_session(ticket, 5)
            tickets[kind].append(first)
            speeds[kind].append(speed)
        fcgi(json.dumps({"method": "stop", "params": {"name": "alice/" + name}}))
        gone("alice/" + name)
    for kind in ("cluster", "local"):
        summary(kind + "-ticket", tickets[kind])
        print("%s-throughput %.1f" % (kind, statistics.median(speeds[kind])))


if __name__ == "__main__":
    main()
