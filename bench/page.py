#!/usr/bin/python3
"""From a click on "Start" in the people's page to the first frame of the new
desktop drawn in it, against the same steps by hand: Xvnc started directly
and noVNC's RFB module, already loaded in a page, connected to it through a
plain websockify. Run by bench/page.sh inside its private host.

    page.py RUNS OUT_DIR PASSWORD_OF_alice BASELINE_SOCKET_DIR

Prints one line per path: "service|hand p50 p95 min max" in seconds.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from browser import Browser, Session  # noqa: E402

# The first frame: noVNC's canvas is transparent until a framebuffer update
# has been drawn into it.
FIRST_FRAME = """(() => { const c = document.querySelector('#screen canvas');
  if (!c || c.width === 0) return false;
  return c.getContext('2d').getImageData(0, 0, 1, 1).data[3] === 255; })()"""

def wait(browser, expression, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if browser.evaluate(expression):
            return time.monotonic()
        time.sleep(0.01)
    raise RuntimeError("never: %s; the page shows: %s"
                       % (expression, browser.evaluate("document.body && document.body.innerText")))


def fcgi(body):
    subprocess.run(["cgi-fcgi", "-bind", "-connect", os.environ["DORLANE_SOCKET"]], input=body.encode(),
                   env={"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/json", "CONTENT_LENGTH": str(len(body)),
                        "PATH": "/usr/bin:/bin"},
                   stdout=subprocess.DEVNULL, check=True)


def through_service(browser, runs):
    person = Session(browser, None)
    times = []
    for _ in range(runs):
        browser.call("Page.navigate", url="http://127.0.0.1:8080/desktops/")
        wait(browser, "document.body && document.body.innerText.includes('You have no desktops running.')")
        start = time.monotonic()
        person.do({"do": "click", "name": "Start", "near": "Desktop in the browser"})
        times.append(wait(browser, FIRST_FRAME) - start)
        fcgi('{"method":"stop","params":{"name":"alice/desktop-1"}}')
        wait(browser, "document.body.innerText.includes('has ended')")
        # The display is free once the session has left the registry.
        deadline = time.monotonic() + 30
        while os.path.exists("/tmp/.X1-lock") and time.monotonic() < deadline:
            time.sleep(0.05)
    return times


def by_hand(browser, runs, sockets):
    times = []
    socket = os.path.join(sockets, "vnc")
    # A bridge of its own that is up before the clock starts, as the
    # service's is. It also serves noVNC's files: its own minimal page, whose
    # connection goes nowhere (port 1), gives the screen element and the
    # module, loaded before the clock starts as the people's page has them,
    # from the bridge's own origin (the snippet's policy allows a page no
    # WebSocket but its own host's).
    bridge = subprocess.Popen(["websockify", "--web", "/usr/share/novnc", "127.0.0.1:6081",
                               "--unix-target=" + socket],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    browser.call("Page.navigate", url="http://127.0.0.1:6081/vnc_lite.html?port=1")
    wait(browser, "Boolean(document.getElementById('screen'))")
    browser.evaluate("import('/core/rfb.js').then((m) => { window.RFBModule = m.default; return true; })")
    for _ in range(runs):
        browser.evaluate("document.getElementById('screen').replaceChildren(); true")
        start = time.monotonic()
        xvnc = subprocess.Popen(["/usr/bin/Xvnc", ":2", "-geometry", "1280x800", "-depth", "24", "-SecurityTypes",
                                 "None", "-rfbport", "-1", "-rfbunixpath", socket, "-rfbunixmode", "0600",
                                 "-nolisten", "tcp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not os.path.exists(socket):
            time.sleep(0.001)
        browser.evaluate("""(() => { const tryIt = () => {
            const r = new window.RFBModule(document.getElementById('screen'), 'ws://127.0.0.1:6081/');
            r.addEventListener('disconnect', () => { if (!window.handDone) setTimeout(tryIt, 5); });
            window.handRFB = r; };
            window.handDone = false; tryIt(); return true; })()""")
        times.append(wait(browser, FIRST_FRAME) - start)
        browser.evaluate("window.handDone = true; window.handRFB.disconnect(); true")
        xvnc.terminate()
        xvnc.wait()
        if os.path.exists(socket):
            os.unlink(socket)
    bridge.terminate()
    bridge.wait()
    return times


def summary(name, times):
    ordered = sorted(times)
    p95 = ordered[min(len(ordered) - 1, int(round(0.95 * (len(ordered) - 1))))]
    print("%s %.3f %.3f %.3f %.3f" % (name, statistics.median(ordered), p95, ordered[0], ordered[-1]))


def main():
    runs, out, password, sockets = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    profile = tempfile.mkdtemp(prefix="chromium-")
    browser = Browser(profile, out, 1280, 860)
    browser.login = ("alice", password)
    try:
        browser.attach()
        # Alternating paths, so that a busy moment of the machine falls on both.
        service, hand = [], []
        for _ in range(runs):
            service += through_service(browser, 1)
            hand += by_hand(browser, 1, sockets)
        summary("service", service)
        summary("hand", hand)
    finally:
        browser.close()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
