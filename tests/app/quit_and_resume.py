"""Quits the real program with Ctrl+Q in the middle of a transfer and starts it again.

Run by ctest under a virtual display: tessarinx must end at once without a question, keep the item
stored as transferring, and after the next start take the file up where it was, ending with the
host's bytes exactly. Arguments: the program, the stand-in service, the command-line front-end.
"""
import ctypes
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

APP, SERVICE, CLI = sys.argv[1:4]
FILENO, TEMP_NAME, SIZE = "1005", "f1005_e5f2.mkv", 31457280


LOG = None  # the program's console, told with a failure


def fail(message):
    if LOG is not None and os.path.exists(LOG):
        with open(LOG, errors="replace") as log:
            message += "\n--- the program's console, last lines ---\n" + "".join(log.readlines()[-40:])
    sys.exit(message)


def wait_for(what, condition, seconds):
    end = time.time() + seconds
    while time.time() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    fail("timed out: " + what)


class Keyboard:
    """Real key presses on the X display, as a user's keyboard makes them (the XTest extension)."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            sys.exit("no X display")

    def chord(self, *names):
        codes = [self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(n.encode())) for n in names]
        # The pointer over the window's toolbar: without a window manager the keys go where it is.
        self.xtst.XTestFakeMotionEvent(self.display, -1, 300, 20, 0)
        for code in codes:
            self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        for code in reversed(codes):
            self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.x11.XFlush(self.display)


def main():
    # A test runner's time-out ends the test through its clean-up, which ends the programs it started.
    signal.signal(signal.SIGTERM, lambda *_: fail("terminated"))
    work = tempfile.mkdtemp()
    service = app = None
    try:
        service = subprocess.Popen([SERVICE, "--bind", "127.0.0.1", "--port", "0", "--quiet", "--max-seconds",
                                    "240", "--rate-limit", "4000000"], stdout=subprocess.PIPE, text=True)
        line = service.stdout.readline()
        if not line.startswith("listening on "):
            sys.exit("the stand-in service did not start: " + line)
        origin = line.split()[2]
        # Whatever else the service says must not fill its pipe and hold it up.
        threading.Thread(target=service.stdout.read, daemon=True).start()

        downloads = os.path.join(work, "downloads")
        config = os.path.join(work, "config")
        os.makedirs(os.path.join(config, "TessarinX"))
        with open(os.path.join(config, "TessarinX", "TessarinX.ini"), "w") as ini:
            ini.write("[General]\nbase_path=%s\nuse_download_fast=false\n" % downloads)
        global LOG
        LOG = os.path.join(work, "app.log")
        log = open(LOG, "w")
        # The web engine's profile, cookies and cache too stay in the test's folder.
        env = dict(os.environ, XDG_CONFIG_HOME=config, XDG_DATA_HOME=os.path.join(work, "data"),
                   XDG_CACHE_HOME=os.path.join(work, "cache"),
                   # A virtual display has no graphics card; the engine's attempts at one can stall it.
                   QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu")
        env.pop("QT_QPA_PLATFORM", None)
        # The page posts the order when it loads, on every start.
        command = [APP, "--service-root", origin + "/#order=" + FILENO, "--service-host", origin]

        def saved_file():
            for folder, _, names in os.walk(downloads):
                for name in names:
                    return os.path.join(folder, name)
            return None

        app = subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT)
        path = wait_for("the transfer to begin", saved_file, 120)
        wait_for("a few megabytes", lambda: os.path.getsize(path) > 2 * 1024 * 1024, 60)
        Keyboard().chord("Control_L", "q")
        # A question would hold the program open.
        try:
            code = app.wait(20)
        except subprocess.TimeoutExpired:
            fail("Ctrl+Q did not end the program (a question open?)")
        app = None
        if code != 0:
            fail("the program ended with %d" % code)
        kept = os.path.getsize(path)
        if not 0 < kept < SIZE:
            fail("the quit did not happen during the transfer (%d bytes)" % kept)

        listing = subprocess.run([CLI, "--list"], env=env, capture_output=True, text=True, timeout=30)
        if "대기중" not in listing.stdout:
            sys.exit("the stored item does not wait for the next start:\n" + listing.stdout)

        with urllib.request.urlopen(origin + "/control", data=b"reset_stats=1") as answer:
            answer.read()
        app = subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT)

        wait_for("the resumed transfer to end", lambda: os.path.getsize(path) == SIZE, 120)
        with urllib.request.urlopen(origin + "/stats") as answer:
            stats = json.loads(answer.read())
        with urllib.request.urlopen(origin + "/sha256/" + TEMP_NAME) as answer:
            remote = answer.read().decode().strip()
        with open(path, "rb") as f:
            local = hashlib.sha256(f.read()).hexdigest()
        if local != remote:
            fail("the resumed file differs from the host's")
        ranges = [r for r in stats.get("ranges", []) if r]
        if not ranges or not ranges[0].startswith("bytes=%d-" % kept):
            fail("the second start did not resume at %d: %s" % (kept, stats.get("ranges")))
        print("quit at %d of %d bytes, resumed there, file identical" % (kept, SIZE))
    finally:
        for process in (app, service):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
        shutil.rmtree(work, ignore_errors=True)


main()
