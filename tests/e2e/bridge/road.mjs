// The user's road through the real program: the harness (palomire-setup-bridge) runs the real
// dispatcher, states, plugins and embedded page behind a guarded loopback bridge; Playwright
// drives Debian's chromium through it; every outside peer is a simulator of tests/sim.
//
// The road is one ordered list (ROAD below). A step that names the commands it needs runs only
// when the harness's command table has them and is reported as SKIPPED with the reason
// otherwise. After the road, whatever happened, the log files, the store files and everything
// the page received are scanned for the test account's secrets (its signing key included) and
// the phones' private keys.
//
// Usage: node road.mjs --harness BIN --client-script JS --ui UI_FOLDER --python PY
//                      --chromium BIN --source REPO --artifacts FOLDER
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { X509Certificate, createHash, createPrivateKey, createPublicKey, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer, request as http_request } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { pathToFileURL } from "node:url";

const IDENTIFIER = "com.venrick.palomire.setup";
const TOKEN_COOKIE = "palomire_bridge";
const WAIT_MS = 15000;
// Signing and installing a package takes one key generation and a dozen service requests.
const INSTALL_WAIT_MS = 60000;
const TEAM_ID = "ROADTEAM01";

// --- arguments and folders ---------------------------------------------------------------------

function parse_arguments(argv) {
  const out = {};
  for (let index = 2; index + 1 < argv.length; index += 2) out[argv[index].replace(/^--/, "").replace(/-/g, "_")] = argv[index + 1];
  for (const key of ["harness", "client_script", "ui", "python", "chromium", "source", "artifacts"])
    if (!out[key]) throw new Error(`missing --${key.replace(/_/g, "-")}`);
  return out;
}

const args = parse_arguments(process.argv);
const { chromium } = await import(pathToFileURL(join(args.ui, "node_modules/playwright-core/index.mjs")).href);
mkdirSync(args.artifacts, { recursive: true });
for (const name of readdirSync(args.artifacts)) if (name.endsWith(".png")) rmSync(join(args.artifacts, name));
const root = mkdtempSync(join(tmpdir(), "palomire-road-"));
const folders = {
  home: join(root, "home"),
  data: join(root, "home", "data"),
  app_data: join(root, "home", "data", IDENTIFIER),
  temp: join(root, "home", "tmp"),
  phone: join(root, "phone"),
  exports: join(root, "exports"),
  sims: join(root, "sims"),
  // What the maker's download host serves, and its nginx's own files.
  www: join(root, "www"),
  download: join(root, "download"),
  // Where the user keeps the package to install; a folder name as users write them.
  downloads: join(root, "home", "Téléchargements", "mes apps"),
};
for (const folder of Object.values(folders)) mkdirSync(folder, { recursive: true });
const delivered_file = join(args.artifacts, "delivered.jsonl");
rmSync(delivered_file, { force: true });

// --- the simulated peers -----------------------------------------------------------------------

// Two phones below iOS 17.4; the second is the one the user picks. Its apps include two
// pairing-aware ones (by display name) and one that is not.
const PHONES = [
  { udid: "00008030-001E1C2A0C11802E", device_id: 3, name: "Mia's iPhone", version: "16.7.2", connection: "USB" },
  {
    udid: "00008101-000A3C1E2E68001E",
    device_id: 5,
    name: "Work iPhone",
    version: "17.3.1",
    connection: "Network",
    // A sockaddr_in for 192.168.1.10, as usbmuxd gives it for a phone on Wi-Fi.
    network_address: "10020000c0a8010a0000000000000000",
    apps: {
      "com.example.feather": { ApplicationType: "User", CFBundleDisplayName: "Feather" },
      "com.example.sidestore": { ApplicationType: "User", CFBundleDisplayName: "SideStore" },
      "com.example.notes": { ApplicationType: "User", CFBundleDisplayName: "Notes" },
    },
    // The phone installs only bundles whose signature holds up against the developer services'
    // issuing CA (written when that simulator starts) and carries the account's team.
    verify_ca: join(folders.sims, "devservices-issuer.pem"),
    team: TEAM_ID,
  },
];
const PICKED = PHONES[1];

// The package the user sideloads, built before the road starts: one signable Mach-O app.
const PACKAGE = {
  file: join(folders.downloads, "plain.ipa"),
  folder: "Plain.app",
  bundle_id: "com.example.plain",
  name: "Plain",
};

// The maker's app the main screen installs, as the download host serves it: the app with one
// extension, signed under the account's team.
const MAKER = {
  file: join(folders.www, "Palomire.ipa"),
  folder: "Palomire.app",
  bundle_id: `com.venrick.palomire.${TEAM_ID}`,
};

// The test account: its password and its developer-services token must never show up in a
// log, a store file or the page.
const ACCOUNT = {
  email: "road.tester@example.com",
  password: `Road-${randomBytes(9).toString("base64url")}`,
  code: "123456",
  adsid: "000742-05-road",
  services_token: `gs-${randomBytes(18).toString("base64url")}`,
};

// What the account's developer team holds: two development certificates and two App IDs, one
// of them without an expiration date; three of the week's ten App IDs are used up.
const CERTIFICATES = [
  {
    name: "Apple Development: Road Tester",
    certificateId: "RC7QK2M4TX",
    serialNumber: "5D3A1F0E9B7C2468",
    machineName: "Palomire-Laptop",
    machineId: "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
    certificatePlatform: "ios",
    status: "Issued",
  },
  {
    name: "Apple Development: Road Tester",
    certificateId: "RC9WN5P8LZ",
    serialNumber: "1B8E44C07A3D9F52",
    machineName: "Office-Mac",
    machineId: "9A7B3C1D-2E4F-4A6B-8C0D-1E2F3A4B5C6D",
    certificatePlatform: "ios",
    status: "Issued",
  },
];
const APP_ID_EXPIRES = "2027-01-03T12:00:00Z";
const APP_IDS = [
  { appIdId: "AID4KX7Q2M", identifier: `com.example.feather.${TEAM_ID}`, name: "Feather", features: { push: true }, expirationDate: { $date: APP_ID_EXPIRES } },
  { appIdId: "AID8PZ3N6R", identifier: `com.example.notes.${TEAM_ID}`, name: "Notes", features: {} },
];
const APP_ID_QUOTA = { max: 10, used: 3 };

// A phone on iOS 17.4 or later, listed last so that the page's choice at start (the first phone
// that needs no remote pairing) stays the first one. Selecting it pairs remotely once; its user
// confirms the consent notice on the phone after a moment.
const REMOTE = {
  udid: "00008120-0016D8A21E9A201E",
  device_id: 7,
  name: "Travel iPhone",
  version: "17.5.1",
  connection: "USB",
  remote_pairing: { consent: "accept", consent_delay: 2 },
};
PHONES.push(REMOTE);

const children = [];

// Starts a program that prints "PORT <n>" (the simulators) and resolves with the port.
function start_simulator(name, argv) {
  const child = spawn(args.python, argv, { stdio: ["ignore", "pipe", "pipe"] });
  children.push(child);
  child.stderr.on("data", (chunk) => process.stderr.write(`[${name}] ${chunk}`));
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", (line) => {
      const match = /^PORT (\d+)$/.exec(line);
      if (match) resolve(Number(match[1]));
      else reject(new Error(`${name} printed ${line}`));
    });
    child.once("exit", (code) => reject(new Error(`${name} ended with ${code} before it listened`)));
  });
}

async function start_phone() {
  const config = join(folders.phone, "phones.json");
  writeFileSync(config, JSON.stringify({ phones: PHONES }));
  const socket = join(folders.phone, "usbmuxd.sock");
  await start_simulator("phone", [
    join(args.source, "tests/sim/phone/phone_sim.py"),
    "--config", config,
    "--state-dir", join(folders.phone, "state"),
    "--record", join(folders.phone, "record.jsonl"),
    "--unix", socket,
  ]);
  return { socket, state: join(folders.phone, "state"), record: join(folders.phone, "record.jsonl") };
}

