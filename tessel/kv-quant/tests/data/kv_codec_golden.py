#!/usr/bin/env python3
"""Writes kv_codec_golden.txt: seeded inputs and their q8_0, turbo and trellis-coded encodings,
computed independently of the C++ codecs with numpy's f32 arithmetic.

Run with a python3 that has numpy (Debian's python3-numpy) from this folder:
    python3 kv_codec_golden.py > kv_codec_golden.txt

Each case is four lines: "case NAME CODEC BITS COUNT", then "x", "scales" and "codes" lines of
hexadecimal words (f32 bit patterns for x and scales, one byte per code).
"""

import numpy as np

F = np.float32


def f32_from_bits(bits):
    return np.array(bits, dtype=np.uint32).view(np.float32)


HALF = {
    1: [0xBF4C422A],
    2: [0xBFC147AE, 0xBEE7EF9E],
    3: [0xC009B977, 0xBFAC0532, 0xBF418987, 0xBE7AF9EB],
    4: [0xC02DEE42, 0xC003563B, 0xBFCCE718, 0xBF9EB6FA, 0xBF6DA172, 0xBF255816, 0xBEC329CB, 0xBE011273],
}


def codebook(bits):
    neg = f32_from_bits(HALF[bits])
    return np.concatenate([neg, -neg[::-1]]).astype(np.float32)


def abs_max(group):
    a = np.abs(group[~np.isnan(group)])
    return F(a.max()) if a.size and a.max() > 0 else F(0)


def pack(indices, bits):
    out = bytearray(4 * bits)
    for i, idx in enumerate(indices):
        p = i * bits
        v = int(idx) << (p % 8)
        out[p // 8] |= v & 0xFF
        if v >> 8:
            out[p // 8 + 1] |= v >> 8
    return bytes(out)


def q8(x, kernel):
    scales, codes = [], bytearray()
    for g in range(len(x) // 128):
        group = x[128 * g:128 * g + 128]
        m = abs_max(group)
        scale = F(m / F(127)) if m > 0 else F(0)
        inv = F(F(1) / scale) if scale > 0 else F(0)
        r = (group * inv).astype(np.float32).astype(np.float64)
        if kernel:
            r = np.rint(r)
        else:
            r = np.sign(r) * np.floor(np.abs(r) + 0.5)
        r = np.where(np.isnan(r), 0.0, np.clip(r, -128, 127))
        scales.append(scale)
        codes += bytes((int(v) & 0xFF) for v in r)
    return scales, bytes(codes)


def turbo(x, bits):
    cb = codebook(bits)
    cb_max = F(np.abs(cb).max())
    bounds = ((cb[:-1] + cb[1:]) * F(0.5)).astype(np.float32)
    scales, codes = [], b""
    for g in range(len(x) // 32):
        group = x[32 * g:32 * g + 32]
        m = abs_max(group)
        scale = F(m / cb_max) if m > 0 else F(0)
        inv = F(F(1) / scale) if scale > 0 else F(0)
        y = (group * inv).astype(np.float32)
        idx = [int(np.sum(v > bounds)) for v in y]
        scales.append(scale)
        codes += pack(idx, bits)
    return scales, codes


def tcq(x, bits):
    cb = codebook(bits)
    cb_max = F(np.abs(cb).max())
    inf = F(np.inf)
    scales, codes = [], b""
    for g in range(len(x) // 32):
        group = x[32 * g:32 * g + 32]
        m = abs_max(group)
        scale = F(m / cb_max) if m > 0 else F(0)
        scales.append(scale)
        if scale == 0:
            codes += bytes(4 * bits)
            continue
        inv = F(F(1) / scale)
        cost = [F(0), inf, inf, inf]
        pred = [[0] * 4 for _ in range(32)]
        chosen = [[0] * 4 for _ in range(32)]
        for k in range(32):
            y = F(inv * group[k])
            new = [inf] * 4
            for s in range(4):
                if not np.isfinite(cost[s]):
                    continue
                for c in range(len(cb)):
                    t = 2 * (s % 2) + (c % 2)
                    diff = F(y - cb[c])
                    d = F(cost[s] + F(diff * diff))
                    if d < new[t]:
                        new[t], pred[k][t], chosen[k][t] = d, s, c
            cost = new
        state = 0
        for s in range(1, 4):
            if cost[s] < cost[state]:
                state = s
        idx = [0] * 32
        for k in range(31, -1, -1):
            idx[k] = chosen[k][state]
            state = pred[k][state]
        codes += pack(idx, bits)
    return scales, codes


def inputs(seed, count, group):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(count).astype(np.float32)
    x[group:2 * group] = 0  # an all-zero group
    x[2 * group + 3] = np.float32(np.nan)  # a NaN that must not raise its group's maximum
    x[3 * group + 5] *= F(8)  # an outlier
    return x


def hexwords(values):
    return " ".join("%08X" % int(v) for v in np.array(values, dtype=np.float32).view(np.uint32))


def emit(name, codec, bits, x, scales, codes):
    print("case %s %s %d %d" % (name, codec, bits, len(x)))
    print("x " + hexwords(x))
    print("scales " + hexwords(scales))
    print("codes " + codes.hex().upper())


def main():
    x = inputs(11, 6 * 128, 128)
    # A group whose maximum is 254 (scale 2): 1.0 and -3.0 sit on exact halves.
    x[4 * 128:5 * 128] = np.linspace(-1, 1, 128, dtype=np.float32)
    x[4 * 128] = F(254)
    x[4 * 128 + 1] = F(1)
    x[4 * 128 + 2] = F(-3)
    for kernel in (False, True):
        s, c = q8(x, kernel)
        emit("q8_kernel" if kernel else "q8_cpu", "q8_kernel" if kernel else "q8_cpu", 8, x, s, c)
    for bits in (1, 2, 3, 4):
        xt = inputs(20 + bits, 8 * 32, 32)
        s, c = turbo(xt, bits)
        emit("turbo%d" % bits, "turbo", bits, xt, s, c)
    for bits in (2, 3):
        xt = inputs(40 + bits, 11 * 32, 32)  # eight groups at a time and three more
        s, c = tcq(xt, bits)
        emit("tcq%d" % bits, "tcq", bits, xt, s, c)


if __name__ == "__main__":
    main()
