#!/usr/bin/python3
"""Writes the reference outputs of the Gemma 4 audio tests into this folder.

Log-mel features: for each case of MEL_CASES, the processor_config.json text, the input signal
(made again by the test with the same integer generator) and the expected frames, computed here
directly with numpy: periodic Hann window, HTK mel triangles, numpy's FFT in f64.

Conformer tower: a tiny random-weight model folder (config.json, model.safetensors), a feature
input with its padded-frame mask, and the tower's output from a plain numpy forward pass that
computes each query's attention directly over the keys it may see, the relative-position term
indexed by distance.

Run with Debian's Python: /usr/bin/python3 make_audio_fixtures.py (python3-numpy). The output is
deterministic; rerunning it leaves the committed files unchanged.
"""

import json
import math
import os
import struct

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
f32 = np.float32


def write(name, data):
    path = os.path.join(HERE, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


# ---------------------------------------------------------------------------------------------
# Signals, made the same way by the test


def signal(kind, n):
    i = np.arange(n, dtype=np.float64)
    if kind == "silence":
        return np.zeros(n, dtype=f32)
    if kind == "sine":
        # Two tones over faint noise: the noise keeps every FFT bin far above the rounding of a
        # single-precision FFT, which a pure tone's empty bins would show through ln(E + floor).
        x = 0.5 * np.sin(2 * math.pi * 440.0 * i / 16000.0) + 0.25 * np.sin(2 * math.pi * 3000.0 * i / 16000.0)
        return (x + 0.01 * signal("noise", n).astype(np.float64)).astype(f32)
    if kind == "noise":
        state = 12345
        out = np.empty(n, dtype=f32)
        for k in range(n):
            state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
            out[k] = f32((state >> 8) / 16777216.0 * 2.0 - 1.0)
        return out
    raise ValueError(kind)


# ---------------------------------------------------------------------------------------------
# Log-mel features


def fma32(a, b, c):
    return (np.float64(a) * np.float64(b) + np.float64(c)).astype(f32)


def mel_features(cfg, x):
    sr = cfg.get("sampling_rate", 16000)
    mels = cfg.get("feature_size", cfg.get("num_mel_filters", 128))
    frame = int(math.floor(cfg.get("frame_length_ms", 20.0) * sr / 1000.0 + 0.5))
    hop = cfg.get("hop_length") or int(math.floor(cfg.get("hop_length_ms", 10.0) * sr / 1000.0 + 0.5))
    fft = cfg.get("fft_length")
    if fft is None:
        fft = 1
        while fft < frame:
            fft *= 2
    if cfg.get("fft_overdrive", False):
        fft *= 2
    bins = fft // 2 + 1

    j = np.arange(frame, dtype=f32)
    theta = (j * f32(6.2831855)) / f32(frame)
    window = fma32(f32(-0.5), np.cos(theta), f32(0.5))

    def to_mel(hz):
        return 2595.0 * math.log10(1.0 + hz / 700.0)

    def to_hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)

    lo, hi = to_mel(cfg.get("min_frequency", 0.0)), to_mel(cfg.get("max_frequency", 8000.0))
    points = [to_hz(lo + (i * (hi - lo)) / (mels + 1)) for i in range(mels + 2)]
    spacing = sr / (2.0 * (fft // 2))
    freqs = np.arange(bins, dtype=np.float64) * spacing
    filters = np.zeros((bins, mels), dtype=f32)
    for m in range(mels):
        lower, centre, upper = points[m], points[m + 1], points[m + 2]
        rise, fall = max(centre - lower, 1e-10), max(upper - centre, 1e-10)
        w = np.minimum((freqs - lower) / rise, (upper - freqs) / fall)
        filters[:, m] = np.where(w > 0, w, 0).astype(f32)

    scale = f32(cfg.get("input_scale_factor", 1.0))
    if abs(scale - f32(1.0)) > f32(2.0 ** -23):
        x = (x * scale).astype(f32)
    padded = np.concatenate([np.zeros(frame // 2, dtype=f32), x])
    frames = (len(padded) - (frame + 1)) // hop + 1
    p = f32(cfg.get("preemphasis", 0.0))
    htk = cfg.get("preemphasis_htk_flavor", True)
    out = np.zeros((frames, mels), dtype=f32)
    for t in range(frames):
        s = padded[t * hop: t * hop + frame + 1]
        if p > 0 and htk:
            y = np.concatenate([[(f32(1) - p) * s[0]], fma32(-p, s[:frame - 1], s[1:frame])]).astype(f32)
        elif p > 0:
            y = fma32(-p, s[:frame], s[1:frame + 1])
        else:
            y = s[:frame].copy()
        buf = np.zeros(fft, dtype=np.float64)
        used = min(frame, fft)
        buf[:used] = (y[:used] * window[:used]).astype(f32)
        magnitude = np.abs(np.fft.fft(buf))[:bins]
        energy = magnitude @ filters.astype(np.float64)
        v = np.log(energy + np.float64(f32(cfg.get("mel_floor", 0.001))))
        v = v.astype(f32)
        if cfg.get("per_bin_mean") is not None:
            v = v - np.array(cfg["per_bin_mean"][:mels], dtype=f32)
        if cfg.get("per_bin_stddev") is not None:
            v = v / np.array(cfg["per_bin_stddev"][:mels], dtype=f32)
        out[t] = v
    return out


def small(extra):
    cfg = {"feature_size": 32}
    cfg.update(extra)
    return cfg


MEL_CASES = [
    ("default_sine_16000", {}, "sine", 16000),
    ("default_noise_16001", {}, "noise", 16001),
    ("default_silence_161", {}, "silence", 161),
    ("default_noise_161", {}, "noise", 161),
    ("silence_16001", small({}), "silence", 16001),
    ("htk_preemphasis_noise_16000", small({"preemphasis": 0.97}), "noise", 16000),
    ("plain_preemphasis_sine_16001", small({"preemphasis": 0.97, "preemphasis_htk_flavor": False}), "sine", 16001),
    ("overdrive_sine_16000", small({"fft_overdrive": True}), "sine", 16000),
    ("hop100_noise_16000", small({"hop_length": 100}), "noise", 16000),
    ("fft400_overdrive_noise_16000", small({"fft_length": 400, "fft_overdrive": True}), "noise", 16000),
    ("fft401_sine_161", {"feature_size": 16, "fft_length": 401}, "sine", 161),
    ("normalised_scaled_sine_16000",
     small({"per_bin_mean": [round(-3.0 + 0.1 * i, 2) for i in range(34)],
            "per_bin_stddev": [round(1.5 + 0.05 * i, 2) for i in range(33)],
            "input_scale_factor": 1.5, "min_frequency": 50.0, "max_frequency": 7600.0, "mel_floor": 1e-5}),
     "sine", 16000),
]


def write_mel_cases():
    manifest = []
    for name, cfg, kind, n in MEL_CASES:
        frames = mel_features(cfg, signal(kind, n))
        write("mel/" + name + ".f32", frames.astype("<f4").tobytes())
        manifest.append({"name": name, "feature_extractor": cfg, "signal": kind, "samples": n,
                         "frames": int(frames.shape[0]), "bins": int(frames.shape[1])})
    write("mel/manifest.json", (json.dumps(manifest, indent=1) + "\n").encode())


# ---------------------------------------------------------------------------------------------
# Conformer tower

TOWER = {
    "hidden_size": 16, "num_attention_heads": 2, "num_hidden_layers": 2, "subsampling_conv_channels": [4, 2],
    "conv_kernel_size": 3, "attention_chunk_size": 4, "attention_context_left": 3, "attention_context_right": 1,
    "attention_logit_cap": 5.0, "attention_invalid_logits_value": -1.0e9, "residual_weight": 0.5,
    "use_clipped_linears": True, "rms_norm_eps": 1e-6, "gradient_clipping": 3.0, "output_proj_dims": 12,
}
MELS = 16
FFW = 32
FRAMES = 19
PADDED = 3  # the last input frames are padding
# Linears written with clamp bounds; the others have none.
CLIPPED = {"layers.0.self_attn.q_proj", "layers.0.feed_forward1.ffw_layer_1", "layers.1.lconv1d.linear_start",
           "layers.1.self_attn.post"}


def safetensors_bytes(tensors):
    header, offset, blobs = {}, 0, []
    for name, value in tensors:
        data = np.ascontiguousarray(value, dtype="<f4").tobytes()
        header[name] = {"dtype": "F32", "shape": list(value.shape), "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
        blobs.append(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    return struct.pack("<Q", len(text)) + text + b"".join(blobs)


def tower_weights(rng):
    d, c0, c1 = TOWER["hidden_size"], *TOWER["subsampling_conv_channels"]
    f2 = (MELS + 1) // 2
    f2 = (f2 + 1) // 2
    out = []

    def add(name, shape, spread):
        out.append((name, rng.uniform(-spread, spread, size=shape).astype(f32)))

    def norm(name, width):
        out.append((name, (1.0 + rng.uniform(-0.2, 0.2, size=(width,))).astype(f32)))

    def linear(stem, rows, cols):
        add("audio_tower." + stem + ".linear.weight", (rows, cols), 1.5 / math.sqrt(cols))
        if stem in CLIPPED:
            for bound, value in (("input_min", -1.2), ("input_max", 1.1), ("output_min", -0.8), ("output_max", 0.9)):
                out.append(("audio_tower." + stem + "." + bound, np.array(value, dtype=f32)))

    s = "audio_tower.subsample_conv_projection"
    add(s + ".layer0.conv.weight", (c0, 3, 3, 1), 0.6)
    norm(s + ".layer0.norm.weight", c0)
    add(s + ".layer1.conv.weight", (c1, 3, 3, c0), 0.3)
    norm(s + ".layer1.norm.weight", c1)
    add(s + ".input_proj_linear.weight", (d, f2 * c1), 0.5)
    for i in range(TOWER["num_hidden_layers"]):
        p = "layers.%d" % i
        for proj in ("q_proj", "k_proj", "v_proj", "post"):
            linear(p + ".self_attn." + proj, d, d)
        add("audio_tower." + p + ".self_attn.relative_k_proj.weight", (d, d), 0.4)
        add("audio_tower." + p + ".self_attn.per_dim_scale", (d // TOWER["num_attention_heads"],), 1.0)
        norm("audio_tower." + p + ".lconv1d.pre_layer_norm.weight", d)
        linear(p + ".lconv1d.linear_start", 2 * d, d)
        add("audio_tower." + p + ".lconv1d.depthwise_conv1d.weight", (d, TOWER["conv_kernel_size"], 1), 0.6)
        norm("audio_tower." + p + ".lconv1d.conv_norm.weight", d)
        linear(p + ".lconv1d.linear_end", d, d)
        for ff in ("feed_forward1", "feed_forward2"):
            norm("audio_tower." + p + "." + ff + ".pre_layer_norm.weight", d)
            linear(p + "." + ff + ".ffw_layer_1", FFW, d)
            linear(p + "." + ff + ".ffw_layer_2", d, FFW)
            norm("audio_tower." + p + "." + ff + ".post_layer_norm.weight", d)
        for n in ("norm_pre_attn", "norm_post_attn", "norm_out"):
            norm("audio_tower." + p + "." + n + ".weight", d)
    add("audio_tower.output_proj.weight", (TOWER["output_proj_dims"], d), 0.5)
    add("audio_tower.output_proj.bias", (TOWER["output_proj_dims"],), 0.1)
    return out


def tower_forward(w, features, mask):
    """features [T, F], mask [T] (1 = padded) -> [T2, D_out], all in f64."""
    W = {k: v.astype(np.float64) for k, v in w}
    eps, g = TOWER["rms_norm_eps"], TOWER["gradient_clipping"]
    d, heads = TOWER["hidden_size"], TOWER["num_attention_heads"]
    hd = d // heads

    def rms(x, weight):
        return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * weight

    def clamp(x):
        return np.clip(x, -g, g)

    def linear(x, stem):
        name = "audio_tower." + stem
        if name + ".input_min" in W:
            x = np.clip(x, W[name + ".input_min"], W[name + ".input_max"])
            return np.clip(x @ W[name + ".linear.weight"].T, W[name + ".output_min"], W[name + ".output_max"])
        return x @ W[name + ".linear.weight"].T

    def silu(x):
        return x / (1.0 + np.exp(-x))

    def conv_block(x, m, prefix):
        x = np.where(m[:, None, None] >= 0.5, 0.0, x)
        xp = np.pad(x, ((1, 1), (1, 1), (0, 0)))
        k = W[prefix + ".conv.weight"]  # [O, 3, 3, C]
        t_out, f_out = (xp.shape[0] - 3) // 2 + 1, (xp.shape[1] - 3) // 2 + 1
        y = np.zeros((t_out, f_out, k.shape[0]))
        for t in range(t_out):
            for f in range(f_out):
                y[t, f] = np.einsum("ijc,oijc->o", xp[2 * t:2 * t + 3, 2 * f:2 * f + 3], k)
        mean = y.mean(axis=-1, keepdims=True)
        var = ((y - mean) ** 2).mean(axis=-1, keepdims=True)
        y = (y - mean) / np.sqrt(var + eps) * W[prefix + ".norm.weight"]
        return np.maximum(y, 0.0), m[::2][:t_out]

    s = "audio_tower.subsample_conv_projection"
    x, m = conv_block(features[:, :, None].astype(np.float64), mask.astype(np.float64), s + ".layer0")
    x, m = conv_block(x, m, s + ".layer1")
    x = x.reshape(x.shape[0], -1) @ W[s + ".input_proj_linear.weight"].T
    T = x.shape[0]
    past = max(TOWER["attention_context_left"] - 1, 0)
    future = TOWER["attention_context_right"]
    n = d // 2
    inv = np.exp(-(np.arange(n) * math.log(10000.0) / max(n - 1, 1)))
    q_scale = float(f32(f32(1.0) / np.sqrt(f32(hd))) / f32(0.6931472))
    k_scale = float(np.frombuffer(struct.pack("<I", 0x3FF2836F), dtype="<f4")[0])
    cap = TOWER["attention_logit_cap"]

    def feed_forward(x, p):
        y = rms(clamp(x), W[p + ".pre_layer_norm.weight"])
        y = silu(linear(y, p[len("audio_tower."):] + ".ffw_layer_1"))
        y = linear(y, p[len("audio_tower."):] + ".ffw_layer_2")
        y = rms(clamp(y), W[p + ".post_layer_norm.weight"])
        return x + y * TOWER["residual_weight"]

    def attention(h, p):
        q = linear(h, p + ".q_proj").reshape(T, heads, hd)
        k = linear(h, p + ".k_proj").reshape(T, heads, hd)
        v = linear(h, p + ".v_proj").reshape(T, heads, hd)
        per_dim = np.log1p(np.exp(W["audio_tower." + p + ".per_dim_scale"]))
        q = q * (per_dim * q_scale)
        k = k * k_scale
        relk = W["audio_tower." + p + ".relative_k_proj.weight"]
        out = np.zeros((T, heads, hd))
        for t in range(T):
            keys = [s for s in range(t - past, t + future + 1) if 0 <= s < T and m[s] < 0.5]
            for hh in range(heads):
                logits = []
                for s in keys:
                    timing = np.concatenate([np.sin((t - s) * inv), np.cos((t - s) * inv)]).astype(f32)
                    rel = (relk @ timing.astype(np.float64)).reshape(heads, hd)[hh]
                    logits.append(q[t, hh] @ k[s, hh] + q[t, hh] @ rel)
                logits = np.tanh(np.array(logits) / cap) * cap
                prob = np.exp(logits - logits.max())
                prob /= prob.sum()
                out[t, hh] = sum(pr * v[s, hh] for pr, s in zip(prob, keys))
        return linear(out.reshape(T, d), p + ".post")

    def light_conv(x, p):
        y = linear(rms(x, W["audio_tower." + p + ".pre_layer_norm.weight"]), p + ".linear_start")
        y = y[:, :d] * (1.0 / (1.0 + np.exp(-y[:, d:])))
        kern = W["audio_tower." + p + ".depthwise_conv1d.weight"][:, :, 0]  # [D, k]
        ks = kern.shape[1]
        yp = np.pad(y, ((ks - 1, 0), (0, 0)))
        y = np.stack([(yp[t:t + ks] * kern.T).sum(axis=0) for t in range(T)])
        y = silu(rms(clamp(y), W["audio_tower." + p + ".conv_norm.weight"]))
        return x + linear(y, p + ".linear_end")

    for i in range(TOWER["num_hidden_layers"]):
        p = "layers.%d" % i
        a = feed_forward(x, "audio_tower." + p + ".feed_forward1")
        hh = rms(clamp(a), W["audio_tower." + p + ".norm_pre_attn.weight"])
        o = attention(hh, p + ".self_attn")
        b = a + rms(clamp(o), W["audio_tower." + p + ".norm_post_attn.weight"])
        c = b * (1.0 - m)[:, None]
        dd = light_conv(c, p + ".lconv1d")
        e = feed_forward(dd, "audio_tower." + p + ".feed_forward2")
        x = rms(clamp(e), W["audio_tower." + p + ".norm_out.weight"])
    x = x @ W["audio_tower.output_proj.weight"].T + W["audio_tower.output_proj.bias"]
    return np.where(m[:, None] >= 0.5, 0.0, x)


def write_tower():
    rng = np.random.RandomState(80)
    weights = tower_weights(rng)
    config = {"architectures": ["Gemma4ForConditionalGeneration"], "audio_token_id": 258881, "audio_config": TOWER}
    write("conformer/config.json", (json.dumps(config, indent=1) + "\n").encode())
    write("conformer/model.safetensors", safetensors_bytes(weights))
    features = rng.uniform(-3.0, 1.0, size=(FRAMES, MELS)).astype(f32)
    mask = np.zeros(FRAMES, dtype=f32)
    mask[FRAMES - PADDED:] = 1.0
    write("conformer/features.f32", features.astype("<f4").tobytes())
    write("conformer/mask.f32", mask.astype("<f4").tobytes())
    write("conformer/expected.f32", tower_forward(weights, features, mask).astype("<f4").tobytes())


if __name__ == "__main__":
    write_mel_cases()
    write_tower()
