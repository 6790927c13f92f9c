#!/usr/bin/env bash
# tessel and llama.cpp side by side on the same model shapes at the same bit widths, run in turn
# (tessel, llama-bench, llama-batched-bench, tessel, ...) so that both see the same machine.
# Called by `./x bench-peer [THREADS...]` once both are built:
#
#   bench-peer.sh BUILD_DIR PEER_BIN_DIR MODELS_DIR THREADS...
#
# A thread count `all` is the machine's cores (nproc); its lines say threads=all(N).
# One line per run (`peer-run ...`, with the 1-minute load just before it) and one per case:
#   peer model=qwen3-0.6b quant=4bit threads=8 prefill_ratio=... decode_ratio=... tessel_prefill=...
#        llama_prefill=... tessel_decode=... llama_decode=... llama_decode_empty=... first_step_ms=... load=...
# Figures are medians over the rounds in tokens per second. Prefill is a 512-token prompt (tessel:
# time to the first token; llama.cpp: llama-bench's pp512). Decode is timed after that prompt on
# both sides (tessel from its second generated step; llama.cpp: llama-batched-bench's 128 steps
# after a 512-token prompt); llama_decode_empty is llama-bench's tg128 from an empty cache.
# PEER_ROUNDS (default 3) sets the rounds, PEER_CASES the cases (default: all four, and the
# published model's two when PEER_PUBLISHED is set), as model/quant with quant 4bit or 16bit.
# PEER_PUBLISHED is the bf16 folder of a published model (./x fetch-model): the case
# published/QUANT runs its weights on both sides (tessel: the folder and its -affine4 form;
# llama.cpp: a GGUF file of the same bf16 weights, in F16 or Q4_0) and its lines name the folder. PEER_FLASH_ATTN=1 runs llama.cpp with flash attention.
# After the last case a table per model gives the ratios (tessel / llama.cpp) by thread count, the
# lowest and highest 1-minute load of each cell's runs in brackets:
#   | threads | 4-bit decode | 4-bit prefill | 16-bit decode | 16-bit prefill |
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
if [ -n "$published" ]; then default_cases="$default_cases published/4bit published/16bit"; fi
cases=(${PEER_CASES:-$default_cases})
published_args=()
if [ -n "$published" ]; then published_args=(--published "$published"); fi
fa="${PEER_FLASH_ATTN:-0}"
limit=(timeout "${PEER_TIMEOUT:-900}")
decode_bench="$build/bench/qwen3_decode/qwen3_decode_bench"

