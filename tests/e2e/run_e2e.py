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
5. The account's road, in one run of the program with its real page, the simulated phones
   (one from iOS 17.4 on), sign-in service, anisette server and developer services, Debian's
   nginx as the maker's download host and a private Secret Service: the user types the Apple ID,
   the password and the two-factor code; picks the phone from iOS 17.4 on and the phone asks its
   user to trust this computer while the page shows the pairing notice; picks the first phone
   again and installs the maker's app, refreshes it, and sideloads a package picked in GTK's file
   chooser with the path typed after Ctrl+L; opens the certificates and the App IDs; places the
   pairing file into the pairing-aware apps from the keyboard, with the focus ring checked on the
   screen, and exports it through GTK's save dialog; switches the language to German and back. Each stage is checked by what the simulators recorded (the code
   the sign-in service saw, the remote pairing, the downloads, the verified installs, the files
   given to the apps, the requests of the developer services) or the files written. Afterwards
   no password, token, SRP value or private key of the account or the phones is in any of the
   program's log and store files or its output; the program's log is kept beside the screenshots.
A screenshot of each window and stage is kept in the artifacts folder; --only runs one of them.
"""
import argparse
import base64
import hashlib
import json
import os
import plistlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

from cryptography.hazmat.primitives import serialization

from peers import (jsonl, make_packages, phone_records, private_secret_service, start_download_host, start_phone,
                   start_signin, stop, stored_secret)
from xdisplay import Keyboard, colour_run, pixel, screen_image, screenshot, shown_windows, start_xvfb

IDENTIFIER = "com.venrick.palomire.setup"


# Two phones below iOS 17.4; the page selects the first, whose apps include two pairing-aware ones.
ROAD_PHONES = [
    {"udid": "00008030-001E1C2A0C11802E", "device_id": 3, "name": "Mia's iPhone", "version": "16.7.2",
     "apps": {"com.example.feather": {"ApplicationType": "User", "CFBundleDisplayName": "Feather"},
              "com.example.sidestore": {"ApplicationType": "User", "CFBundleDisplayName": "SideStore"}}},
    {"udid": "00008101-000A3C1E2E68001E", "device_id": 5, "name": "Work iPhone", "version": "17.3.1",
     "connection": "Network", "network_address": "10020000c0a8010a0000000000000000"},
]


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


def private_key_texts(state, phones=ROAD_PHONES):
    """Stretches of the simulated phones' pairing keys, as PEM text and as base64 of the PEM."""
    texts = {}
    for phone in phones:
        with open(os.path.join(state, phone["udid"], "pair_record.plist"), "rb") as handle:
            record = plistlib.load(handle)
        for key in ("HostPrivateKey", "RootPrivateKey"):
            pem = record[key].decode("latin-1")
            body = [line for line in pem.splitlines() if line and not line.startswith("-----")][0]
            # Past the leading bytes that every key of its kind shares.
            texts[key + " of " + phone["udid"] + " (PEM)"] = body[12:52]
            texts[key + " of " + phone["udid"] + " (data)"] = base64.b64encode(record[key]).decode()[60:100]
    return texts


def program_files(home, extra=()):
    """The program's log files and store files, and those of `extra` that exist."""
    folder = os.path.join(home, "data", IDENTIFIER)
    files = [os.path.join(root, name) for root, _, names in os.walk(os.path.join(folder, "logs")) for name in names]
    if os.path.isdir(folder):
        files += [os.path.join(folder, name) for name in os.listdir(folder) if name.endswith(".json")]
    return files + [path for path in extra if os.path.exists(path)]


def secrets_found_in(content, texts):
    """The names of the `texts` that `content` holds."""
    # Encoders may break long base64 lines or escape the breaks in JSON text.
    flat = "".join(content.replace("\\n", "").replace("\\r", "").split())
    return [name for name, text in texts.items() if text in content or text in flat]


def check_pairing_key_scanner(state, udid, texts):
    """The scan must find a key written as PEM text and as wrapped property-list data."""
    with open(os.path.join(state, udid, "pair_record.plist"), "rb") as handle:
        key = plistlib.load(handle)["HostPrivateKey"]
    wrapped = "\n\t".join(base64.b64encode(key).decode()[at:at + 68] for at in range(0, 4 * len(key), 68))
    expect("HostPrivateKey of " + udid + " (PEM)" in secrets_found_in(key.decode("latin-1"), texts),
           "the scan finds a PEM key")
    expect("HostPrivateKey of " + udid + " (data)" in secrets_found_in("<data>\n\t" + wrapped + "</data>", texts),
           "the scan finds a key as property-list data")


def leaks_in(files, texts):
    """"<name> in <file>" for each of the `texts` found in one of the `files`."""
    leaks = []
    for path in files:
        with open(path, encoding="latin-1") as handle:
            leaks += [name + " in " + path for name in secrets_found_in(handle.read(), texts)]
    return leaks


