#!/usr/bin/env python3
"""Converts a Whisper checkpoint as the model hub publishes it (Hugging Face layout: config.json,
model.safetensors, tokenizer.json, vocab.json, preprocessor_config.json) into the two forms the
project runs:

  --tessel DIR   tessel's speech-model folder: config.json, weights.npz and the tokenizer files
  --ggml FILE    a whisper.cpp model file (ggml), as quarry's transcriber and whisper-cli load it

usage: convert_whisper.py SOURCE [--tessel DIR] [--ggml FILE] [--f32]

SOURCE is a folder, or a hub name such as openai/whisper-tiny, downloaded once through the hub's
own client (it honours the HF_* variables) into $BRAMBLE_MODEL_CACHE/<org>/<name> (default
~/.cache/bramble/hub). Weight matrices are rounded to 16-bit floats in both outputs, as
whisper.cpp's published files hold them, so both programs run the very same weights; --f32
keeps tessel's at 32 bits (whisper.cpp's convolutions need 16-bit kernels, so its file keeps
16-bit matrices). Needs numpy and safetensors (the reference environment of ./x setup has both).
"""

import argparse
import json
import os
import shutil
import struct
import sys
from pathlib import Path

import numpy as np
from safetensors.numpy import load_file

HUB_FILES = ("config.json", "model.safetensors", "tokenizer.json", "vocab.json", "preprocessor_config.json",
             "tokenizer_config.json", "generation_config.json", "added_tokens.json", "special_tokens_map.json",
             "merges.txt", "normalizer.json")
TOKENIZER_FILES = ("tokenizer.json", "tokenizer_config.json", "vocab.json", "merges.txt", "added_tokens.json",
                   "special_tokens_map.json", "normalizer.json", "generation_config.json", "preprocessor_config.json")


def source_folder(source: str) -> Path:
    if Path(source).is_dir():
        return Path(source)
    from huggingface_hub import hf_hub_download

    cache = Path(os.environ.get("BRAMBLE_MODEL_CACHE") or Path.home() / ".cache" / "bramble" / "hub")
    folder = cache / source
    for name in HUB_FILES:
        try:
            hf_hub_download(source, name, local_dir=folder)
        except Exception as error:  # optional files may be missing from a repository
            if name in ("config.json", "model.safetensors", "tokenizer.json", "vocab.json"):
                raise SystemExit(f"convert_whisper: could not download {name} of {source}: {error}")
    return folder


def project_name(hf: str):
    """The project's (and whisper.cpp's) name of a Hugging Face tensor, or None to leave it out."""
    if hf == "proj_out.weight":  # the output projection is the token embedding
        return None
    if not hf.startswith("model."):
        raise SystemExit(f"convert_whisper: unexpected tensor {hf}")
    name = hf[len("model."):]
    fixed = {
        "encoder.embed_positions.weight": "encoder.positional_embedding",
        "decoder.embed_positions.weight": "decoder.positional_embedding",
        "decoder.embed_tokens.weight": "decoder.token_embedding.weight",
        "encoder.layer_norm.weight": "encoder.ln_post.weight",
        "encoder.layer_norm.bias": "encoder.ln_post.bias",
        "decoder.layer_norm.weight": "decoder.ln.weight",
        "decoder.layer_norm.bias": "decoder.ln.bias",
    }
    if name in fixed:
        return fixed[name]
    if name.startswith(("encoder.conv1.", "encoder.conv2.")):
        return name
    for part, ours in (
        (".self_attn.q_proj.", ".attn.query."),
        (".self_attn.k_proj.", ".attn.key."),
        (".self_attn.v_proj.", ".attn.value."),
        (".self_attn.out_proj.", ".attn.out."),
        (".encoder_attn.q_proj.", ".cross_attn.query."),
        (".encoder_attn.k_proj.", ".cross_attn.key."),
        (".encoder_attn.v_proj.", ".cross_attn.value."),
        (".encoder_attn.out_proj.", ".cross_attn.out."),
        (".self_attn_layer_norm.", ".attn_ln."),
        (".encoder_attn_layer_norm.", ".cross_attn_ln."),
        (".final_layer_norm.", ".mlp_ln."),
        (".fc1.", ".mlp1."),
        (".fc2.", ".mlp2."),
    ):
        if part in name:
            return name.replace(".layers.", ".blocks.", 1).replace(part, ours)
    raise SystemExit(f"convert_whisper: unexpected tensor {hf}")


def is_matrix(name: str, array: np.ndarray) -> bool:
    return array.ndim >= 2 and not name.endswith("positional_embedding")


def byte_decoder():
    """GPT-2's byte-level alphabet, from symbol back to byte."""
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    codes = printable[:]
    extra = 0
    for b in range(256):
        if b not in printable:
            printable.append(b)
            codes.append(256 + extra)
            extra += 1
    return {chr(c): b for b, c in zip(printable, codes)}


