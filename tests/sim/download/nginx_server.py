#!/usr/bin/python3
"""A download host for tests: Debian's nginx over TLS with HTTP/2 on a free loopback port.

Usage: nginx_server.py --root DIR --work DIR
The certificate comes from a throw-away test CA made here (tests/sim/signin/make_test_ca.py).
Prints "PORT <n>" once nginx answers, then runs until SIGTERM or until its parent ends; nginx
runs as its child, with its config, pid file, logs and temporary folders inside the work folder,
and is stopped with it. Clients trust the test CA in work/certs/ca.pem.

Paths served:
  /files/<name>    the files of --root, whole
  /slow/<name>     the same files at 32 KiB/s (limit_rate)
  /status/<code>   204 (empty), 299 (body "partial body"), 599 (no reason phrase)
  /stall           a few bytes of body, then nothing for an hour
  /cut             64 KiB of body, then the stream ends with an error: the upstream behind it
                   goes silent and the proxy gives up after one second
  /redirect        302 to /files/redirected.ipa
  /redirect-plain  302 to the same file over plain HTTP (on this same port, so nginx would log
                   a refused plain request if one came)
The access log (work/access.log) holds one line per request: "<protocol> <uri> <status>".
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_TEST_CA = os.path.join(HERE, "..", "signin", "make_test_ca.py")
NGINX = "/usr/sbin/nginx"
ECHO_MODULE = "/usr/lib/nginx/modules/ngx_http_echo_module.so"

CONFIG = """\
load_module {echo_module};
daemon off;
master_process off;
pid {work}/nginx.pid;
error_log {work}/error.log info;
events {{ worker_connections 64; }}
http {{
  log_format plain '$server_protocol $request_uri $status';
  access_log {work}/access.log plain;
  client_body_temp_path {work}/tmp/body;
  proxy_temp_path {work}/tmp/proxy;
  fastcgi_temp_path {work}/tmp/fastcgi;
  uwsgi_temp_path {work}/tmp/uwsgi;
  scgi_temp_path {work}/tmp/scgi;
  default_type application/octet-stream;

  server {{
    listen 127.0.0.1:{port} ssl http2;
    ssl_certificate {work}/certs/server.pem;
    ssl_certificate_key {work}/certs/server.key;

    location /files/ {{ alias {root}/; }}
    location /slow/ {{ alias {root}/; limit_rate 32k; }}
    location = /status/204 {{ return 204; }}
    location = /status/299 {{ return 299 "partial body"; }}
    location = /status/599 {{ return 599; }}
    location = /redirect {{ return 302 /files/redirected.ipa; }}
    location = /redirect-plain {{ return 302 http://127.0.0.1:{port}/files/redirected.ipa; }}
    location = /stall {{
      echo "the first bytes";
      echo_flush;
      echo_sleep 3600;
    }}
    location = /cut {{
      proxy_pass http://unix:{work}/upstream.sock:/cut;
      proxy_http_version 1.1;
      proxy_buffering off;
      proxy_read_timeout 1s;
    }}
  }}

  server {{
    listen unix:{work}/upstream.sock;
    location = /cut {{
      echo_duplicate 4096 "0123456789abcdef";
      echo_flush;
      echo_sleep 3600;
    }}
  }}
}}
"""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def start_nginx(root, work):
    # The port is free when probed but may be taken before nginx binds it; then try another.
    for _ in range(10):
        port = free_port()
        for name in ("access.log", "error.log", "upstream.sock"):
            if os.path.exists(os.path.join(work, name)):
                os.remove(os.path.join(work, name))
        config = os.path.join(work, "nginx.conf")
        with open(config, "w") as out:
            out.write(CONFIG.format(echo_module=ECHO_MODULE, work=work, root=root, port=port))
        command = [NGINX, "-p", work, "-e", os.path.join(work, "error.log"), "-c", config]
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        while process.poll() is None and not answers(port):
            time.sleep(0.05)
        if process.poll() is None:
            return process, port
        with open(os.path.join(work, "error.log"), errors="replace") as log:
            reason = log.read()
        if "Address already in use" not in reason:
            sys.exit("nginx did not start: " + reason)
    sys.exit("nginx found no free port")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    root = os.path.realpath(args.root)
    work = os.path.realpath(args.work)
    for folder in ("certs", "tmp"):
        os.makedirs(os.path.join(work, folder), exist_ok=True)
    subprocess.run([sys.executable, MAKE_TEST_CA, os.path.join(work, "certs")], check=True,
                   stdout=subprocess.DEVNULL)

    parent = os.getppid()
    process, port = start_nginx(root, work)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    print("PORT %d" % port, flush=True)
    # A parent that ends without stopping us leaves us to another parent.
    while not done.wait(0.5):
        if process.poll() is not None or os.getppid() != parent:
            break
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


if __name__ == "__main__":
    main()
