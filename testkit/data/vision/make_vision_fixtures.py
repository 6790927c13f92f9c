#!/usr/bin/python3
"""Writes the image and vision-tower fixtures of tessel's image tests into this folder.

Images: small PNG and JPEG files of several kinds, files that must be refused, and for every
decodable one its 8-bit RGB reading. Resizes: the expected 8-bit planes of the fixed-point
bicubic preprocessing (Gemma 4) and of the triangle resize (Gemma 3), evaluated directly in f64.
Towers: tiny random-weight Gemma 4, unified Gemma 4 and Gemma 3 model folders, one input image
each, and the f32 outputs of a plain numpy forward pass.

Run from anywhere with Debian's Python: /usr/bin/python3 make_vision_fixtures.py (python3-numpy, python3-pil).
The output is deterministic; rerunning it leaves the committed files unchanged.
"""

import io
import json
import math
import os
import struct
import zlib

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))


def out_path(*parts):
    path = os.path.join(HERE, *parts)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    return path


def write(name, data):
    with open(out_path(name), "wb") as f:
        f.write(data)


# ---------------------------------------------------------------------------------------------
# Images


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png_bytes(samples, color_type, depth, palette=None, trns=None):
    """samples: uint array [H, W, C] (C = 1 for grey and palette indices)."""
    h, w = samples.shape[:2]
    raw = bytearray()
    for y in range(h):
        raw.append(0)  # no row filter
        row = samples[y].reshape(-1)
        raw += row.astype(">u2").tobytes() if depth == 16 else row.astype("u1").tobytes()
    out = b"\x89PNG\r\n\x1a\n"
    out += png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, color_type, 0, 0, 0))
    if palette is not None:
        out += png_chunk(b"PLTE", bytes(palette.astype("u1").reshape(-1)))
    if trns is not None:
        out += png_chunk(b"tRNS", bytes(trns))
    out += png_chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    out += png_chunk(b"IEND", b"")
    return out


