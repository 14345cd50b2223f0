#!/usr/bin/python3
"""Opens a page in headless chromium, driven over its DevTools pipe, and
reports what a person would see of a desktop viewer on it.

    browser.py URL OUT_DIR [--type TEXT --at X,Y] [--timeout SECONDS]

Waits until the viewer says it is connected (or the timeout passes), saves
the page as OUT_DIR/page.png and the viewer's canvas (the desktop as
received) as OUT_DIR/canvas.png; with --type it first moves the pointer over
desktop pixel X,Y and types TEXT (a newline presses Enter). Prints one JSON
object: {"connected": bool, "status": text, "width": W, "height": H}.
"""

import base64
import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time


class Browser:
    def __init__(self, profile, out):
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

        with open(os.path.join(out, "chromium.log"), "wb") as log:
            self.process = subprocess.Popen(
                ["/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--remote-debugging-pipe", "--user-data-dir=" + profile, "--window-size=1400,900", "about:blank"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log, pass_fds=(3, 4),
                preexec_fn=plumbing)
        for fd in ends:
            os.close(fd)
        self.buffer = b""
        self.next_id = 0
        self.session = None

    def call(self, method, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if self.session is not None and not method.startswith("Target."):
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        while True:
            while b"\0" not in self.buffer:
                chunk = os.read(self.from_browser, 1 << 20)
                if not chunk:
                    raise RuntimeError("chromium ended")
                self.buffer += chunk
            raw, self.buffer = self.buffer.split(b"\0", 1)
            reply = json.loads(raw)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        return result.get("result", {}).get("value")

    def open(self, url):
        page = next(t for t in self.call("Target.getTargets")["targetInfos"] if t["type"] == "page")
        self.session = self.call("Target.attachToTarget", targetId=page["targetId"], flatten=True)["sessionId"]
        self.call("Page.enable")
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


KEYS = {"\n": ("Enter", "Enter", 13), " ": (" ", "Space", 32)}


def key_of(char):
    if char in KEYS:
        return KEYS[char]
    if char.isalpha():
        return (char, "Key" + char.upper(), ord(char.upper()))
    if char.isdigit():
        return (char, "Digit" + char, ord(char))
    return (char, "", 0)


def main():
    args = sys.argv[1:]
    url, out = args[0], args[1]
    text, at, timeout = None, None, 20.0
    for i, arg in enumerate(args):
        if arg == "--type":
            text = args[i + 1]
        elif arg == "--at":
            at = [int(v) for v in args[i + 1].split(",")]
        elif arg == "--timeout":
            timeout = float(args[i + 1])

    profile = tempfile.mkdtemp(prefix="chromium-")
    browser = Browser(profile, out)
    report = {"connected": False}
    try:
        browser.open(url)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if browser.evaluate("document.documentElement.classList.contains('noVNC_connected')"):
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
                for char in text:
                    key, code, vk = key_of(char)
                    typed = "\r" if char == "\n" else char
                    browser.call("Input.dispatchKeyEvent", type="keyDown", key=key, code=code, text=typed,
                                 windowsVirtualKeyCode=vk)
                    browser.call("Input.dispatchKeyEvent", type="keyUp", key=key, code=code,
                                 windowsVirtualKeyCode=vk)
                time.sleep(1)
            canvas = browser.evaluate("document.querySelector('#noVNC_container canvas').toDataURL('image/png')")
            with open(os.path.join(out, "canvas.png"), "wb") as f:
                f.write(base64.b64decode(canvas.split(",", 1)[1]))
        shot = browser.call("Page.captureScreenshot", format="png")
        with open(os.path.join(out, "page.png"), "wb") as f:
            f.write(base64.b64decode(shot["data"]))
    finally:
        browser.close()
        shutil.rmtree(profile, ignore_errors=True)
    print(json.dumps(report))


if __name__ == "__main__":
    main()
