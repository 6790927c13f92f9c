#!/usr/bin/env python3
"""A user's turn's time to its first token on the app's own `tessel serve`, against background work
the user did not ask for, one line per phase:

  idle:    the turn on a server that has warmed up and has nothing else to do.
  cold:    the turn on a fresh server with nothing else to do: the floor under a turn at launch,
           where nothing of the persona prompt has been read yet.
  first launch: a fresh server on a fresh home, the app's launch requests in flight (the warm-up over
           the persona prompt and tools, and a conversation title), and the turn asked 50 ms after them.
  launch:  the same on a server started again on that home, after an earlier run read the persona and
           stopped (with the prompt cache's disk tier attached, as the app attaches it, what that run
           held is read back).
  cold:    with a fresh home each time.
  indexing: `quarry watch` (as the app runs it) indexing and enriching DOCS documents (the model
           writes each one's title, summary, facts and tags) against the same server; each turn is
           asked while an enrichment request runs, and holds quarry's pause file as the app does (made
           as the turn starts, removed HOLD seconds after it: the app's 60 by default).

The turn is asked as the app asks it: the app's persona prompt (read from the app's sources), a
context block, a document tool, streamed, with the service tier "priority"; the warm-up, titles and
quarry's requests carry none. Each line gives the median and worst time to the first token, and the
median's distance from idle (and, at launch, from cold; goal: within 2 s).

Each indexing line also says how many enrichment requests ran, how many gave way to a turn and
how many documents quarry counted as failed (goal: none).

  run.py BUILD_DIR MODEL_FOLDER [--docs 12] [--turns 5] [--hold 60] [--kv-ssd-cache-gb 4] [--no-indexing]

--kv-ssd-cache-gb is the disk tier's size the app gives its server (0: none, as before the app had it).
"""

import argparse
import http.client
import json
import os
import pathlib
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]

QUESTIONS = [
    "When is the boiler due for its next service?",
    "What does my home insurance cover for water damage?",
    "How much was the last electricity bill?",
    "Which day do the bins go out?",
    "What is the router's admin address?",
    "When does the car's MOT run out?",
    "What did the council letter ask for?",
    "Who is the plumber we used last winter?",
]

DOCUMENT_SUBJECTS = [
    ("Bills/electricity-{n}.txt", "Electricity bill {n}: 412 kWh used, amount due 98.{n}0 GBP, direct debit on the 14th."),
    ("House/boiler-{n}.txt", "Boiler service record {n}: serviced 2025-03-0{d} by Ash Heating, next service due in March."),
    ("Insurance/home-policy-{n}.txt", "Home insurance policy HX-44{n}1: escape of water covered up to 25,000 GBP, excess 250."),
    ("Letters/council-{n}.txt", "Letter from the council {n}: bins go out on Tuesday; garden waste every other Friday."),
    ("Car/mot-{n}.txt", "MOT certificate {n}: passed on 2025-06-1{d}, expires 2026-06-1{d}, advisories: front tyres."),
    ("Network/router-{n}.txt", "Router notes {n}: admin page at 192.168.1.254, network name Willow-{n}, changed in May."),
]


def persona_prompt():
    source = (ROOT / "halyard/agent/backend/src/system_prompt.cpp").read_text()
    found = re.search(r'R"\((.*?)\)"', source, re.S)
    if not found:
        sys.exit("no persona prompt in halyard/agent/backend/src/system_prompt.cpp")
    return found.group(1)


