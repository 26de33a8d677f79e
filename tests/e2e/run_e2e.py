#!/usr/bin/python3
"""Starts the whole program under Xvfb with a private home folder and checks what it did.

1. The program with the check page (page/index.html): the page calls a command, plugins and an
   unknown name, listens to "log-record", and stores what it saw in "e2e.json" through the store
   plugin; this script reads that file and the daily log file.
2. The program with its real page: it must start, open its log file and keep running.
3. The real page with a report script added, under a German locale: its first screen is German.
4. The program with its real page and the simulated phone, driven from the keyboard through X
   input events: the page selects the phone, the pairing window lists its apps, the device list
   is read again, the settings open and the log viewer over them. Each stage is checked by what
   the phone received or the log file holds, and kept as a screenshot.
5. The program with its real page, the simulated phone, sign-in service and anisette server and a
   private Secret Service: the user types the Apple ID and password and then the two-factor code;
   the sign-in service must see that code and the program must remember the account, with the
   password and the account's token in none of its log and store files.
A screenshot of each window is kept in the artifacts folder.
"""
import argparse
import ctypes
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

IDENTIFIER = "com.venrick.palomire.setup"


def start_xvfb(xvfb):
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        [xvfb, "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            raise SystemExit("Xvfb did not report its display")
        number += chunk
    os.close(read_end)
    return server, ":" + number.decode().strip()


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


def screen_image(display, x, y, width, height):
    """The screen's pixels in that rectangle as (width, height, rows of RGB bytes), or None."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetImage.restype = ctypes.c_void_p
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    handle = x11.XOpenDisplay(display.encode())
    if not handle:
        return None
    try:
        image_pointer = x11.XGetImage(handle, x11.XDefaultRootWindow(handle), x, y, width, height, 0xFFFFFFFF, 2)
        if not image_pointer:
            return None
        image = ctypes.cast(image_pointer, ctypes.POINTER(XImage)).contents
        raw = ctypes.string_at(image.data, image.bytes_per_line * image.height)
        rows = []
        for row in range(image.height):
            line = raw[row * image.bytes_per_line:row * image.bytes_per_line + image.width * 4]
            rgb = bytearray(image.width * 3)
            rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
            rows.append(bytes(rgb))
        return image.width, image.height, rows
    finally:
        x11.XCloseDisplay(handle)


def pixel(display, x, y):
    """The colour of one screen pixel as bytes (red, green, blue), or None."""
    image = screen_image(display, x, y, 1, 1)
    return image[2][0] if image else None


def screenshot(display, path):
    """Writes the screen as PNG through Xlib's XGetImage (no image tools needed)."""
    image = screen_image(display, 0, 0, 1280, 800)
    if image is None:
        return False
    width, height, rows = image

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(b"".join(b"\0" + row for row in rows), 6)))
        out.write(chunk(b"IEND", b""))
    return True


class Keyboard:
    """Key presses and pointer clicks through the XTest extension, as a user at the machine."""

    CONTROL, SHIFT, ESCAPE, TAB, RETURN = 0xFFE3, 0xFFE1, 0xFF1B, 0xFF09, 0xFF0D

    def __init__(self, display):
        self.x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XkbKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int, ctypes.c_int]
        self.x11.XkbKeycodeToKeysym.restype = ctypes.c_ulong
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.handle = self.x11.XOpenDisplay(display.encode())
        if not self.handle:
            raise SystemExit("cannot open the display for input")

    def click(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.handle, 0, x, y, 0)
        self.xtst.XTestFakeButtonEvent(self.handle, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.handle, 1, 0, 0)
        self.x11.XFlush(self.handle)

    def press(self, keysym, control=False):
        code = self.x11.XKeysymToKeycode(self.handle, keysym)
        control_code = self.x11.XKeysymToKeycode(self.handle, self.CONTROL)
        if control:
            self.xtst.XTestFakeKeyEvent(self.handle, control_code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.handle, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.handle, code, 0, 0)
        if control:
            self.xtst.XTestFakeKeyEvent(self.handle, control_code, 0, 0)
        self.x11.XFlush(self.handle)

    def type(self, text):
        """Types printable ASCII text, with Shift where the keyboard map puts a character on it."""
        shift_code = self.x11.XKeysymToKeycode(self.handle, self.SHIFT)
        for character in text:
            keysym = ord(character)
            code = self.x11.XKeysymToKeycode(self.handle, keysym)
            if not code:
                raise SystemExit("no key types " + repr(character))
            shifted = self.x11.XkbKeycodeToKeysym(self.handle, code, 0, 0) != keysym
            if shifted:
                self.xtst.XTestFakeKeyEvent(self.handle, shift_code, 1, 0)
            self.xtst.XTestFakeKeyEvent(self.handle, code, 1, 0)
            self.xtst.XTestFakeKeyEvent(self.handle, code, 0, 0)
            if shifted:
                self.xtst.XTestFakeKeyEvent(self.handle, shift_code, 0, 0)
            self.x11.XFlush(self.handle)
            time.sleep(0.02)

    def close(self):
        self.x11.XCloseDisplay(self.handle)