# The name a case's lines give its model: the published model's folder name.
model_label() { if [ "$1" = published ]; then basename "$published"; else echo "$1"; fi; }
tessel_quant() { case "$1" in 4bit) echo affine4_g64 ;; 16bit) echo bf16 ;; esac; }
gguf_type() { case "$1" in 4bit) echo q4_0 ;; 16bit) echo f16 ;; esac; }
load_now() { cut -d' ' -f1 /proc/loadavg; }
# field NAME LINE: the value of NAME=... in a line of key=value pairs.
field() { sed -n "s/.*[[:space:]]$1=\([^[:space:]]*\).*/\1/p" <<<" $2"; }
# The median of the numbers on stdin, one a line; empty lines (failed runs) are left out.
median() { sort -g | awk 'NF { v[++n] = $1 } END { if (n == 0) print "nan"; else if (n % 2) print v[(n + 1) / 2]; else printf "%.2f\n", (v[n / 2] + v[n / 2 + 1]) / 2 }'; }
# llama_bench_tps PATTERN JSONL: tokens per second of the llama-bench line matching PATTERN.
llama_bench_tps() { grep "$1" <<<"$2" | sed -n 's/.*"avg_ts": \([0-9.e+-]*\).*/\1/p' | awk '{ printf "%.1f\n", $1 }' || true; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f\n", a / b; else print "nan" }'; }

# Model folders (the decode benchmark's own) and the GGUF files of their float weights.
for c in "${cases[@]}"; do
  model="${c%/*}" quant="${c#*/}"
  bf16_folder="$models/$model-bf16"
  if [ "$model" = published ]; then
    if [ -z "$published" ]; then echo "bench-peer: the case $c needs PEER_PUBLISHED" >&2; exit 2; fi
    bf16_folder="$published"
  else
    "$decode_bench" --write --case "$model/$(tessel_quant "$quant")" "$models"
    "$decode_bench" --write --case "$model/bf16" "$models"
  fi
  gguf="$models/$(model_label "$model")-$(gguf_type "$quant").gguf"
  stamp="$bf16_folder/written"
  if [ "$model" = published ]; then stamp="$bf16_folder/config.json"; fi
  if [ ! -f "$gguf" ] || [ "$stamp" -nt "$gguf" ]; then
    echo "bench-peer: writing $gguf" >&2
    "$build/bench/peer/peer_gguf" "$bf16_folder" "$gguf.partial" "$(gguf_type "$quant")"
    mv "$gguf.partial" "$gguf"
  fi
done

# Cells of the closing tables: cell[model/quant/threads/kind] = "ratio (load)".
declare -A cell
for label in "${threads[@]}"; do
  t="$label"
  if [[ "$label" == all* ]]; then t="$(nproc)"; fi
  for c in "${cases[@]}"; do
    model="${c%/*}" quant="${c#*/}"
    gguf="$models/$(model_label "$model")-$(gguf_type "$quant").gguf"
    tp=() td=() fs=() lp=() ld=() le=() loads=()
    for round in $(seq 1 "$rounds"); do
      load="$(load_now)"
      line="$(TESSEL_CPU_THREADS="$t" "${limit[@]}" "$decode_bench" --keep ${published_args[@]+"${published_args[@]}"} \
        --case "$model/$(tessel_quant "$quant")" "$models" | grep '^decode ' || true)"
      tp+=("$(field prefill_tps "$line")") td+=("$(field decode_tps "$line")") fs+=("$(field first_step_ms "$line")")
      echo "peer-run model=$(model_label "$model") quant=$quant threads=$t round=$round side=tessel prefill=${tp[-1]} decode=${td[-1]} first_step_ms=${fs[-1]} load=$load"
      loads+=("$load")

      load="$(load_now)"
      out="$("${limit[@]}" "$peer_bin/llama-bench" -m "$gguf" -p 512 -n 128 -r 1 -t "$t" -fa "$fa" -o jsonl 2>/dev/null || true)"
      lp+=("$(llama_bench_tps '"n_prompt": 512' "$out")") le+=("$(llama_bench_tps '"n_gen": 128' "$out")")
      echo "peer-run model=$(model_label "$model") quant=$quant threads=$t round=$round side=llama-bench prefill=${lp[-1]} decode_empty=${le[-1]} load=$load"
      loads+=("$load")

      load="$(load_now)"
      fa_flag=()
      if [ "$fa" = 1 ]; then fa_flag=(-fa); fi
      # | PP | TG | B | N_KV | T_PP s | S_PP t/s | T_TG s | S_TG t/s | T s | S t/s |
      row="$("${limit[@]}" "$peer_bin/llama-batched-bench" -m "$gguf" -c 1024 -b 512 -ub 512 -npp 512 -ntg 128 -npl 1 \
        -t "$t" -tb "$t" ${fa_flag[@]+"${fa_flag[@]}"} 2>/dev/null | grep -E '^\|[[:space:]]+512 \|' || true)"
      ld+=("$(awk -F'|' '{ gsub(/ /, "", $9); print $9 }' <<<"$row")")
      echo "peer-run model=$(model_label "$model") quant=$quant threads=$t round=$round side=llama-batched-bench decode=${ld[-1]} load=$load"
      loads+=("$load")
    done
    m_tp="$(printf '%s\n' "${tp[@]}" | median)" m_td="$(printf '%s\n' "${td[@]}" | median)"
    m_lp="$(printf '%s\n' "${lp[@]}" | median)" m_ld="$(printf '%s\n' "${ld[@]}" | median)"
    m_le="$(printf '%s\n' "${le[@]}" | median)" m_fs="$(printf '%s\n' "${fs[@]}" | median)"
    lo="$(printf '%s\n' "${loads[@]}" | sort -g | head -n 1)" hi="$(printf '%s\n' "${loads[@]}" | sort -g | tail -n 1)"
    pr="$(ratio "$m_tp" "$m_lp")" dr="$(ratio "$m_td" "$m_ld")"
    echo "peer model=$(model_label "$model") quant=$quant threads=$label prefill_ratio=$pr decode_ratio=$dr" \
      "tessel_prefill=$m_tp llama_prefill=$m_lp tessel_decode=$m_td llama_decode=$m_ld llama_decode_empty=$m_le" \
      "first_step_ms=$m_fs load=$lo-$hi"
    cell["$(model_label "$model")/$quant/$label/prefill"]="$pr ($lo-$hi)"
    cell["$(model_label "$model")/$quant/$label/decode"]="$dr ($lo-$hi)"
  done
done

# The tables, one per model in the order of the cases.
seen=" "
for c in "${cases[@]}"; do
  name="$(model_label "${c%/*}")"
  if [[ "$seen" == *" $name "* ]]; then continue; fi
  seen="$seen$name "
  echo
  echo "$name, tessel / llama.cpp (load):"
  echo "| threads | 4-bit decode | 4-bit prefill | 16-bit decode | 16-bit prefill |"
  echo "|---|---|---|---|---|"
  for label in "${threads[@]}"; do
    row="| $label |"
    for q in 4bit/decode 4bit/prefill 16bit/decode 16bit/prefill; do
      row="$row ${cell["$name/${q%/*}/$label/${q#*/}"]:--} |"
    done
    echo "$row"
  done
done
