#!/usr/bin/env python3
"""Hostile-client figures of `tessel serve` on random-weight folders, one line per case:

  pictures: one chat request with 20,000 copies of a 64x64 PNG (20 turns x 1,000 parts) to a
            tiny Gemma 3; its status and the server's peak resident memory.
  embedding: one /v1/embeddings input of about 200,000 tokens; status and peak memory.
  health: /health latency while 135 clients each send a long embedding at once (goal < 100 ms).
  trickle: /health latency while 2,000 connections, twice the server's connection cap, trickle
           their heads a line at a time and reconnect when the server closes them (goal < 100 ms).
  stalled: another client's time to its first token while a long streamed answer ahead of it is
           never read, against the same answer read to its end (goal: at most 1 s more).
  schema-*: one chat request whose response_format schema is built to explode, to a tiny Qwen3
            with the published Qwen3 vocabulary: its status, time per output token and how much
            the server's peak resident memory grew (goal: a 400, or <= 50 MB and <= 50 ms per
            token). chained20/chained22: 20 or 22 definitions, each an object whose two
            properties refer to the next; selfref: one definition whose two properties refer to
            itself; anyof100k: a union of 100,000 objects (about 12 MB); union256: the widest
            union accepted, 256 objects alike up to their last key; nested: two alike objects at
            each of 12 levels, each holding the next (4,096 readings if none were dropped).
            The model's own choices decide how much of a schema an answer walks; schema_masks (a
            program beside this one) follows each schema along its costliest answer instead.

  run.py BUILD_DIR [CASE...]
"""

import base64
import concurrent.futures
import http.client
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib


def png(width, height):
    # One flat colour: a few hundred bytes, as in the request that brought the server down.
    rows = (b"\x00" + bytes((200, 120, 40)) * width) * height

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) // 1024
    return -1


class Server:
    def __init__(self, tessel, registry, home):
        self.port = free_port()
        self.log = open(os.path.join(home, f"serve-{self.port}.log"), "w")
        env = dict(os.environ, TESSEL_HOME=home, NO_COLOR="1")
        self.proc = subprocess.Popen([tessel, "serve", "--registry", registry, "--port", str(self.port)],
                                     stdout=self.log, stderr=subprocess.STDOUT, env=env)
        deadline = time.time() + 120
        while time.time() < deadline:
            try:
                if self.get("/health")[0] == 200:
                    return
            except OSError:
                time.sleep(0.2)
        raise RuntimeError("tessel serve did not answer /health")

    def get(self, path, timeout=30):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        c.request("GET", path)
        r = c.getresponse()
        body = r.read()
        c.close()
        return r.status, body

    def post(self, path, body, timeout=600):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        c.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()


def pictures(server):
    uri = "data:image/png;base64," + base64.b64encode(png(64, 64)).decode()
    part = {"type": "image_url", "image_url": {"url": uri}}
    messages = [{"role": "user", "content": [part] * 1000} for _ in range(20)]
    start = time.time()
    status, body = server.post("/v1/chat/completions", {"model": "gemma3", "messages": messages, "max_tokens": 4})
    took = time.time() - start
    print(f"pictures: 20000 x 64x64 PNG, status={status} took_s={took:.2f} peak_rss_mb={peak_rss_mb(server.proc.pid)} "
          f"alive={server.proc.poll() is None} answer={body[:120]!r}")


def embedding(server):
    text = "a " * 100000  # one token per byte with the tiny byte-level tokenizer
    start = time.time()
    status, body = server.post("/v1/embeddings", {"model": "jina", "input": text})
    took = time.time() - start
    print(f"embedding: ~200000 tokens, status={status} took_s={took:.2f} peak_rss_mb={peak_rss_mb(server.proc.pid)} "
          f"answer={body[:160]!r}")