SEARCH_TOOL = {
    "type": "function",
    "function": {
        "name": "icloud_search_documents",
        "description": "Search the user's documents. Returns passages with their paths.",
        "parameters": {"type": "object", "properties": {"query": {"type": "string"}}, "required": ["query"]},
    },
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """`tessel serve` started as the app starts it."""

    tier_gb = 4

    def __init__(self, tessel, model, home, tessel_home=None):
        self.port = free_port()
        self.log_path = os.path.join(home, f"serve-{self.port}.log")
        self.log = open(self.log_path, "w")
        env = dict(os.environ, TESSEL_HOME=tessel_home or os.path.join(home, "tessel"), NO_COLOR="1")
        tier = ["--kv-ssd-cache-gb", str(Server.tier_gb)] if Server.tier_gb > 0 else []
        self.proc = subprocess.Popen(
            [tessel, "serve", "--model", model, "--port", str(self.port), "--host", "127.0.0.1", "--metrics", "off",
             "--max-ctx", "16384"] + tier, stdout=self.log, stderr=subprocess.STDOUT, env=env)
        deadline = time.time() + 300
        while time.time() < deadline:
            try:
                status, body = self.get("/v1/models")
                if status == 200:
                    self.model = json.loads(body)["data"][0]["id"]
                    return
            except (OSError, ValueError, KeyError, IndexError):
                pass
            if self.proc.poll() is not None:
                raise RuntimeError(f"tessel serve ended; see {self.log_path}")
            time.sleep(0.3)
        raise RuntimeError("tessel serve did not answer /v1/models")

    def url(self):
        return f"http://127.0.0.1:{self.port}/v1"

    def get(self, path):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.read()

    def chat(self, messages, max_tokens, priority, tools=None):
        """Streams one chat; returns (seconds to the first token, or None, status)."""
        body = {"model": self.model, "messages": messages, "stream": True, "max_tokens": max_tokens}
        if tools:
            body["tools"] = tools
        if priority:
            body["service_tier"] = "priority"
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=900)
        start = time.monotonic()
        conn.request("POST", "/v1/chat/completions", json.dumps(body), {"Content-Type": "application/json"})
        r = conn.getresponse()
        first = None
        if r.status == 200:
            for raw in r:
                line = raw.decode("utf-8", "replace").strip()
                if not line.startswith("data:") or line == "data: [DONE]":
                    continue
                try:
                    delta = json.loads(line[5:])["choices"][0].get("delta", {})
                except (ValueError, KeyError, IndexError):
                    continue
                if first is None and (delta.get("content") or delta.get("tool_calls")):
                    first = time.monotonic() - start
        else:
            r.read()
        conn.close()
        return first, r.status

    def stop(self):
        # As the app quits it: SIGTERM, and SIGKILL 2 s later.
        self.proc.terminate()
        try:
            self.proc.wait(2)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def turn_messages(persona, question):
    context = "Today is 2026-12-31. The user's documents are indexed and searchable."
    return [{"role": "system", "content": persona}, {"role": "system", "content": context},
            {"role": "user", "content": question}]


def ask_turn(server, persona, question):
    first, status = server.chat(turn_messages(persona, question), 24, True, [SEARCH_TOOL])
    if first is None:
        raise RuntimeError(f"the turn got no token (status {status}); see {server.log_path}")
    return first


def launch_requests(server, persona):
    """The app's launch work, standard tier: the warm-up and a title."""
    warm = [{"role": "system", "content": persona}, {"role": "user", "content": "hello"}]
    title = [{"role": "system", "content": "Give a short title for this conversation."},
             {"role": "user", "content": "The person asked: " + QUESTIONS[0] + "\nThe answer was: " +
              "The boiler was serviced on 2025-03-02 and is due again next March. " * 20}]
    threads = [threading.Thread(target=server.chat, args=(warm, 1, False, [SEARCH_TOOL])),
               threading.Thread(target=server.chat, args=(title, 24, False))]
    for t in threads:
        t.start()
    return threads


def write_documents(root, count):
    for n in range(count):
        path, text = DOCUMENT_SUBJECTS[n % len(DOCUMENT_SUBJECTS)]
        file = root / path.format(n=n, d=n % 9 + 1)
        file.parent.mkdir(parents=True, exist_ok=True)
        file.write_text((text.format(n=n, d=n % 9 + 1) + "\n") * 12)


def quarry_watch(quarry, server, home, docs):
    """`quarry watch` on the documents; returns the process and its pause file."""
    data = pathlib.Path(home) / "quarry-data"
    data.mkdir(exist_ok=True)
    config = pathlib.Path(home) / "quarry.toml"
    config.write_text(f'[source]\nroot = "{docs}"\n\n[llm]\nbase_url = "{server.url()}"\nmodel = "{server.model}"\n'
                      f'vision_model = "{server.model}"\nenrich = true\n\n'
                      # quarry's default embedder is not served by every hub.
                      '[embeddings]\nmodel = "all-MiniLM-L6-v2"\n\n[index]\n'
                      f'database_path = "{data / "index.sqlite"}"\n')
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=str(data), NO_COLOR="1", QUARRY_NO_SYSTEMCTL="1",
               QUARRY_LOG="info")
    log = open(pathlib.Path(home) / "quarry-watch.log", "w")
    proc = subprocess.Popen([quarry, "--config", str(config), "watch"], stdout=log, stderr=subprocess.STDOUT, env=env)
    return proc, data / "pause"


def server_lines(server, text):
    with open(server.log_path, errors="replace") as f:
        return [line for line in f if text in line]


def background_admissions(server):
    return len([line for line in server_lines(server, "admitted to the GPU queue") if "standard" in line])