// The sign-in service and the anisette server, for the sign-in step. They use the download
// host's certificate, so the one test CA that issued it serves every peer.
async function start_signin(download) {
  const certs = download.certs;
  const scenario = join(folders.sims, "signin-scenario.json");
  writeFileSync(
    scenario,
    JSON.stringify({
      email: ACCOUNT.email,
      password: ACCOUNT.password,
      protocol: "s2k",
      iterations: 1000,
      second_factor: "device",
      device_code: ACCOUNT.code,
      adsid: ACCOUNT.adsid,
      app_token: ACCOUNT.services_token,
    }),
  );
  // The developer services accept only the token the sign-in hands out for the account.
  const services_scenario = join(folders.sims, "devservices-scenario.json");
  writeFileSync(
    services_scenario,
    JSON.stringify({
      token: ACCOUNT.services_token,
      adsid: ACCOUNT.adsid,
      teams: [{ name: "Road Tester", teamId: TEAM_ID, type: "Individual", status: "active" }],
      certificates: CERTIFICATES,
      // Room for one more certificate: the sideload's request is issued without asking which
      // of the two to revoke.
      max_certs: CERTIFICATES.length + 1,
      app_ids: APP_IDS,
      app_id_quota: APP_ID_QUOTA.max,
      app_ids_added_this_week: APP_ID_QUOTA.used,
    }),
  );
  // One test CA's server certificate for all three, so one extra root serves the program.
  const tls = ["--cert", join(certs, "server.pem"), "--key", join(certs, "server.key")];
  const [signin, anisette, services] = await Promise.all([
    start_simulator("signin", [join(args.source, "tests/sim/signin/server.py"), ...tls, "--scenario", scenario, "--record", join(folders.sims, "signin.jsonl")]),
    start_simulator("anisette", [join(args.source, "tests/sim/anisette/server.py"), ...tls, "--record", join(folders.sims, "anisette.jsonl")]),
    start_simulator("devservices", [
      join(args.source, "tests/sim/devservices/server.py"),
      ...tls,
      "--scenario", services_scenario,
      "--record", join(folders.sims, "devservices.jsonl"),
      "--issuer", join(folders.sims, "devservices-issuer.pem"),
    ]),
  ]);
  return {
    ca: join(certs, "ca.pem"),
    signin,
    anisette,
    services,
    record: join(folders.sims, "signin.jsonl"),
    services_record: join(folders.sims, "devservices.jsonl"),
  };
}

// Runs a package generator of the whole-install tests and resolves once it wrote `made`: clang
// and ld64.lld build the Mach-O files, so the program signs them as it signs a real app.
function generate(name, argv, made) {
  const child = spawn(args.python, argv, { stdio: ["ignore", "ignore", "pipe"] });
  children.push(child);
  child.stderr.on("data", (chunk) => process.stderr.write(`[${name}] ${chunk}`));
  return new Promise((resolve, reject) =>
    child.once("exit", (code) => (code === 0 && existsSync(made) ? resolve() : reject(new Error(`${name} was not made (${code})`)))),
  );
}

// The package the user picks.
const make_package = () =>
  generate("package", [join(args.source, "corvane/tests/sideload_fixtures/make_packages.py"), folders.downloads, "--only", "plain"], PACKAGE.file);

// The maker's app, put where the download host serves it.
const make_maker_package = () => generate("maker package", [join(args.source, "src/tests/sim_maker/make_palomire_package.py"), folders.www], MAKER.file);

// Debian's nginx over TLS as the maker's download host, with a certificate of a test CA it
// makes (work/certs/).
async function start_download_host() {
  const port = await start_simulator("download", [
    join(args.source, "tests/sim/download/nginx_server.py"),
    "--root", folders.www,
    "--work", folders.download,
  ]);
  return { port, certs: join(folders.download, "certs"), access_log: join(folders.download, "access.log") };
}

// --- the harness -------------------------------------------------------------------------------

class Harness {
  constructor(env) {
    this.lines = [];
    this.waiters = [];
    this.child = spawn(args.harness, ["--client-script", args.client_script, "--delivered", delivered_file], {
      env,
      stdio: ["pipe", "pipe", "pipe"],
    });
    children.push(this.child);
    this.child.stderr.on("data", (chunk) => process.stderr.write(`[harness] ${chunk}`));
    createInterface({ input: this.child.stdout }).on("line", (text) => {
      let line;
      try {
        line = JSON.parse(text);
      } catch {
        process.stderr.write(`[harness] ${text}\n`);
        return;
      }
      this.lines.push(line);
      for (const waiter of [...this.waiters]) waiter();
    });
  }

  // The first line (after `from`) that `test` accepts.
  wait_for(test, what, from = 0) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = this.lines.slice(from).find(test);
        if (found === undefined) return false;
        this.waiters = this.waiters.filter((waiter) => waiter !== check);
        clearTimeout(timer);
        resolve(found);
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((waiter) => waiter !== check);
        reject(new Error(`the harness did not report ${what}`));
      }, WAIT_MS);
      if (!check()) this.waiters.push(check);
    });
  }

  send(message) {
    this.child.stdin.write(JSON.stringify(message) + "\n");
  }

  async script_dialog(kind, answer) {
    const from = this.lines.length;
    this.send({ op: "dialog", kind, answer });
    await this.wait_for((line) => line.scripted === kind, `the scripted ${kind} dialog`, from);
  }

  // Why `command` cannot run on this build, or null when the command table has it.
  async missing(command) {
    const from = this.lines.length;
    this.send({ op: "has_command", command });
    const { answer } = await this.wait_for((line) => line.has_command === command, `whether it has ${command}`, from);
    return answer.ok ? null : answer.value;
  }

  dialogs(kind) {
    return this.lines.filter((line) => line.dialog?.kind === kind).map((line) => line.dialog);
  }

  refusals() {
    return this.lines.filter((line) => line.refused).map((line) => line.refused);
  }
}

// A private session bus with an unlocked gnome-keyring, so saving a password works as on a
// desktop; it stops when this process ends.
function private_secret_service() {
  const made = spawnSync("bash", [join(args.source, "platform/credentials/tests/private_session.sh"), "keyring", join(root, "bus"), String(process.pid)], { encoding: "utf8" });
  const address = /^DBUS_SESSION_BUS_ADDRESS=(.*)$/m.exec(made.stdout ?? "");
  if (made.status !== 0 || !address) throw new Error(`no private Secret Service: ${made.stderr}`);
  return address[1];
}

// The private session bus the program's credential store is on.
let secret_bus = null;

// The remote-pairing record the program keeps for `udid` in the credential store, as JSON (data
// as base64 text), or null.
function stored_rppairing(udid) {
  if (!secret_bus) return null;
  const found = spawnSync("secret-tool", ["lookup", "user", `rppairing1.1_file_${udid}`], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: secret_bus },
  });
  if (found.status !== 0 || !found.stdout.length) return null;
  const file = join(root, "rppairing.plist");
  writeFileSync(file, found.stdout, { mode: 0o600 });
  try {
    return read_plist(file);
  } finally {
    rmSync(file, { force: true });
  }
}

function harness_environment(phone, signin, download) {
  const env = Object.fromEntries(Object.entries(process.env).filter(([key]) => !key.startsWith("PALOMIRE_") && key !== "DEBUG_SENSITIVE"));
  return {
    ...env,
    HOME: folders.home,
    XDG_DATA_HOME: folders.data,
    XDG_CACHE_HOME: join(folders.home, "cache"),
    XDG_CONFIG_HOME: join(folders.home, "config"),
    // The program downloads and extracts under fixed names in its temporary folder; a folder of
    // the road's own keeps other tests' installs out of it.
    TMPDIR: folders.temp,
    DBUS_SESSION_BUS_ADDRESS: (secret_bus = private_secret_service()),
    USBMUXD_SOCKET_ADDRESS: `UNIX:${phone.socket}`,
    PALOMIRE_EXTRA_ROOT_CA: signin.ca,
    PALOMIRE_DOWNLOAD_ENDPOINT: `https://127.0.0.1:${download.port}/files`,
    PALOMIRE_GSA_LOOKUP_URL: `https://127.0.0.1:${signin.signin}/grandslam/GsService2/lookup`,
    PALOMIRE_DEVELOPER_SERVICES_URL: `https://127.0.0.1:${signin.services}`,
    // The fallbacks after the user's server stay on this machine too.
    PALOMIRE_ANISETTE_SERVERS: `https://127.0.0.1:${signin.anisette}`,
    no_proxy: "127.0.0.1,localhost",
  };
}

// --- small helpers -----------------------------------------------------------------------------

// Sends one raw HTTP request to the harness and resolves with the status (101 for an upgrade).
function raw_request(port, { path = "/", headers = {} }) {
  return new Promise((resolve, reject) => {
    const request = http_request({ host: "127.0.0.1", port, path, headers: { Connection: "close", ...headers } });
    request.on("upgrade", (response, socket) => {
      socket.destroy();
      resolve({ status: response.statusCode, body: "" });
    });
    request.on("response", (response) => {
      let body = "";
      response.on("data", (chunk) => (body += chunk));
      response.on("end", () => resolve({ status: response.statusCode, body }));
    });
    request.on("error", reject);
    request.end();
  });
}

