#!/usr/bin/env bash
# tessel and llama.cpp side by side on the same model shapes, each of tessel's weight forms beside
# llama.cpp's nearest formats, run in turn (tessel, llama-bench, llama-batched-bench, tessel, ...)
# so that both see the same machine. Called by `./x bench-peer [THREADS...]` once both are built:
#
#   bench-peer.sh BUILD_DIR PEER_BIN_DIR MODELS_DIR THREADS...
#
# A thread count `all` is the machine's cores (nproc); its lines say threads=all(N).
# Forms (tessel's / llama.cpp's): 4bit (affine 4-bit, groups of 64 / Q4_0), 4bit-g32 (groups of
# 32 / Q4_0 and Q4_1), 8bit (affine 8-bit, groups of 64 / Q8_0), 16bit (bf16 / F16).
# One line per run (`peer-run ...`, with the 1-minute load just before it) and one per case and
# llama.cpp format:
#   peer model=qwen3-0.6b quant=4bit gguf=q4_0 threads=8 prefill_ratio=... decode_ratio=... tessel_prefill=...
#        llama_prefill=... tessel_decode=... llama_decode=... llama_decode_empty=... first_step_ms=...
#        read_gbps=... tessel_share=... llama_share=... load=...
# Figures are medians over the rounds in tokens per second. Prefill is a 512-token prompt (tessel:
# time to the first token; llama.cpp: llama-bench's pp512). Decode is timed after that prompt on
# both sides (tessel from its second generated step; llama.cpp: llama-batched-bench's 128 steps
# after a 512-token prompt); llama_decode_empty is llama-bench's tg128 from an empty cache.
# read_gbps is a plain read of 512 MiB with as many threads (bench/peer/read_bandwidth), measured
# before each round's tessel run; tessel_share and llama_share are the weight bytes each decode
# step reads (tessel: its decode line's active_gbps; llama.cpp: the GGUF file) times the decode
# steps per second, over it. fma_gmacs is the float multiply-add peak with as many threads
# (bench/peer/fma_peak), measured before each round's tessel run; tessel_prefill_share and
# llama_prefill_share are the multiply-adds a prompt token costs (the model's products from its
# config.json, and attention over the 512-token prompt) times the prefill tokens per second, over it.
# PEER_ROUNDS (default 3) sets the rounds, PEER_CASES the cases (default: the 4bit and 16bit ones
# of both random-weight models, and every form of the published model when PEER_PUBLISHED is set),
# as model/quant. PEER_PUBLISHED is the bf16 folder of a published model (./x fetch-model): its
# cases run its weights on both sides (tessel: the folder or its -affine4, -affine4-g32 and
# -affine8 forms; llama.cpp: GGUF files of the same bf16 weights) and its lines name the folder.
# The published model's GGUF files are written before its case and removed after it
# (PEER_KEEP_GGUF=1 keeps them), from PEER_GGUF_FROM when set (the downloaded folder, where the
# bf16 form is not kept) or else the bf16 folder; the random-weight models' stay in MODELS_DIR.
# PEER_FLASH_ATTN=1 runs llama.cpp with flash attention.
# After the last case a table per model and form gives the ratios (tessel / llama.cpp) and the
# decode shares of the read bandwidth by thread count, the lowest and highest 1-minute load of
# each cell's runs in brackets:
#   | threads | llama.cpp | decode | prefill | tessel decode share | llama.cpp decode share | read GB/s |
#     tessel prefill share | llama.cpp prefill share | FMA GMAC/s |
# A run that takes longer than PEER_TIMEOUT seconds (default 900; llama.cpp's spinning workers can
# stall for minutes on a machine whose cores are all taken) is stopped and counts as nan.
set -euo pipefail

build="$1" peer_bin="$2" models="$3"
shift 3
threads=()
for t in "$@"; do
  if [ "$t" = all ]; then threads+=("all($(nproc))"); else threads+=("$t"); fi
