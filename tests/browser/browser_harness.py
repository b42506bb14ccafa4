"""The game service and the helper as real processes, and headless Chromium driven through
chromedriver, for the tests that look at the overlay page and the host's console the way a browser
shows them.

CTest passes the programs and directories in the environment (tests/browser/CMakeLists.txt):
VT_GAME_SERVICE_PATH, VT_HELPER_PATH, VT_MODULE_DATA_DIR, and VT_BROWSER_SHOTS for the screenshots
(VT_SCREENSHOT_DIR, when set, takes precedence).
"""

import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import uuid

# Every wait for a condition is bounded by this; the goal for the page is well under a second.
WAIT_S = 5.0


def fail_setup(message):
    print(f"error: {message}", file=sys.stderr)
    sys.exit(1)


def required_path(variable):
    value = os.environ.get(variable, "")
    if not value or not os.path.exists(value):
        fail_setup(f"{variable} must name an existing path (it is {value!r}); run the test through ctest")
    return value


def wait_for(condition, timeout=WAIT_S, step=0.01):
    """Polls condition() until it returns something true; returns that value and the seconds it
    took, or None and the time spent once the bound has passed."""
    start = time.monotonic()
    while True:
        value = condition()
        elapsed = time.monotonic() - start
        if value:
            return value, elapsed
        if elapsed > timeout:
            return None, elapsed
        time.sleep(step)


class LineReader:
    """Collects a pipe's lines on a thread, so waits never block on a read."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self.thread.start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\n"))
        stream.close()

    def next_line(self, timeout=WAIT_S):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None


class GameService:
    """vantorra-game-service on a free loopback port, with its own data directory."""

    def __init__(self):
        self.data = tempfile.TemporaryDirectory(prefix="vt-browser-service-")
        self.stderr = open(os.path.join(self.data.name, "stderr.log"), "w+b")
        # A one-second poll interval, so a helper collects its key a second after the host paired.
        self.process = subprocess.Popen(
            [required_path("VT_GAME_SERVICE_PATH"), "--data", self.data.name, "--port", "0",
             "--poll-interval", "1"],
            stdout=subprocess.PIPE, stderr=self.stderr)
        reader = LineReader(self.process.stdout)
        port_line = reader.next_line(10.0) or ""
        console_line = reader.next_line(10.0) or ""
        if not port_line.startswith("port ") or not console_line.startswith("console "):
            self.stop(check=False)
            fail_setup(f"the game service printed {port_line!r}, {console_line!r}: {self.stderr_text()}")
        self.port = int(port_line.split()[1])
        self.base = f"http://127.0.0.1:{self.port}"
        self.console_url = console_line.split(" ", 1)[1]
        self.token = self.console_url.split("#token=", 1)[1]

    def stderr_text(self):
        self.stderr.seek(0)
        return self.stderr.read().decode("utf-8", "replace")

    def api(self, path, body=None):
        """A console call with the host token; the answer's JSON (an error's too) and status."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method="GET" if body is None else "POST")
        request.add_header("X-Host-Token", self.token)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=WAIT_S) as response:
                return json.loads(response.read() or b"{}"), response.status
        except urllib.error.HTTPError as error:
            return json.loads(error.read() or b"{}"), error.code

    def state(self):
        return self.api("/console/api/state")[0]

    def stop(self, check=True):
        """SIGTERM, as the host stops it; it must close cleanly."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        self.stderr.close()
        self.data.cleanup()
        if check and code != 0:
            raise AssertionError(f"the game service ended with {code}")


class Helper:
    """vantorra-broadcast-helper with a temporary pilot root whose integration-config.json names
    the service, started the way the plug-in starts it; its messages in order as they came."""

    def __init__(self, backend_url, layout="player-row-v1"):
        self.root = tempfile.TemporaryDirectory(prefix="vt-browser-pilot-")
        self.session = str(uuid.uuid4())
        with open(os.path.join(self.root.name, "integration-config.json"), "w") as config:
            json.dump({"backendURL": backend_url, "keychainAccount": "device-" + self.session,
                       "layout": layout, "bindings": {}}, config)
        environment = dict(os.environ)
        environment.pop("VT_HELPER_AUTOPLAY", None)
        environment["VT_HELPER_KEYCHAIN"] = "memory"
        self.stderr = open(os.path.join(self.root.name, "helper-stderr.log"), "w+b")
        self.process = subprocess.Popen(
            [required_path("VT_HELPER_PATH"), "--root", self.root.name, "--session", self.session,
             "--assets", required_path("VT_MODULE_DATA_DIR")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, env=environment)
        self.reader = LineReader(self.process.stdout)
        self.messages = []
        self.port = 0
        self.capability = ""

    def stderr_text(self):
        self.stderr.seek(0)
        return self.stderr.read().decode("utf-8", "replace")

    def next(self, kind, timeout=WAIT_S):
        """The next message of this type, skipping others (kept in self.messages); None after the
        bound."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.reader.next_line(max(0.0, deadline - time.monotonic()))
            if line is None:
                return None
            try:
                message = json.loads(line)
            except ValueError:
                continue
            self.messages.append(message)
            if message.get("type") == kind:
                return message

    def announce(self):
        ready = self.next("ready", 10.0)
        if not ready:
            raise AssertionError(f"the helper did not announce itself: {self.stderr_text()}")
        self.port = ready["port"]
        self.capability = ready["capability"]

    def page_url(self, name="index.html"):
        return f"http://127.0.0.1:{self.port}/{self.capability}/{name}"

    def user_code(self):
        """The service's user code, once the helper shows it for the operator's dock."""
        while True:
            pairing = self.next("pairing")
            if pairing is None:
                raise AssertionError(f"the helper showed no user code: {self.stderr_text()}")
            if pairing["code"].startswith("Код: "):
                return pairing["code"][len("Код: "):]

    def send(self, message):
        self.process.stdin.write(json.dumps(message).encode() + b"\n")
        self.process.stdin.flush()

    def stop(self, check=True):
        """Closes its stdin, as the plug-in does when it gives up on it; it must end with 0."""
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            code = self.process.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        log = self.stderr_text()
        self.stderr.close()
        self.root.cleanup()
        if check and code != 0:
            raise AssertionError(f"the helper ended with {code}: {log}")