function upgrade_headers(extra) {
  return { Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": randomBytes(16).toString("base64"), ...extra };
}

// The property list at `path` as JSON (data as base64 text), read with Python's plistlib; with
// `signed`, the one inside a CMS-signed file such as a provisioning profile.
function read_plist(path, { signed = false } = {}) {
  const script = [
    "import base64, json, plistlib, sys",
    "data = open(sys.argv[1], 'rb').read()",
    "if sys.argv[2] == 'signed': data = data[data.find(b'<?xml'):data.find(b'</plist>') + len(b'</plist>')]",
    "value = plistlib.loads(data)",
    "print(json.dumps(value, default=lambda v: base64.b64encode(v).decode() if isinstance(v, bytes) else str(v)))",
  ].join("\n");
  const result = spawnSync(args.python, ["-c", script, path, signed ? "signed" : "plain"], { encoding: "utf8" });
  if (result.status !== 0) throw new Error(`${path} is no property list: ${result.stderr}`);
  return JSON.parse(result.stdout);
}

// The account's signing key (PKCS#8 DER) where the program keeps it: in the credential store,
// or in a file of the application-data folder when it had to fall back to files. Null when
// there is none.
function stored_signing_key(bus) {
  const digest = createHash("sha256").update(ACCOUNT.email.toLowerCase()).digest("hex");
  const file = join(folders.app_data, digest, "key");
  if (existsSync(file)) return readFileSync(file);
  const found = spawnSync("secret-tool", ["lookup", "service", "palomire-setup", "user", `${digest}/key`, "kind", "bytes"], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus },
  });
  return found.status === 0 && found.stdout.length > 0 ? found.stdout : null;
}

const private_key = (pkcs8) => createPrivateKey({ key: pkcs8, format: "der", type: "pkcs8" });

function records_of(file, service) {
  if (!existsSync(file)) return [];
  // The last piece may be a line the simulator is still writing.
  return readFileSync(file, "utf8").split("\n").slice(0, -1).map((line) => JSON.parse(line)).filter((entry) => !service || entry.service === service);
}

function files_below(folder) {
  if (!existsSync(folder)) return [];
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? files_below(join(folder, entry.name)) : [join(folder, entry.name)],
  );
}

// The developer-services requests of `action` the simulator has seen, in order.
function service_requests(signin, action) {
  return records_of(signin.services_record).filter((entry) => entry.action === action);
}

// The text of `key` in the top dictionary of a property-list request body.
function plist_string(body, key) {
  return new RegExp(`<key>${key}</key>\\s*<string>([^<]*)</string>`).exec(body ?? "")?.[1];
}

// Opens one of the settings sheet's tool windows, as a user does.
async function open_tool(page, label) {
  await page.getByRole("button", { name: "Settings" }).click();
  await page.getByRole("button", { name: new RegExp(`^${label}\\b`) }).click();
}

// Resolves once `ready()` holds; fails after the step timeout.
async function until(ready, what) {
  const deadline = Date.now() + WAIT_MS;
  while (!ready()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 100));
  }
}

// Everything the harness delivered to the page so far: answers {id, ok, value} and events
// {event, payload}.
function delivered() {
  if (!existsSync(delivered_file)) return [];
  // The last piece may be a line the harness is still writing.
  return readFileSync(delivered_file, "utf8").split("\n").slice(0, -1).map((line) => JSON.parse(line));
}

// --- the maker's app ---------------------------------------------------------------------------

const SIGNATURE_LIFETIME = 7 * 86400;
const REFRESH_AFTER = 5 * 86400;

// The progress window of an operation once it ended; throws with what the phone saw when it
// failed.
async function finished_operation(page, title, success_title, phone) {
  const progress = page.getByRole("dialog", { name: new RegExp(`^(${title}|${success_title})$`) });
  await progress.waitFor();
  const outcome = progress.locator("p.muted").first();
  await outcome.filter({ hasText: /^Operation (completed|failed\.)$/ }).waitFor({ timeout: INSTALL_WAIT_MS });
  if ((await outcome.textContent()) !== "Operation completed")
    throw new Error(`${title} failed: ${await progress.locator("ol").textContent()}; ${JSON.stringify(records_of(phone.record, "install"))}`);
  await page.getByRole("dialog", { name: success_title }).waitFor();
  return progress;
}

// The window lists `titles` as its steps, each of them completed.
async function progress_rows(progress, titles) {
  const rows = progress.locator("li[data-status]");
  assert.deepEqual((await rows.allTextContents()).map((text) => text.replace(/^[✓•✕–]/, "")), titles);
  assert.deepEqual(await rows.evaluateAll((items) => items.map((item) => item.dataset.status)), titles.map(() => "completed"));
}

// "updateType stepId" of every event of `event` delivered since `from`.
function operation_events(from, event) {
  return delivered()
    .slice(from)
    .filter((line) => line.event === event)
    .map((line) => `${line.payload.updateType} ${line.payload.stepId}`);
}

function maker_downloads(download) {
  if (!existsSync(download.access_log)) return 0;
  return readFileSync(download.access_log, "utf8").split("\n").filter((line) => / \/files\/Palomire\.ipa 200$/.test(line)).length;
}

// The phone installed the maker's app once more since `before` installs, after its verifier
// accepted the signature.
function check_maker_install(phone, before) {
  const installs = records_of(phone.record, "install").slice(before);
  assert.equal(installs.length, 1, JSON.stringify(installs));
  const [install] = installs;
  assert.equal(install.phone, PICKED.udid);
  assert.equal(install.verified, true, `the phone's verifier: ${install.failure}`);
  assert.equal(install.package, `PublicStaging/${MAKER.folder}`);
  const installed = join(phone.state, PICKED.udid, "afc", install.package);
  assert.equal(read_plist(join(installed, "Info.plist")).CFBundleIdentifier, MAKER.bundle_id);
}

// Where the app keeps the account's signing key, below its Documents.
const signer_file = () => join("Signer", `${createHash("sha256").update(ACCOUNT.email.toLowerCase()).digest("hex")}.key`);

function signing_records() {
  const file = join(folders.app_data, "signing.json");
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : {};
}

function check_record_times(record) {
  assert.equal(record.expiresAt, record.signedAt + SIGNATURE_LIFETIME);
  assert.equal(record.refreshDueAt, record.signedAt + REFRESH_AFTER);
}

// The main screen's status card shows the phone's signing: its days left and dates.
async function check_status_card(page, record) {
  const card = page.getByTestId("status-card");
  await card.getByRole("heading", { name: PICKED.name }).waitFor();
  // The card counts days from the page's clock, read again when the records change.
  const days = Math.ceil((record.expiresAt * 1000 - Date.now()) / 86400000);
  await card.getByRole("img", { name: `${days} days left` }).waitFor();
  const date = (seconds) => new Date(seconds * 1000).toLocaleDateString("en-US", { weekday: "short", month: "short", day: "numeric" });
  await card
    .getByTestId("status-text")
    .filter({ hasText: `Signed until ${date(record.expiresAt)}. Refreshes automatically on ${date(record.refreshDueAt)} while this app is open.` })
    .waitFor();
}

// --- the road ----------------------------------------------------------------------------------

// `requires`: commands the step calls; without them it is skipped. `needs`: what else it waits
// for, named in the report while `run` is null.
const step = (name, run, { requires = [], needs = "" } = {}) => ({ name, run, requires, needs });

