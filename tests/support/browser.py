#!/usr/bin/python3
"""Headless chromium driven over its DevTools pipe, as a person would use it.

    browser.py URL OUT_DIR [--type TEXT --at X,Y] [--timeout SECONDS] [--login NAME:PASSWORD]
        Opens noVNC's own page at URL and waits until the viewer says it is
        connected (or the timeout passes), saves the page as OUT_DIR/page.png
        and the viewer's canvas (the desktop as received) as
        OUT_DIR/canvas.png; with --type it first moves the pointer over
        desktop pixel X,Y and types TEXT (a newline presses Enter). Prints
        one JSON object: {"connected": bool, "status": text, "width": W,
        "height": H}.

    browser.py --serve OUT_DIR
        Reads one command a line on standard input, as a JSON object with
        "do", and answers each with one line {"ok": true, "value": ...} or
        {"ok": false, "error": text}. See Session.serve for the commands.

With a login, the browser answers the web server's request for one (HTTP
authentication) with that name and password, as a person typing them into
the browser's login box would; it then keeps them for the site.
"""

import base64
import fcntl
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time


class Browser:
    def __init__(self, profile, out, width=1400, height=900):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        # Chromium reads commands from fd 3 and writes replies to fd 4; both
        # ends are first moved clear of those numbers.
        ends = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in (to_browser_r, from_browser_w)]
        os.close(to_browser_r)
        os.close(from_browser_w)

        def plumbing():
            os.dup2(ends[0], 3)
            os.dup2(ends[1], 4)

        with open(os.path.join(out, "chromium.log"), "ab") as log:
            self.process = subprocess.Popen(
                # Every TLS endpoint a test reaches is its own, with a
                # certificate it made a moment before.
                ["/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--ignore-certificate-errors",
                 "--remote-debugging-pipe", "--user-data-dir=" + profile,
                 "--window-size=%d,%d" % (width, height), "about:blank"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log, pass_fds=(3, 4),
                preexec_fn=plumbing)
        for fd in ends:
            os.close(fd)
        self.lock = threading.Lock()
        self.next_id = 0
        self.replies = {}
        self.arrived = threading.Condition(self.lock)
        self.session = None
        self.login = None
        self.offered = set()
        self.ended = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _send(self, method, params, session=True):
        with self.lock:
            self.next_id += 1
            ident = self.next_id
        message = {"id": ident, "method": method, "params": params}
        if session and self.session is not None and not method.startswith("Target."):
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        return ident

    # Replies go to their caller; the requests the browser holds for us
    # (a login asked for, a request paused) are answered here at once, so
    # that the page never waits on the test.
    def _read(self):
        buffer = b""
        while True:
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                with self.lock:
                    self.ended = True
                    self.arrived.notify_all()
                return
            buffer += chunk
            while b"\0" in buffer:
                raw, buffer = buffer.split(b"\0", 1)
                message = json.loads(raw)
                if "id" in message:
                    with self.lock:
                        self.replies[message["id"]] = message
                        self.arrived.notify_all()
                    continue
                method = message.get("method")
                params = message.get("params", {})
                if method == "Fetch.authRequired":
                    # A login the server refused is not offered again for
                    # the same request: the browser then shows the refusal.
                    request = params["requestId"]
                    offered = request in self.offered
                    self.offered.add(request)
                    if self.login is not None and not offered:
                        response = {"response": "ProvideCredentials", "username": self.login[0],
                                    "password": self.login[1]}
                    else:
                        response = {"response": "CancelAuth"}
                    self._send("Fetch.continueWithAuth",
                               {"requestId": params["requestId"], "authChallengeResponse": response})
                elif method == "Fetch.requestPaused":
                    self._send("Fetch.continueRequest", {"requestId": params["requestId"]})

    def call(self, method, **params):
        ident = self._send(method, params)
        with self.lock:
            while ident not in self.replies:
                if self.ended:
                    raise RuntimeError("chromium ended")
                self.arrived.wait()
            reply = self.replies.pop(ident)
        if "error" in reply:
            raise RuntimeError("%s: %s" % (method, reply["error"]))
        return reply.get("result", {})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError("script failed: %s" % json.dumps(result["exceptionDetails"])[:500])
        return result.get("result", {}).get("value")

    def attach(self):
        if self.session is not None:
            return
        page = next(t for t in self.call("Target.getTargets")["targetInfos"] if t["type"] == "page")
        self.target = page["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=page["targetId"], flatten=True)["sessionId"]
        self.call("Page.enable")
        if self.login is not None:
            self.call("Fetch.enable", handleAuthRequests=True, patterns=[{"urlPattern": "*"}])

    def open(self, url):
        self.attach()
        self.call("Page.navigate", url=url)

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


KEYS = {"\n": ("Enter", "Enter", 13), " ": (" ", "Space", 32), "\t": ("Tab", "Tab", 9),
        "-": ("-", "Minus", 189), ".": (".", "Period", 190), "/": ("/", "Slash", 191)}


def key_of(char):
    if char in KEYS:
        return KEYS[char]
    if char.isalpha():
        return (char, "Key" + char.upper(), ord(char.upper()))
    if char.isdigit():
        return (char, "Digit" + char, ord(char))
    return (char, "", 0)


def type_text(browser, text):
    for char in text:
        key, code, vk = key_of(char)
        typed = "\r" if char == "\n" else ("" if char == "\t" else char)
        down = {"type": "keyDown", "key": key, "code": code, "windowsVirtualKeyCode": vk}
        if typed:
            down["text"] = typed
        browser.call("Input.dispatchKeyEvent", **down)
        browser.call("Input.dispatchKeyEvent", type="keyUp", key=key, code=code, windowsVirtualKeyCode=vk)


def save_data_url(data_url, path):
    with open(path, "wb") as f:
        f.write(base64.b64decode(data_url.split(",", 1)[1]))


# Finds a control by its visible words, as a person (or a screen reader)
# would: a button or link whose text, or label, is NAME; with NEAR, the one
# inside the innermost list item, dialog or section that also shows NEAR.
FIND_CONTROL = r"""((name, near) => {
  const visible = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
  const label = (e) => (e.getAttribute('aria-label') || e.innerText || e.value || '').trim();
  const controls = [...document.querySelectorAll('button, a[href], [role=button], summary')]
    .filter((e) => visible(e) && label(e) === name);
  const chosen = controls.filter((e) => {
    if (!near) return true;
    const around = e.closest('li, dialog, section, [role=dialog]');
    return around !== null && around.innerText.includes(near);
  });
  if (chosen.length !== 1) return {found: chosen.length};
  const e = chosen[0];
  e.scrollIntoView({block: 'center'});
  const r = e.getBoundingClientRect();
  const x = r.left + r.width / 2, y = r.top + r.height / 2;
  // What a pointer there would press: the control, not something laid over it.
  const top = document.elementFromPoint(x, y);
  return {found: 1, x, y, disabled: Boolean(e.disabled), hit: top !== null && e.contains(top)};
})"""

CANVAS = "document.querySelector('#screen canvas, #noVNC_container canvas')"


class Session:
    """The commands of --serve, one a line."""

    def __init__(self, browser, out):
        self.browser = browser
        self.out = out

    def click_at(self, x, y):
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            self.browser.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)

    def do(self, command):
        b = self.browser
        what = command["do"]
        if what == "login":
            first = b.login is None
            b.login = (command["name"], command["password"])
            if first and b.session is not None:
                b.call("Fetch.enable", handleAuthRequests=True, patterns=[{"urlPattern": "*"}])
            return None
        if what == "open":
            b.open(command["url"])
            return None
        if what == "click":
            # A person presses a control they see standing still: the page
            # may still be laying itself out (a list drawn again, a message
            # coming or going), and a press at where the control was a
            # moment ago lands on something else.
            deadline = time.monotonic() + command.get("timeout", 10)
            before = None
            while True:
                spot = b.evaluate("%s(%s, %s)" % (FIND_CONTROL, json.dumps(command["name"]),
                                                   json.dumps(command.get("near", ""))))
                ready = spot and spot["found"] == 1 and not spot["disabled"] and spot["hit"]
                if ready and before is not None and (spot["x"], spot["y"]) == before:
                    self.click_at(spot["x"], spot["y"])
                    return None
                before = (spot["x"], spot["y"]) if ready else None
                if time.monotonic() > deadline:
                    raise RuntimeError("no single enabled control named %r near %r (%s found); the page shows: %s"
                                       % (command["name"], command.get("near", ""), spot and spot["found"],
                                          b.evaluate("document.body.innerText")))
                time.sleep(0.1)
        if what == "wait":
            # Text the person can see on the page (hidden elements left out).
            deadline = time.monotonic() + command.get("timeout", 20)
            gone = command.get("gone", False)
            while True:
                shown = b.evaluate("document.body ? document.body.innerText : ''") or ""
                if (command["text"] in shown) != gone:
                    return shown
                if time.monotonic() > deadline:
                    raise RuntimeError("%r %s; the page shows: %s"
                                       % (command["text"], "still shown" if gone else "never shown", shown))
                time.sleep(0.1)
        if what == "eval":
            return b.evaluate(command["js"])
        if what == "type":
            type_text(b, command["text"])
            return None
        if what == "point":
            # Desktop pixel X,Y of the viewer's canvas, in page coordinates.
            shape = b.evaluate("(() => { const c = %s; const r = c.getBoundingClientRect();"
                               " return {left: r.left, top: r.top, scale: r.width / c.width}; })()" % CANVAS)
            x = shape["left"] + command["x"] * shape["scale"]
            y = shape["top"] + command["y"] * shape["scale"]
            b.call("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y)
            if command.get("click"):
                self.click_at(x, y)
            return None
        if what == "size":
            b.attach()
            window = b.call("Browser.getWindowForTarget", targetId=b.target)["windowId"]
            b.call("Browser.setWindowBounds", windowId=window,
                   bounds={"width": command["width"], "height": command["height"], "windowState": "normal"})
            return b.evaluate("[innerWidth, innerHeight]")
        if what == "shot":
            save_data_url("data:," + b.call("Page.captureScreenshot", format="png")["data"], command["path"])
            return None
        if what == "canvas":
            save_data_url(b.evaluate("%s.toDataURL('image/png')" % CANVAS), command["path"])
            return b.evaluate("[%s.width, %s.height]" % (CANVAS, CANVAS))
        if what == "status":
            # The HTTP status of a GET of the URL from the page, with the
            # browser's login if it has one.
            return b.evaluate("fetch(%s, {cache: 'no-store'}).then((r) => r.status)" % json.dumps(command["url"]))
        raise RuntimeError("unknown command %r" % what)

    def serve(self):
        for line in sys.stdin:
            if not line.strip():
                continue
            try:
                reply = {"ok": True, "value": self.do(json.loads(line))}
            except Exception as error:
                reply = {"ok": False, "error": str(error)}
            sys.stdout.write(json.dumps(reply) + "\n")
            sys.stdout.flush()


def viewer_page(browser, url, out, text, at, timeout):
    report = {"connected": False}
    browser.open(url)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if browser.evaluate("Boolean(document.documentElement && document.documentElement.classList.contains('noVNC_connected'))"):
            report["connected"] = True
            break
        time.sleep(0.2)
    report["status"] = browser.evaluate(
        "(document.getElementById('noVNC_status') || {}).textContent || ''") or ""
    if report["connected"]:
        # The first full update arrives right after the handshake.
        time.sleep(1.5)
        shape = browser.evaluate("""(() => { const c = document.querySelector('#noVNC_container canvas');
            const r = c.getBoundingClientRect();
            return {width: c.width, height: c.height, left: r.left, top: r.top,
                    scale: r.width / c.width}; })()""")
        report["width"], report["height"] = shape["width"], shape["height"]
        if text is not None and at is not None:
            x = shape["left"] + at[0] * shape["scale"]
            y = shape["top"] + at[1] * shape["scale"]
            browser.call("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y)
            time.sleep(0.5)
            type_text(browser, text)
            time.sleep(1)
        save_data_url(browser.evaluate("%s.toDataURL('image/png')" % CANVAS), os.path.join(out, "canvas.png"))
    save_data_url("data:," + browser.call("Page.captureScreenshot", format="png")["data"],
                  os.path.join(out, "page.png"))
    return report


def main():
    args = sys.argv[1:]
    serving = args[0] == "--serve"
    out = args[1]
    text, at, timeout, login = None, None, 20.0, None
    for i, arg in enumerate(args):
        if arg == "--type":
            text = args[i + 1]
        elif arg == "--at":
            at = [int(v) for v in args[i + 1].split(",")]
        elif arg == "--timeout":
            timeout = float(args[i + 1])
        elif arg == "--login":
            login = tuple(args[i + 1].split(":", 1))

    profile = tempfile.mkdtemp(prefix="chromium-")
    browser = Browser(profile, out, *((1000, 700) if serving else (1400, 900)))
    browser.login = login
    try:
        if serving:
            Session(browser, out).serve()
        else:
            print(json.dumps(viewer_page(browser, args[0], out, text, at, timeout)))
    finally:
        browser.close()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