def watch_log(home):
    path = pathlib.Path(home) / "quarry-watch.log"
    return path.read_text(errors="replace") if path.exists() else ""


def line(name, times, **against):
    median = statistics.median(times)
    gaps = "".join(f" vs_{ref}_s={median - value:+.2f}" for ref, value in against.items())
    print(f"{name}: turns={len(times)} ttft_p50_s={median:.2f} ttft_max_s={max(times):.2f}{gaps}", flush=True)
    return median


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("model")
    parser.add_argument("--docs", type=int, default=12)
    parser.add_argument("--turns", type=int, default=5)
    parser.add_argument("--hold", type=float, default=60)
    parser.add_argument("--kv-ssd-cache-gb", type=int, default=4)
    parser.add_argument("--no-indexing", action="store_true", help="stop after the launch lines")
    args = parser.parse_args()
    Server.tier_gb = args.kv_ssd_cache_gb
    build = pathlib.Path(args.build).resolve()
    tessel = build / "tessel/cli/tessel"
    quarry = build / "quarry/src/cli/quarry"
    for binary in (tessel, quarry):
        if not binary.exists():
            sys.exit(f"{binary} is missing: build it first")
    persona = persona_prompt()
    home = tempfile.mkdtemp(prefix="turn-ttft-")
    try:
        server = Server(str(tessel), args.model, home)
        try:
            launch_times = []
            threads = launch_requests(server, persona)
            time.sleep(0.05)
            launch_times.append(ask_turn(server, persona, QUESTIONS[0]))
            for t in threads:
                t.join()
            idle_times = [ask_turn(server, persona, QUESTIONS[i % len(QUESTIONS)]) for i in range(1, args.turns + 1)]
            idle = line("idle", idle_times)
        finally:
            server.stop()
        first_launch = launch_times.pop()
        # Every launch is a fresh server on the same home: with the disk tier, the persona read by
        # the runs before it is there to read back.
        for i in range(1, args.turns + 1):
            server = Server(str(tessel), args.model, home)
            try:
                threads = launch_requests(server, persona)
                time.sleep(0.05)
                launch_times.append(ask_turn(server, persona, QUESTIONS[i % len(QUESTIONS)]))
                for t in threads:
                    t.join()
            finally:
                server.stop()
        # The floor under a turn asked at launch: the same turn on a fresh server with nothing else
        # to do, its whole prompt read for it.
        cold_times = []
        for i in range(1, args.turns + 1):
            server = Server(str(tessel), args.model, home, tempfile.mkdtemp(prefix="tessel-", dir=home))
            try:
                cold_times.append(ask_turn(server, persona, QUESTIONS[i % len(QUESTIONS)]))
            finally:
                server.stop()
        cold = line("cold", cold_times, idle=idle)
        line("first launch", [first_launch], idle=idle, cold=cold)
        line("launch", launch_times, idle=idle, cold=cold)
        print(f"tier: kv_ssd_cache_gb={Server.tier_gb}", flush=True)
        if args.no_indexing:
            return

        server = Server(str(tessel), args.model, home)
        watch = None
        try:
            ask_turn(server, persona, QUESTIONS[-1])  # the app has warmed up before the pass
            docs = pathlib.Path(home) / "Documents"
            write_documents(docs, args.docs)
            watch, pause = quarry_watch(str(quarry), server, home, docs)
            index_times = []
            for i in range(args.turns):
                # Asked while an enrichment request runs: one admitted after the last hold ended.
                seen = background_admissions(server)
                deadline = time.monotonic() + 600
                while background_admissions(server) == seen and time.monotonic() < deadline and watch.poll() is None:
                    time.sleep(0.2)
                if background_admissions(server) == seen:
                    break
                time.sleep(1)
                pause.touch()
                index_times.append(ask_turn(server, persona, QUESTIONS[i % len(QUESTIONS)]))
                time.sleep(args.hold)
                pause.unlink(missing_ok=True)
            if not index_times:
                sys.exit(f"no enrichment request ran; see {home}/quarry-watch.log")
            line("indexing", index_times, idle=idle)
            log = watch_log(home)
            print(f"indexing: enrichment requests={background_admissions(server)} "
                  f"gave_way={log.count('gave way to the model')} "
                  f"enriched={log.count('INFO quarry::enrich: enriched ')} "
                  f"failed={log.count('enrichment failed for')}", flush=True)
        finally:
            if watch is not None:
                watch.terminate()
                watch.wait(30)
            server.stop()
    finally:
        if os.environ.get("TURN_TTFT_KEEP"):
            print(f"kept {home}")
        else:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