const ROAD = [
  step("the page opens through the guarded bridge", async ({ page, shot }) => {
    await page.getByRole("button", { name: "Settings" }).waitFor();
    // The version comes from the program's version plugin, through the bridge.
    await page.getByText("Setup · 1.0.5").waitFor();
    await shot("01-start");
  }),

  step("the bridge refuses requests without the token or from another origin", async ({ page, context, harness, port, token }) => {
    const cookie = `${TOKEN_COOKIE}=${token}`;
    const own = `127.0.0.1:${port}`;
    const cases = [
      { name: "no token", request: { headers: { Host: own } }, status: 403 },
      { name: "a wrong token", request: { headers: { Host: own, Cookie: `${TOKEN_COOKIE}=${"0".repeat(token.length)}` } }, status: 403 },
      { name: "another host name", request: { headers: { Host: `localhost:${port}`, Cookie: cookie } }, status: 403 },
      { name: "a foreign origin", request: { headers: { Host: own, Cookie: cookie, Origin: "http://127.0.0.1:1" } }, status: 403 },
      { name: "a request of another site", request: { headers: { Host: own, Cookie: cookie, "Sec-Fetch-Site": "same-site" } }, status: 403 },
      {
        name: "a bridge connection from another origin",
        request: { path: "/__bridge", headers: upgrade_headers({ Host: own, Cookie: cookie, Origin: "http://evil.example" }) },
        status: 403,
      },
      { name: "a bridge connection naming no origin", request: { path: "/__bridge", headers: upgrade_headers({ Host: own, Cookie: cookie }) }, status: 403 },
      { name: "the page itself", request: { headers: { Host: own, Cookie: cookie } }, status: 200 },
    ];
    for (const c of cases) {
      const { status, body } = await raw_request(port, c.request);
      assert.equal(status, c.status, c.name);
      if (status === 200) assert.match(body, /<script src="\/__harness\/bridge.js"><\/script>/, "the page gets the bridge client first");
    }

    // A page of another origin on the same machine: the browser sends the cookie along (same
    // site), so only the origin checks keep it out, of the bridge and of the page's files.
    const other = createServer((request, response) => {
      response.writeHead(200, { "content-type": "text/html" });
      response.end(`<!doctype html><script>
        const seen = {};
        const done = () => { if (seen.socket && seen.image) document.title = seen.socket + " " + seen.image; };
        const socket = new WebSocket("ws://127.0.0.1:${port}/__bridge");
        socket.onopen = () => { seen.socket = "opened"; done(); };
        socket.onclose = () => { seen.socket = seen.socket || "refused"; done(); };
        const image = new Image();
        image.onload = () => { seen.image = "loaded"; done(); };
        image.onerror = () => { seen.image = "refused"; done(); };
        image.src = "http://127.0.0.1:${port}/palomire.png";
      </script>`);
    });
    await new Promise((ready) => other.listen(0, "127.0.0.1", ready));
    const before = harness.refusals().length;
    const intruder = await context.newPage();
    try {
      await intruder.goto(`http://127.0.0.1:${other.address().port}/`);
      await intruder.waitForFunction(() => document.title !== "");
      assert.equal(await intruder.title(), "refused refused");
      const refused = harness.refusals().slice(before);
      assert.ok(refused.some((entry) => entry.target === "/__bridge" && entry.reason === "foreign Origin"), JSON.stringify(refused));
      assert.ok(refused.some((entry) => entry.target === "/palomire.png" && entry.reason === "request of another site"), JSON.stringify(refused));
    } finally {
      await intruder.close();
      await new Promise((done) => other.close(done));
    }
    // The real page still talks to the program: a new listing reaches it.
    const answers_before = delivered().length;
    await page.keyboard.press("Control+r");
    await until(() => delivered().slice(answers_before).some((line) => line.ok === true && JSON.stringify(line.value).includes(PICKED.udid)), "a new device listing");
  }),

  step(
    "signs in with a two-factor code",
    async ({ page, signin, shot }) => {
      const step1 = page.getByTestId("step-1");
      if ((await step1.getAttribute("class"))?.includes("open") !== true) await step1.locator(".step-head").click();
      await page.getByPlaceholder("Apple ID email").fill(ACCOUNT.email);
      await page.getByPlaceholder("Password").fill(ACCOUNT.password);
      await page.getByRole("button", { name: "Sign In" }).click();
      await page.getByText("Two-Factor Authentication").waitFor();
      await page.getByPlaceholder("Verification Code...").fill(ACCOUNT.code);
      await shot("03-two-factor");
      await page.getByRole("button", { name: "Submit" }).click();
      await page.getByText("Logged in successfully!").waitFor();
      await page.getByTestId("step-1").getByText(ACCOUNT.email).first().waitFor();
      // The code typed into the page is what reached the sign-in service.
      const codes = records_of(signin.record).map((entry) => Object.entries(entry.headers ?? {}).find(([key]) => key.toLowerCase() === "security-code")?.[1]);
      assert.ok(codes.includes(ACCOUNT.code), "the two-factor code reached the sign-in service");
      await shot("03-signed-in");
    },
    { requires: ["login_new"] },
  ),

  step("selects a phone below iOS 17.4", async ({ page, phone, shot }) => {
    // At start the page selects the first listed phone that needs no remote pairing.
    const row = page.getByTestId("step-2");
    await row.getByText(`${PHONES[0].name} · iOS ${PHONES[0].version}`).waitFor();
    if ((await row.getAttribute("class"))?.includes("open") !== true) await row.locator(".step-head").click();
    await row.getByRole("button", { name: new RegExp(PICKED.name) }).click();
    await row.getByText(`${PICKED.name} · iOS ${PICKED.version}`).waitFor();
    // The selection read the picked phone's pairing record and turned on its Wi-Fi connections.
    const reads = records_of(phone.record, "usbmuxd").filter((entry) => entry.body.includes("ReadPairRecord") && entry.body.includes(PICKED.udid));
    assert.ok(reads.length >= 1, "the pairing record was read through usbmuxd");
    const wifi = records_of(phone.record, "lockdown").filter((entry) => entry.phone === PICKED.udid && entry.body?.includes("SetValue"));
    assert.ok(wifi.length >= 1, "Wi-Fi connections were switched on over lockdown");
    await shot("04-phone-selected");
  }),

  step(
    "selects a phone from iOS 17.4 on, with the consent step",
    async ({ page, phone, shot }) => {
      const row = page.getByTestId("step-2");
      const card = (device) => row.getByRole("button", { name: new RegExp(device.name) });
      const heading = (device) => row.getByText(`${device.name} · iOS ${device.version}`);
      const conversation = (from = 0) => records_of(phone.record, "remote_pairing").filter((entry) => entry.phone === REMOTE.udid).slice(from);
      assert.deepEqual(conversation(), [], "nothing paired remotely before the user picks the phone");
      if ((await row.getAttribute("class"))?.includes("open") !== true) await row.locator(".step-head").click();

      // While the phone waits for its user, the page shows the pairing notice.
      await card(REMOTE).click();
      const notice = page.getByRole("dialog").filter({ hasText: 'Please unlock your device and click "Trust," then enter your passcode if prompted.' });
      await notice.waitFor();
      assert.match(await notice.locator("h2").textContent(), new RegExp(`^Pairing with \\W*${REMOTE.name}\\W*\\.\\.\\.$`));
      await notice.getByRole("button", { name: "Cancel" }).waitFor();
      await until(() => conversation().some((entry) => entry.step === "awaiting_consent"), "the phone asking its user");
      await shot("04-consent-notice");
      // Until the user answers on the phone, the selection waits and the notice stays.
      if (!conversation().some((entry) => entry.step === "consent_given")) assert.ok(await notice.isVisible(), "the notice while the phone waits");
      await heading(REMOTE).waitFor();
      await notice.waitFor({ state: "hidden" });
      await shot("04-remote-phone-selected");

      // One pair-setup, after the consent, that registered this computer's key with the phone.
      const steps = conversation().map((entry) => entry.step);
      assert.ok(steps.indexOf("consent_given") > steps.indexOf("awaiting_consent"), steps.join(","));
      assert.equal(steps.filter((name) => name === "awaiting_consent").length, 1, "one consent");
      const setups = conversation().filter((entry) => entry.step === "setupManualPairing");
      assert.deepEqual(setups.map((entry) => entry.state), [1, 3, 5], "one pair-setup");
      const identity = conversation().find((entry) => entry.step === "host_identity");
      assert.equal(identity?.signature_ok, true);
      const hosts = JSON.parse(readFileSync(join(phone.state, REMOTE.udid, "remote_pairing_hosts.json"), "utf8"));
      assert.deepEqual(Object.keys(hosts), [identity.identifier], "the phone keeps this computer as its one paired host");
      // The program keeps the record of that pairing in the credential store.
      const record = stored_rppairing(REMOTE.udid);
      assert.deepEqual(Object.keys(record ?? {}), ["public_key", "private_key", "identifier", "alt_irk"]);
      assert.equal(record.identifier, identity.identifier);
      assert.equal(Buffer.from(record.public_key, "base64").toString("hex"), hosts[identity.identifier]);

      // A new page asks for every listed phone whether it needs a remote pairing; this one
      // now has its record. The page still starts on the first phone that needs none.
      const asked = new Map();
      const answers = new Map();
      page.on("websocket", (socket) => {
        socket.on("framesent", ({ payload }) => {
          const message = JSON.parse(payload);
          if (message.name === "has_stored_rppairing") asked.set(message.id, JSON.parse(message.payload).device.id);
        });
        socket.on("framereceived", ({ payload }) => {
          const { call, message } = JSON.parse(payload);
          if (call === "deliver" && asked.has(message.id)) answers.set(asked.get(message.id), message);
        });
      });
      await page.reload();
      await until(() => answers.size === PHONES.length, "an answer about every phone");
      for (const { device_id } of PHONES) assert.equal(answers.get(device_id)?.value, true, `the answer about phone ${device_id}`);
      assert.equal(answers.get(REMOTE.device_id).ok, true);
      await heading(PHONES[0]).waitFor();

      // Selecting the phone again reuses the stored record: the phone is not asked again, no
      // second consent and no second pair-setup.
      const before = conversation().length;
      if ((await row.getAttribute("class"))?.includes("open") !== true) await row.locator(".step-head").click();
      await card(REMOTE).click();
      await heading(REMOTE).waitFor();
      assert.deepEqual(conversation(before), [], "the second selection pairs remotely no more");
      assert.equal(stored_rppairing(REMOTE.udid).private_key, record.private_key, "the same record stays stored");

      // The steps after this one work with the phone below iOS 17.4.
      await card(PICKED).click();
      await heading(PICKED).waitFor();
    },
    { requires: ["set_selected_device", "has_stored_rppairing"] },
  ),
  step(
    "sideloads a picked .ipa",
    async ({ page, harness, phone, signin, bus, shot, state }) => {
      const delivered_before = delivered().length;
      const requests_before = records_of(signin.services_record).length;
      const began = Date.now();
      // The install step may be under way only briefly: note every state its row goes through.
      await page.evaluate(() => {
        const seen = [];
        const observer = new MutationObserver(() => {
          for (const row of document.querySelectorAll(".progress-window li[data-status]"))
            if (seen.at(-1) !== row.dataset.status) seen.push(row.dataset.status);
        });
        observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-status"] });
        window.__install_states = { seen, observer };
      });

      await harness.script_dialog("open", PACKAGE.file);
      await open_tool(page, "Install Palomire from a file");
      const progress = page.getByRole("dialog", { name: "Installing App" });
      await progress.waitFor();
      // Picking the file closed the settings sheet.
      await page.getByRole("dialog", { name: "Settings" }).waitFor({ state: "hidden" });
      const row = progress.locator("li[data-status]");
      await row.getByText("Sign & Install App", { exact: true }).waitFor();
      assert.equal(await row.count(), 1);
      const outcome = progress.locator("p.muted");
      await outcome.filter({ hasText: /^Operation (completed|failed\.)$/ }).waitFor({ timeout: INSTALL_WAIT_MS });
      const finished = Date.now();
      if ((await outcome.textContent()) !== "Operation completed")
        throw new Error(`the install failed: ${await row.textContent()}; ${JSON.stringify(records_of(phone.record, "install"))}`);
      assert.equal(await row.getAttribute("data-status"), "completed");
      const seen = await page.evaluate(() => {
        window.__install_states.observer.disconnect();
        return window.__install_states.seen;
      });
      assert.deepEqual(seen.filter((status) => status !== "waiting"), ["started", "completed"], `the install step showed ${seen.join(", ")}`);
      assert.equal(await progress.getByText("Suggestions").count(), 0);
      await shot("04-sideloaded");

      // What the page asked and heard: one open dialog for packages, and the step's two events.
      assert.deepEqual(
        harness.dialogs("open").map(({ filters, multiple, scripted }) => ({ filters, multiple, scripted })),
        [{ filters: [{ name: "IPA Files", extensions: ["ipa"] }], multiple: false, scripted: true }],
      );
      const events = delivered()
        .slice(delivered_before)
        .filter((line) => line.event === "operation_sideload")
        .map((line) => JSON.stringify(line.payload));
      assert.deepEqual(events, [
        JSON.stringify({ updateType: "started", stepId: "install", extraDetails: null }),
        JSON.stringify({ updateType: "finished", stepId: "install", extraDetails: null }),
      ]);
      await progress.getByRole("button", { name: "Dismiss" }).click();
      await progress.waitFor({ state: "hidden" });
      // A sideload writes no signing record: the store has none for the phone, which still gets
      // the setup card.
      const records_file = join(folders.app_data, "signing.json");
      assert.ok(!existsSync(records_file) || !readFileSync(records_file, "utf8").includes(PICKED.udid), "no signing record for the phone");
      await page.getByText("Put Palomire on your iPhone").waitFor();
      assert.ok(existsSync(PACKAGE.file), "the picked package is left where it was");

      // The phone installed the bundle after its verifier accepted the signature.
      const installs = records_of(phone.record, "install");
      assert.equal(installs.length, 1, JSON.stringify(installs));
      const [install] = installs;
      assert.equal(install.phone, PICKED.udid);
      assert.equal(install.verified, true, `the phone's verifier: ${install.failure}`);
      assert.equal(install.package, `PublicStaging/${PACKAGE.folder}`);
      const installed = join(phone.state, PICKED.udid, "afc", install.package);
      const bundle_id = `${PACKAGE.bundle_id}.${TEAM_ID}`;
      assert.equal(read_plist(join(installed, "Info.plist")).CFBundleIdentifier, bundle_id, "the bundle identifier is the team's own");

      // The developer services: one certificate requested for this machine, the phone and one
      // App ID registered, and that App ID's profile fetched.
      const requests = records_of(signin.services_record).slice(requests_before);
      const only = (action) => {
        const found = requests.filter((entry) => entry.action === action);
        assert.equal(found.length, 1, `${action} requested ${found.length} times`);
        assert.equal(plist_string(found[0].body, "teamId"), TEAM_ID, action);
        return found[0].body;
      };
      const csr = only("submitDevelopmentCSR");
      assert.equal(plist_string(csr, "machineName"), "Palomire");
      assert.equal(plist_string(only("addDevice"), "deviceNumber"), PICKED.udid);
      const app_id = only("addAppId");
      assert.equal(plist_string(app_id, "identifier"), bundle_id);
      assert.equal(plist_string(app_id, "name"), PACKAGE.name);
      const app_id_id = plist_string(only("downloadTeamProvisioningProfile"), "appIdId");

      // The embedded profile names the certificate the account got for the key in its store.
      const profile = read_plist(join(installed, "embedded.mobileprovision"), { signed: true });
      assert.deepEqual(profile.TeamIdentifier, [TEAM_ID]);
      assert.equal(profile.Entitlements["application-identifier"], `${TEAM_ID}.${bundle_id}`);
      const key = stored_signing_key(bus);
      assert.ok(key, "the account's signing key is in the program's store");
      const spki = (public_key) => public_key.export({ type: "spki", format: "der" });
      const own = spki(createPublicKey(private_key(key)));
      const issued = profile.DeveloperCertificates.map((der) => new X509Certificate(Buffer.from(der, "base64"))).filter((cert) =>
        spki(cert.publicKey).equals(own),
      );
      assert.equal(issued.length, 1, "one certificate of the profile holds the account's key");
      state.issued_certificate = {
        name: /^CN=(.*)$/m.exec(issued[0].subject)?.[1],
        serialNumber: issued[0].serialNumber.toUpperCase().replace(/^0+/, ""),
        machineName: "Palomire",
        machineId: plist_string(csr, "machineId"),
      };
      // Its expiration is a week from whenever the service made it during the step.
      const week = 7 * 24 * 3600 * 1000;
      state.added_app_id = {
        name: PACKAGE.name,
        expirations: [...new Set([began, finished].map((time) => new Date(time + week).toLocaleDateString("en-US")))],
        appIdId: app_id_id,
        identifier: bundle_id,
      };
      state.sideloaded = true;
    },
    { requires: ["sideload_operation"] },
  ),

  step("exports the pairing file through the save dialog", async ({ page, harness, phone, shot, state }) => {
    await page.keyboard.press("Control+p");
    await page.getByRole("cell", { name: "Feather", exact: true }).waitFor();

    // Dismissed first: nothing is written and the error window says why.
    await harness.script_dialog("save", null);
    await page.getByRole("button", { name: "Export (Not Recommended)" }).click();
    await page.getByRole("button", { name: "Confirm" }).click();
    const error_window = page.locator(".error-window");
    await error_window.getByText("An Error Occured: Failed to export pairing file").waitFor();
    await error_window.getByText("Export canceled", { exact: true }).waitFor();
    await error_window.getByRole("button", { name: "Dismiss" }).click();
    await error_window.waitFor({ state: "hidden" });
    assert.deepEqual(readdirSync(folders.exports), []);

    const target = join(folders.exports, "pairing.plist");
    await harness.script_dialog("save", target);
    await page.getByRole("button", { name: "Export (Not Recommended)" }).click();
    await page.getByRole("button", { name: "Confirm" }).click();
    await page.getByText("Pairing file exported successfully!").first().waitFor();
    await shot("05-pairing-exported");

    const asked = harness.dialogs("save");
    assert.equal(asked.length, 2);
    for (const dialog of asked) {
      assert.equal(dialog.title, "Export Pairing File");
      assert.equal(dialog.defaultName, "pairingFile.plist");
      assert.deepEqual(dialog.filters, [{ name: "Pairing File", extensions: ["plist", "mobiledevicepairing"] }]);
    }
    assert.equal(statSync(target).mode & 0o777, 0o600, "only its owner may read the pairing file");
    const exported = read_plist(target);
    const record = read_plist(join(phone.state, PICKED.udid, "pair_record.plist"));
    // Certificates come back as PEM text of the same certificate, whose last line break the
    // program does not keep; everything else byte for byte.
    const pem = (base64) => Buffer.from(base64, "base64").toString("latin1").trimEnd();
    for (const key of ["DeviceCertificate", "HostCertificate", "RootCertificate"]) assert.equal(pem(exported[key]), pem(record[key]), key);
    for (const key of ["HostPrivateKey", "RootPrivateKey", "SystemBUID", "HostID", "EscrowBag", "WiFiMACAddress", "UDID"])
      assert.deepEqual(exported[key], record[key], key);
    state.exported = readFileSync(target);
  }),

  step("places the pairing file into pairing-aware apps", async ({ page, phone, shot, state }) => {
    const rows = page.locator("tbody tr");
    assert.deepEqual(await rows.locator("td:first-child").allTextContents(), ["SideStore", "Feather"]);
    await rows.filter({ hasText: "Feather" }).getByText("Place", { exact: true }).click();
    await page.getByText("Pairing file placed successfully!").first().waitFor();
    await rows.filter({ hasText: "SideStore" }).getByText("Place", { exact: true }).click();
    const containers = join(phone.state, PICKED.udid, "containers");
    // The phone's folder shows a file while it is still being written; wait for the whole of it.
    const expect_file = async (bundle, name) => {
      const file = join(containers, bundle, "Documents", name);
      await until(() => existsSync(file) && readFileSync(file).equals(state.exported), `${bundle}: ${name} holding the exported bytes`);
    };
    await expect_file("com.example.feather", "pairingFile.plist");
    for (const name of ["ALTPairingFile.mobiledevicepairing", "PairingFile_RemoteRP.plist", "PairingFile_Lockdown.plist"])
      await expect_file("com.example.sidestore", name);
    assert.equal(existsSync(join(containers, "com.example.notes")), false, "apps that are not pairing-aware get nothing");
    await shot("06-pairing-placed");
    await page.keyboard.press("Escape");
    await page.getByText("Manage Pairing File").waitFor({ state: "hidden" });
  }),

  step(
    "lists and revokes a certificate",
    async ({ page, signin, shot, state }) => {
      const listed_before = service_requests(signin, "listAllDevelopmentCerts").length;
      // The team's certificates: the two it had, then the one the sideload got for this machine.
      const team = [...CERTIFICATES, ...(state.issued_certificate ? [state.issued_certificate] : [])];
      await open_tool(page, "Certificates");
      const window = page.getByRole("dialog", { name: "Manage Certificates" });
      await page.getByText("Certificates loaded successfully!").first().waitFor();
      await window.getByText(team.at(-1).serialNumber).waitFor();
      const rows = window.locator("tbody tr");
      const cells = async () => (await rows.all()).map((row) => row.locator("td").allTextContents());
      assert.deepEqual(await Promise.all(await cells()), team.map((c) => [c.name, c.serialNumber, c.machineName, c.machineId, "Revoke"]));
      await shot("07-certificates");
      // The page receives the five fields it shows and keys its rows by, nothing else of a certificate.
      const answer = delivered().find((line) => line.ok === true && Array.isArray(line.value) && line.value[0]?.serialNumber === CERTIFICATES[0].serialNumber);
      const shown = answer?.value ?? [];
      // The service chose the new certificate's id; the page has it as the others'.
      if (state.issued_certificate) assert.match(String(shown.at(-1)?.certificateId), /^[A-Z0-9]{10}$/);
      assert.deepEqual(
        shown,
        team.map(({ name, certificateId, serialNumber, machineName, machineId }, index) => ({
          name,
          certificateId: certificateId ?? shown[index]?.certificateId,
          serialNumber,
          machineName,
          machineId,
        })),
      );
      for (const entry of shown) assert.deepEqual(Object.keys(entry), ["name", "certificateId", "serialNumber", "machineName", "machineId"]);

      const [revoked, ...kept] = team;
      await window.getByRole("button", { name: `Revoke ${revoked.name} ${revoked.serialNumber}` }).click();
      await page.getByText("Certificate revoked successfully!").first().waitFor();
      // After the revocation the window lists the team's certificates again.
      await window.getByText(revoked.serialNumber).waitFor({ state: "detached" });
      assert.deepEqual(await rows.locator("td:nth-child(2)").allTextContents(), kept.map((c) => c.serialNumber));
      const revocations = service_requests(signin, "revokeDevelopmentCert");
      assert.deepEqual(revocations.map((entry) => plist_string(entry.body, "serialNumber")), [revoked.serialNumber]);
      assert.equal(revocations[0].platform, "ios");
      assert.equal(plist_string(revocations[0].body, "teamId"), TEAM_ID);
      assert.equal(service_requests(signin, "listAllDevelopmentCerts").length, listed_before + 2, "listed on opening and after the revocation");
      await shot("08-certificate-revoked");
      await page.keyboard.press("Escape");
      await window.waitFor({ state: "hidden" });
    },
    { requires: ["get_certificates", "revoke_certificate"] },
  ),

  step(
    "lists and deletes an App ID",
    async ({ page, signin, shot, state }) => {
      await open_tool(page, "App IDs");
      const window = page.getByRole("dialog", { name: "Manage App IDs" });
      await page.getByText("App IDs loaded successfully!").first().waitFor();
      // The sideload registered one more App ID this week.
      const added = state.added_app_id;
      const used = APP_ID_QUOTA.used + (added ? 1 : 0);
      const available = `${APP_ID_QUOTA.max - used}/${APP_ID_QUOTA.max} IDs Available`;
      await window.getByText(available).waitFor();
      const rows = window.locator("tbody tr");
      // The delete column is there because the user allowed deletion in the preferences file.
      assert.deepEqual(await window.locator("thead th").allTextContents(), ["Name", "Expiration", "ID", "Identifier", "Delete"]);
      const listed = await Promise.all((await rows.all()).map((row) => row.locator("td").allTextContents()));
      const expected = APP_IDS.map((a) => [a.name, a.expirationDate ? new Date(APP_ID_EXPIRES).toLocaleDateString("en-US") : "Never", a.appIdId, a.identifier, "Delete"]);
      if (added) {
        const expiration = listed.at(-1)?.[1];
        assert.ok(added.expirations.includes(expiration), `the new App ID expires on ${expiration}, not a week after the sideload`);
        expected.push([added.name, expiration, added.appIdId, added.identifier, "Delete"]);
      }
      assert.deepEqual(listed, expected);
      await shot("09-app-ids");

      const [deleted, ...kept] = [...APP_IDS, ...(added ? [added] : [])];
      await window.getByRole("button", { name: `Delete ${deleted.identifier}` }).click();
      await page.getByText("App ID deleted successfully!").first().waitFor();
      await window.getByText(deleted.identifier).waitFor({ state: "detached" });
      assert.deepEqual(await rows.locator("td:nth-child(4)").allTextContents(), kept.map((a) => a.identifier));
      const deletions = service_requests(signin, "deleteAppId");
      assert.deepEqual(deletions.map((entry) => plist_string(entry.body, "appIdId")), [deleted.appIdId]);
      assert.equal(plist_string(deletions[0].body, "teamId"), TEAM_ID);
      // Deleting gives nothing back to the week's quota.
      await window.getByText(available).waitFor();
      await shot("10-app-id-deleted");
      await page.keyboard.press("Escape");
      await window.waitFor({ state: "hidden" });
      assert.deepEqual(
        records_of(signin.services_record).filter((entry) => entry.envelope_error || !entry.action),
        [],
        "the developer services accepted every request of the road",
      );
    },
    { requires: ["list_app_ids", "delete_app_id"] },
  ),

  // The maker's app comes after the package the user sideloaded and the certificate and App ID
  // windows, which count what the team held before.
  step(
    "installs the maker's app",
    async ({ page, phone, signin, download, bus, shot, state }) => {
      const requests_before = records_of(signin.services_record).length;
      const delivered_before = delivered().length;
      const installs_before = records_of(phone.record, "install").length;
      const began = Math.floor(Date.now() / 1000);
      await page.getByTestId("setup-card").getByRole("button", { name: `Install on ${PICKED.name}` }).click();
      const progress = await finished_operation(page, "Installing Palomire", "Palomire is on your iPhone!", phone);
      const finished = Math.ceil(Date.now() / 1000);
      await progress_rows(progress, [
        "Download the latest Palomire",
        "Sign & install on your iPhone",
        "Set up the pairing file",
        "Turn on the Developer Mode switch",
      ]);
      await shot("14-maker-installed");
      assert.deepEqual(operation_events(delivered_before, "operation_install_palomire"), [
        "started download", "finished download", "started install", "finished install",
        "started pairing", "finished pairing", "started devmode", "finished devmode",
      ]);
      await progress.getByRole("button", { name: "Dismiss" }).click();
      await progress.waitFor({ state: "hidden" });

      assert.equal(maker_downloads(download), 1, "the package was fetched from the download host");
      check_maker_install(phone, installs_before);
      // The app got the phone's pairing file and the account's signing key in its Documents.
      const documents = join(phone.state, PICKED.udid, "containers", MAKER.bundle_id, "Documents");
      assert.ok(readFileSync(join(documents, "rp_pairing_file.plist")).equals(state.exported), "the pairing file in the app");
      const key = stored_signing_key(bus);
      assert.ok(key, "the account's signing key is in the program's store");
      assert.ok(readFileSync(join(documents, signer_file())).equals(key), "the signing key in the app");
      const reveals = records_of(phone.record, "amfi").filter((entry) => entry.phone === PICKED.udid);
      assert.equal(reveals.length, 1, "one Developer Mode reveal request");

      // The developer services registered the app and its extension; the machine's certificate
      // from the sideload serves again.
      const requests = records_of(signin.services_record).slice(requests_before);
      assert.deepEqual(requests.filter((entry) => entry.envelope_error || !entry.action), [], "the developer services accepted every request");
      const identifiers = requests.filter((entry) => entry.action === "addAppId").map((entry) => plist_string(entry.body, "identifier"));
      assert.ok(identifiers.includes(MAKER.bundle_id), `App IDs registered: ${identifiers.join(", ")}`);
      if (state.sideloaded) assert.equal(requests.filter((entry) => entry.action === "submitDevelopmentCSR").length, 0, "no new certificate");

      const record = signing_records()[PICKED.udid];
      assert.ok(record, "a signing record for the phone");
      assert.equal(record.deviceName, PICKED.name);
      assert.equal(record.appleId, ACCOUNT.email);
      assert.ok(record.signedAt >= began && record.signedAt <= finished, `signed at ${record.signedAt}, between ${began} and ${finished}`);
      check_record_times(record);
      await check_status_card(page, record);
      await shot("15-status-card");
      state.maker_record = record;
    },
    { requires: ["install_palomire_operation"] },
  ),

  step(
    "refreshes the maker's app",
    async ({ page, phone, download, bus, shot, state }) => {
      const before = state.maker_record;
      assert.ok(before, "the maker's app was installed first");
      // The refresh hands the signing key over again: take it away first.
      const key_file = join(phone.state, PICKED.udid, "containers", MAKER.bundle_id, "Documents", signer_file());
      rmSync(key_file);
      const delivered_before = delivered().length;
      const installs_before = records_of(phone.record, "install").length;
      const reveals_before = records_of(phone.record, "amfi").length;
      // Records count whole seconds: past the next one, the refresh's record must be later.
      await until(() => Date.now() >= (before.signedAt + 1) * 1000, "the next second");
      await page.getByTestId("status-card").getByRole("button", { name: "Refresh now" }).click();
      const progress = await finished_operation(page, "Refreshing Palomire", "Palomire refreshed", phone);
      await progress_rows(progress, ["Download the latest Palomire", "Re-sign & reinstall"]);
      await shot("16-maker-refreshed");
      assert.deepEqual(operation_events(delivered_before, "operation_refresh_palomire"), [
        "started download", "finished download", "started install", "finished install",
      ]);
      await progress.getByRole("button", { name: "Dismiss" }).click();
      await progress.waitFor({ state: "hidden" });

      assert.equal(maker_downloads(download), 2, "the refresh fetched the package again");
      check_maker_install(phone, installs_before);
      assert.ok(existsSync(key_file) && readFileSync(key_file).equals(stored_signing_key(bus)), "the signing key is back in the app");
      assert.equal(records_of(phone.record, "amfi").length, reveals_before, "a refresh reveals nothing");

      const after = signing_records()[PICKED.udid];
      assert.equal(after.deviceName, before.deviceName);
      assert.equal(after.appleId, before.appleId);
      assert.ok(after.signedAt > before.signedAt, `signed at ${after.signedAt}, before at ${before.signedAt}`);
      check_record_times(after);
      await check_status_card(page, after);
    },
    { requires: ["refresh_palomire_operation"] },
  ),

  step("switches the language", async ({ page, shot }) => {
    const preferences = join(folders.app_data, "preferences.json");
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("button", { name: "English" }).click();
    await page.getByRole("option", { name: "Deutsch", exact: true }).click();
    await page.getByText("Protokolle anzeigen").waitFor();
    const stored = () => (existsSync(preferences) ? JSON.parse(readFileSync(preferences, "utf8")).lang : undefined);
    // The store writes its file after the page's call answers.
    await until(() => stored() === "de", "the choice in the program's store file");
    await shot("11-german");
    await page.getByRole("button", { name: "Deutsch" }).click();
    await page.getByRole("option", { name: "English", exact: true }).click();
    await page.getByText("View Logs").waitFor();
    await until(() => stored() === "en", "English in the program's store file");
  }),

  step("opens the log viewer", async ({ page, shot }) => {
    await page.keyboard.press("Control+l");
    const viewer = page.locator(".log-viewer");
    await viewer.waitFor();
    const log = () => files_below(join(folders.app_data, "logs")).map((file) => readFileSync(file, "utf8")).join("");
    // The placement and the device code above logged at Debug: the viewer shows such records at
    // Debug and hides them at Warn.
    const placed = /Writing \d+ bytes to Documents\/pairingFile\.plist of com\.example\.feather/;
    await viewer.getByRole("button", { name: "Info" }).click();
    await page.getByRole("option", { name: "Debug", exact: true }).click();
    await viewer.locator(".log-row").filter({ hasText: "[DEBUG]" }).first().waitFor();
    await viewer.getByRole("button", { name: "Debug" }).click();
    await page.getByRole("option", { name: "Warn", exact: true }).click();
    for (let tries = 0; (await viewer.locator(".log-row").filter({ hasText: "[DEBUG]" }).count()) > 0; tries += 1) {
      assert.ok(tries < 100, "the level filter hides debug records");
      await page.waitForTimeout(100);
    }
    await shot("12-log-viewer");
    // The same record reached the page as an event and the log file as a line.
    const records = delivered().filter((line) => line.event === "log-record").map((line) => line.payload);
    const record = records.find((payload) => placed.test(payload.message));
    assert.ok(record, "the placement's record reached the page");
    assert.deepEqual(Object.keys(record), ["level", "message", "target", "timestamp"]);
    assert.equal(record.level, 2);
    assert.equal(record.target, "palomire_setup_lib::pairing");
    assert.match(log(), placed, "the same record is in the daily log file");
    await page.keyboard.press("Escape");
  }),

  step("the page reloads and talks to the program again", async ({ page, shot }) => {
    await page.reload();
    await page.getByRole("button", { name: "Settings" }).waitFor();
    // A new page knows nothing of the old one's choice: it lists the phones and selects again.
    await page.getByTestId("step-2").getByText(`${PHONES[0].name} · iOS ${PHONES[0].version}`).waitFor();
    await shot("13-reloaded");
  }),

];

