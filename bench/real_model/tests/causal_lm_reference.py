"""Teacher-forced judgement of token sequences by a causal language model folder, computed with
Hugging Face transformers on the CPU, for the real-model checks to compare tessel with.

Usage: causal_lm_reference.py FOLDER SEQUENCES.json OUT.json

SEQUENCES.json is a list of token id lists. For each, one forward over the whole sequence gives,
at every position but the last, the model's likeliest next token and the log-probability of the
token that follows in the sequence. One forward per sequence, not a generation loop: a 3B model
in bf16 on a CPU takes tens of seconds a pass.
"""

import json
import os
import sys

import torch
from transformers import AutoModelForCausalLM


def main():
    folder, sequences_path, out_path = sys.argv[1], sys.argv[2], sys.argv[3]
    with open(sequences_path, encoding="utf-8") as f:
        sequences = json.load(f)
    torch.set_num_threads(max(1, os.cpu_count() or 1))
    # bf16, as the weights are published: a float32 copy of a 3B model would need twice the memory.
    model = AutoModelForCausalLM.from_pretrained(folder, dtype=torch.bfloat16)
    model.eval()
    results = []
    with torch.no_grad():
        for sequence in sequences:
            logits = model(torch.tensor([sequence])).logits[0].float()
            logprobs = torch.log_softmax(logits, dim=-1)
            positions = torch.arange(len(sequence) - 1)
            picked = logprobs[positions, torch.tensor(sequence[1:])].tolist()
            results.append({"argmax": logits[:-1].argmax(dim=-1).tolist(), "logprobs": picked})
    import transformers
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump({"transformers": transformers.__version__, "torch": torch.__version__, "results": results}, f)


if __name__ == "__main__":
    main()