def write_tessel(folder: Path, out: Path, config: dict, tensors: dict, f32: bool) -> None:
    out.mkdir(parents=True, exist_ok=True)
    ours = {
        "n_mels": config["num_mel_bins"],
        "n_audio_ctx": config["max_source_positions"],
        "n_audio_state": config["d_model"],
        "n_audio_head": config["encoder_attention_heads"],
        "n_audio_layer": config["encoder_layers"],
        "n_vocab": config["vocab_size"],
        "n_text_ctx": config["max_target_positions"],
        "n_text_state": config["d_model"],
        "n_text_head": config["decoder_attention_heads"],
        "n_text_layer": config["decoder_layers"],
        "model_type": "whisper",
    }
    (out / "config.json").write_text(json.dumps(ours, indent=2) + "\n")
    arrays = {}
    for name, array in tensors.items():
        if name == "encoder.positional_embedding":  # tessel builds the sinusoids itself
            continue
        if name.startswith(("encoder.conv1.weight", "encoder.conv2.weight")):
            array = np.ascontiguousarray(array.transpose(0, 2, 1))  # [out, in, k] -> [out, k, in]
        if is_matrix(name, array) and not f32:
            array = array.astype(np.float16)
        else:
            array = array.astype(np.float32)
        arrays[name] = array
    np.savez(out / "weights.npz", **arrays)
    for name in TOKENIZER_FILES:
        if (folder / name).is_file():
            shutil.copyfile(folder / name, out / name)


def write_ggml(folder: Path, out: Path, config: dict, tensors: dict) -> None:
    out.parent.mkdir(parents=True, exist_ok=True)
    preprocessor = json.loads((folder / "preprocessor_config.json").read_text())
    filters = np.asarray(preprocessor["mel_filters"], dtype=np.float32)  # [n_mels, 201]
    vocab = json.loads((folder / "vocab.json").read_text(encoding="utf-8"))
    decoder = byte_decoder()
    # Ids below <|endoftext|> are the text tokens; whisper.cpp names the special ones itself.
    text_tokens = sorted((i, t) for t, i in vocab.items() if i < 50257)
    if [i for i, _ in text_tokens] != list(range(50257)):
        raise SystemExit("convert_whisper: vocab.json does not hold ids 0 to 50256")

    with open(out, "wb") as f:
        f.write(struct.pack("i", 0x67676D6C))
        for value in (config["vocab_size"], config["max_source_positions"], config["d_model"],
                      config["encoder_attention_heads"], config["encoder_layers"], config["max_target_positions"],
                      config["d_model"], config["decoder_attention_heads"], config["decoder_layers"],
                      config["num_mel_bins"], 1):
            f.write(struct.pack("i", value))
        f.write(struct.pack("ii", filters.shape[0], filters.shape[1]))
        f.write(filters.tobytes())
        f.write(struct.pack("i", len(text_tokens)))
        for _, token in text_tokens:
            raw = bytes(decoder[c] for c in token)
            f.write(struct.pack("i", len(raw)))
            f.write(raw)
        for name, array in tensors.items():
            ggml_name = name.replace(".mlp1.", ".mlp.0.").replace(".mlp2.", ".mlp.2.")
            if name in ("encoder.conv1.bias", "encoder.conv2.bias"):
                array = array.reshape(-1, 1)
            half = is_matrix(name, array) and name not in ("encoder.conv1.bias", "encoder.conv2.bias")
            data = array.astype(np.float16 if half else np.float32)
            encoded = ggml_name.encode()
            f.write(struct.pack("iii", data.ndim, len(encoded), 1 if half else 0))
            for dim in reversed(data.shape):
                f.write(struct.pack("i", dim))
            f.write(encoded)
            f.write(np.ascontiguousarray(data).tobytes())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("source")
    parser.add_argument("--tessel", type=Path)
    parser.add_argument("--ggml", type=Path)
    parser.add_argument("--f32", action="store_true")
    args = parser.parse_args()
    if not args.tessel and not args.ggml:
        parser.error("nothing to write: give --tessel DIR, --ggml FILE or both")
    folder = source_folder(args.source)
    config = json.loads((folder / "config.json").read_text())
    if config.get("model_type") != "whisper":
        raise SystemExit(f"convert_whisper: {folder / 'config.json'} is not a Whisper model")
    tensors = {}
    for hf, array in load_file(folder / "model.safetensors").items():
        name = project_name(hf)
        if name is not None:
            tensors[name] = array
    if args.tessel:
        write_tessel(folder, args.tessel, config, tensors, args.f32)
        print(f"tessel folder: {args.tessel}")
    if args.ggml:
        write_ggml(folder, args.ggml, config, tensors)
        print(f"whisper.cpp model: {args.ggml}")


if __name__ == "__main__":
    sys.exit(main())
