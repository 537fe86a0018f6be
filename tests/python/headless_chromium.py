"""A real headless Chromium driven over its DevTools protocol (the `--remote-debugging-pipe`
transport: JSON messages ended by NUL on file descriptors 3 and 4), with no extra packages.

The browser runs in a network namespace of its own (`unshare -n`) that has only a loopback
interface, so neither the page nor the browser's own services can reach beyond this machine; where
such a namespace cannot be made, `isolation_problem()` says why and the browser is not started.
The page's network is switched off as well and every request the page starts is recorded, so a
test can say both "nothing was fetched" and what was attempted.
"""
from __future__ import annotations

import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import tempfile
import time

WAIT = 60.0  # seconds for any one answer from the browser: a stuck browser fails the test, never hangs it


def chromium_path() -> str | None:
    return shutil.which("chromium") or shutil.which("chromium-browser")


# Run first inside the new namespace: it refuses to start the browser unless loopback is the only
# interface and no route exists, so a namespace that somehow kept a way out is never used.
_ONLY_LOOPBACK = ('ifs=$(tail -n +3 /proc/self/net/dev | cut -d: -f1 | tr -d " " | tr "\\n" " "); '
                  '[ "$ifs" = "lo " ] || { echo "interfaces present: $ifs" >&2; exit 97; }; '
                  '[ "$(wc -l < /proc/self/net/route)" -le 1 ] || { echo "a route is present" >&2; exit 97; }; ')