done
rounds="${PEER_ROUNDS:-3}"
published="${PEER_PUBLISHED:-}"
default_cases="qwen3-0.6b/4bit qwen3-0.6b/16bit gemma3-1b/4bit gemma3-1b/16bit"
if [ -n "$published" ]; then default_cases="$default_cases published/4bit published/4bit-g32 published/8bit published/16bit"; fi
cases=(${PEER_CASES:-$default_cases})
published_args=()
if [ -n "$published" ]; then published_args=(--published "$published"); fi
fa="${PEER_FLASH_ATTN:-0}"
limit=(timeout "${PEER_TIMEOUT:-900}")
decode_bench="$build/bench/qwen3_decode/qwen3_decode_bench"
read_bench="$build/bench/peer/read_bandwidth"
fma_bench="$build/bench/peer/fma_peak"

# The name a case's lines give its model: the published model's folder name.
model_label() { if [ "$1" = published ]; then basename "$published"; else echo "$1"; fi; }
tessel_quant() {
  case "$1" in
    4bit) echo affine4_g64 ;; 4bit-g32) echo affine4_g32 ;; 8bit) echo affine8_g64 ;; 16bit) echo bf16 ;;
    *) echo "bench-peer: unknown form $1 (4bit, 4bit-g32, 8bit or 16bit)" >&2; exit 2 ;;
  esac
}
# llama.cpp's formats nearest each form: the same bits, the same group or the same bytes.
gguf_types() { case "$1" in 4bit) echo q4_0 ;; 4bit-g32) echo q4_0 q4_1 ;; 8bit) echo q8_0 ;; 16bit) echo f16 ;; esac; }
gguf_of() { echo "$models/$(model_label "$1")-$2.gguf"; }
load_now() { cut -d' ' -f1 /proc/loadavg; }
# field NAME LINE: the value of NAME=... in a line of key=value pairs.
field() { sed -n "s/.*[[:space:]]$1=\([^[:space:]]*\).*/\1/p" <<<" $2"; }
# The median of the numbers on stdin, one a line; empty lines (failed runs) are left out.
median() { sort -g | awk 'NF { v[++n] = $1 } END { if (n == 0) print "nan"; else if (n % 2) print v[(n + 1) / 2]; else printf "%.2f\n", (v[n / 2] + v[n / 2 + 1]) / 2 }'; }
# llama_bench_tps PATTERN JSONL: tokens per second of the llama-bench line matching PATTERN.
llama_bench_tps() { grep "$1" <<<"$2" | sed -n 's/.*"avg_ts": \([0-9.e+-]*\).*/\1/p' | awk '{ printf "%.1f\n", $1 }' || true; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f\n", a / b; else print "nan" }'; }

# The bf16 folder a case's GGUF files are written from.
bf16_folder_of() { if [ "$1" = published ]; then echo "${PEER_GGUF_FROM:-$published}"; else echo "$models/$1-bf16"; fi; }

# prompt_macs MODEL: multiply-adds of one token of a 512-token prompt, in billions: the layers'
# products (q, k, v, o and the gated MLP) and attention's two products over the 256 positions an
# average token of the prompt sees; the output head is left out (both tools run it for the last token).
prompt_macs() {
  python3 - "$(bf16_folder_of "$1")/config.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c = c.get("text_config", c)
h, layers, inter = c["hidden_size"], c["num_hidden_layers"], c["intermediate_size"]
heads = c["num_attention_heads"]
kv = c.get("num_key_value_heads", heads)
hd = c.get("head_dim") or h // heads
q, kvd = heads * hd, kv * hd
per_layer = h * q + 2 * h * kvd + q * h + 3 * h * inter + 2 * q * 256
print(f"{layers * per_layer / 1e9:.4f}")
PY
}

# write_ggufs MODEL QUANT: the GGUF files of the case, unless they are there and newer than its folder.
write_ggufs() {
  local model="$1" quant="$2" folder stamp type gguf
  folder="$(bf16_folder_of "$model")"
  stamp="$folder/written"
  if [ "$model" = published ]; then stamp="$folder/config.json"; fi
  for type in $(gguf_types "$quant"); do
    gguf="$(gguf_of "$model" "$type")"
    if [ ! -f "$gguf" ] || [ "$stamp" -nt "$gguf" ]; then
      echo "bench-peer: writing $gguf" >&2
      "$build/bench/peer/peer_gguf" "$folder" "$gguf.partial" "$type"
      mv "$gguf.partial" "$gguf"
    fi
  done
}

# Model folders (the decode benchmark's own) for the random-weight models.
for c in "${cases[@]}"; do
  model="${c%/*}" quant="${c#*/}"
  tessel_quant "$quant" >/dev/null
  if [ "$model" = published ]; then
    if [ -z "$published" ]; then echo "bench-peer: the case $c needs PEER_PUBLISHED" >&2; exit 2; fi
    continue
  fi
  "$decode_bench" --write --case "$model/$(tessel_quant "$quant")" "$models"
  "$decode_bench" --write --case "$model/bf16" "$models"
done

# Cells of the closing tables: cell[model/quant/threads/gguf/kind] = "value (load)".
declare -A cell
for c in "${cases[@]}"; do
  model="${c%/*}" quant="${c#*/}"
  types=($(gguf_types "$quant"))
  write_ggufs "$model" "$quant"
  for label in "${threads[@]}"; do
    t="$label"
    if [[ "$label" == all* ]]; then t="$(nproc)"; fi
    tp=() td=() tg=() fs=() rb=() fm=() loads=()
    declare -A lp=() ld=() le=()
    for round in $(seq 1 "$rounds"); do
      rb+=("$(TESSEL_CPU_THREADS="$t" "${limit[@]}" "$read_bench" 512 5 | sed -n 's/.* gbps=\([0-9.]*\).*/\1/p' || true)")
      fm+=("$(TESSEL_CPU_THREADS="$t" "${limit[@]}" "$fma_bench" 3 | sed -n 's/.* gmacs=\([0-9.]*\).*/\1/p' || true)")
      load="$(load_now)"
      line="$(TESSEL_CPU_THREADS="$t" "${limit[@]}" "$decode_bench" --keep ${published_args[@]+"${published_args[@]}"} \
        --case "$model/$(tessel_quant "$quant")" "$models" | grep '^decode ' || true)"
      tp+=("$(field prefill_tps "$line")") td+=("$(field decode_tps "$line")") tg+=("$(field active_gbps "$line")")
      fs+=("$(field first_step_ms "$line")")
      echo "peer-run model=$(model_label "$model") quant=$quant threads=$t round=$round side=tessel prefill=${tp[-1]} decode=${td[-1]} first_step_ms=${fs[-1]} read_gbps=${rb[-1]} fma_gmacs=${fm[-1]} load=$load"
      loads+=("$load")
      for type in "${types[@]}"; do
        gguf="$(gguf_of "$model" "$type")"
        load="$(load_now)"
        out="$("${limit[@]}" "$peer_bin/llama-bench" -m "$gguf" -p 512 -n 128 -r 1 -t "$t" -fa "$fa" -o jsonl 2>/dev/null || true)"
        lp[$type]+="$(llama_bench_tps '"n_prompt": 512' "$out") " le[$type]+="$(llama_bench_tps '"n_gen": 128' "$out") "
        echo "peer-run model=$(model_label "$model") quant=$quant gguf=$type threads=$t round=$round side=llama-bench prefill=$(llama_bench_tps '"n_prompt": 512' "$out") decode_empty=$(llama_bench_tps '"n_gen": 128' "$out") load=$load"
        loads+=("$load")

        load="$(load_now)"
        fa_flag=()
        if [ "$fa" = 1 ]; then fa_flag=(-fa); fi
        # | PP | TG | B | N_KV | T_PP s | S_PP t/s | T_TG s | S_TG t/s | T s | S t/s |
        row="$("${limit[@]}" "$peer_bin/llama-batched-bench" -m "$gguf" -c 1024 -b 512 -ub 512 -npp 512 -ntg 128 -npl 1 \
          -t "$t" -tb "$t" ${fa_flag[@]+"${fa_flag[@]}"} 2>/dev/null | grep -E '^\|[[:space:]]+512 \|' || true)"
        decode="$(awk -F'|' '{ gsub(/ /, "", $9); print $9 }' <<<"$row")"
        ld[$type]+="$decode "
        echo "peer-run model=$(model_label "$model") quant=$quant gguf=$type threads=$t round=$round side=llama-batched-bench decode=$decode load=$load"
        loads+=("$load")
      done
    done
    m_tp="$(printf '%s\n' "${tp[@]}" | median)" m_td="$(printf '%s\n' "${td[@]}" | median)"
    m_tg="$(printf '%s\n' "${tg[@]}" | median)" m_fs="$(printf '%s\n' "${fs[@]}" | median)"
    m_rb="$(printf '%s\n' "${rb[@]}" | median)" m_fm="$(printf '%s\n' "${fm[@]}" | median)"
    macs="$(prompt_macs "$model")"
    # share TOKENS_PER_S: those prompt tokens' multiply-adds over the measured peak.
    share() { awk -v tps="$1" -v g="$macs" -v p="$m_fm" 'BEGIN { if (p > 0 && tps > 0) printf "%.2f\n", tps * g / p; else print "nan" }'; }
    lo="$(printf '%s\n' "${loads[@]}" | sort -g | head -n 1)" hi="$(printf '%s\n' "${loads[@]}" | sort -g | tail -n 1)"
    tessel_share="$(ratio "$m_tg" "$m_rb")"
    for type in "${types[@]}"; do
      m_lp="$(tr ' ' '\n' <<<"${lp[$type]}" | median)" m_ld="$(tr ' ' '\n' <<<"${ld[$type]}" | median)"
      m_le="$(tr ' ' '\n' <<<"${le[$type]}" | median)"
      gguf_gb="$(awk -v b="$(stat -c %s "$(gguf_of "$model" "$type")")" 'BEGIN { printf "%.4f\n", b / 1e9 }')"
      llama_share="$(awk -v tps="$m_ld" -v gb="$gguf_gb" -v rb="$m_rb" 'BEGIN { if (rb > 0 && tps > 0) printf "%.2f\n", tps * gb / rb; else print "nan" }')"
      pr="$(ratio "$m_tp" "$m_lp")" dr="$(ratio "$m_td" "$m_ld")"
      tessel_pshare="$(share "$m_tp")" llama_pshare="$(share "$m_lp")"
      echo "peer model=$(model_label "$model") quant=$quant gguf=$type threads=$label prefill_ratio=$pr decode_ratio=$dr" \
        "tessel_prefill=$m_tp llama_prefill=$m_lp tessel_decode=$m_td llama_decode=$m_ld llama_decode_empty=$m_le" \
        "first_step_ms=$m_fs read_gbps=$m_rb tessel_share=$tessel_share llama_share=$llama_share" \
        "prompt_gmacs_per_token=$macs fma_gmacs=$m_fm tessel_prefill_share=$tessel_pshare llama_prefill_share=$llama_pshare load=$lo-$hi"
      key="$(model_label "$model")/$quant/$label/$type"
      cell["$key/prefill"]="$pr" cell["$key/decode"]="$dr ($lo-$hi)"
      cell["$key/tessel_share"]="$tessel_share" cell["$key/llama_share"]="$llama_share" cell["$key/read"]="$m_rb"
      cell["$key/tessel_pshare"]="$tessel_pshare" cell["$key/llama_pshare"]="$llama_pshare" cell["$key/fma"]="$m_fm"
    done
    unset lp ld le
  done
  if [ "$model" = published ] && [ "${PEER_KEEP_GGUF:-0}" != 1 ]; then
    for type in "${types[@]}"; do rm -f "$(gguf_of "$model" "$type")"; done
  fi
done

# The tables, one per model and form in the order of the cases.
for c in "${cases[@]}"; do
  name="$(model_label "${c%/*}")" quant="${c#*/}"
  echo
  echo "$name $quant (tessel $(tessel_quant "$quant")), tessel / llama.cpp (load):"
  echo "| threads | llama.cpp | decode | prefill | tessel decode share | llama.cpp decode share | read GB/s |" \
    "tessel prefill share | llama.cpp prefill share | FMA GMAC/s |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  for label in "${threads[@]}"; do
    for type in $(gguf_types "$quant"); do
      key="$name/$quant/$label/$type"
      echo "| $label | $type | ${cell["$key/decode"]:--} | ${cell["$key/prefill"]:--} | ${cell["$key/tessel_share"]:--} |" \
        "${cell["$key/llama_share"]:--} | ${cell["$key/read"]:--} | ${cell["$key/tessel_pshare"]:--} |" \
        "${cell["$key/llama_pshare"]:--} | ${cell["$key/fma"]:--} |"
    done
  done
done
