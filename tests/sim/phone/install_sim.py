"""The simulated phone's app installation: the installation proxy's Install, which checks the
staged bundle's code signature with the independent verifier of the signing tests before it
reports "Complete". Staged paths are removed over AFC (afc_service.py).

Phone config keys read here:
  verify_ca (path of the PEM CA that issued the signing certificates; without it nothing is installed),
  team (the team identifier every signature must carry),
  expect_entitlements ({bundle id: entitlements} laid over what the bundle's embedded profile grants),
  install_error (text: every Install is refused with it).
Installed apps are added to the phone's "apps" so that a Lookup finds them.
"""

import os
import plistlib
import subprocess
import tempfile

import afc_service

VERIFIER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "inkseal", "tests",
                        "verifier", "verify_signature.py")


def profile_plist(data):
    """The property list inside a CMS-signed profile, found by its XML markers."""
    start, end = data.find(b"<?xml"), data.find(b"</plist>")
    if start < 0 or end < 0:
        raise ValueError("no property list in the profile")
    return plistlib.loads(data[start:end + len(b"</plist>")])


def signed_bundles(root):
    found = [root]
    for folder in ("PlugIns", "Frameworks"):
        base = os.path.join(root, folder)
        if os.path.isdir(base) and not os.path.islink(base):
            for name in sorted(os.listdir(base)):
                path = os.path.join(base, name)
                if os.path.isdir(path) and not os.path.islink(path) and os.path.exists(os.path.join(path, "Info.plist")):
                    found.extend(signed_bundles(path))
    return found


def verify(phone, staged):
    """None when the bundle verifies; otherwise the verifier's failure lines."""
    ca, team = phone.config.get("verify_ca"), phone.config.get("team")
    if not ca or not team:
        return "the simulated phone has no certificate authority to check signatures against"
    overrides = phone.config.get("expect_entitlements", {})
    args = ["/usr/bin/python3", VERIFIER, "bundle", staged, "--ca", ca, "--team", team]
    with tempfile.TemporaryDirectory() as work:
        for index, bundle in enumerate(signed_bundles(staged)):
            with open(os.path.join(bundle, "Info.plist"), "rb") as source:
                identifier = plistlib.load(source).get("CFBundleIdentifier", "")
            key = "" if bundle == staged else identifier
            profile = os.path.join(bundle, "embedded.mobileprovision")
            entitlements = None
            if os.path.exists(profile):
                args += ["--profile", "%s=%s" % (key, profile)]
                with open(profile, "rb") as source:
                    entitlements = profile_plist(source.read()).get("Entitlements", {})
            if identifier in overrides:
                entitlements = dict(entitlements or {}, **overrides[identifier])
            if entitlements is not None:
                path = os.path.join(work, "%d.plist" % index)
                with open(path, "wb") as out:
                    plistlib.dump(entitlements, out)
                args += ["--entitlements", "%s=%s" % (key, path)]
        done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        return (done.stdout + done.stderr).strip()
    return None


def serve_install(simulator, phone, sock, request):
    package = request.get("PackagePath", "")
    options = request.get("ClientOptions", {})
    staged = afc_service.afc_path(phone.afc_root, package) if isinstance(package, str) else None
    if phone.config.get("install_error"):
        failure = phone.config["install_error"]
    elif options.get("PackageType") != "Developer":
        failure = "PackageType is not Developer"
    elif staged is None or not os.path.isdir(staged):
        failure = "no staged bundle at %s" % package
    else:
        failure = verify(phone, staged)
    simulator.recorder.write(service="install", phone=phone.udid, package=package, verified=failure is None,
                             failure=failure)
    if failure is not None:
        simulator.send_frame(sock, {"Error": "ApplicationVerificationFailed", "ErrorDescription": failure})
        return
    for percent in (5, 40, 90):
        simulator.send_frame(sock, {"PercentComplete": percent, "Status": "Installing"})
    with open(os.path.join(staged, "Info.plist"), "rb") as source:
        info = plistlib.load(source)
    phone.config.setdefault("apps", {})[info.get("CFBundleIdentifier", "")] = {
        "ApplicationType": "User", "CFBundleDisplayName": info.get("CFBundleName", ""),
        "Path": package}
    simulator.send_frame(sock, {"PercentComplete": 100, "Status": "Complete"})