// --- the secrets scan --------------------------------------------------------------------------

// Texts whose presence in a log or store file or in the page's deliveries is a leak, with a name
// for the report. Keys are looked for by a stretch of their base64 text, which any PEM or
// property-list encoding of them contains (the signing key also by its hex text).
function secrets({ phone, signin, token, signing_key }) {
  const out = [
    { name: "the account password", text: ACCOUNT.password },
    { name: "the bridge's session token", text: token },
    { name: "the developer-services token", text: ACCOUNT.services_token },
  ];
  for (const { udid } of PHONES) {
    const file = join(phone.state, udid, "pair_record.plist");
    if (!existsSync(file)) continue;
    const record = read_plist(file);
    for (const key of ["HostPrivateKey", "RootPrivateKey"]) {
      const pem = Buffer.from(record[key], "base64").toString("latin1");
      const body = pem.split("\n").filter((line) => line && !line.startsWith("-----"))[0];
      // Past the leading bytes that every key of its kind shares (DER header, PEM armour).
      out.push({ name: `${key} of ${udid} (PEM)`, text: body.slice(12, 52) });
      out.push({ name: `${key} of ${udid} (data)`, text: record[key].slice(60, 100) });
    }
  }
  // The private key of the account's development certificate, in the encodings a careless write
  // would use: PKCS#8 and PKCS#1 as base64 (PEM text or property-list data) and hex.
  if (signing_key) {
    const rsa = private_key(signing_key).export({ format: "der", type: "pkcs1" });
    out.push({ name: "the signing key (PKCS#8)", text: signing_key.toString("base64").slice(60, 100) });
    out.push({ name: "the signing key (PKCS#1)", text: rsa.toString("base64").slice(60, 100) });
    out.push({ name: "the signing key (hex)", text: signing_key.subarray(60, 80).toString("hex") });
  }
  // What the sign-in service saw of the account's session: identity tokens and SRP values.
  for (const entry of records_of(signin.record)) {
    const identity = Object.entries(entry.headers ?? {}).find(([key]) => key.toLowerCase() === "x-apple-identity-token")?.[1];
    if (identity) {
      const [, session_token] = Buffer.from(identity, "base64").toString("utf8").split(":");
      if (session_token) out.push({ name: "the sign-in session token", text: session_token });
    }
    for (const match of (entry.body ?? "").matchAll(/<key>(A2k|M1)<\/key>\s*<data>\s*([A-Za-z0-9+/=\s]+?)\s*<\/data>/g))
      out.push({ name: `the SRP value ${match[1]}`, text: match[2].replace(/\s/g, "").slice(0, 40) });
  }
  // This computer's Ed25519 key for the remote pairing, as data or as hex text.
  const remote = stored_rppairing(REMOTE.udid);
  if (remote) {
    out.push({ name: `the remote-pairing key of ${REMOTE.udid} (data)`, text: remote.private_key.slice(0, 40) });
    out.push({ name: `the remote-pairing key of ${REMOTE.udid} (hex)`, text: Buffer.from(remote.private_key, "base64").toString("hex") });
  }
  return out.filter((secret) => secret.text && secret.text.length >= 12);
}