def real_road_run(program, display, artifacts, python, source):
    home = tempfile.mkdtemp(prefix="palomire-e2e-")
    phone = None
    try:
        phone, socket_path, record = start_phone(python, source, home, ROAD_PHONES)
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
        files = program_files(home)
        texts = private_key_texts(os.path.join(home, "state"))
        check_pairing_key_scanner(os.path.join(home, "state"), ROAD_PHONES[0]["udid"], texts)
        leaks = leaks_in(files, texts)
        expect(len(files) >= 1, "the road left a log file to scan")
        for leak in leaks:
            expect(False, "no pairing key in the program's files: " + leak)
    finally:
        if phone is not None:
            stop(phone)
        shutil.rmtree(home, ignore_errors=True)


# Places in the window (900 by 660 at the screen's corner) as the page lays them out once the
# user has signed in: the setup card's install button (x, y, width, height, from its corner),
# the first and the last phone card in the open iPhone row.
INSTALL_BUTTON = (106, 192, 184, 30)
FIRST_CARD = (215, 412)
TRAVEL_CARD = (683, 412)
# The pairing window with three apps listed: its "Place In All Apps" and "Export" buttons.
PLACE_ALL_BUTTON = (450, 380)
EXPORT_BUTTON = (450, 450)


def button_rows(display, x, y, colour, reach=40):
    """The first and last row of the run of `colour` in the column x that holds the row y, or None."""
    image = screen_image(display, x, y - reach, 1, 2 * reach + 1)
    if image is None or image[2][reach][:3] != colour:
        return None
    top = bottom = reach
    while top > 0 and image[2][top - 1][:3] == colour:
        top -= 1
    while bottom < 2 * reach and image[2][bottom + 1][:3] == colour:
        bottom += 1
    return y - reach + top, y - reach + bottom


def ring_around(display, left, right, rows, colour, gap=6):
    """Whether a focus ring of `colour` runs along the whole width above and below the rows."""
    top, bottom = rows
    image = screen_image(display, left, top - gap, right - left, bottom - top + 1 + 2 * gap)
    if image is None:
        return False
    lines = image[2]
    whole = lambda line: line == colour * (right - left)  # noqa: E731
    return any(whole(line) for line in lines[:gap]) and any(whole(line) for line in lines[-gap:])
# The settings' language list (below the user's own anisette server), and keys that move in it.
LANGUAGE_LIST = (450, 442)
HOME, DOWN = 0xFF50, 0xFF54
# A GTK window's own background, as the main window shows it while the page is not drawn.
DIALOG_GREY = b"\xf6\xf5\xf4"
TEAM_ID = "XVFBTEAM01"
MAKER_BUNDLE_ID = "com.venrick.palomire." + TEAM_ID
PLAIN_BUNDLE_ID = "com.example.plain." + TEAM_ID
REMOTE_PHONE = {"udid": "00008120-0016D8A21E9A201E", "device_id": 7, "name": "Travel iPhone", "version": "17.5.1",
                "connection": "USB",
                # The user answers the phone's consent notice after a few seconds.
                "remote_pairing": {"consent": "accept", "consent_delay": 4}}


def language_position(source, code):
    """Where the settings list `code`: the page offers its languages sorted by code."""
    with open(os.path.join(source, "ui/src/i18n/languages.ts")) as handle:
        codes = re.findall(r'\{ code: "([a-z_]+)", name: ', handle.read())
    return sorted(codes).index(code)


def account_phones(issuer):
    """The road's phones with, last, one from iOS 17.4 on; the first installs only bundles whose
    signature holds up against the developer services' issuing CA and carries the team."""
    first = dict(ROAD_PHONES[0], verify_ca=issuer, team=TEAM_ID)
    return [first, *ROAD_PHONES[1:], REMOTE_PHONE]


def signer_key_name(email):
    """Where the maker's app keeps the account's signing key, below its Documents."""
    return os.path.join("Signer", hashlib.sha256(email.lower().encode()).hexdigest() + ".key")


def stored_signing_key(bus, email):
    """The account's signing key (PKCS#8 DER) in the program's credential store, or None."""
    digest = hashlib.sha256(email.lower().encode()).hexdigest()
    return stored_secret(bus, "service", "palomire-setup", "user", digest + "/key", "kind", "bytes")


def stored_rppairing(bus, udid):
    """The remote-pairing record the program keeps for the phone, as a dictionary, or None."""
    found = stored_secret(bus, "user", "rppairing1.1_file_" + udid)
    try:
        return plistlib.loads(found) if found else None
    except ValueError:
        return None


