"""House arrest for the simulated phone: VendDocuments, then AFC rooted at the app's container.

A user app of the phone's "apps" config has a container folder "containers/<bundle id>" beside
the phone's AFC folder, holding "Documents". Any other identifier is refused with the error the
phone gives for an app it cannot find. Options of the phone config:
  vend_error (text: every VendDocuments is refused with it).
"""

import os

SERVICE = "com.apple.mobile.house_arrest"
REFUSED = "InstallationLookupFailed"


def container_root(phone, bundle_id):
    return os.path.join(os.path.dirname(phone.afc_root), "containers", bundle_id)


def serve(simulator, phone, sock):
    request = simulator.read_frame(sock, "house_arrest", phone)
    bundle_id = request.get("Identifier")
    app = phone.config.get("apps", {}).get(bundle_id) if isinstance(bundle_id, str) else None
    if phone.config.get("vend_error"):
        simulator.send_frame(sock, {"Error": phone.config["vend_error"]})
        return
    if request.get("Command") != "VendDocuments" or app is None or app.get("ApplicationType") != "User":
        simulator.send_frame(sock, {"Error": REFUSED})
        return
    root = container_root(phone, bundle_id)
    os.makedirs(os.path.join(root, "Documents"), exist_ok=True)
    simulator.send_frame(sock, {"Status": "Complete"})
    simulator.serve_afc(phone, sock, root=os.path.realpath(root), service="house_arrest_afc")
