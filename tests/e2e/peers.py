"""The simulated peers of the whole-program tests (tests/sim) as this script starts them, the
test packages, the private Secret Service and the records the simulators write."""
import json
import os
import signal
import subprocess


def stop(process):
    """Ends a started program, by force when it does not end by itself."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def start_printing_port(command, what):
    """Starts a simulator that prints "PORT <n>" once it listens; answers (process, port)."""
    server = subprocess.Popen(command, stdout=subprocess.PIPE)
    line = server.stdout.readline().decode()
    if not line.startswith("PORT "):
        stop(server)
        raise SystemExit(what + " did not start")
    return server, int(line.split()[1])


def start_phone(python, source, folder, phones):
    """The phone simulator behind a usbmuxd socket of its own; answers (process, socket, record)."""
    config = os.path.join(folder, "phones.json")
    with open(config, "w") as out:
        json.dump({"phones": phones}, out)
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
    """What the phone simulator recorded of `service`."""
    try:
        with open(record) as handle:
            entries = [json.loads(line) for line in handle if line.strip()]
    except OSError:
        return []
    return [entry for entry in entries if entry.get("service") == service]


def start_download_host(python, source, folder):
    """Debian's nginx over TLS as the maker's download host, with a certificate of a test CA it makes."""
    root, work = os.path.join(folder, "www"), os.path.join(folder, "download")
    os.makedirs(root)
    os.makedirs(work)
    server, port = start_printing_port([python, os.path.join(source, "tests/sim/download/nginx_server.py"),
                                        "--root", root, "--work", work], "the download host")
    return server, {"port": port, "root": root, "certs": os.path.join(work, "certs"),
                    "access_log": os.path.join(work, "access.log")}


def start_signin(python, source, folder, account, certs, team):
    """The sign-in service, the anisette server and the developer services for one account, with
    the server certificate in `certs` (of the download host's test CA, so one extra root serves)."""
    os.makedirs(folder, exist_ok=True)
    scenario = os.path.join(folder, "signin-scenario.json")
    with open(scenario, "w") as out:
        json.dump({"email": account["email"], "password": account["password"], "protocol": "s2k",
                   "iterations": 1000, "second_factor": "device", "device_code": account["code"],
                   "adsid": account["adsid"], "app_token": account["token"]}, out)
    # The developer services accept only the token the sign-in hands out for the account.
    services_scenario = os.path.join(folder, "devservices-scenario.json")
    with open(services_scenario, "w") as out:
        json.dump({"token": account["token"], "adsid": account["adsid"],
                   "teams": [{"name": "Window Tester", "teamId": team, "type": "Individual", "status": "active"}]},
                  out)
    tls = ["--cert", os.path.join(certs, "server.pem"), "--key", os.path.join(certs, "server.key")]
    peers = {"record": os.path.join(folder, "signin.jsonl"), "services_record": os.path.join(folder, "devservices.jsonl"),
             "issuer": os.path.join(folder, "devservices-issuer.pem"), "ca": os.path.join(certs, "ca.pem")}
    servers = []
    try:
        for name, argv in (
                ("signin", ["tests/sim/signin/server.py", *tls, "--scenario", scenario, "--record", peers["record"]]),
                ("anisette", ["tests/sim/anisette/server.py", *tls, "--record", os.path.join(folder, "anisette.jsonl")]),
                ("services", ["tests/sim/devservices/server.py", *tls, "--scenario", services_scenario,
                              "--record", peers["services_record"], "--issuer", peers["issuer"]])):
            server, peers[name] = start_printing_port([python, os.path.join(source, argv[0]), *argv[1:]],
                                                      "the " + name + " simulator")
            servers.append(server)
    except SystemExit:
        for server in servers:
            stop(server)
        raise
    return servers, peers


def make_packages(python, source, downloads, www):
    """The package the user sideloads and the maker's app the download host serves, built with
    clang and ld64.lld so that the program signs real Mach-O files."""
    makers = [
        subprocess.Popen([python, os.path.join(source, "corvane/tests/sideload_fixtures/make_packages.py"), downloads,
                          "--only", "plain"]),
        subprocess.Popen([python, os.path.join(source, "src/tests/sim_maker/make_palomire_package.py"), www]),
    ]
    made = [maker.wait() == 0 for maker in makers]
    if not all(made):
        raise SystemExit("the test packages were not made")
    return os.path.join(downloads, "plain.ipa"), os.path.join(www, "Palomire.ipa")


def private_secret_service(source, folder):
    """A private session bus with an unlocked gnome-keyring; it stops when this script ends."""
    made = subprocess.run(["bash", os.path.join(source, "platform/credentials/tests/private_session.sh"), "keyring",
                           folder, str(os.getpid())], capture_output=True, text=True)
    for line in made.stdout.splitlines():
        if line.startswith("DBUS_SESSION_BUS_ADDRESS="):
            return line.split("=", 1)[1]
    raise SystemExit("no private Secret Service: " + made.stderr)


def stored_secret(bus, *attributes):
    """The bytes the credential store on `bus` keeps under those attributes, or None."""
    found = subprocess.run(["secret-tool", "lookup", *attributes], capture_output=True,
                           env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus))
    return found.stdout if found.returncode == 0 and found.stdout else None


def jsonl(path):
    """The complete lines of a JSON-lines record; a line still being written is left out."""
    try:
        with open(path) as handle:
            return [json.loads(line) for line in handle if line.endswith("\n")]
    except OSError:
        return []