def account_secrets(account, signin_record, signing_key, remote_record):
    """Texts of the account's session whose presence in a program file is a leak, by name."""
    texts = {"the account password": account["password"], "the account's token": account["token"]}
    for entry in jsonl(signin_record):
        for key, value in entry.get("headers", {}).items():
            if key.lower() == "x-apple-identity-token":
                session = base64.b64decode(value).decode("utf-8", "replace").split(":")
                if len(session) > 1 and session[1]:
                    texts["the sign-in session token"] = session[1]
        for name, value in re.findall(r"<key>(A2k|M1)</key>\s*<data>\s*([A-Za-z0-9+/=\s]+?)\s*</data>",
                                      entry.get("body", "")):
            texts["the SRP value " + name] = "".join(value.split())[:40]
    if signing_key:
        rsa = serialization.load_der_private_key(signing_key, None).private_bytes(
            serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL, serialization.NoEncryption())
        texts["the signing key (PKCS#8)"] = base64.b64encode(signing_key).decode()[60:100]
        texts["the signing key (PKCS#1)"] = base64.b64encode(rsa).decode()[60:100]
        texts["the signing key (hex)"] = signing_key[60:80].hex()
    if remote_record:
        key = remote_record["private_key"]
        texts["the remote-pairing key (data)"] = base64.b64encode(key).decode()[:40]
        texts["the remote-pairing key (hex)"] = key.hex()
    return {name: text for name, text in texts.items() if len(text) >= 12}


def check_account_scanner(texts, account, signing_key, remote_record):
    """The scan must find the secrets in the encodings a careless write would use."""
    planted = [(json.dumps({"message": "login with " + account["password"]}), "the account password"),
               ("X-Apple-GS-Token: " + account["token"], "the account's token")]
    if signing_key:
        key = serialization.load_der_private_key(signing_key, None)
        for form, name in ((serialization.PrivateFormat.PKCS8, "the signing key (PKCS#8)"),
                           (serialization.PrivateFormat.TraditionalOpenSSL, "the signing key (PKCS#1)")):
            pem = key.private_bytes(serialization.Encoding.PEM, form, serialization.NoEncryption()).decode()
            planted.append((json.dumps({"key": pem}), name))
        planted.append(("key bytes: " + signing_key.hex(), "the signing key (hex)"))
    if remote_record:
        data = base64.b64encode(remote_record["private_key"]).decode()
        planted.append(("<key>private_key</key>\n\t<data>\n\t" + data + "\n\t</data>", "the remote-pairing key (data)"))
    for text, name in planted:
        expect(name in secrets_found_in(text, texts), "the scan finds " + name)


def install_records(phone_record, udid, package):
    return [entry for entry in phone_records(phone_record, "install")
            if entry.get("phone") == udid and entry.get("package") == package]


def expect_installed_once(phone_record, state, udid, package, bundle_id, what):
    installs = install_records(phone_record, udid, package)
    expect(len(installs) == 1 and installs[0].get("verified") is True,
           "the phone installed %s once, after its verifier accepted it: %s" % (what, installs))
    expect(bundle_identifier(state, udid, package) == bundle_id,
           "%s carries the team's bundle identifier" % what)


def maker_downloads(access_log):
    try:
        with open(access_log) as handle:
            return sum(1 for line in handle if line.rstrip("\n").endswith(" /files/Palomire.ipa 200"))
    except OSError:
        return 0


def bundle_identifier(state, udid, package):
    try:
        with open(os.path.join(state, udid, "afc", package, "Info.plist"), "rb") as handle:
            return plistlib.load(handle).get("CFBundleIdentifier")
    except (OSError, ValueError):
        return None


def read_bytes(path):
    try:
        with open(path, "rb") as handle:
            return handle.read()
    except OSError:
        return None


