#!/usr/bin/env python3
"""What switching between downloaded models costs: the app is started on each repository in turn
(HOMESTEAD_MODEL_REPO) over one models folder, each launch until its model pipeline reports a
state it stays in (the model self-test), then quit. The app reaches the hub through a counting
relay (HF_ENDPOINT), so every byte it fetches is seen. One line per launch:

  <repo>: done=<state> ready_s=… listings=… files=… bytes_fetched=… states=<the states it went through>

then the whole models folder's size before and after. The first launch on a folder no record
vouches for proves it file by file against the repository's listing; a launch on a model recorded
earlier asks the hub for nothing.

  run.py BUILD_DIR MODELS_DIR REPO [REPO...]
"""

import http.server
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

HUB = os.environ.get("HF_ENDPOINT", "https://huggingface.co").rstrip("/")


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.listings = 0
            self.files = 0
            self.bytes = 0

    def add(self, path, size):
        with self.lock:
            if path.startswith("/api/"):
                self.listings += 1
            else:
                self.files += 1
                self.bytes += size


COUNTS = Counts()


class Relay(http.server.BaseHTTPRequestHandler):
    """Forwards to the hub, following its redirects, and counts each answer's body bytes."""

    def forward(self, method):
        headers = {k: v for k, v in self.headers.items() if k.lower() in ("range", "accept", "authorization")}
        request = urllib.request.Request(HUB + self.path, method=method, headers=headers)
        try:
            answer = urllib.request.urlopen(request, timeout=120)
        except urllib.error.HTTPError as error:
            answer = error
        self.send_response(answer.status if hasattr(answer, "status") else answer.code)
        for key, value in answer.headers.items():
            if key.lower() not in ("transfer-encoding", "connection", "location"):
                self.send_header(key, value)
        self.end_headers()
        size = 0
        if method != "HEAD":
            while True:
                chunk = answer.read(1 << 20)
                if not chunk:
                    break
                size += len(chunk)
                self.wfile.write(chunk)
        COUNTS.add(self.path, size)

    def do_GET(self):
        self.forward("GET")

    def do_HEAD(self):
        self.forward("HEAD")

    def log_message(self, *args):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def folder_bytes(root):
    return sum(p.stat().st_size for p in pathlib.Path(root).rglob("*") if p.is_file())


def selftest_lines(home):
    log = pathlib.Path(home) / ".local/share/vellmar/logs/halyard.log"
    if not log.exists():
        return []
    return [line.split(" halyard.selftest: ", 1)[1] for line in log.read_text(errors="replace").splitlines()
            if " halyard.selftest: " in line]


def launch(app, home, models, repo, relay_url, limit=900):
    env = dict(os.environ, HOME=home, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR="",
               DBUS_SESSION_BUS_ADDRESS="disabled:", HOMESTEAD_MODEL_REPO=repo, HOMESTEAD_MODELS_DIR=models,
               HF_ENDPOINT=relay_url, QUARRY_NO_SYSTEMCTL="1")
    env.pop("XDG_DATA_HOME", None)
    env.pop("XDG_CONFIG_HOME", None)
    before = len(selftest_lines(home))
    COUNTS.reset()
    started = time.monotonic()
    with open(pathlib.Path(home) / "app-output.log", "a") as out:
        proc = subprocess.Popen([app, "--selftest-model"], stdout=out, stderr=subprocess.STDOUT, env=env)
        done = None
        while time.monotonic() - started < limit and proc.poll() is None:
            for line in selftest_lines(home)[before:]:
                if line.startswith("MODELTEST done=") or line.startswith("MODELTEST timeout"):
                    done = line
            if done:
                break
            time.sleep(0.2)
        seconds = time.monotonic() - started
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    states = [line[len("MODELTEST state="):] for line in selftest_lines(home)[before:]
              if line.startswith("MODELTEST state=")]
    return done, seconds, states


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    build = pathlib.Path(sys.argv[1]).resolve()
    models = str(pathlib.Path(sys.argv[2]).resolve())
    repos = sys.argv[3:]
    app = build / "halyard/bin/halyard"  # its helpers folder beside it
    if not app.is_file():
        sys.exit(f"no halyard app under {build}: build it first")
    relay_port = free_port()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", relay_port), Relay)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    home = tempfile.mkdtemp(prefix="model-switch-")
    try:
        config = pathlib.Path(home) / ".local/share/vellmar/config.json"
        config.parent.mkdir(parents=True)
        config.write_text(json.dumps({"inferenceURL": f"http://127.0.0.1:{free_port()}/v1"}))
        size_before = folder_bytes(models)
        for repo in repos:
            done, seconds, states = launch(str(app), home, models, repo, f"http://127.0.0.1:{relay_port}")
            print(f"{repo}: done={done} ready_s={seconds:.1f} listings={COUNTS.listings} files={COUNTS.files} "
                  f"bytes_fetched={COUNTS.bytes} states={','.join(dict.fromkeys(states))}", flush=True)
        print(f"models folder: {size_before} bytes before, {folder_bytes(models)} after", flush=True)
    finally:
        server.shutdown()
        if os.environ.get("MODEL_SWITCH_KEEP"):
            print(f"kept {home}")
        else:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
