"""Sentence vectors of all-MiniLM-L6-v2 from the published ONNX export, run by ONNX Runtime with
the Hugging Face tokenizers library: the reference quarry's own encoder is compared against.

usage: onnx_sentence_embeddings.py MODEL_CACHE TEXTS_JSON OUT_JSON

TEXTS_JSON holds a list of texts; OUT_JSON gets {"ids": [[...]], "vectors": [[...]]}, one entry
per text. The export is downloaded once by hub name into MODEL_CACHE/<org>/<name>, through the
hub's own client (which honours the HF_* variables of the environment).
"""

import json
import sys
from pathlib import Path

import numpy as np
import onnxruntime
from huggingface_hub import hf_hub_download
from tokenizers import Tokenizer

REPO = "Xenova/all-MiniLM-L6-v2"
MAX_TOKENS = 512


def main() -> None:
    cache, texts_path, out_path = (Path(a) for a in sys.argv[1:4])
    folder = cache / REPO
    model = hf_hub_download(REPO, "onnx/model.onnx", local_dir=folder)
    tokenizer = Tokenizer.from_file(hf_hub_download(REPO, "tokenizer.json", local_dir=folder))
    # The export's file pads and cuts every text to 128 tokens; the sentence vector is taken
    # over the text's own tokens, at most 512 of them.
    tokenizer.no_padding()
    tokenizer.enable_truncation(max_length=MAX_TOKENS)

    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = 4
    session = onnxruntime.InferenceSession(model, options, providers=["CPUExecutionProvider"])
    wanted = {i.name for i in session.get_inputs()}

    texts = json.loads(texts_path.read_text(encoding="utf-8"))
    all_ids, vectors = [], []
    for text in texts:
        encoding = tokenizer.encode(text)
        ids = np.array([encoding.ids], dtype=np.int64)
        feeds = {
            "input_ids": ids,
            "attention_mask": np.ones_like(ids),
            "token_type_ids": np.zeros_like(ids),
        }
        hidden = session.run(None, {k: v for k, v in feeds.items() if k in wanted})[0][0].astype(np.float64)
        vector = hidden.mean(axis=0)
        vector /= max(np.linalg.norm(vector), 1e-12)
        all_ids.append(encoding.ids)
        vectors.append(vector.tolist())
    out_path.write_text(json.dumps({"ids": all_ids, "vectors": vectors}), encoding="utf-8")


if __name__ == "__main__":
    main()