def health_under_load(server, clients=135):
    text = "b " * 15000  # ~30,000 tokens: under the per-input cap, slow for the tiny model
    server.post("/v1/embeddings", {"model": "jina", "input": "warm up"})
    statuses = []
    latencies = []
    done = threading.Event()

    def one(_):
        try:
            return server.post("/v1/embeddings", {"model": "jina", "input": text}, timeout=900)[0]
        except Exception as e:  # noqa: BLE001
            return f"error {type(e).__name__}"

    def probe():
        while not done.is_set():
            start = time.time()
            status, _ = server.get("/health", timeout=60)
            latencies.append((time.time() - start) * 1000)
            if status != 200:
                latencies.append(float("inf"))
            time.sleep(0.02)

    prober = threading.Thread(target=probe)
    with concurrent.futures.ThreadPoolExecutor(max_workers=clients) as pool:
        futures = [pool.submit(one, i) for i in range(clients)]
        time.sleep(0.5)
        prober.start()
        for f in futures:
            statuses.append(f.result())
    done.set()
    prober.join()
    latencies.sort()
    counts = {s: statuses.count(s) for s in set(statuses)}
    p50 = latencies[len(latencies) // 2]
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    print(f"health: {clients} concurrent ~30k-token embeddings, answers={counts} health_probes={len(latencies)} "
          f"p50_ms={p50:.1f} p99_ms={p99:.1f} max_ms={latencies[-1]:.1f} (goal < 100)")


def health_under_trickle(server, connections=2000, seconds=20):
    def dial():
        s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        s.setblocking(False)
        s.send(b"GET / HTTP/1.1\r\n")
        return s

    socks = [dial() for _ in range(connections)]
    latencies = []
    done = threading.Event()
    redials = 0

    def probe():
        while not done.is_set():
            start = time.time()
            status, _ = server.get("/health", timeout=60)
            latencies.append((time.time() - start) * 1000 if status == 200 else float("inf"))
            time.sleep(0.02)

    prober = threading.Thread(target=probe)
    prober.start()
    end = time.time() + seconds
    line = 0
    while time.time() < end:
        line += 1
        for i, s in enumerate(socks):
            try:
                s.send(f"X-{line}: y\r\n".encode())
            except OSError:  # closed by the server to make room: come back at once
                s.close()
                socks[i] = dial()
                redials += 1
        time.sleep(0.5)
    done.set()
    prober.join()
    for s in socks:
        s.close()
    latencies.sort()
    p50 = latencies[len(latencies) // 2]
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    print(f"trickle: {connections} trickling connections for {seconds} s, redials={redials} "
          f"health_probes={len(latencies)} p50_ms={p50:.1f} p99_ms={p99:.1f} max_ms={latencies[-1]:.1f} (goal < 100)")


def stalled_reader(server, tokens=3000):
    # Twenty alternatives a token make each event a few kilobytes: more than the sockets buffer.
    ask = {"model": "gemma3", "messages": [{"role": "user", "content": "Tell me a long story."}],
           "max_tokens": tokens, "temperature": 0, "stream": True, "logprobs": True, "top_logprobs": 20}
    request = json.dumps(ask).encode()
    head = (f"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(request)}\r\n\r\n").encode()

    def first_token_seconds():
        # Another client's short streamed chat: seconds from its request to its first token's event.
        c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=600)
        body = {"model": "gemma3", "messages": [{"role": "user", "content": "Hi"}], "max_tokens": 4, "stream": True}
        start = time.time()
        c.request("POST", "/v1/chat/completions", body=json.dumps(body), headers={"Content-Type": "application/json"})
        r = c.getresponse()
        took = None
        events = 0
        while True:
            line = r.fp.readline()
            if not line or b"[DONE]" in line:
                break
            if line.startswith(b"data:"):
                events += 1
                if events == 2 and took is None:  # the first event after the role chunk
                    took = time.time() - start
        c.close()
        return took if took is not None else float("inf"), r.status

    def run(reads):
        # A small receive buffer, so that a client that does not read fills its side soon.
        a = socket.socket()
        a.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        a.connect(("127.0.0.1", server.port))
        a.sendall(head + request)
        reader = None
        if reads:
            def drain():
                seen = b""
                while b"[DONE]" not in seen:
                    data = a.recv(65536)
                    if not data:
                        break
                    seen = seen[-16:] + data
            reader = threading.Thread(target=drain)
            reader.start()
        time.sleep(1.0)  # the long answer is under way, and unread its buffers fill
        took, status = first_token_seconds()
        if reader:
            reader.join()
        a.close()
        return took, status

    first_token_seconds()  # warm up
    reading, reading_status = run(True)
    stalled, stalled_status = run(False)
    print(f"stalled: {tokens}-token streamed answer ahead; another client's first token after {stalled:.2f} s when "
          f"it is not read (status {stalled_status}), {reading:.2f} s when it is read (status {reading_status}): "
          f"{stalled - reading:+.2f} s (goal <= +1 s)")


def chained_schema(levels):
    defs = {f"d{i}": {"type": "object", "properties": {"a": {"$ref": f"#/$defs/d{i + 1}"},
                                                          "b": {"$ref": f"#/$defs/d{i + 1}"}}}
            for i in range(levels)}
    defs[f"d{levels}"] = {"type": "string"}
    return {"$defs": defs, "$ref": "#/$defs/d0"}


SELF_REFERENCING = {"$defs": {"n": {"type": "object", "properties": {"a": {"$ref": "#/$defs/n"},
                                                                      "b": {"$ref": "#/$defs/n"}}}},
                    "$ref": "#/$defs/n"}


def wide_union(members):
    return {"anyOf": [{"type": "object", "properties": {f"field_{i:06d}": {"type": "string",
                                                                          "description": "one of many fields"}},
                       "required": [f"field_{i:06d}"], "additionalProperties": False}
                      for i in range(members)]}


def alike_union(members):
    # Every member reads the same bytes until the last key's constant tells them apart.
    return {"anyOf": [{"type": "object", "properties": {"v": {"type": "integer"}, "tag": {"const": f"t{i:03d}"}},
                       "required": ["v", "tag"], "additionalProperties": False}
                      for i in range(members)]}


def nested_unions(levels):
    defs = {}
    for i in range(levels):
        nxt = {"$ref": f"#/$defs/d{i + 1}"}
        defs[f"d{i}"] = {"anyOf": [{"type": "object", "properties": {"a": nxt}},
                                   {"type": "object", "properties": {"a": nxt, "z": {"type": "null"}}}]}
    defs[f"d{levels}"] = {"type": "integer"}
    return {"$defs": defs, "$ref": "#/$defs/d0"}


# Strict: every declared property is required and no other key is taken, so the output has to
# walk the schema's structure instead of writing keys of its own.
def schema_request(schema, max_tokens=64):
    return {"model": "qwen3", "messages": [{"role": "user", "content": "Answer in JSON."}],
            "max_tokens": max_tokens, "enable_thinking": False,
            "response_format": {"type": "json_schema", "json_schema": {"name": "s", "strict": True,
                                                                       "schema": schema}}}


def schema_case(name, schema):
    def run(server):
        # A first constrained request loads the model and builds its token map, so that the peak
        # after the case is what the schema itself cost.
        status, body = server.post("/v1/chat/completions", schema_request({"type": "object"}, max_tokens=2))
        if status == 404:
            print(f"schema {name}: skipped (no qwen3 folder: the Qwen3 tokenizer files are fetched by ./x setup)")
            return
        before = peak_rss_mb(server.proc.pid)
        body_bytes = len(json.dumps(schema_request(schema)))
        start = time.time()
        status, body = server.post("/v1/chat/completions", schema_request(schema))
        took = time.time() - start
        growth = peak_rss_mb(server.proc.pid) - before
        tokens = json.loads(body).get("usage", {}).get("completion_tokens", 0) if status == 200 else 0
        per_token = f"{took * 1000 / tokens:.1f}" if tokens else "-"
        answer = body[:160] if status != 200 else json.loads(body)["choices"][0]["message"]["content"][:80].encode()
        print(f"schema {name}: body_bytes={body_bytes} status={status} took_s={took:.2f} completion_tokens={tokens} "
              f"ms_per_token={per_token} peak_rss_growth_mb={growth} alive={server.proc.poll() is None} "
              f"(goal: 400, or <= 50 MB and <= 50 ms per token) answer={answer!r}")
    return run


CASES = {"pictures": pictures, "embedding": embedding, "health": health_under_load, "trickle": health_under_trickle,
         "schema-chained20": schema_case("chained20", chained_schema(20)),
         "schema-chained22": schema_case("chained22", chained_schema(22)),
         "schema-selfref": schema_case("selfref", SELF_REFERENCING),
         "schema-anyof100k": schema_case("anyof100k", wide_union(100000)),
         "schema-union256": schema_case("union256", alike_union(256)),
         "schema-nested": schema_case("nested", nested_unions(12)),
         "stalled": stalled_reader}


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    chosen = [CASES[name] for name in sys.argv[2:]] or list(CASES.values())
    tessel = os.path.join(build, "tessel/cli/tessel")
    with tempfile.TemporaryDirectory(prefix="serve-abuse-") as tmp:
        registry = subprocess.check_output([os.path.join(build, "bench/serve_abuse/serve_abuse_folders"),
                                            os.path.join(tmp, "models")], text=True).strip()
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        for case in chosen:
            server = Server(tessel, registry, home)
            try:
                case(server)
            finally:
                server.stop()


if __name__ == "__main__":
    main()
