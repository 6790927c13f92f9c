#pragma once
// The vocabulary of older benchmark files turned into the store's: backends, KV-cache labels
// and weight quantizations written in many ad-hoc ways, and model names that carry their
// quantization only as part of the name. Pure functions; any thread may call them.

#include <optional>
#include <string>
#include <string_view>

namespace tessel::metrics {

// The canonical backend of a written form (trimmed, lower-cased): "mlx-lm" and "mlxlm" give
// "mlx_lm", "paro" gives "paroquant", "vllm-mlx" gives "vllm" …; none for a form it does not
// know, llama.cpp's spellings included (the older files hold no llama.cpp runs to import).
std::optional<std::string> normalize_csv_backend(std::string_view text);

// The KV-cache label of a written setting, trimmed and lower-cased. Every written form of an
// unquantized cache ("", "-", "–", "none", "bf16", "bf16 kv", "full ctx cache", "(full ctx
// cache)") gives "none"; any other label keeps its own name in canonical form, so that a row
// is filed under the cache it really measured and never under another's.
std::string normalize_kv_quant(std::string_view text);

// The weight quantization a model name declares: the block-scaled float formats anywhere in
// the name, a bit width or GGUF type only at its end ("-4bit", "_q8_0"), "paro" anywhere;
// "bf16" when it declares none.
std::string_view infer_weight_quant_from_model(std::string_view model);

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string hex_sha256(std::string_view bytes);

}  // namespace tessel::metrics
