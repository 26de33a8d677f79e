#!/usr/bin/python3
"""A simulated Apple developer-services endpoint over HTTPS.

The property-list actions under /services/QH65B2/ (teams, devices, App IDs with a weekly quota,
application groups, development certificates issued from the submitted CSR by a test CA up to
a limit, team provisioning profiles CMS-signed by that CA) and the JSON PATCH route
/services/v1/bundleIds/<id>. Every request's envelope is checked: the anisette headers, the
X-Apple-GS-Token and X-Apple-I-Identity-Id values, the content types and the plist body's
leading keys. An unknown action is answered as a web server answers an unknown page.

Usage: server.py --cert C --key K --scenario scenario.json --record record.jsonl --issuer issuer.pem
Prints "PORT <n>" once it listens on 127.0.0.1. Every request is appended to the record file
as one JSON line; the PEM of the issuing test CA is written to --issuer.

Scenario keys (all optional): token, adsid, teams, devices, app_ids, groups, certificates,
app_id_quota, app_ids_added_this_week, max_certs, patch_status, and canned: {action: {"status":
n, "reply": {...}} or {"status": n, "body": "text"}} to answer an action with a fixed reply.
In canned replies, app_ids and certificates {"$data": base64} stands for data and
{"$date": "ISO text"} for a date.
"""
import base64
import datetime
import json
import os
import plistlib
import re
import secrets
import sys
import uuid
from urllib.parse import parse_qs, urlsplit

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import pkcs7
from cryptography.x509.oid import NameOID

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from https_server import RecordingHandler, RecordingState, parse_arguments, serve_tls  # noqa: E402

CLIENT_ID = "XABBG36SBA"
PROTOCOL = "QH65B2"
PLIST_TYPE = "text/x-xml-plist"
JSON_API_TYPE = "application/vnd.api+json"
ENVELOPE_KEYS = ["clientId", "protocolVersion", "requestId", "userLocale"]
PLATFORMS = ("ios", "tvos", "watchos")
APP_GROUPS = "APG3427HIY"

SESSION_EXPIRED = (1100, "Your session has expired. Please log in.")
TEAM_UNKNOWN = (1200, "No team with that ID is available.")
DEVICE_EXISTS = 35
CERT_LIMIT = 7460
CERT_UNKNOWN = 7252
CSR_INVALID = 7251
APP_ID_QUOTA = 9401
APP_ID_TAKEN = 9120
APP_ID_UNKNOWN = 9100
GROUP_TAKEN = 9130
GROUP_UNKNOWN = 9131
GROUPS_OFF = 9132

LOWER_UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
UPPER_UUID = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")


def now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def service_id(length: int = 10) -> str:
    alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
    return "".join(secrets.choice(alphabet) for _ in range(length))


def decode_canned(value):
    """Turns the JSON stand-ins for data and dates into plist values."""
    if isinstance(value, dict):
        if set(value) == {"$data"}:
            return base64.b64decode(value["$data"])
        if set(value) == {"$date"}:
            return datetime.datetime.fromisoformat(value["$date"].replace("Z", "+00:00")).replace(tzinfo=None)
        return {k: decode_canned(v) for k, v in value.items()}
    if isinstance(value, list):
        return [decode_canned(v) for v in value]
    return value


class Issuer:
    """The test CA that issues development certificates and signs provisioning profiles."""

    def __init__(self):
        self.key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Palomire Test Developer Relations CA")])
        start = now() - datetime.timedelta(days=1)
        self.cert = (
            x509.CertificateBuilder()
            .subject_name(name)
            .issuer_name(name)
            .public_key(self.key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(start)
            .not_valid_after(start + datetime.timedelta(days=400))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(True, False, False, False, False, True, True, False, False), critical=True)
            .sign(self.key, hashes.SHA256())
        )

    def issue(self, csr: x509.CertificateSigningRequest, team: dict) -> x509.Certificate:
        start = now()
        subject = x509.Name(
            [
                x509.NameAttribute(NameOID.USER_ID, team["teamId"]),
                x509.NameAttribute(NameOID.COMMON_NAME, f"Apple Development: {team.get('name', 'Team')}"),
                x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, team["teamId"]),
                x509.NameAttribute(NameOID.ORGANIZATION_NAME, team.get("name", "Team")),
            ]
        )
        return (
            x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(self.cert.subject)
            .public_key(csr.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(start)
            .not_valid_after(start + datetime.timedelta(days=365))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False, False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.CODE_SIGNING]), critical=True)
            .sign(self.key, hashes.SHA256())
        )

    def sign_profile(self, content: bytes) -> bytes:
        return (
            pkcs7.PKCS7SignatureBuilder()
            .set_data(content)
            .add_signer(self.cert, self.key, hashes.SHA256())
            .sign(serialization.Encoding.DER, [pkcs7.PKCS7Options.Binary])
        )


