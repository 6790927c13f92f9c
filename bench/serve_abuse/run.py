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


CASES = {"pictures": pictures, "embedding": embedding, "health": health_under_load, "trickle": health_under_trickle,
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
