#!/usr/bin/env python3
"""Greedy answers of `tessel serve` on published weights against Hugging Face transformers in
float32, one KV cache type at a time, one line per type:

  kv_greedy model=NAME kv=TYPE prompts=8 tokens=... whole=6/8 partings=[step@gap...] \
      max_logprob_shift=... mean_logprob_shift=...

For each chat prompt both sides answer greedily (tessel over its chat endpoint, the prompt
rendered by its own chat template, which renders transformers' prompt); `whole` counts the answers
that agree token for token, a parting names the step where they first differ and the gap
(nats) between the reference's top two there ("end" where the reference ended its answer), and the shifts compare the chosen tokens'
log-probabilities over the steps before the parting. TYPE "auto" is the server's default (no
--kv-quant).

  kv_greedy.py BUILD_DIR ORG/NAME [TYPE...]      (default types: auto k8v8 none)
Run with the reference environment's python (./x setup); KV_GREEDY_THREADS (default 4) sets the
threads of both sides.
"""

import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

import torch
import transformers

PROMPTS = [
    "What is the capital of France?",
    "Write a haiku about the sea.",
    "Explain in two sentences why the sky is blue.",
    "List three uses for a paperclip.",
    "What is 17 times 23? Show your working.",
    "Translate 'good morning, my friend' into Spanish.",
    "Give me a short recipe for pancakes.",
    "Who wrote Pride and Prejudice, and when?",
]
STEPS = 48


def byte_decoder():
    # GPT-2's byte-level alphabet: each byte is one printable character.
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {chr(c): b for b, c in zip(bs, cs)}


def reference(folder):
    torch.set_num_threads(int(os.environ.get("KV_GREEDY_THREADS", "4")))
    tok = transformers.AutoTokenizer.from_pretrained(folder)
    model = transformers.AutoModelForCausalLM.from_pretrained(folder, dtype=torch.float32)
    model.eval()
    decoder = byte_decoder()
    out = []
    for prompt in PROMPTS:
        ids = tok.apply_chat_template([{"role": "user", "content": prompt}], add_generation_prompt=True,
                                      tokenize=True, return_dict=True)["input_ids"]
        with torch.no_grad():
            gen = model.generate(torch.tensor([ids]), max_new_tokens=STEPS, do_sample=False, output_logits=True,
                                 return_dict_in_generate=True, pad_token_id=tok.eos_token_id)
        steps = []
        for logits, chosen in zip(gen.logits, gen.sequences[0][len(ids):].tolist()):
            logp = torch.log_softmax(logits[0].float(), -1)
            top2 = torch.topk(logp, 2).values.tolist()
            token = tok.convert_ids_to_tokens(chosen)
            special = chosen in tok.all_special_ids
            steps.append({"bytes": None if special else [decoder.get(c, ord("?")) for c in token],
                          "logprob": logp[chosen].item(), "gap": top2[0] - top2[1], "end": special})
            if special:
                break
        out.append(steps)
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def served(build, folder, kv, home):
    port = free_port()
    args = [os.path.join(build, "tessel/cli/tessel"), "serve", "--model", folder, "--port", str(port)]
    if kv != "auto":
        args += ["--kv-quant", kv]
    log = open(os.path.join(home, f"serve-{kv}.log"), "w")
    env = dict(os.environ, TESSEL_HOME=home, TESSEL_CPU_THREADS=os.environ.get("KV_GREEDY_THREADS", "4"))
    proc = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=env)
    try:
        for _ in range(600):
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                c.request("GET", "/health")
                if c.getresponse().status == 200:
                    break
            except OSError:
                time.sleep(0.2)
        answers = []
        for prompt in PROMPTS:
            body = {"model": os.path.basename(folder), "messages": [{"role": "user", "content": prompt}],
                    "max_tokens": STEPS, "temperature": 0, "logprobs": True, "top_logprobs": 2}
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
            c.request("POST", "/v1/chat/completions", body=json.dumps(body), headers={"Content-Type": "application/json"})
            answer = json.loads(c.getresponse().read())
            choice = answer["choices"][0]
            entries = (choice.get("logprobs") or {}).get("content") or []
            answers.append({"entries": entries, "finish": choice["finish_reason"]})
        return answers
    finally:
        proc.terminate()
        proc.wait(timeout=60)
        log.close()


def compare(name, kv, ref, ours):
    whole, partings, shifts, tokens = 0, [], [], 0
    for steps, answer in zip(ref, ours):
        entries = answer["entries"]
        parted = None
        for k, step in enumerate(steps):
            if step["end"]:
                # The reference ended here; so did this answer if it stopped now (its end-of-turn
                # token may or may not carry an entry of its own).
                if answer["finish"] != "stop" or len(entries) not in (k, k + 1):
                    parted = k
                break
            if k >= len(entries) or entries[k]["bytes"] != step["bytes"]:
                parted = k
                break
            tokens += 1
            shifts.append(abs(entries[k]["logprob"] - step["logprob"]))
        if parted is None:
            whole += 1
        else:
            ended = "end" if steps[parted]["end"] else ""
            partings.append(f"{parted}@{steps[parted]['gap']:.3f}{ended}")
    mean = sum(shifts) / max(len(shifts), 1)
    print(f"kv_greedy model={name} kv={kv} prompts={len(ref)} tokens={tokens} whole={whole}/{len(ref)} "
          f"partings=[{' '.join(partings)}] max_logprob_shift={max(shifts, default=0):.3f} "
          f"mean_logprob_shift={mean:.4f}", flush=True)


def main():
    build, repo = sys.argv[1], sys.argv[2]
    kinds = sys.argv[3:] or ["auto", "k8v8", "none"]
    folder = subprocess.check_output([os.path.join(build, "bench/real_model/fetch_model"), repo], text=True).strip()
    source = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(folder))), repo)
    ref = reference(source if os.path.isdir(source) else folder)
    with tempfile.TemporaryDirectory(prefix="kv-greedy-") as home:
        for kv in kinds:
            compare(os.path.basename(repo), kv, ref, served(build, folder, kv, home))


if __name__ == "__main__":
    main()