# Two phones below iOS 17.4; the page selects the first, whose apps include two pairing-aware ones.
ROAD_PHONES = [
    {"udid": "00008030-001E1C2A0C11802E", "device_id": 3, "name": "Mia's iPhone", "version": "16.7.2",
     "apps": {"com.example.feather": {"ApplicationType": "User", "CFBundleDisplayName": "Feather"},
              "com.example.sidestore": {"ApplicationType": "User", "CFBundleDisplayName": "SideStore"}}},
    {"udid": "00008101-000A3C1E2E68001E", "device_id": 5, "name": "Work iPhone", "version": "17.3.1",
     "connection": "Network", "network_address": "10020000c0a8010a0000000000000000"},
]


def start_phone(python, source, folder):
    config = os.path.join(folder, "phones.json")
    with open(config, "w") as out:
        json.dump({"phones": ROAD_PHONES}, out)
    socket_path = os.path.join(folder, "usbmuxd.sock")
    record = os.path.join(folder, "record.jsonl")
    phone = subprocess.Popen([python, os.path.join(source, "tests/sim/phone/phone_sim.py"), "--config", config,
                              "--state-dir", os.path.join(folder, "state"), "--record", record,
                              "--unix", socket_path], stdout=subprocess.PIPE)
    line = phone.stdout.readline().decode()
    if not line.startswith("PORT "):
        stop(phone)
        raise SystemExit("the phone simulator did not start")
    return phone, socket_path, record


def phone_records(record, service):
    try:
        with open(record) as handle:
            entries = [json.loads(line) for line in handle if line.strip()]
    except OSError:
        return []
    return [entry for entry in entries if entry.get("service") == service]


def environment(home, display):
    env = {key: value for key, value in os.environ.items() if not key.startswith("PALOMIRE_")}
    env.update({
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "DISPLAY": display,
        "GDK_BACKEND": "x11",
        "NO_AT_BRIDGE": "1",
        # No Secret Service and no phone: both answers are then known.
        "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(home, "no-bus"),
        "USBMUXD_SOCKET_ADDRESS": "UNIX:" + os.path.join(home, "no-usbmuxd"),
        "LIBGL_ALWAYS_SOFTWARE": "1",
    })
    env.pop("WAYLAND_DISPLAY", None)
    return env