def isolation_problem() -> str | None:
    """Why a browser cannot be given a network of its own here, or None when it can."""
    unshare = shutil.which("unshare")
    if unshare is None:
        return "unshare (util-linux) is not installed"
    try:
        probe = subprocess.run([unshare, "-n", "--", "/bin/bash", "-c", _ONLY_LOOPBACK + "echo isolated"],
                               capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"unshare -n could not run: {e}"
    if probe.returncode != 0 or probe.stdout.strip() != "isolated":
        return f"unshare -n gave no isolated network (needs root or user namespaces): {probe.stderr.strip()[:200]}"
    return None


def browser_skip_reason() -> str | None:
    """Why the browser tests cannot run here; they never run with the machine's network."""
    if chromium_path() is None:
        return "chromium is not installed (tools/install-deps.sh browser)"
    problem = isolation_problem()
    return None if problem is None else "chromium is not started with the network: " + problem


def _above_ten(fd: int) -> int:
    """The descriptor moved above 10, so that placing it at 3 or 4 in the child cannot overwrite another."""
    high = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(fd)
    return high


class BrowserError(RuntimeError):
    pass


class Page:
    def __init__(self, browser: "Chromium", session: str):
        self.browser = browser
        self.session = session
        self.requests: list[str] = []  # URLs of every request the page started, the document's own included
        self.failed: list[str] = []
        self.log: list[str] = []  # console messages, exceptions, blocked loads

    def send(self, method: str, params: dict | None = None) -> dict:
        return self.browser.send(method, params, session=self.session)

    def on_event(self, msg: dict) -> None:
        method, params = msg["method"], msg.get("params", {})
        if method == "Network.requestWillBeSent":
            self.requests.append(params["request"]["url"])
        elif method == "Network.loadingFailed":
            self.failed.append(params.get("errorText", ""))
        elif method == "Runtime.exceptionThrown":
            self.log.append("exception: " + json.dumps(params.get("exceptionDetails", {}))[:500])
        elif method == "Runtime.consoleAPICalled":
            self.log.append("console: " + json.dumps(params.get("args", []))[:500])
        elif method == "Log.entryAdded":
            self.log.append("log: " + params.get("entry", {}).get("text", ""))

    def open(self, path_or_url: str) -> None:
        url = path_or_url if "://" in path_or_url else "file://" + os.path.abspath(path_or_url)
        self.browser.events.clear()
        self.send("Page.navigate", {"url": url})
        self.browser.wait_event("Page.loadEventFired", self.session)

    def evaluate(self, expression: str):
        answer = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in answer:
            raise BrowserError(f"script failed: {answer['exceptionDetails']}")
        return answer["result"].get("value")

    def screenshot(self, width: int = 1280) -> bytes:
        """PNG of the whole page, laid out `width` CSS pixels wide."""
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": 900, "deviceScaleFactor": 1, "mobile": False})
        height = int(self.evaluate("Math.ceil(document.documentElement.scrollHeight)"))
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": min(height, 16000), "deviceScaleFactor": 1, "mobile": False})
        shot = self.send("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})
        return base64.b64decode(shot["data"])


class Chromium:
    def __init__(self, executable: str | None = None):
        self.executable = executable or chromium_path()
        if not self.executable:
            raise BrowserError("chromium is not installed")
        problem = isolation_problem()
        if problem is not None:
            raise BrowserError("chromium is only started in a network namespace of its own: " + problem)
        self.profile = tempfile.TemporaryDirectory(prefix="quorvel-chromium-")
        # Its own diagnostics, kept for the message when it fails.
        self.stderr = open(os.path.join(self.profile.name, "stderr.txt"), "w+b")
        self.next_id = 0
        self.buffer = b""
        self.events: list[dict] = []
        self.pages: dict[str, Page] = {}
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        to_browser_r, from_browser_w = _above_ten(to_browser_r), _above_ten(from_browser_w)
        argv = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--remote-debugging-pipe", f"--user-data-dir={self.profile.name}", "--no-first-run",
                "--no-default-browser-check", "--disable-extensions", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-default-apps", "--mute-audio",
                "--hide-scrollbars", "--allow-file-access-from-files",
                # Belt and braces beside the page's offline switch: no name resolves, no proxy answers.
                "--host-resolver-rules=MAP * ~NOTFOUND", "--proxy-server=127.0.0.1:9",
                "about:blank"]
        # The protocol is on descriptors 3 (to the browser) and 4 (from it); bash puts the pipes there (dash takes one-digit descriptors only).
        wire = _ONLY_LOOPBACK + f'exec "$0" "$@" 3<&{to_browser_r} 4>&{from_browser_w} {to_browser_r}<&- {from_browser_w}>&-'
        self.proc = subprocess.Popen([shutil.which("unshare"), "-n", "--", "/bin/bash", "-c", wire, self.executable, *argv],
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr,
                                     pass_fds=(to_browser_r, from_browser_w),
                                     # a sanitized test run preloads its runtimes for our extension only
                                     env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
        os.close(to_browser_r)
        os.close(from_browser_w)

    # ---------------------------------------------------------------- protocol

    def _read_message(self, deadline: float) -> dict:
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserError(f"no answer from chromium in time; it said: {self.diagnostics()}")
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if ready:
                chunk = os.read(self.from_browser, 1 << 20)
                if not chunk:
                    raise BrowserError(f"chromium closed its protocol pipe; it said: {self.diagnostics()}")
                self.buffer += chunk
        raw, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(raw)

    def _dispatch(self, msg: dict) -> None:
        page = self.pages.get(msg.get("sessionId", ""))
        if page is not None:
            page.on_event(msg)
        self.events.append(msg)

    def diagnostics(self) -> str:
        self.stderr.seek(0)
        lines = [ln for ln in self.stderr.read().decode(errors="replace").splitlines() if "dbus" not in ln]
        return "\n".join(lines[-20:])

    def send(self, method: str, params: dict | None = None, session: str | None = None) -> dict:
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        data = json.dumps(msg).encode() + b"\0"
        while data:
            data = data[os.write(self.to_browser, data):]
        deadline = time.monotonic() + WAIT
        while True:
            answer = self._read_message(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise BrowserError(f"{method}: {answer['error']}")
                return answer.get("result", {})
            if "method" in answer:
                self._dispatch(answer)

    def wait_event(self, method: str, session: str | None = None) -> dict:
        for msg in self.events:
            if msg["method"] == method and msg.get("sessionId") == session:
                return msg
        deadline = time.monotonic() + WAIT
        while True:
            msg = self._read_message(deadline)
            if "method" in msg:
                self._dispatch(msg)
                if msg["method"] == method and msg.get("sessionId") == session:
                    return msg

    # ---------------------------------------------------------------- pages

    def new_page(self) -> Page:
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, session)
        self.pages[session] = page
        for domain in ("Page", "Runtime", "Log", "Network"):
            page.send(f"{domain}.enable")
        page.send("Network.emulateNetworkConditions",
                  {"offline": True, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
        return page

    def close(self) -> None:
        try:
            if self.proc.poll() is None:
                try:
                    self.send("Browser.close")
                except (BrowserError, OSError):
                    pass
                try:
                    self.proc.wait(10)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        finally:
            for fd in (self.to_browser, self.from_browser):
                try:
                    os.close(fd)
                except OSError:
                    pass
            self.stderr.close()
            self.profile.cleanup()

    def __enter__(self) -> "Chromium":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