// The names of the secrets that `text` holds.
function leaks_in(text, wanted) {
  // Encoders may break long base64 lines or escape the breaks in JSON text.
  const flat = text.replace(/\\n|\\r|\s/g, "");
  return wanted.filter((secret) => text.includes(secret.text) || flat.includes(secret.text)).map((secret) => secret.name);
}

// The scan must find a key written as PEM text, as wrapped property-list data and a password
// inside JSON, or its silence means nothing.
function check_scanner(wanted, { phone, signing_key }) {
  const record = read_plist(join(phone.state, PICKED.udid, "pair_record.plist"));
  const wrapped = record.HostPrivateKey.match(/.{1,68}/g).join("\n\t");
  const planted = [
    Buffer.from(record.HostPrivateKey, "base64").toString("latin1"),
    `<key>HostPrivateKey</key>\n\t<data>\n\t${wrapped}\n\t</data>`,
    JSON.stringify({ message: `login with ${ACCOUNT.password}` }),
  ];
  const expected = [`HostPrivateKey of ${PICKED.udid} (PEM)`, `HostPrivateKey of ${PICKED.udid} (data)`, "the account password"];
  if (signing_key) {
    planted.push(private_key(signing_key).export({ format: "pem", type: "pkcs8" }));
    expected.push("the signing key (PKCS#8)");
    planted.push(JSON.stringify({ key: private_key(signing_key).export({ format: "pem", type: "pkcs1" }) }));
    expected.push("the signing key (PKCS#1)");
    planted.push(`key bytes: ${signing_key.toString("hex")}`);
    expected.push("the signing key (hex)");
  }
  planted.forEach((text, index) => assert.ok(leaks_in(text, wanted).includes(expected[index]), `the scan finds ${expected[index]}`));
  const remote = stored_rppairing(REMOTE.udid);
  const remote_key = `the remote-pairing key of ${REMOTE.udid} (data)`;
  if (remote) assert.ok(leaks_in(`<key>private_key</key>\n\t<data>\n\t${remote.private_key}\n\t</data>`, wanted).includes(remote_key), `the scan finds ${remote_key}`);
}