def wait_for(predicate, process, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        if process.poll() is not None:
            return predicate()
        time.sleep(0.2)
    return False


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def read_json(path):
    try:
        with open(path) as handle:
            return json.load(handle)
    except (OSError, ValueError):
        return {}


def log_text(home):
    folder = os.path.join(home, "data", IDENTIFIER, "logs")
    if not os.path.isdir(folder):
        return None
    names = sorted(os.listdir(folder))
    text = ""
    for name in names:
        with open(os.path.join(folder, name), errors="replace") as handle:
            text += handle.read()
    return names, text


failures = []


def expect(condition, text):
    if not condition:
        failures.append(text)
        print("FAILED: " + text)


def check_page_run(program, display, artifacts):
    home = tempfile.mkdtemp(prefix="palomire-e2e-")
    try:
        results_file = os.path.join(home, "data", IDENTIFIER, "e2e.json")
        with open(os.path.join(artifacts, "check-program.log"), "w") as output:
            process = subprocess.Popen([program], env=environment(home, display), stdout=output,
                                       stderr=subprocess.STDOUT)
            finished = wait_for(lambda: "afterNavigation" in read_json(results_file), process, 60)
            time.sleep(0.5)
            screenshot(display, os.path.join(artifacts, "check-page.png"))
            running = process.poll() is None
            stop(process)
        expect(finished, "the check page stored its results")
        expect(running, "the program kept running")
        if not finished:
            return
        stored = read_json(results_file)
        results = stored["results"]
        print(json.dumps(stored, indent=2))
        expect(stored["afterNavigation"] == "palomire://localhost/index.html",
               "navigation to another origin was refused")
        expect(results["injected"] is True, "window.__PALOMIRE__ is injected")
        expect(results["version"] == {"ok": True, "value": "1.0.5"}, "app.version answers 1.0.5")
        expect(results["unknown"] == {"ok": False, "value": "Command no_such_command not found"},
               "an unknown command is rejected by name")
        devices = results["devices"]
        expect(devices["ok"] is False and devices["value"].get("type") == "usbmuxd"
               and set(devices["value"]) == {"type", "message"},
               "list_devices without usbmuxd answers the usbmuxd error object")
        keyring = results["keyring"]
        expect(keyring == {"ok": True, "value": False}, "keyring_available answers false without a Secret Service")
        expect(results["forceOff"] == {"ok": True, "value": None}, "force_disable_keyring answers null")
        record = results["logRecord"] or {}
        expect(list(record) == ["level", "message", "target", "timestamp"], "a log-record event reached the page")
        expect(record.get("level") == 4 and record.get("target") == "palomire_setup_lib::secure_storage"
               and record.get("message") == "Keyring has been forcefully disabled by the user.",
               "the record is the switch's warning")
        logs = log_text(home)
        expect(logs is not None and len(logs[0]) == 1 and logs[0][0].startswith("palomire-setup.")
               and logs[0][0].endswith(".log"), "one daily log file")
        if logs:
            expect(record.get("message", "?") in logs[1], "the record is in the log file too")
            expect("\x1b" not in logs[1], "the log file has no colour codes")
    finally:
        shutil.rmtree(home, ignore_errors=True)


def real_page_run(program, display, artifacts):
    home = tempfile.mkdtemp(prefix="palomire-e2e-")
    try:
        with open(os.path.join(artifacts, "program.log"), "w") as output:
            process = subprocess.Popen([program], env=environment(home, display), stdout=output,
                                       stderr=subprocess.STDOUT)
            opened = wait_for(lambda: log_text(home) is not None and log_text(home)[0], process, 30)
            # The page loads its settings store at start; give it a moment to render.
            wait_for(lambda: False, process, 4)
            screenshot(display, os.path.join(artifacts, "program.png"))
            running = process.poll() is None
            stop(process)
        expect(opened, "the program opened its daily log file")
        expect(running, "the program with its page kept running")
    finally:
        shutil.rmtree(home, ignore_errors=True)


def german_first_screen(program, display, artifacts):
    """The real page under a German locale: its first screen is German."""
    home = tempfile.mkdtemp(prefix="palomire-e2e-")
    try:
        results_file = os.path.join(home, "data", IDENTIFIER, "e2e-probe.json")
        env = environment(home, display)
        for key in ("LC_ALL", "LC_MESSAGES", "LANGUAGE"):
            env.pop(key, None)
        env["LANG"] = "de_DE.UTF-8"
        with open(os.path.join(artifacts, "german.log"), "w") as output:
            process = subprocess.Popen([program], env=env, stdout=output, stderr=subprocess.STDOUT)
            finished = wait_for(lambda: "firstScreen" in read_json(results_file), process, 60)
            screenshot(display, os.path.join(artifacts, "german-first-screen.png"))
            stop(process)
        expect(finished, "the page reported its first screen")
        if not finished:
            return
        screen = read_json(results_file)["firstScreen"]
        print(json.dumps(screen, indent=2, ensure_ascii=False))
        expect(screen["rendered"] is True, "the first screen rendered")
        expect(screen["languages"][:1] == ["de-de"] or screen["language"].lower() == "de-de",
               "the web view names German as the user's language")
        expect(screen["lang"] == "de" and screen["dir"] == "ltr", "the document is German, left to right")
        text = screen["text"]
        for words in ("Bring Palomire auf dein iPhone", "Hilfe", "Apple-ID", "Per Kabel anschließen"):
            expect(words in text, "the first screen shows \"" + words + "\"")
        for words in ("Put Palomire on your iPhone", "Help\n"):
            expect(words not in text, "the first screen has no English \"" + words.strip() + "\"")
    finally:
        shutil.rmtree(home, ignore_errors=True)


def private_key_texts(state):
    """Stretches of the simulated phones' pairing keys, as PEM text and as base64 of the PEM."""
    import base64
    import plistlib
    texts = {}
    for phone in ROAD_PHONES:
        with open(os.path.join(state, phone["udid"], "pair_record.plist"), "rb") as handle:
            record = plistlib.load(handle)
        for key in ("HostPrivateKey", "RootPrivateKey"):
            pem = record[key].decode("latin-1")
            body = [line for line in pem.splitlines() if line and not line.startswith("-----")][0]
            # Past the leading bytes that every key of its kind shares.
            texts[key + " of " + phone["udid"] + " (PEM)"] = body[12:52]
            texts[key + " of " + phone["udid"] + " (data)"] = base64.b64encode(record[key]).decode()[60:100]
    return texts


def leaked_keys(home, state):
    """Names of pairing keys found in the program's log and store files."""
    folder = os.path.join(home, "data", IDENTIFIER)
    files = [os.path.join(root, name) for root, _, names in os.walk(os.path.join(folder, "logs")) for name in names]
    files += [os.path.join(folder, name) for name in os.listdir(folder) if name.endswith(".json")] if os.path.isdir(folder) else []
    texts = private_key_texts(state)

    def found_in(content):
        # Encoders may break long base64 lines or escape the breaks in JSON text.
        flat = "".join(content.replace("\\n", "").split())
        return [name for name, text in texts.items() if text in content or text in flat]

    # The scan must find a key written as PEM text and as wrapped property-list data.
    import base64
    import plistlib
    udid = ROAD_PHONES[0]["udid"]
    with open(os.path.join(state, udid, "pair_record.plist"), "rb") as handle:
        key = plistlib.load(handle)["HostPrivateKey"]
    wrapped = "\n\t".join(base64.b64encode(key).decode()[at:at + 68] for at in range(0, 4 * len(key), 68))
    expect("HostPrivateKey of " + udid + " (PEM)" in found_in(key.decode("latin-1")), "the scan finds a PEM key")
    expect("HostPrivateKey of " + udid + " (data)" in found_in("<data>\n\t" + wrapped + "</data>"),
           "the scan finds a key as property-list data")
    leaks = []
    for path in files:
        with open(path, encoding="latin-1") as handle:
            leaks += [name + " in " + path for name in found_in(handle.read())]
    return files, leaks


def real_road_run(program, display, artifacts, python, source):
    home = tempfile.mkdtemp(prefix="palomire-e2e-")
    phone = None
    try:
        phone, socket_path, record = start_phone(python, source, home)
        env = environment(home, display)
        env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + socket_path
        first = ROAD_PHONES[0]["udid"]

        def selected():
            reads = [e for e in phone_records(record, "usbmuxd") if "ReadPairRecord" in e.get("body", "")
                     and first in e.get("body", "")]
            wifi = [e for e in phone_records(record, "lockdown") if e.get("phone") == first
                    and "SetValue" in e.get("body", "")]
            return bool(reads) and bool(wifi)

        def listings():
            return len([e for e in phone_records(record, "usbmuxd") if "ListDevices" in e.get("body", "")])

        def lookups():
            return len([e for e in phone_records(record, "installation_proxy") if e.get("phone") == first])

        keyboard = Keyboard(display)
        with open(os.path.join(artifacts, "road-program.log"), "w") as output:
            process = subprocess.Popen([program], env=env, stdout=output, stderr=subprocess.STDOUT)
            try:
                # At start the page lists the phones and selects the first that needs no remote pairing.
                expect(wait_for(selected, process, 60), "the page selected the first phone below iOS 17.4")
                wait_for(lambda: False, process, 1.5)
                screenshot(display, os.path.join(artifacts, "road-1-phone-selected.png"))
                # A click on the fine print gives the page the keyboard without pressing anything.
                keyboard.click(450, 640)
                wait_for(lambda: False, process, 0.5)
                keyboard.press(ord("p"), control=True)
                expect(wait_for(lambda: lookups() >= 1, process, 30), "the pairing window looked up the phone's apps")
                wait_for(lambda: False, process, 1.5)
                screenshot(display, os.path.join(artifacts, "road-2-pairing-window.png"))
                keyboard.press(Keyboard.ESCAPE)
                wait_for(lambda: False, process, 0.5)
                before = listings()
                keyboard.press(ord("r"), control=True)
                expect(wait_for(lambda: listings() > before, process, 30), "Ctrl+R read the device list again")
                wait_for(lambda: False, process, 1.5)
                screenshot(display, os.path.join(artifacts, "road-3-devices-refreshed.png"))
                # The gear of the top bar opens the settings, whose credential-store check logs a
                # warning here (no Secret Service); the log viewer opens from them.
                keyboard.click(795, 38)
                warning = "Keyring is not available and cannot be enabled."
                expect(wait_for(lambda: warning in (log_text(home) or ([], ""))[1], process, 30),
                       "the settings opened and checked the credential store")
                wait_for(lambda: False, process, 1.5)
                screenshot(display, os.path.join(artifacts, "road-4-settings.png"))
                keyboard.press(ord("l"), control=True)
                wait_for(lambda: False, process, 1.5)
                screenshot(display, os.path.join(artifacts, "road-5-log-viewer.png"))
                expect(process.poll() is None, "the program kept running along the road")
            finally:
                keyboard.close()
                stop(process)
        files, leaks = leaked_keys(home, os.path.join(home, "state"))
        expect(len(files) >= 1, "the road left a log file to scan")
        for leak in leaks:
            expect(False, "no pairing key in the program's files: " + leak)
    finally:
        if phone is not None:
            stop(phone)
        shutil.rmtree(home, ignore_errors=True)


def start_signin(python, source, folder, account):
    """The sign-in service and the anisette server for one account, behind a test CA."""
    certs = os.path.join(folder, "certs")
    subprocess.run([python, os.path.join(source, "tests/sim/signin/make_test_ca.py"), certs], check=True)
    scenario = os.path.join(folder, "signin-scenario.json")
    with open(scenario, "w") as out:
        json.dump({"email": account["email"], "password": account["password"], "protocol": "s2k",
                   "iterations": 1000, "second_factor": "device", "device_code": account["code"],
                   "app_token": account["token"]}, out)
    tls = ["--cert", os.path.join(certs, "server.pem"), "--key", os.path.join(certs, "server.key")]
    record = os.path.join(folder, "signin.jsonl")
    servers, ports = [], []
    for argv in ([os.path.join(source, "tests/sim/signin/server.py"), *tls, "--scenario", scenario, "--record", record],
                 [os.path.join(source, "tests/sim/anisette/server.py"), *tls,
                  "--record", os.path.join(folder, "anisette.jsonl")]):
        server = subprocess.Popen([python, *argv], stdout=subprocess.PIPE)
        servers.append(server)
        line = server.stdout.readline().decode()
        if not line.startswith("PORT "):
            for started in servers:
                stop(started)
            raise SystemExit("a sign-in simulator did not start")
        ports.append(int(line.split()[1]))
    return servers, os.path.join(certs, "ca.pem"), ports[0], ports[1], record


def private_secret_service(source, folder):
    """A private session bus with an unlocked gnome-keyring; it stops when this script ends."""
    made = subprocess.run(["bash", os.path.join(source, "platform/credentials/tests/private_session.sh"), "keyring",
                           folder, str(os.getpid())], capture_output=True, text=True)
    for line in made.stdout.splitlines():
        if line.startswith("DBUS_SESSION_BUS_ADDRESS="):
            return line.split("=", 1)[1]
    raise SystemExit("no private Secret Service: " + made.stderr)


def signin_records(record):
    try:
        with open(record) as handle:
            return [json.loads(line) for line in handle if line.endswith("\n")]
    except OSError:
        return []


def real_signin_run(program, display, artifacts, python, source):
    """The sign-in with a two-factor code in the real window, typed as a user types it."""
    home = tempfile.mkdtemp(prefix="palomire-e2e-")
    account = {"email": "window.tester@example.com", "password": "Window-" + os.urandom(9).hex(),
               "code": "246810", "token": "gs-" + os.urandom(18).hex()}
    servers = []
    try:
        phone, socket_path, phone_record = start_phone(python, source, home)
        servers.append(phone)
        signin, ca, signin_port, anisette_port, record = start_signin(python, source, os.path.join(home, "sims"),
                                                                      account)
        servers += signin
        app_data = os.path.join(home, "data", IDENTIFIER)
        os.makedirs(app_data)
        # The anisette server the page sends with a sign-in, as the user would have set it.
        with open(os.path.join(app_data, "preferences.json"), "w") as out:
            json.dump({"anisetteServer3-1": "https://127.0.0.1:%d" % anisette_port}, out)
        env = environment(home, display)
        env.update({
            "USBMUXD_SOCKET_ADDRESS": "UNIX:" + socket_path,
            "DBUS_SESSION_BUS_ADDRESS": private_secret_service(source, os.path.join(home, "bus")),
            "PALOMIRE_EXTRA_ROOT_CA": ca,
            "PALOMIRE_GSA_LOOKUP_URL": "https://127.0.0.1:%d/grandslam/GsService2/lookup" % signin_port,
            "PALOMIRE_ANISETTE_SERVERS": "https://127.0.0.1:%d" % anisette_port,
            "no_proxy": "127.0.0.1,localhost",
        })
        first = ROAD_PHONES[0]["udid"]

        def selected():
            return any("SetValue" in e.get("body", "") for e in phone_records(phone_record, "lockdown")
                       if e.get("phone") == first)

        def requests(path):
            return [e for e in signin_records(record) if e.get("path", "").startswith(path)]

        def codes():
            return [value for e in requests("/grandslam/GsService2/validate")
                    for key, value in e.get("headers", {}).items() if key.lower() == "security-code"]

        def saved_ids():
            return read_json(os.path.join(app_data, "data.json")).get("ids")

        # The page's background beside the cards: a dialog's backdrop darkens it.
        def backdrop():
            return pixel(display, 20, 400) != plain

        keyboard = Keyboard(display)
        with open(os.path.join(artifacts, "signin-program.log"), "w") as output:
            process = subprocess.Popen([program], env=env, stdout=output, stderr=subprocess.STDOUT)
            try:
                # The page is up once it has selected the phone; the Apple ID step is open then.
                expect(wait_for(selected, process, 60), "the page selected the phone")
                wait_for(lambda: False, process, 1.5)
                plain = pixel(display, 20, 400)
                keyboard.click(450, 332)
                wait_for(lambda: False, process, 0.5)
                keyboard.type(account["email"])
                keyboard.press(Keyboard.TAB)
                keyboard.type(account["password"])
                keyboard.press(Keyboard.RETURN)
                expect(wait_for(lambda: requests("/auth/verify/trusteddevice"), process, 60),
                       "the typed password passed the sign-in service's check")
                expect(wait_for(backdrop, process, 30), "the two-factor dialog opened")
                wait_for(lambda: False, process, 1)
                screenshot(display, os.path.join(artifacts, "signin-1-two-factor.png"))
                # The dialog puts the keyboard into its code field.
                keyboard.type(account["code"])
                keyboard.press(Keyboard.RETURN)
                expect(wait_for(lambda: account["code"] in codes(), process, 30),
                       "the typed code reached the sign-in service")
                expect(wait_for(lambda: saved_ids() == [account["email"]], process, 60),
                       "the sign-in finished and remembered the account")
                expect(wait_for(lambda: not backdrop(), process, 30), "the two-factor dialog closed")
                wait_for(lambda: False, process, 1.5)
                screenshot(display, os.path.join(artifacts, "signin-2-signed-in.png"))
                expect(process.poll() is None, "the program kept running through the sign-in")
            finally:
                keyboard.close()
                stop(process)
        folder = os.path.join(home, "data", IDENTIFIER)
        files = [os.path.join(root, name) for root, _, names in os.walk(os.path.join(folder, "logs"))
                 for name in names]
        files += [os.path.join(folder, name) for name in os.listdir(folder) if name.endswith(".json")]
        expect(len(files) >= 2, "the sign-in left a log file and store files to scan")
        for path in files:
            with open(path, encoding="latin-1") as handle:
                content = handle.read()
            for name in ("password", "token"):
                expect(account[name] not in content, "no account " + name + " in " + path)
    finally:
        for server in servers:
            stop(server)
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--xvfb", required=True)
    parser.add_argument("--check-program", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--probe-program", help="the program with the real page and the first-screen report")
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--source", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    arguments = parser.parse_args()
    os.makedirs(arguments.artifacts, exist_ok=True)
    server, display = start_xvfb(arguments.xvfb)
    try:
        check_page_run(arguments.check_program, display, arguments.artifacts)
        real_page_run(arguments.program, display, arguments.artifacts)
        if arguments.probe_program:
            german_first_screen(arguments.probe_program, display, arguments.artifacts)
        real_road_run(arguments.program, display, arguments.artifacts, arguments.python, arguments.source)
        real_signin_run(arguments.program, display, arguments.artifacts, arguments.python, arguments.source)
    finally:
        server.terminate()
        server.wait()
    print("screenshots in " + arguments.artifacts)
    sys.exit(1 if failures else 0)


main()