def picture(h, w, c, seed, peak=255):
    """A smooth pattern with some noise and a hard edge: what resamplers get wrong shows."""
    rng = np.random.RandomState(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    planes = []
    for ch in range(c):
        base = 0.5 + 0.35 * np.sin(x / (2.0 + ch) + y / (3.0 + ch) + ch)
        base = np.where((x + 2 * y) % 11 < 3, 0.05 + 0.05 * ch, base)
        base = base + 0.08 * rng.uniform(-1, 1, size=(h, w))
        planes.append(np.clip(base, 0, 1))
    return np.rint(np.stack(planes, axis=-1) * peak).astype(np.int64)


def to_rgb8(samples, depth):
    """The decoder's reading: alpha dropped, grey replicated, 16-bit rounded to v / 257."""
    s = samples if depth == 8 else (samples + 128) // 257
    c = s.shape[2]
    rgb = np.repeat(s[:, :, :1], 3, axis=2) if c <= 2 else s[:, :, :3]
    return rgb.astype(np.uint8)


def make_images():
    decoded = {}  # name -> (samples [H, W, C] at own depth, depth)
    rgb = picture(23, 37, 3, 1)
    write("images/rgb.png", png_bytes(rgb, 2, 8))
    decoded["rgb.png"] = (rgb, 8)
    rgba = picture(15, 20, 4, 2)
    write("images/rgba.png", png_bytes(rgba, 6, 8))
    decoded["rgba.png"] = (rgba, 8)
    grey = picture(11, 17, 1, 3)
    write("images/grey.png", png_bytes(grey, 0, 8))
    decoded["grey.png"] = (grey, 8)
    grey16 = picture(9, 13, 1, 4, peak=65535)
    write("images/grey16.png", png_bytes(grey16, 0, 16))
    decoded["grey16.png"] = (grey16, 16)
    rgb16 = picture(12, 10, 3, 5, peak=65535)
    write("images/rgb16.png", png_bytes(rgb16, 2, 16))
    decoded["rgb16.png"] = (rgb16, 16)
    palette = np.array([[10, 20, 30], [200, 100, 50], [0, 255, 128], [255, 255, 255]])
    indices = picture(7, 9, 1, 6, peak=3)
    write("images/palette.png", png_bytes(indices, 3, 8, palette=palette, trns=[255, 128]))
    decoded["palette.png"] = (palette[indices[:, :, 0]], 8)
    one = np.array([[[200, 30, 90]]])
    write("images/one.png", png_bytes(one, 2, 8))
    decoded["one.png"] = (one, 8)
    wide = picture(2, 300, 3, 7)
    write("images/wide.png", png_bytes(wide, 2, 8))
    decoded["wide.png"] = (wide, 8)
    grid = picture(16, 24, 3, 8)  # already on a preprocessing grid: a same-size pass
    write("images/grid.png", png_bytes(grid, 2, 8))
    decoded["grid.png"] = (grid, 8)

    photo = picture(30, 40, 3, 9).astype(np.uint8)
    for name, options in (("photo.jpg", {}), ("progressive.jpg", {"progressive": True})):
        buffer = io.BytesIO()
        Image.fromarray(photo, "RGB").save(buffer, "JPEG", quality=90, **options)
        write("images/" + name, buffer.getvalue())
        decoded[name] = (np.asarray(Image.open(io.BytesIO(buffer.getvalue())).convert("RGB")).astype(np.int64), 8)
    buffer = io.BytesIO()
    Image.fromarray(picture(20, 14, 1, 10)[:, :, 0].astype(np.uint8), "L").save(buffer, "JPEG", quality=90)
    write("images/grey.jpg", buffer.getvalue())
    decoded["grey.jpg"] = (np.asarray(Image.open(io.BytesIO(buffer.getvalue())))[:, :, None].astype(np.int64), 8)

    # Refused: damaged, other formats, and headers that promise too many pixels.
    png = png_bytes(rgb, 2, 8)
    write("images/corrupt.png", png[: len(png) // 2])
    with open(out_path("images/photo.jpg"), "rb") as f:
        jpeg = f.read()
    write("images/corrupt.jpg", jpeg[: len(jpeg) * 2 // 3])
    write("images/header.gif", b"GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x00\x00\x00\x00\x00,"
          b"\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")
    write("images/header.webp", b"RIFF\x1a\x00\x00\x00WEBPVP8L\x0d\x00\x00\x00\x2f\x00\x00\x00\x10\x07\x10\x11\x11\x88\x88\xfe\x07\x00")
    for name, (w, h) in (("bomb_side.png", (20000, 4)), ("bomb_area.png", (9000, 9000))):
        head = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
        write("images/" + name, head + png_chunk(b"IDAT", zlib.compress(b"\x00" * 64)) + png_chunk(b"IEND", b""))

    manifest = []
    for name, (samples, depth) in sorted(decoded.items()):
        rgb8 = to_rgb8(samples, depth)
        write("decoded/" + name + ".rgb", rgb8.tobytes())
        manifest.append({"image": name, "height": int(rgb8.shape[0]), "width": int(rgb8.shape[1]),
                         "channels": int(samples.shape[2]) if name != "palette.png" else 4,
                         "bit_depth": depth})
    return decoded, manifest


# ---------------------------------------------------------------------------------------------
# Resizes


def bicubic(x):
    if x < 1.0:
        return x * (x * (1.5 * x - 2.5)) + 1.0
    if x < 2.0:
        return -0.5 * (x * (x * (x - 5.0) + 8.0) - 4.0)
    return 0.0


def triangle(x):
    return 1.0 - x if x < 1.0 else 0.0


def axis_matrix(n_in, n_out, kernel, radius):
    """[n_out, n_in] weights, each row normalised."""
    m = np.zeros((n_out, n_in))
    scale = n_in / n_out
    fs = max(scale, 1.0)
    support = fs * radius
    for i in range(n_out):
        center = scale * (i + 0.5)
        start = max(0, int(math.floor(center - support + 0.5)))
        end = min(n_in, int(math.floor(support + center + 0.5)))
        ws = [kernel(abs((j - center + 0.5) / fs)) for j in range(start, end)]
        total = sum(ws)
        for j, w in zip(range(start, end), ws):
            m[i, j] = w / total if total != 0 else w
    return m


def separable(samples, th, tw, kernel, radius, peak):
    """Horizontal pass, round and clamp to the sample format, vertical pass, again."""
    s = samples.astype(np.float64)
    mw = axis_matrix(s.shape[1], tw, kernel, radius)
    mid = np.clip(np.floor(np.einsum("ow,hwc->hoc", mw, s) + 0.5), 0, peak)
    mh = axis_matrix(s.shape[0], th, kernel, radius)
    return np.clip(np.floor(np.einsum("oh,hwc->owc", mh, mid) + 0.5), 0, peak).astype(np.int64)


def gemma4_target(h, w, p, k, m):
    u = p * k
    s = math.sqrt(float((p * k * k * m * p) % (1 << 64)) / float(h * w))
    th = u * max(0, int(math.floor(s * h / u)))
    tw = u * max(0, int(math.floor(s * w / u)))
    if th == 0 and tw == 0:
        return None
    if th == 0:
        th = u
        tw = min(m * u, (w // h) * u) or u
    elif tw == 0:
        tw = u
        th = min(m * u, (h // w) * u) or u
    return th, tw


def make_resizes(decoded):
    cases = []
    for name, (p, k, m) in (("rgb.png", (4, 2, 12)), ("photo.jpg", (4, 2, 12)), ("progressive.jpg", (2, 2, 20)),
                            ("rgba.png", (4, 2, 12)), ("grey.png", (2, 3, 9)), ("rgb16.png", (2, 2, 30)),
                            ("one.png", (4, 2, 12)), ("wide.png", (4, 2, 12)), ("grid.png", (4, 2, 6))):
        samples, depth = decoded[name]
        rgb = to_rgb8(samples, depth).astype(np.int64)
        th, tw = gemma4_target(rgb.shape[0], rgb.shape[1], p, k, m)
        out = separable(rgb, th, tw, bicubic, 2.0, 255)
        planes = np.transpose(out, (2, 0, 1)).astype(np.uint8)
        file = "resized/bicubic_" + name + ".u8"
        write(file, planes.tobytes())
        cases.append({"filter": "bicubic", "image": name, "patch_size": p, "pooling_kernel_size": k,
                      "max_soft_tokens": m, "height": th, "width": tw,
                      "num_soft_tokens": (th // (p * k)) * (tw // (p * k)), "planes": file})
    for name, size in (("rgb.png", 16), ("rgba.png", 32), ("grey16.png", 8), ("rgb16.png", 20), ("photo.jpg", 12),
                       ("wide.png", 16), ("one.png", 4), ("palette.png", 9)):
        samples, depth = decoded[name]
        out = separable(samples, size, size, triangle, 1.0, 255 if depth == 8 else 65535)
        planes = np.transpose(to_rgb8(out, depth), (2, 0, 1))
        file = "resized/triangle_" + name + ".u8"
        write(file, planes.tobytes())
        cases.append({"filter": "triangle", "image": name, "height": size, "width": size, "planes": file})
    return cases


# ---------------------------------------------------------------------------------------------
# Model folders


def write_safetensors(path, tensors):
    header = {}
    offset = 0
    blobs = []
    for name, array in tensors.items():
        data = np.ascontiguousarray(array, dtype=np.float32).tobytes()
        header[name] = {"dtype": "F32", "shape": list(array.shape), "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
        blobs.append(data)
    header["__metadata__"] = {"format": "mlx"}
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + b"".join(blobs))


def write_folder(folder, config, tensors, pixels, expected, extra=None):
    os.makedirs(out_path(folder, "x"), exist_ok=True)
    with open(out_path(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
        f.write("\n")
    write_safetensors(out_path(folder, "model.safetensors"), tensors)
    write(folder + "/pixels.f32", pixels.astype("<f4").tobytes())
    write(folder + "/expected.f32", expected.astype("<f4").tobytes())
    for name, data in (extra or {}).items():
        write(folder + "/" + name, data)


class Weights:
    def __init__(self, seed):
        self.rng = np.random.RandomState(seed)
        self.tensors = {}

    def add(self, name, shape, spread=None, centre=0.0):
        if spread is None:
            spread = 1.0 / math.sqrt(shape[-1]) if len(shape) > 1 else 0.1
        value = (centre + spread * self.rng.uniform(-1, 1, size=shape)).astype(np.float32)
        self.tensors[name] = value
        return value


f32 = np.float32


def rms(x, w, eps):
    y = x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + f32(eps))
    return y * w if w is not None else y


def layer_norm(x, w, b, eps):
    mean = np.sum(x, axis=-1, keepdims=True) * f32(1.0 / x.shape[-1])
    d = x - mean
    var = np.sum(d * d, axis=-1, keepdims=True) * f32(1.0 / x.shape[-1])
    return d / np.sqrt(var + f32(eps)) * w + b


def softmax(x):
    e = np.exp(x - np.max(x, axis=-1, keepdims=True))
    return e / np.sum(e, axis=-1, keepdims=True)


def gelu_tanh(x):
    return f32(0.5) * x * (f32(1.0) + np.tanh(f32(0.7978845834732056) * x + f32(0.03567739948630333) * x * x * x))


def gelu_exact(x):
    from math import erf
    return (0.5 * x.astype(np.float64) * (1.0 + np.vectorize(erf)(x.astype(np.float64) / math.sqrt(2.0)))).astype(f32)


def attention(q, k, v, scale):
    """q [H, L, D], k and v [Hkv, L, D] -> [H, L, D]."""
    group = q.shape[0] // k.shape[0]
    out = np.zeros_like(q)
    for h in range(q.shape[0]):
        scores = (q[h] @ k[h // group].T) * f32(scale)
        out[h] = softmax(scores) @ v[h // group]
    return out


def planar_image(h, w, seed):
    return np.transpose(picture(h, w, 3, seed).astype(f32) / f32(255.0), (2, 0, 1)).copy()


def gemma4_tower():
    cfg = {"hidden_size": 16, "intermediate_size": 32, "num_hidden_layers": 2, "num_attention_heads": 4,
           "num_key_value_heads": 2, "head_dim": 8, "patch_size": 4, "position_embedding_size": 8,
           "pooling_kernel_size": 2, "rms_norm_eps": 1e-6, "rope_parameters": {"rope_theta": 100.0},
           "use_clipped_linears": True, "standardize": True}
    d, inter, nh, nkv, hd, p, P, k, eps, theta = 16, 32, 4, 2, 8, 4, 8, 2, 1e-6, 100.0
    text_d = 24
    wt = Weights(11)
    t = "vision_tower"
    input_proj = wt.add(t + ".patch_embedder.input_proj.weight", (d, 3 * p * p))
    pos = wt.add(t + ".patch_embedder.position_embedding_table", (2, P, d), spread=0.5)
    clipped = {(0, "self_attn.q_proj"), (1, "mlp.down_proj"), (0, "mlp.gate_proj")}
    layers = []
    for i in range(2):
        lp = "%s.encoder.layers.%d" % (t, i)
        L = {}
        for norm in ("input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                     "post_feedforward_layernorm"):
            L[norm] = wt.add(lp + "." + norm + ".weight", (d,), spread=0.2, centre=1.0)
        shapes = {"self_attn.q_proj": (nh * hd, d), "self_attn.k_proj": (nkv * hd, d), "self_attn.v_proj": (nkv * hd, d),
                  "self_attn.o_proj": (d, nh * hd), "mlp.gate_proj": (inter, d), "mlp.up_proj": (inter, d),
                  "mlp.down_proj": (d, inter)}
        for name, shape in shapes.items():
            w = wt.add(lp + "." + name + ".linear.weight", shape)
            clip = None
            if (i, name) in clipped:
                clip = [f32(-0.6), f32(0.7), f32(-0.25), f32(0.3)]
                for suffix, value in zip(("input_min", "input_max", "output_min", "output_max"), clip):
                    wt.tensors[lp + "." + name + "." + suffix] = np.array(value, dtype=f32)
            L[name] = (w, clip)
        L["q_norm"] = wt.add(lp + ".self_attn.q_norm.weight", (hd,), spread=0.2, centre=1.0)
        L["k_norm"] = wt.add(lp + ".self_attn.k_norm.weight", (hd,), spread=0.2, centre=1.0)
        layers.append(L)
    std_bias = wt.add(t + ".std_bias", (d,), spread=0.3)
    std_scale = wt.add(t + ".std_scale", (d,), spread=0.3, centre=1.0)
    proj = wt.add("embed_vision.embedding_projection.weight", (text_d, d))
    # Clamp tensors a checkpoint carries although the configuration turns clipping off elsewhere
    # are covered by the loader tests; here every listed bound is used.

    H, W = 16, 24
    pixels = planar_image(H, W, 12)
    hp, wp = H // p, W // p
    n = hp * wp
    patches = np.zeros((n, 3 * p * p), dtype=f32)
    for r in range(hp):
        for c in range(wp):
            for dy in range(p):
                for dx in range(p):
                    for ch in range(3):
                        v = pixels[ch, r * p + dy, c * p + dx]
                        patches[r * wp + c, (dy * p + dx) * 3 + ch] = (v + f32(-0.5)) * f32(2.0)
    xs = np.array([i % wp for i in range(n)])
    ys = np.array([i // wp for i in range(n)])
    h = patches @ input_proj.T + pos[0][xs] + pos[1][ys]
    q4 = hd // 4
    freqs = [theta ** (i * (2.0 / (2 * q4))) for i in range(q4)]
    cos = np.zeros((n, hd), dtype=f32)
    sin = np.zeros((n, hd), dtype=f32)
    for idx in range(n):
        row_c, row_s = [], []
        for pos_v in (xs[idx], ys[idx]):
            angles = [pos_v / f for f in freqs]
            row_c += [math.cos(a) for a in angles] * 2
            row_s += [math.sin(a) for a in angles] * 2
        cos[idx] = row_c
        sin[idx] = row_s

    def rope2d(x):  # [L, H, hd]
        halves = []
        for half in range(2):
            b = half * hd // 2
            x1 = x[:, :, b:b + q4]
            x2 = x[:, :, b + q4:b + 2 * q4]
            halves += [-x2, x1]
        rot = np.concatenate(halves, axis=-1)
        return x * cos[:, None, :] + rot * sin[:, None, :]

    def linear(x, wc):
        w, clip = wc
        if clip is not None:
            x = np.clip(x, clip[0], clip[1])
        y = x @ w.T
        if clip is not None:
            y = np.clip(y, clip[2], clip[3])
        return y

    for L in layers:
        a = rms(h, L["input_layernorm"], eps)
        q = linear(a, L["self_attn.q_proj"]).reshape(n, nh, hd)
        kk = linear(a, L["self_attn.k_proj"]).reshape(n, nkv, hd)
        v = linear(a, L["self_attn.v_proj"]).reshape(n, nkv, hd)
        q = rope2d(rms(q, L["q_norm"], eps))
        kk = rope2d(rms(kk, L["k_norm"], eps))
        v = rms(v, None, eps)
        o = attention(q.transpose(1, 0, 2), kk.transpose(1, 0, 2), v.transpose(1, 0, 2), 1.0)
        o = o.transpose(1, 0, 2).reshape(n, nh * hd)
        o = linear(o, L["self_attn.o_proj"])
        h = h + rms(o, L["post_attention_layernorm"], eps)
        m_in = rms(h, L["pre_feedforward_layernorm"], eps)
        m = linear(gelu_tanh(linear(m_in, L["mlp.gate_proj"])) * linear(m_in, L["mlp.up_proj"]), L["mlp.down_proj"])
        h = h + rms(m, L["post_feedforward_layernorm"], eps)
    mt = (wp // k) * (hp // k)
    pool = np.zeros((mt, n), dtype=f32)
    for idx in range(n):
        tok = (ys[idx] // k) * (wp // k) + xs[idx] // k
        pool[tok, idx] = f32(1.0 / (k * k))
    pooled = (pool @ h) * f32(math.sqrt(f32(d)))
    pooled = (pooled - std_bias) * std_scale
    out = rms(pooled, None, eps) @ proj.T
    config = {"architectures": ["Gemma4ForConditionalGeneration"], "model_type": "gemma4", "vision_config": cfg,
              "text_config": {"hidden_size": text_d}}
    write_folder("gemma4_tower", config, wt.tensors, pixels, out[None])


def gemma4_unified():
    cfg = {"mm_embed_dim": 12, "mm_posemb_size": 8, "model_patch_size": 8, "patch_size": 4, "pooling_kernel_size": 2,
           "num_soft_tokens": 6, "output_proj_dims": 12, "rms_norm_eps": 1e-6}
    e_dim, P, v_side, text_d = 12, 8, 8, 24
    raw = 3 * v_side * v_side
    wt = Weights(21)
    dense = wt.add("vision_embedder.patch_dense.weight", (e_dim, raw))
    bias = wt.add("vision_embedder.patch_dense.bias", (e_dim,), spread=0.2)
    pos = wt.add("vision_embedder.pos_embedding", (2, P, e_dim), spread=0.5)
    ln = {}
    for name, width in (("patch_ln1", raw), ("patch_ln2", e_dim), ("pos_norm", e_dim)):
        ln[name] = (wt.add("vision_embedder.%s.weight" % name, (width,), spread=0.2, centre=1.0),
                    wt.add("vision_embedder.%s.bias" % name, (width,), spread=0.2))
    proj = wt.add("embed_vision.embedding_projection.weight", (text_d, e_dim))
    H, W = 16, 24
    pixels = planar_image(H, W, 22)
    gh, gw = H // v_side, W // v_side
    e = gh * gw
    mat = np.zeros((e, raw), dtype=f32)
    for r in range(gh):
        for c in range(gw):
            for dy in range(v_side):
                for dx in range(v_side):
                    for ch in range(3):
                        mat[r * gw + c, (dy * v_side + dx) * 3 + ch] = pixels[ch, r * v_side + dy, c * v_side + dx]
    x = layer_norm(mat, *ln["patch_ln1"], 1e-5)
    x = x @ dense.T + bias
    x = layer_norm(x, *ln["patch_ln2"], 1e-5)
    cols = np.array([i % gw for i in range(e)])
    rows = np.array([i // gw for i in range(e)])
    x = layer_norm(x + pos[0][cols] + pos[1][rows], *ln["pos_norm"], 1e-5)
    out = rms(x, None, 1e-6) @ proj.T
    config = {"architectures": ["Gemma4UnifiedForConditionalGeneration"], "model_type": "gemma4", "vision_config": cfg,
              "text_config": {"hidden_size": text_d}}
    write_folder("gemma4_unified", config, wt.tensors, pixels, out[None])


def gemma3_tower():
    d, inter, heads, p, S, text_d, eps, tokens = 16, 32, 2, 4, 16, 24, 1e-6, 4
    cfg = {"hidden_size": d, "intermediate_size": inter, "num_hidden_layers": 2, "num_attention_heads": heads,
           "patch_size": p, "image_size": S, "num_channels": 3, "layer_norm_eps": eps}
    wt = Weights(31)
    t = "vision_tower.vision_model"
    n_side = S // p
    n = n_side * n_side
    patch_w = wt.add(t + ".embeddings.patch_embedding.weight", (d, p, p, 3), spread=1.0 / math.sqrt(p * p * 3))
    patch_b = wt.add(t + ".embeddings.patch_embedding.bias", (d,), spread=0.2)
    pos = wt.add(t + ".embeddings.position_embedding.weight", (n, d), spread=0.5)
    layers = []
    for i in range(2):
        lp = "%s.encoder.layers.%d" % (t, i)
        L = {}
        for norm in ("layer_norm1", "layer_norm2"):
            L[norm] = (wt.add(lp + "." + norm + ".weight", (d,), spread=0.2, centre=1.0),
                       wt.add(lp + "." + norm + ".bias", (d,), spread=0.2))
        for name, shape in (("self_attn.q_proj", (d, d)), ("self_attn.k_proj", (d, d)), ("self_attn.v_proj", (d, d)),
                            ("self_attn.out_proj", (d, d)), ("mlp.fc1", (inter, d)), ("mlp.fc2", (d, inter))):
            L[name] = (wt.add(lp + "." + name + ".weight", shape), wt.add(lp + "." + name + ".bias", shape[:1], spread=0.2))
        layers.append(L)
    post = (wt.add(t + ".post_layernorm.weight", (d,), spread=0.2, centre=1.0),
            wt.add(t + ".post_layernorm.bias", (d,), spread=0.2))
    norm_w = wt.add("multi_modal_projector.mm_soft_emb_norm.weight", (d,), spread=0.3)
    proj = wt.add("multi_modal_projector.mm_input_projection_weight", (d, text_d))
    pixels = (planar_image(S, S, 32) - f32(0.5)) / f32(0.5)
    patches = np.zeros((n, p * p * 3), dtype=f32)
    for py in range(n_side):
        for px in range(n_side):
            for y in range(p):
                for x in range(p):
                    for ch in range(3):
                        patches[py * n_side + px, (y * p + x) * 3 + ch] = pixels[ch, py * p + y, px * p + x]
    h = patches @ patch_w.reshape(d, -1).T + patch_b + pos
    hd = d // heads
    scale = f32(hd) ** f32(-0.5)
    for L in layers:
        a = layer_norm(h, *L["layer_norm1"], eps)
        q, k, v = (((a @ L[name][0].T) + L[name][1]).reshape(n, heads, hd).transpose(1, 0, 2)
                   for name in ("self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj"))
        o = attention(q, k, v, scale).transpose(1, 0, 2).reshape(n, d)
        h = h + (o @ L["self_attn.out_proj"][0].T + L["self_attn.out_proj"][1])
        m = layer_norm(h, *L["layer_norm2"], eps)
        m = gelu_exact(m @ L["mlp.fc1"][0].T + L["mlp.fc1"][1]) @ L["mlp.fc2"][0].T + L["mlp.fc2"][1]
        h = h + m
    h = layer_norm(h, *post, eps)
    tps = int(math.floor(math.sqrt(tokens)))
    kk = n_side // tps
    grid = h.T.reshape(d, tps, kk, tps, kk)
    pooled = np.sum(np.sum(grid, axis=4) * f32(1.0 / kk), axis=2) * f32(1.0 / kk)
    pooled = pooled.reshape(d, tps * tps).T
    out = rms(pooled, norm_w + f32(1.0), eps) @ proj
    config = {"architectures": ["Gemma3ForConditionalGeneration"], "model_type": "gemma3", "vision_config": cfg,
              "mm_tokens_per_image": tokens, "text_config": {"hidden_size": text_d}}
    preprocessor = {"size": {"height": S, "width": S}, "image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5],
                    "rescale_factor": 1.0 / 255}
    write_folder("gemma3_tower", config, wt.tensors, pixels, out[None],
                 extra={"preprocessor_config.json": (json.dumps(preprocessor, indent=2) + "\n").encode()})


def jina_v4_tower():
    """The embedding model's windowed vision tower: depth 2 (block 0 windowed, block 1 full), width
    16, 2 heads, patch 2, merge 2, window 8 (2 x 2 merged tokens), on a 4 x 8 patch grid."""
    C, heads, inter, p, t_patch, m, window, out_d = 16, 2, 24, 2, 2, 2, 8, 24
    grid_t, grid_h, grid_w = 1, 4, 8
    u = m * m
    hd = C // heads
    eps = 1e-6
    cfg = {"depth": 2, "hidden_size": C, "num_heads": heads, "intermediate_size": inter, "out_hidden_size": out_d,
           "fullatt_block_indexes": [1], "window_size": window, "patch_size": p, "spatial_patch_size": p,
           "temporal_patch_size": t_patch, "spatial_merge_size": m, "in_channels": 3}
    wt = Weights(41)
    width = 3 * t_patch * p * p
    pe = wt.add("visual.patch_embed.proj.weight", (C, 3, t_patch, p, p), spread=1.0 / math.sqrt(width))
    blocks = []
    for b in range(2):
        bp = "visual.blocks.%d" % b
        B = {"norm1": wt.add(bp + ".norm1.weight", (C,), spread=0.2, centre=1.0),
             "norm2": wt.add(bp + ".norm2.weight", (C,), spread=0.2, centre=1.0)}
        for name, shape in (("attn.qkv", (3 * C, C)), ("attn.proj", (C, C)), ("mlp.gate_proj", (inter, C)),
                            ("mlp.up_proj", (inter, C)), ("mlp.down_proj", (C, inter))):
            B[name] = (wt.add(bp + "." + name + ".weight", shape), wt.add(bp + "." + name + ".bias", shape[:1], spread=0.2))
        blocks.append(B)
    ln_q = wt.add("visual.merger.ln_q.weight", (C,), spread=0.2, centre=1.0)
    mlp0 = (wt.add("visual.merger.mlp.0.weight", (C * u, C * u)), wt.add("visual.merger.mlp.0.bias", (C * u,), spread=0.2))
    mlp2 = (wt.add("visual.merger.mlp.2.weight", (out_d, C * u)), wt.add("visual.merger.mlp.2.bias", (out_d,), spread=0.2))

    n = grid_t * grid_h * grid_w
    pixels = (np.random.RandomState(42).uniform(-1.8, 2.0, size=(n, width))).astype(f32)

    # Patch positions in merge order, then the rotary angles: rows on the first quarter of a head,
    # columns on the second, both halves alike.
    llm_h, llm_w = grid_h // m, grid_w // m
    hpos = np.arange(grid_h).reshape(llm_h, m, 1, 1).repeat(llm_w, 2).repeat(m, 3).transpose(0, 2, 1, 3).reshape(-1)
    wpos = np.arange(grid_w).reshape(1, 1, llm_w, m).repeat(llm_h, 0).repeat(m, 1).transpose(0, 2, 1, 3).reshape(-1)
    inv_freq = 1.0 / (10000.0 ** (np.arange(0, hd // 2, 2, dtype=np.float64) / (hd // 2)))
    angles = np.concatenate([np.outer(hpos, inv_freq), np.outer(wpos, inv_freq)], axis=1).astype(f32)
    emb = np.concatenate([angles, angles], axis=1)

    # Window order: merged tokens padded to whole windows, windows read row by row.
    v = window // m // p
    index = np.arange(grid_t * llm_h * llm_w).reshape(grid_t, llm_h, llm_w)
    pad_h, pad_w = v - llm_h % v, v - llm_w % v
    nh, nw = (llm_h + pad_h) // v, (llm_w + pad_w) // v
    padded = np.pad(index, ((0, 0), (0, pad_h), (0, pad_w)), constant_values=-100)
    padded = padded.reshape(grid_t, nh, v, nw, v).transpose(0, 1, 3, 2, 4).reshape(grid_t, nh * nw, v, v)
    seqlens = (padded != -100).sum(axis=(2, 3)).reshape(-1)
    flat = padded.reshape(-1)
    window_index = flat[flat != -100]
    cu_window = [0]
    for s_len in seqlens:
        if s_len:
            cu_window.append(cu_window[-1] + int(s_len) * u)
    cu_full = [i * grid_h * grid_w for i in range(grid_t + 1)]

    x = pixels @ pe.reshape(C, -1).T
    x = x.reshape(n // u, u, C)[window_index].reshape(n, C)
    emb = emb.reshape(n // u, u, -1)[window_index].reshape(n, -1)
    cos, sin = np.cos(emb), np.sin(emb)

    def rotate(z):  # [N, H, D]
        half = z.shape[-1] // 2
        rot = np.concatenate([-z[..., half:], z[..., :half]], axis=-1)
        return z * cos[:, None, :] + rot * sin[:, None, :]

    def lin(z, wb):
        return z @ wb[0].T + wb[1]

    for b, B in enumerate(blocks):
        bounds = cu_full if b == 1 else cu_window
        y = rms(x, B["norm1"], eps)
        qkv = lin(y, B["attn.qkv"]).reshape(n, 3, heads, hd).transpose(1, 0, 2, 3)
        q, k, vv = rotate(qkv[0]), rotate(qkv[1]), qkv[2]
        o = np.zeros((n, heads, hd), dtype=f32)
        for lo, hi in zip(bounds[:-1], bounds[1:]):
            seg = attention(q[lo:hi].transpose(1, 0, 2), k[lo:hi].transpose(1, 0, 2), vv[lo:hi].transpose(1, 0, 2),
                            f32(hd) ** f32(-0.5))
            o[lo:hi] = seg.transpose(1, 0, 2)
        x = x + lin(o.reshape(n, C), B["attn.proj"])
        z = rms(x, B["norm2"], eps)
        g = lin(z, B["mlp.gate_proj"])
        x = x + lin(g / (f32(1.0) + np.exp(-g)) * lin(z, B["mlp.up_proj"]), B["mlp.down_proj"])
    merged = lin(gelu_exact(lin(rms(x, ln_q, eps).reshape(-1, C * u), mlp0)), mlp2)
    out = merged[np.argsort(window_index)]
    config = {"architectures": ["JinaEmbeddingsV4Model"], "text_config": {"hidden_size": out_d}, "vision_config": cfg}
    write_folder("jina_v4_tower", config, wt.tensors, pixels, out)


def main():
    decoded, images = make_images()
    resizes = make_resizes(decoded)
    gemma4_tower()
    gemma4_unified()
    gemma3_tower()
    jina_v4_tower()
    with open(out_path("manifest.json"), "w") as f:
        json.dump({"images": images, "resizes": resizes}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