def real_account_run(program, display, artifacts, python, source):
    """The account's road in the real window, typed and clicked as a user does it: the sign-in with
    a two-factor code, a phone from iOS 17.4 on through its consent step, the maker's app installed
    from the download host and refreshed, a package picked in GTK's file chooser sideloaded, the
    team's certificates and App IDs, the pairing file placed from the keyboard and exported, and
    the language."""
    home = tempfile.mkdtemp(prefix="palomire-e2e-")
    account = {"email": "window.tester@example.com", "password": "Window-" + os.urandom(9).hex(),
               "code": "246810", "token": "gs-" + os.urandom(18).hex(), "adsid": "000742-05-window"}
    servers = []
    bus = None
    try:
        sims = os.path.join(home, "sims")
        download_server, download = start_download_host(python, source, sims)
        servers.append(download_server)
        downloads = os.path.join(home, "Downloads")
        package, _ = make_packages(python, source, downloads, download["root"])
        signin, peers = start_signin(python, source, sims, account, download["certs"], TEAM_ID)
        servers += signin
        phones = account_phones(peers["issuer"])
        phone, socket_path, phone_record = start_phone(python, source, home, phones)
        servers.append(phone)
        state = os.path.join(home, "state")
        app_data = os.path.join(home, "data", IDENTIFIER)
        os.makedirs(app_data)
        # The anisette server the page sends with a sign-in, as the user would have set it.
        with open(os.path.join(app_data, "preferences.json"), "w") as out:
            json.dump({"anisetteServer3-1": "https://127.0.0.1:%d" % peers["anisette"]}, out)
        bus = private_secret_service(source, os.path.join(home, "bus"))
        env = environment(home, display)
        # Downloads and extractions go to the temporary folder under fixed names: a folder of
        # its own keeps other tests' programs out of this one's.
        temporary = os.path.join(home, "tmp")
        os.makedirs(temporary)
        env.update({
            "TMPDIR": temporary,
            "GSETTINGS_BACKEND": "memory",
            "USBMUXD_SOCKET_ADDRESS": "UNIX:" + socket_path,
            "DBUS_SESSION_BUS_ADDRESS": bus,
            "PALOMIRE_EXTRA_ROOT_CA": peers["ca"],
            "PALOMIRE_DOWNLOAD_ENDPOINT": "https://127.0.0.1:%d/files" % download["port"],
            "PALOMIRE_GSA_LOOKUP_URL": "https://127.0.0.1:%d/grandslam/GsService2/lookup" % peers["signin"],
            "PALOMIRE_DEVELOPER_SERVICES_URL": "https://127.0.0.1:%d" % peers["services"],
            "PALOMIRE_ANISETTE_SERVERS": "https://127.0.0.1:%d" % peers["anisette"],
            "no_proxy": "127.0.0.1,localhost",
        })
        first, remote = phones[0]["udid"], REMOTE_PHONE["udid"]
        maker_package, plain_package = "PublicStaging/Palomire.app", "PublicStaging/Plain.app"
        documents = os.path.join(state, first, "containers", MAKER_BUNDLE_ID, "Documents")

        def wifi_switches(udid):
            return len([e for e in phone_records(phone_record, "lockdown") if e.get("phone") == udid
                        and "SetValue" in e.get("body", "")])

        def requests(path):
            return [e for e in jsonl(peers["record"]) if e.get("path", "").startswith(path)]

        def codes():
            return [value for e in requests("/grandslam/GsService2/validate")
                    for key, value in e.get("headers", {}).items() if key.lower() == "security-code"]

        def saved_ids():
            return read_json(os.path.join(app_data, "data.json")).get("ids")

        def lookups():
            return len([e for e in phone_records(phone_record, "installation_proxy") if e.get("phone") == first])

        def conversation():
            return [e.get("step") for e in phone_records(phone_record, "remote_pairing") if e.get("phone") == remote]

        def signing_record():
            return read_json(os.path.join(app_data, "signing.json")).get(first)

        def reveals():
            return len([e for e in phone_records(phone_record, "amfi") if e.get("phone") == first])

        def service_actions():
            return [e.get("action") for e in jsonl(peers["services_record"])]

        # The page's background beside the cards: a dialog's backdrop darkens it.
        def backdrop():
            return pixel(display, 20, 400) != plain

        def shot(name):
            screenshot(display, os.path.join(artifacts, "account-" + name + ".png"))

        def settle(seconds=1.5):
            wait_for(lambda: False, process, seconds)

        def type_path(path):
            """Types a path into a file chooser's entry, waiting for each folder to load."""
            parts = path.split("/")
            keyboard.type(parts[0])
            for part in parts[1:]:
                keyboard.type("/")
                settle(1.5)
                keyboard.type(part)
            settle(1)

        def page_shown():
            """Waits for the page to be drawn again after a GTK dialog over it has closed."""
            drawn = lambda: pixel(display, 20, 400) != DIALOG_GREY  # noqa: E731
            if wait_for(drawn, process, 10):
                return True
            # Seen once under load: the page stayed undrawn after a dialog closed. A user would
            # move the pointer over the window; so does this test, once, before it gives up.
            print("the page was not drawn again within 10 s; moving the pointer over it")
            keyboard.move(860, 600)
            keyboard.move(870, 610)
            return wait_for(drawn, process, 30)

        def open_pairing_window():
            looked_up = lookups()
            keyboard.press(ord("p"), control=True)
            expect(wait_for(lambda: lookups() > looked_up, process, 60), "the pairing window looked up the phone's apps")
            expect(wait_for(backdrop, process, 30), "the pairing window opened")
            settle()

        def dismiss():
            """Closes the finished operation's window from the keyboard, as often as it takes."""
            for _ in range(20):
                keyboard.press(Keyboard.ESCAPE)
                if wait_for(lambda: not backdrop(), process, 3):
                    return True
            return False

        keyboard = Keyboard(display)
        with open(os.path.join(artifacts, "account-program.log"), "w") as output:
            process = subprocess.Popen([os.path.abspath(program)], env=env, cwd=home, stdout=output,
                                       stderr=subprocess.STDOUT)
            try:
                # The page is up once it has selected the phone; the Apple ID step is open then.
                expect(wait_for(lambda: wifi_switches(first) >= 1, process, 60), "the page selected the phone")
                settle()
                plain = pixel(display, 20, 400)
                keyboard.click(450, 332)
                settle(0.5)
                keyboard.type(account["email"])
                keyboard.press(Keyboard.TAB)
                keyboard.type(account["password"])
                keyboard.press(Keyboard.RETURN)
                expect(wait_for(lambda: requests("/auth/verify/trusteddevice"), process, 60),
                       "the typed password passed the sign-in service's check")
                expect(wait_for(backdrop, process, 30), "the two-factor dialog opened")
                settle(1)
                shot("01-two-factor")
                # The dialog puts the keyboard into its code field.
                keyboard.type(account["code"])
                keyboard.press(Keyboard.RETURN)
                expect(wait_for(lambda: account["code"] in codes(), process, 30),
                       "the typed code reached the sign-in service")
                expect(wait_for(lambda: saved_ids() == [account["email"]], process, 60),
                       "the sign-in finished and remembered the account")
                expect(wait_for(lambda: not backdrop(), process, 30), "the two-factor dialog closed")
                settle()
                shot("02-signed-in")
                # The setup card's button names the selected phone.
                first_selected = screen_image(display, *INSTALL_BUTTON)
                accent = pixel(display, INSTALL_BUTTON[0] + 4, INSTALL_BUTTON[1] + INSTALL_BUTTON[3] // 2)

                # The phone from iOS 17.4 on: the iPhone row opens, the user picks the phone, the
                # page shows the pairing notice while the phone asks its user to trust this computer.
                expect(conversation() == [], "nothing paired remotely before the user picks the phone")
                closed_row = pixel(display, *TRAVEL_CARD)
                keyboard.click(769, 349)
                expect(wait_for(lambda: pixel(display, *TRAVEL_CARD) != closed_row, process, 30),
                       "the iPhone row opened and lists the phones")
                settle(0.5)
                keyboard.click(*TRAVEL_CARD)
                expect(wait_for(lambda: "awaiting_consent" in conversation(), process, 60),
                       "the phone asked its user to trust this computer")
                expect(wait_for(backdrop, process, 30), "the page showed the pairing notice")
                # Until the user answers on the phone, the selection waits and the notice stays.
                if "consent_given" not in conversation():
                    expect(backdrop(), "the notice stays while the phone waits")
                shot("03-consent-notice")
                expect(wait_for(lambda: stored_rppairing(bus, remote) is not None, process, 90),
                       "the remote pairing finished and its record is stored")
                expect(wait_for(lambda: not backdrop(), process, 30), "the pairing notice closed")
                expect(wait_for(lambda: screen_image(display, *INSTALL_BUTTON) != first_selected, process, 30),
                       "the setup card names the phone from iOS 17.4 on")
                settle()
                shot("04-remote-phone-selected")
                remote_selected = screen_image(display, *INSTALL_BUTTON)
                check_remote_pairing(phone_record, state, remote, stored_rppairing(bus, remote))

                # Back to the phone below iOS 17.4 for the installs.
                switched = wifi_switches(first)
                keyboard.click(*FIRST_CARD)
                expect(wait_for(lambda: wifi_switches(first) > switched, process, 60),
                       "the page selected the first phone again")
                expect(wait_for(lambda: screen_image(display, *INSTALL_BUTTON) != remote_selected, process, 30),
                       "the setup card names another phone again")
                settle()

                # The maker's app: downloaded, signed, installed, given the pairing file and the
                # signing key, and the Developer Mode switch revealed.
                keyboard.click(INSTALL_BUTTON[0] + INSTALL_BUTTON[2] // 2, INSTALL_BUTTON[1] + INSTALL_BUTTON[3] // 2)
                expect(wait_for(lambda: reveals() >= 1 and signing_record() is not None, process, 180),
                       "the maker's app was installed and its signing recorded")
                settle()
                shot("05-maker-installed")
                expect_installed_once(phone_record, state, first, maker_package, MAKER_BUNDLE_ID, "the maker's app")
                expect(maker_downloads(download["access_log"]) == 1, "the package came from the download host")
                check_pairing_file(os.path.join(documents, "rp_pairing_file.plist"), state, first)
                key = stored_signing_key(bus, account["email"])
                expect(key is not None, "the account's signing key is in the program's credential store")
                expect(key is not None and read_bytes(os.path.join(documents, signer_key_name(account["email"]))) == key,
                       "the app got the account's signing key")
                expect(reveals() == 1, "one Developer Mode reveal request")
                registered = [e for e in jsonl(peers["services_record"]) if e.get("action") == "addAppId"]
                expect(any("<string>" + MAKER_BUNDLE_ID + "</string>" in e.get("body", "") for e in registered),
                       "the developer services registered the app's identifier")
                expect([e for e in jsonl(peers["services_record"]) if e.get("envelope_error") or not e.get("action")]
                       == [], "the developer services accepted every request")
                record = signing_record() or {}
                expect(record.get("deviceName") == phones[0]["name"] and record.get("appleId") == account["email"],
                       "the signing record names the phone and the account: %s" % record)
                expect(record.get("expiresAt") == record.get("signedAt", 0) + 7 * 86400,
                       "the signature lasts a week")
                expect(dismiss(), "the operation's window closed")
                settle()
                shot("06-status-card")

                # The refresh signs and installs the app again and hands the signing key over
                # again: take it away first. Records count whole seconds; past the next one, the
                # refresh's record must be later.
                key_file = os.path.join(documents, signer_key_name(account["email"]))
                if os.path.exists(key_file):
                    os.remove(key_file)
                before = record.get("signedAt", 0)
                wait_for(lambda: time.time() >= before + 1.2, process, 5)
                # The card's text, and so its height, changes with the dates: its primary button
                # is found by its colour, with the pointer away from it.
                keyboard.move(860, 600)
                settle(0.5)
                refresh_button = colour_run(display, 210, 150, 300, accent)
                expect(refresh_button is not None, "the status card shows its refresh button")
                keyboard.click(261, refresh_button or 191)
                expect(wait_for(lambda: (signing_record() or {}).get("signedAt", 0) > before
                                and read_bytes(key_file) is not None, process, 180),
                       "the refresh signed the app again and handed the key over")
                settle()
                shot("07-maker-refreshed")
                installs = install_records(phone_record, first, maker_package)
                expect(len(installs) == 2 and installs[-1].get("verified") is True,
                       "the phone installed the refreshed app after its verifier accepted it: %s" % installs[1:])
                expect(maker_downloads(download["access_log"]) == 2, "the refresh fetched the package again")
                expect(key is not None and read_bytes(key_file) == key, "the signing key is back in the app")
                expect(reveals() == 1, "a refresh reveals nothing")
                record = signing_record() or {}
                expect(record.get("expiresAt") == record.get("signedAt", 0) + 7 * 86400
                       and record.get("refreshDueAt") == record.get("signedAt", 0) + 5 * 86400,
                       "the refreshed signature lasts a week and is due again in five days")
                expect(dismiss(), "the refresh's window closed")
                settle()

                # A picked package: the settings' tool opens GTK's file chooser, where the user
                # types the package's path after Ctrl+L.
                keyboard.click(795, 38)
                expect(wait_for(backdrop, process, 30), "the settings opened")
                settle(1)
                windows = len(shown_windows(display))
                keyboard.click(450, 237)
                expect(wait_for(lambda: len(shown_windows(display)) > windows, process, 30),
                       "the file chooser opened")
                settle()
                shot("08-file-chooser")
                # The location entry completes a name once its folder has loaded; a completion
                # that comes while the user types on lands inside the text. So the user waits
                # for each folder before typing into it. Should the chooser still stay open (an
                # error window about a mistyped folder over it), the user closes the error,
                # selects the text and types it again, into folders loaded by then.
                typed_path = "~/" + os.path.relpath(package, home)
                closed = False
                for attempt in range(3):
                    keyboard.press(ord("l"), control=True)
                    settle(0.5)
                    keyboard.press(ord("a"), control=True)
                    type_path(typed_path)
                    if attempt == 0:
                        shot("09-path-typed")
                    keyboard.press(Keyboard.RETURN)
                    closed = wait_for(lambda: len(shown_windows(display)) == windows, process, 10)
                    if closed:
                        break
                    print("the file chooser is still open after attempt %d" % (attempt + 1))
                    screenshot(display, os.path.join(artifacts, "account-09-path-typed-again-%d.png" % (attempt + 1)))
                    if len(shown_windows(display)) > windows + 1:
                        keyboard.press(Keyboard.RETURN)
                        wait_for(lambda: len(shown_windows(display)) <= windows + 1, process, 10)
                expect(closed, "the file chooser closed")
                expect(page_shown(), "the window shows the page again")
                expect(closed and wait_for(lambda: install_records(phone_record, first, plain_package), process, 180),
                       "the picked package was installed")
                settle()
                shot("10-sideloaded")
                expect_installed_once(phone_record, state, first, plain_package, PLAIN_BUNDLE_ID, "the picked package")
                expect(os.path.exists(package), "the picked package is left where it was")
                expect((signing_record() or {}).get("signedAt") == record.get("signedAt"),
                       "a sideload leaves the phone's signing record alone")
                actions = service_actions()
                expect(any("<string>" + PLAIN_BUNDLE_ID + "</string>" in e.get("body", "")
                           for e in jsonl(peers["services_record"]) if e.get("action") == "addAppId"),
                       "the developer services registered the package's identifier")
                expect(actions.count("submitDevelopmentCSR") == 1 and actions.count("addDevice") == 1,
                       "one certificate and one device registration served the whole road: %s" % actions)
                expect(dismiss(), "the sideload's window closed")

                # The team's certificates and App IDs, from their shortcuts: each window asks the
                # developer services when it opens and closes with Escape.
                for letter, action, name in (("c", "listAllDevelopmentCerts", "11-certificates"),
                                             ("a", "listAppIds", "12-app-ids")):
                    asked = service_actions().count(action)
                    keyboard.press(ord(letter), control=True, shift=True)
                    expect(wait_for(lambda: service_actions().count(action) > asked, process, 60),
                           "Ctrl+Shift+" + letter.upper() + " asked the developer services for " + action)
                    expect(wait_for(backdrop, process, 30), "the " + name[3:] + " window opened")
                    settle()
                    shot(name)
                    expect(dismiss(), "the " + name[3:] + " window closed")

                # The pairing window, which lists three pairing-aware apps here (the maker's app
                # among them): one button places the pairing file into all of them, another
                # exports it through GTK's save dialog after a confirmation.
                containers = os.path.join(state, first, "containers")
                placed = [os.path.join(containers, "com.example.feather", "Documents", "pairingFile.plist")]
                placed += [os.path.join(containers, "com.example.sidestore", "Documents", name) for name in
                           ("ALTPairingFile.mobiledevicepairing", "PairingFile_RemoteRP.plist",
                            "PairingFile_Lockdown.plist")]
                open_pairing_window()
                # The window opens with the keyboard in it and no ring shown: Tab walks its controls
                # up to "Place In All Apps", whose ring shows; Shift+Tab walks back round the window
                # to it, and Enter presses it. The button is found by its colour once the apps are
                # listed; after each key the window is drawn anew with the ring moved.
                keyboard.move(860, 600)
                place_all = lambda: button_rows(display, 120, PLACE_ALL_BUTTON[1], accent)  # noqa: E731
                expect(wait_for(lambda: place_all() is not None, process, 30), "the pairing window lists the apps")
                rows = place_all() or (PLACE_ALL_BUTTON[1] - 16, PLACE_ALL_BUTTON[1] + 16)
                ringed = lambda: ring_around(display, 200, 700, rows, accent)  # noqa: E731
                window_area = lambda: screen_image(display, 80, 150, 740, 360)  # noqa: E731

                def walk_to_place_all(shift):
                    for _ in range(20):
                        drawn = window_area()
                        keyboard.press(Keyboard.TAB, shift=shift)
                        wait_for(lambda: window_area() != drawn, process, 10)
                        if ringed():
                            return True
                    return False

                expect(not ringed(), "no focus ring around \"Place In All Apps\" before a key moves the focus")
                expect(walk_to_place_all(False), "Tab reached \"Place In All Apps\" with a focus ring shown")
                shot("13-pairing-focus")
                keyboard.press(Keyboard.TAB, shift=True)
                expect(wait_for(lambda: not ringed(), process, 30), "Shift+Tab moved the focus off")
                expect(walk_to_place_all(True), "Shift+Tab went round the window back to \"Place In All Apps\"")
                keyboard.press(Keyboard.RETURN)
                expect(wait_for(lambda: all(read_bytes(path) for path in placed), process, 60),
                       "the pairing file was placed into the pairing-aware apps")
                settle()
                shot("13-pairing-placed")
                keyboard.press(Keyboard.ESCAPE)
                expect(wait_for(lambda: not backdrop(), process, 30), "the pairing window closed")
                settle(0.5)
                open_pairing_window()
                keyboard.click(*EXPORT_BUTTON)
                settle()
                shot("14-export-confirmation")
                # Enter presses the confirmation's default button.
                windows = len(shown_windows(display))
                keyboard.press(Keyboard.RETURN)
                expect(wait_for(lambda: len(shown_windows(display)) > windows, process, 30), "the save dialog opened")
                settle()
                exported = os.path.join(home, "exported", "pairing.plist")
                os.makedirs(os.path.dirname(exported))
                keyboard.press(ord("a"), control=True)
                type_path("~/" + os.path.relpath(exported, home))
                shot("15-save-dialog")
                keyboard.press(Keyboard.RETURN)
                expect(wait_for(lambda: len(shown_windows(display)) == windows, process, 30), "the save dialog closed")
                expect(page_shown(), "the window shows the page again")
                expect(wait_for(lambda: read_bytes(exported), process, 30), "the pairing file was exported")
                settle()
                shot("16-pairing-exported")
                expect(os.path.exists(exported) and os.stat(exported).st_mode & 0o777 == 0o600,
                       "only its owner may read the exported pairing file")
                check_pairing_file(exported, state, first)
                for path in placed:
                    expect(read_bytes(path) == read_bytes(exported), "the app got the exported bytes: " + path)
                expect(not os.path.exists(os.path.join(containers, "com.example.plain." + TEAM_ID)),
                       "apps that take no pairing file get none")
                keyboard.press(Keyboard.ESCAPE)
                expect(wait_for(lambda: not backdrop(), process, 30), "the pairing window closed")

                # The language, in the settings: the list opens on a click, the keys move in it
                # and Enter chooses; the focus is back on the list's button then, where a key
                # opens it again.
                keyboard.click(795, 38)
                expect(wait_for(backdrop, process, 30), "the settings opened")
                settle(1)
                keyboard.click(*LANGUAGE_LIST)
                for code, name in (("de", "17-german-settings"), ("en", None)):
                    settle(0.5)
                    keyboard.press(HOME)
                    for _ in range(language_position(source, code)):
                        keyboard.press(DOWN)
                    keyboard.press(Keyboard.RETURN)
                    expect(wait_for(lambda: read_json(os.path.join(app_data, "preferences.json")).get("lang") == code,
                                    process, 30), "the choice of " + code + " is in the program's store file")
                    if name:
                        settle()
                        shot(name)
                        keyboard.press(DOWN)
                expect(dismiss(), "the settings closed")
                expect(process.poll() is None, "the program kept running along the road")
            finally:
                keyboard.close()
                stop(process)
        # The program's daily log is kept beside the screenshots, for a failure's reader.
        kept = os.path.join(artifacts, "account-logs")
        shutil.rmtree(kept, ignore_errors=True)
        if os.path.isdir(os.path.join(app_data, "logs")):
            shutil.copytree(os.path.join(app_data, "logs"), kept)
        files = program_files(home, [os.path.join(artifacts, "account-program.log")])
        expect(len(files) >= 3, "the road left log and store files to scan")
        signing_key = stored_signing_key(bus, account["email"])
        remote_record = stored_rppairing(bus, remote)
        texts = account_secrets(account, peers["record"], signing_key, remote_record)
        for name in ("the SRP value A2k", "the SRP value M1", "the sign-in session token", "the signing key (PKCS#8)",
                     "the remote-pairing key (data)"):
            expect(name in texts, "the scan looks for " + name)
        texts.update(private_key_texts(state, phones))
        check_pairing_key_scanner(state, first, texts)
        check_account_scanner(texts, account, signing_key, remote_record)
        for leak in leaks_in(files, texts):
            expect(False, "no secret in the program's files: " + leak)
    finally:
        for server in servers:
            stop(server)
        shutil.rmtree(home, ignore_errors=True)


def check_remote_pairing(phone_record, state, udid, record):
    """One pair-setup after one consent, which registered this computer's key with the phone."""
    entries = [e for e in phone_records(phone_record, "remote_pairing") if e.get("phone") == udid]
    steps = [e.get("step") for e in entries]
    expect(steps.count("awaiting_consent") == 1, "one consent: %s" % steps)
    expect("consent_given" in steps and steps.index("consent_given") > steps.index("awaiting_consent"),
           "the consent came before the rest of the pairing: %s" % steps)
    expect([e.get("state") for e in entries if e.get("step") == "setupManualPairing"] == [1, 3, 5], "one pair-setup")
    identity = [e for e in entries if e.get("step") == "host_identity"]
    expect(len(identity) == 1 and identity[0].get("signature_ok") is True, "the phone checked the host's signature")
    hosts = read_json(os.path.join(state, udid, "remote_pairing_hosts.json"))
    expect(record is not None and list(record) == ["public_key", "private_key", "identifier", "alt_irk"],
           "the stored remote-pairing record has its four fields")
    if identity and record:
        expect(list(hosts) == [identity[0]["identifier"]] and record["identifier"] == identity[0]["identifier"],
               "the phone keeps this computer as its one paired host")
        expect(hosts.get(record["identifier"]) == record["public_key"].hex(), "the phone knows the stored key")


def check_pairing_file(path, state, udid):
    """The file the app got is the phone's pairing file."""
    try:
        with open(path, "rb") as handle:
            placed = plistlib.load(handle)
        with open(os.path.join(state, udid, "pair_record.plist"), "rb") as handle:
            record = plistlib.load(handle)
    except (OSError, ValueError) as error:
        expect(False, "the app got the phone's pairing file: %s" % error)
        return
    for key in ("HostID", "SystemBUID", "HostPrivateKey", "RootPrivateKey", "UDID"):
        expect(placed.get(key) == record.get(key), "the app's pairing file holds the phone's " + key)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--xvfb", required=True)
    parser.add_argument("--check-program", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--probe-program", help="the program with the real page and the first-screen report")
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--source", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    parser.add_argument("--only", choices=["check", "page", "german", "device", "account"],
                        help="run one of the program runs (all of them by default)")
    arguments = parser.parse_args()
    os.makedirs(arguments.artifacts, exist_ok=True)
    # Screenshots of an earlier run would pass for this one's.
    for name in os.listdir(arguments.artifacts):
        if name.endswith(".png"):
            os.remove(os.path.join(arguments.artifacts, name))
    wanted = lambda name: arguments.only in (None, name)  # noqa: E731
    server, display = start_xvfb(arguments.xvfb)
    try:
        if wanted("check"):
            check_page_run(arguments.check_program, display, arguments.artifacts)
        if wanted("page"):
            real_page_run(arguments.program, display, arguments.artifacts)
        if arguments.probe_program and wanted("german"):
            german_first_screen(arguments.probe_program, display, arguments.artifacts)
        if wanted("device"):
            real_road_run(arguments.program, display, arguments.artifacts, arguments.python, arguments.source)
        if wanted("account"):
            real_account_run(arguments.program, display, arguments.artifacts, arguments.python, arguments.source)
    finally:
        server.terminate()
        server.wait()
    print("screenshots in " + arguments.artifacts)
    sys.exit(1 if failures else 0)


main()