class State(RecordingState):
    def __init__(self, scenario: dict, record_path: str):
        super().__init__(record_path)
        self.scenario = scenario
        self.issuer = Issuer()
        self.token = scenario.get("token", "gs-token")
        self.adsid = scenario.get("adsid", "000123-05-abcd")
        self.teams = scenario.get("teams", [{"name": "Test Team", "teamId": "TEAM123456", "type": "Individual", "status": "active"}])
        team_ids = [t["teamId"] for t in self.teams]
        self.devices = {t: list(scenario.get("devices", [])) for t in team_ids}
        self.app_ids = {t: [decode_canned(a) for a in scenario.get("app_ids", [])] for t in team_ids}
        self.groups = {t: [dict(g) for g in scenario.get("groups", [])] for t in team_ids}
        self.certs = {t: [decode_canned(c) for c in scenario.get("certificates", [])] for t in team_ids}
        self.assignments = []
        self.added_this_week = {t: scenario.get("app_ids_added_this_week", 0) for t in team_ids}
        self.capabilities = {}


class Refused(Exception):
    """A request whose envelope the simulator does not accept."""


class Handler(RecordingHandler):
    state: State = None  # set in main

    # -- plumbing -------------------------------------------------------------------------------
    def plist(self, value: dict, status: int = 200) -> None:
        self.reply(status, plistlib.dumps(value, fmt=plistlib.FMT_XML, sort_keys=False), PLIST_TYPE)

    def result(self, key: str = None, value=None, **extra) -> None:
        reply = {"creationTimestamp": now().replace(tzinfo=None), "resultCode": 0, "userLocale": "en_US",
                 "protocolVersion": PROTOCOL, "requestUrl": self.path, "responseId": str(uuid.uuid4())}
        if key is not None:
            reply[key] = value
        reply.update(extra)
        self.plist(reply)

    def error(self, code_and_text) -> None:
        code, text = code_and_text
        self.plist({"creationTimestamp": now().replace(tzinfo=None), "resultCode": code, "resultString": text,
                    "userString": text, "protocolVersion": PROTOCOL, "requestUrl": self.path,
                    "responseId": str(uuid.uuid4())})

    def not_found(self) -> None:
        self.reply(404, b"<html><body><h1>Not Found</h1></body></html>", "text/html")

    def check_headers(self, content_type: str) -> None:
        h = self.headers
        for name in ("X-Apple-I-MD", "X-Apple-I-MD-M", "X-Mme-Device-Id", "X-Mme-Client-Info", "User-Agent"):
            if not h.get(name):
                raise Refused(f"missing header {name}")
        if h.get("X-Xcode-Version") is None or h.get("X-Apple-App-Info") != "com.apple.gs.xcode.auth":
            raise Refused("missing the Xcode headers")
        for name in ("Content-Type", "Accept"):
            if len(h.get_all(name) or []) != 1 or h.get(name) != content_type:
                raise Refused(f"{name} is {h.get_all(name)}, not {content_type}")

    def session_ok(self) -> bool:
        return (self.headers.get("X-Apple-GS-Token") == self.state.token
                and self.headers.get("X-Apple-I-Identity-Id") == self.state.adsid)

    # -- routes ---------------------------------------------------------------------------------
    def do_PATCH(self):
        body = self.body()
        match = re.fullmatch(r"/services/v1/bundleIds/([^/?]+)", self.path)
        try:
            if match is None:
                self.note(body)
                return self.not_found()
            self.check_headers(JSON_API_TYPE)
        except Refused as refused:
            self.note(body, envelope_error=str(refused))
            return self.reply(400, str(refused).encode(), "text/plain")
        self.note(body, action="bundleIds")
        if not self.session_ok():
            return self.reply(401, b'{"errors":[{"status":"401","code":"NOT_AUTHORIZED"}]}', JSON_API_TYPE)
        try:
            data = json.loads(body)["data"]
            capability = data["relationships"]["bundleIdCapabilities"]["data"][0]
        except (ValueError, KeyError, IndexError, TypeError) as error:
            return self.reply(400, f'{{"errors":[{{"status":"400","detail":"{error}"}}]}}'.encode(), JSON_API_TYPE)
        app_id = next((a for t in self.state.app_ids.values() for a in t if a["appIdId"] == match.group(1)), None)
        if app_id is None or data.get("id") != match.group(1):
            return self.reply(404, b'{"errors":[{"status":"404","code":"NOT_FOUND"}]}', JSON_API_TYPE)
        status = self.state.scenario.get("patch_status", 200)
        if status >= 400:
            return self.reply(status, b'{"errors":[{"status":"%d"}]}' % status, JSON_API_TYPE)
        with self.state.lock:
            self.state.capabilities.setdefault(app_id["appIdId"], []).append(
                capability["relationships"]["capability"]["data"]["id"])
        answer = {"data": {"type": "bundleIds", "id": app_id["appIdId"],
                           "attributes": {"identifier": app_id["identifier"], "name": app_id["name"]}}}
        return self.reply(status, json.dumps(answer).encode(), JSON_API_TYPE)

    def do_GET(self):
        self.note(b"")
        return self.not_found()

    def do_POST(self):
        body = self.body()
        parts = urlsplit(self.path)
        match = re.fullmatch(r"/services/" + PROTOCOL + r"/(?:(ios|tvos|watchos)/)?([A-Za-z]+)\.action", parts.path)
        if match is None:
            self.note(body)
            return self.not_found()
        platform, action = match.group(1), match.group(2)
        handler = ACTIONS.get(action)
        if handler is None or (action == "listTeams") != (platform is None):
            self.note(body, action=action, platform=platform)
            return self.not_found()
        try:
            if parse_qs(parts.query) != {"clientId": [CLIENT_ID]}:
                raise Refused(f"query is {parts.query!r}")
            self.check_headers(PLIST_TYPE)
            request = self.envelope(body)
        except Refused as refused:
            self.note(body, action=action, platform=platform, envelope_error=str(refused))
            return self.reply(400, str(refused).encode(), "text/plain")
        self.note(body, action=action, platform=platform)
        if not self.session_ok():
            return self.error(SESSION_EXPIRED)
        canned = self.state.scenario.get("canned", {}).get(action)
        if canned is not None:
            if "body" in canned:
                return self.reply(canned.get("status", 200), canned["body"].encode(), PLIST_TYPE)
            return self.plist(decode_canned(canned["reply"]), canned.get("status", 200))
        if action != "listTeams":
            team = next((t for t in self.state.teams if t["teamId"] == request.get("teamId")), None)
            if team is None:
                return self.error(TEAM_UNKNOWN)
            with self.state.lock:
                return handler(self, request, team)
        return handler(self, request, None)

    def envelope(self, body: bytes) -> dict:
        if not body.startswith(b"<?xml"):
            raise Refused("the body is not an XML property list")
        try:
            request = plistlib.loads(body)
        except Exception as error:  # plistlib raises several kinds for a malformed document
            raise Refused(f"the body does not parse: {error}")
        if not isinstance(request, dict):
            raise Refused("the body is not a dictionary")
        if list(request)[:4] != ENVELOPE_KEYS:
            raise Refused(f"the body starts with {list(request)[:4]}")
        if request["clientId"] != CLIENT_ID or request["protocolVersion"] != PROTOCOL:
            raise Refused("wrong clientId or protocolVersion")
        if not isinstance(request["requestId"], str) or not LOWER_UUID.match(request["requestId"]):
            raise Refused(f"requestId {request['requestId']!r} is no lower-case version-4 UUID")
        if request["userLocale"] != ["en_US"]:
            raise Refused("userLocale is not [\"en_US\"]")
        return request

    # -- teams and devices ----------------------------------------------------------------------
    def list_teams(self, request, _team):
        return self.result("teams", self.state.teams)

    def list_devices(self, request, team):
        return self.result("devices", self.state.devices[team["teamId"]])

    def add_device(self, request, team):
        devices = self.state.devices[team["teamId"]]
        number = request.get("deviceNumber", "")
        if any(d["deviceNumber"].lower() == number.lower() for d in devices):
            return self.error((DEVICE_EXISTS, f"A device with number '{number}' already exists on this team."))
        device = {"deviceId": service_id(), "name": request.get("name", ""), "deviceNumber": number,
                  "devicePlatform": "ios", "status": "c"}
        devices.append(device)
        return self.result("device", device)

    # -- App IDs --------------------------------------------------------------------------------
    def quota(self, team) -> dict:
        limit = self.state.scenario.get("app_id_quota", 10)
        return {"maxQuantity": limit, "availableQuantity": limit - self.state.added_this_week[team["teamId"]]}

    def list_app_ids(self, request, team):
        return self.result("appIds", self.state.app_ids[team["teamId"]], **self.quota(team))

    def add_app_id(self, request, team):
        app_ids = self.state.app_ids[team["teamId"]]
        identifier = request.get("identifier", "")
        name = request.get("name", "")
        if not re.fullmatch(r"[A-Za-z0-9]+", name):
            return self.error((APP_ID_TAKEN, f"The name '{name}' is not valid."))
        if any(a["identifier"] == identifier for a in app_ids):
            return self.error((APP_ID_TAKEN, f"An App ID with Identifier '{identifier}' is not available."))
        if self.quota(team)["availableQuantity"] <= 0:
            return self.error((APP_ID_QUOTA, "You have reached the maximum number of App IDs you may create this week."))
        self.state.added_this_week[team["teamId"]] += 1
        app_id = {"appIdId": service_id(), "identifier": identifier, "name": name, "appIdPlatform": "ios",
                  "prefix": team["teamId"], "features": {APP_GROUPS: False, "push": True},
                  "expirationDate": (now() + datetime.timedelta(days=7)).replace(tzinfo=None)}
        app_ids.append(app_id)
        return self.result("appId", app_id)

    def find_app_id(self, team, app_id_id):
        return next((a for a in self.state.app_ids[team["teamId"]] if a["appIdId"] == app_id_id), None)

    def update_app_id(self, request, team):
        app_id = self.find_app_id(team, request.get("appIdId"))
        if app_id is None:
            return self.error((APP_ID_UNKNOWN, "There is no App ID with that ID."))
        for key, value in request.items():
            if key not in ENVELOPE_KEYS and key not in ("teamId", "appIdId"):
                app_id["features"][key] = value
        return self.result("appId", app_id)

    def delete_app_id(self, request, team):
        app_id = self.find_app_id(team, request.get("appIdId"))
        if app_id is None:
            return self.error((APP_ID_UNKNOWN, "There is no App ID with that ID."))
        # Deleting gives nothing back to the weekly quota.
        self.state.app_ids[team["teamId"]].remove(app_id)
        return self.result()

    # -- application groups ---------------------------------------------------------------------
    def list_groups(self, request, team):
        return self.result("applicationGroupList", self.state.groups[team["teamId"]])

    def add_group(self, request, team):
        groups = self.state.groups[team["teamId"]]
        identifier = request.get("identifier", "")
        if any(g["identifier"] == identifier for g in groups):
            return self.error((GROUP_TAKEN, f"An App Group with Identifier '{identifier}' is not available."))
        group = {"applicationGroup": service_id(), "name": request.get("name", ""), "identifier": identifier,
                 "prefix": team["teamId"], "status": "current"}
        groups.append(group)
        return self.result("applicationGroup", group)

    def assign_group(self, request, team):
        app_id = self.find_app_id(team, request.get("appIdId"))
        group = next((g for g in self.state.groups[team["teamId"]]
                      if g["applicationGroup"] == request.get("applicationGroups")), None)
        if app_id is None or group is None:
            return self.error((GROUP_UNKNOWN, "There is no such App ID or App Group."))
        if app_id["features"].get(APP_GROUPS) is not True:
            return self.error((GROUPS_OFF, "App Groups is not enabled for this App ID."))
        self.state.assignments.append([app_id["appIdId"], group["applicationGroup"]])
        return self.result()

    # -- certificates ---------------------------------------------------------------------------
    def list_certs(self, request, team):
        return self.result("certificates", self.state.certs[team["teamId"]])

    def revoke_cert(self, request, team):
        certs = self.state.certs[team["teamId"]]
        serial = request.get("serialNumber")
        cert = next((c for c in certs if c.get("serialNumber") == serial), None)
        if cert is None:
            return self.error((CERT_UNKNOWN, f"There is no certificate with serial number {serial}."))
        certs.remove(cert)
        return self.result()

    def submit_csr(self, request, team):
        certs = self.state.certs[team["teamId"]]
        machine_id = request.get("machineId", "")
        if not UPPER_UUID.match(machine_id) or not request.get("machineName"):
            return self.error((CSR_INVALID, "The machine identity is not valid."))
        try:
            csr = x509.load_pem_x509_csr(request.get("csrContent", "").encode())
            if not csr.is_signature_valid:
                raise ValueError("bad signature")
        except ValueError:
            return self.error((CSR_INVALID, "The certificate signing request is not valid."))
        active = [c for c in certs if str(c.get("certificatePlatform", "ios")).lower() == "ios"]
        if len(active) >= self.state.scenario.get("max_certs", 2):
            return self.error((CERT_LIMIT, "You already have a current iOS Development certificate or a pending "
                                           "certificate request."))
        cert = self.state.issuer.issue(csr, team)
        request_id = service_id()
        certs.append({
            "name": f"Apple Development: {team.get('name', 'Team')}",
            "certificateId": request_id,
            "serialNumber": format(cert.serial_number, "X"),
            "machineId": machine_id,
            "machineName": request["machineName"],
            "certContent": cert.public_bytes(serialization.Encoding.DER),
            "certificatePlatform": "ios",
            "certificateType": {"certificateTypeDisplayId": "83Q87W3TGH", "name": "Apple Development",
                                "platform": "ios", "permissionType": "development", "distributionType": "development",
                                "distributionMethod": "app", "ownerType": "teamMember", "daysOverlap": 364,
                                "maxActiveCerts": self.state.scenario.get("max_certs", 2)},
            "status": "Issued",
            "statusCode": 0,
            "expirationDate": cert.not_valid_after,
        })
        return self.result("certRequest", {"certRequestId": request_id, "statusString": "Approved",
                                           "csrPlatform": "ios", "machineId": machine_id})

    # -- provisioning profiles ------------------------------------------------------------------
    def download_profile(self, request, team):
        app_id = self.find_app_id(team, request.get("appIdId"))
        if app_id is None:
            return self.error((APP_ID_UNKNOWN, "There is no App ID with that ID."))
        created = now()
        expires = created + datetime.timedelta(days=7)
        profile_uuid = str(uuid.uuid4()).upper()
        entitlements = {"application-identifier": f"{team['teamId']}.{app_id['identifier']}",
                        "com.apple.developer.team-identifier": team["teamId"], "get-task-allow": True,
                        "keychain-access-groups": [f"{team['teamId']}.*"]}
        if app_id["features"].get(APP_GROUPS) is True:
            groups = [g["identifier"] for g in self.state.groups[team["teamId"]]
                      if [app_id["appIdId"], g["applicationGroup"]] in self.state.assignments]
            entitlements["com.apple.security.application-groups"] = groups
        content = {
            "AppIDName": app_id["name"],
            "ApplicationIdentifierPrefix": [team["teamId"]],
            "CreationDate": created.replace(tzinfo=None),
            "Platform": ["iOS"],
            "DeveloperCertificates": [c["certContent"] for c in self.state.certs[team["teamId"]] if "certContent" in c],
            "Entitlements": entitlements,
            "ExpirationDate": expires.replace(tzinfo=None),
            "Name": f"iOS Team Provisioning Profile: {app_id['identifier']}",
            "ProvisionedDevices": [d["deviceNumber"] for d in self.state.devices[team["teamId"]]],
            "TeamIdentifier": [team["teamId"]],
            "TeamName": team.get("name", "Team"),
            "TimeToLive": 7,
            "UUID": profile_uuid,
            "Version": 1,
        }
        signed = self.state.issuer.sign_profile(plistlib.dumps(content, fmt=plistlib.FMT_XML))
        return self.result("provisioningProfile", {
            "provisioningProfileId": service_id(),
            "name": content["Name"],
            "status": "Active",
            "type": "iOS Development",
            "distributionMethod": "limited",
            "proProPlatorm": "ios",
            "version": "2",
            "dateExpire": expires.replace(tzinfo=None),
            "UUID": profile_uuid,
            "appIdId": app_id["appIdId"],
            "isTemplateProfile": False,
            "isTeamProfile": True,
            "isFreeProvisioningProfile": True,
            "filename": f"iOS_Team_Provisioning_Profile_{app_id['identifier'].replace('.', '')}.mobileprovision",
            "encodedProfile": signed,
        })


ACTIONS = {
    "listTeams": Handler.list_teams,
    "listDevices": Handler.list_devices,
    "addDevice": Handler.add_device,
    "listAppIds": Handler.list_app_ids,
    "addAppId": Handler.add_app_id,
    "updateAppId": Handler.update_app_id,
    "deleteAppId": Handler.delete_app_id,
    "listApplicationGroups": Handler.list_groups,
    "addApplicationGroup": Handler.add_group,
    "assignApplicationGroupToAppId": Handler.assign_group,
    "listAllDevelopmentCerts": Handler.list_certs,
    "revokeDevelopmentCert": Handler.revoke_cert,
    "submitDevelopmentCSR": Handler.submit_csr,
    "downloadTeamProvisioningProfile": Handler.download_profile,
}


def main() -> None:
    args, scenario = parse_arguments("--issuer")
    Handler.state = State(scenario, args.record)
    with open(args.issuer, "wb") as out:
        out.write(Handler.state.issuer.cert.public_bytes(serialization.Encoding.PEM))
    serve_tls(Handler, args.cert, args.key)


if __name__ == "__main__":
    main()
