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


if __name__ == "__main__":
    write_mel_cases()