def pair_through_api(service, helper):
    """The host approves the helper's code on the console's API; true once the helper follows."""
    code = helper.user_code()
    answer, status = service.api("/console/api/pair", {"user_code": code})
    if status != 200:
        raise AssertionError(f"pairing {code} was refused: {answer}")
    connected = helper.next("pairing")
    return connected is not None and connected["code"] == "Игра подключена"


def chromium(width, height):
    """Headless Chromium through chromedriver with a private profile, its viewport exactly
    width x height CSS pixels at scale 1."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        fail_setup(f"{sys.executable} has no selenium: install python3-selenium (scripts/install-deps.sh)")
    binary = os.environ.get("VT_CHROMIUM", "/usr/bin/chromium")
    driver_path = os.environ.get("VT_CHROMEDRIVER", "/usr/bin/chromedriver")
    for path in (binary, driver_path):
        if not os.path.exists(path):
            fail_setup(f"{path} is missing: install chromium and chromium-driver (scripts/install-deps.sh)")
    profile = tempfile.TemporaryDirectory(prefix="vt-browser-profile-")
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    # Our own loopback pages only. The sandbox needs namespaces that root and most containers lack.
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     f"--user-data-dir={profile.name}", f"--window-size={width},{height}",
                     "--hide-scrollbars", "--force-device-scale-factor=1", "--no-first-run",
                     "--disable-extensions", "--disable-background-networking", "--lang=ru"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(executable_path=driver_path), options=options)
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
    driver.vt_profile = profile
    return driver


def close_browser(driver):
    try:
        driver.quit()
    finally:
        driver.vt_profile.cleanup()


def save_screenshot(driver, name, whole_page=False):
    """Writes a PNG of the viewport, or of the whole page's height, and says where: to
    VT_SCREENSHOT_DIR when set (VT_SCREENSHOT_DIR=$PWD/docs for the README's pictures), else to
    VT_BROWSER_SHOTS (the test's build directory)."""
    width, height = driver.execute_script("return [window.innerWidth, window.innerHeight];")
    if whole_page:
        page_height = driver.execute_script("return Math.ceil(document.body.getBoundingClientRect().bottom);")
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": width, "height": page_height, "deviceScaleFactor": 1, "mobile": False})
    directory = (os.environ.get("VT_SCREENSHOT_DIR") or os.environ.get("VT_BROWSER_SHOTS")
                 or tempfile.gettempdir())
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, name)
    with open(path, "wb") as picture:
        picture.write(driver.get_screenshot_as_png())
    if whole_page:
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
    print(f"screenshot: {path}")
    return path