function scan(context) {
  const files = [
    ...files_below(join(folders.app_data, "logs")),
    ...(existsSync(folders.app_data) ? readdirSync(folders.app_data).filter((name) => name.endsWith(".json")).map((name) => join(folders.app_data, name)) : []),
    delivered_file,
  ].filter((file) => existsSync(file));
  const wanted = secrets(context);
  check_scanner(wanted, context);
  const leaks = files.flatMap((file) => leaks_in(readFileSync(file, "latin1"), wanted).map((name) => `${name} in ${file}`));
  return { files, checked: wanted.length, leaks };
}

// --- running the road --------------------------------------------------------------------------

async function main() {
  const [phone, [signin, download]] = await Promise.all([
    start_phone(),
    start_download_host().then(async (download) => [await start_signin(download), download]),
    make_package(),
    make_maker_package(),
  ]);
  // The anisette server the page sends with a sign-in, set as a user would have set it, and
  // the App ID deletion the page offers no control for, allowed in the file by hand.
  mkdirSync(folders.app_data, { recursive: true });
  writeFileSync(
    join(folders.app_data, "preferences.json"),
    JSON.stringify({ "anisetteServer3-1": `https://127.0.0.1:${signin.anisette}`, allowAppIdDeletion: true }),
  );

  const environment = harness_environment(phone, signin, download);
  const bus = environment.DBUS_SESSION_BUS_ADDRESS;
  const harness = new Harness(environment);
  const { ready } = await harness.wait_for((line) => line.ready, "that it is ready");
  const base = ready.url;
  const port = Number(new URL(base).port);
  const token = ready.token;

  const browser = await chromium.launch({ executablePath: args.chromium, headless: true, args: process.getuid?.() === 0 ? ["--no-sandbox"] : [] });
  const results = [];
  const state = {};
  let failed = false;
  try {
    const context = await browser.newContext({ viewport: { width: 900, height: 660 }, locale: "en-US" });
    await context.addCookies([{ name: TOKEN_COOKIE, value: token, url: base, httpOnly: true, sameSite: "Strict" }]);
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT_MS);
    const page_errors = [];
    page.on("pageerror", (error) => page_errors.push(error.message));
    await page.goto(base);
    const shot = (label) => page.screenshot({ path: join(args.artifacts, `${label}.png`) });
    for (const { name, run, requires, needs } of ROAD) {
      if (failed) {
        results.push({ name, outcome: "NOT RUN", reason: "an earlier step failed" });
        continue;
      }
      const missing = [];
      for (const command of requires) {
        const reason = await harness.missing(command);
        if (reason) missing.push(reason);
      }
      if (!missing.length && !run) missing.push(`the step is not written yet${needs ? ` (it needs ${needs})` : ""}`);
      if (missing.length) {
        results.push({ name, outcome: "SKIPPED", reason: missing.join("; ") });
        console.log(`SKIPPED ${name}: ${missing.join("; ")}`);
        continue;
      }
      const started = Date.now();
      try {
        await run({ page, context, harness, phone, signin, download, bus, port, token, shot, state });
        if (page_errors.length) throw new Error(`page errors: ${page_errors.splice(0).join("; ")}`);
        results.push({ name, outcome: "PASSED", ms: Date.now() - started });
        console.log(`PASSED ${name} (${Date.now() - started} ms)`);
      } catch (error) {
        failed = true;
        results.push({ name, outcome: "FAILED", reason: error.message });
        console.log(`FAILED ${name}: ${error.stack ?? error}`);
        await shot(`failed-${name.replace(/[^a-z0-9]+/gi, "-")}`).catch(() => {});
      }
    }
    await context.close();
  } finally {
    await browser.close();
    harness.child.stdin.end();
    await new Promise((done) => {
      const timer = setTimeout(done, 5000);
      harness.child.once("exit", () => {
        clearTimeout(timer);
        done();
      });
    });
  }

  const signing_key = stored_signing_key(bus);
  const found = scan({ phone, signin, token, signing_key });
  console.log(`secrets scan: ${found.checked} secrets in ${found.files.length} files`);
  for (const leak of found.leaks) console.log(`LEAK ${leak}`);
  if (found.checked < 4 || found.files.length < 2) {
    console.log("FAILED secrets scan: too little to look for or to look in");
    failed = true;
  }
  if (state.sideloaded && !signing_key) {
    console.log("FAILED secrets scan: the signing key the sideload used is not in the program's store");
    failed = true;
  }
  writeFileSync(join(args.artifacts, "road.json"), JSON.stringify({ results, scan: found }, null, 2));
  return failed || found.leaks.length > 0 ? 1 : 0;
}

let code = 1;
try {
  code = await main();
} catch (error) {
  console.log(`FAILED ${error.stack ?? error}`);
} finally {
  for (const child of children) if (child.exitCode === null) child.kill("SIGTERM");
  rmSync(root, { recursive: true, force: true });
}
process.exit(code);
