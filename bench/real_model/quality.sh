#!/usr/bin/env bash
# What each of tessel's weight formats, prefill products and KV cache types costs in quality on
# published weights, beside llama.cpp on the same weights. Called by `./x quality [ORG/NAME]`
# once both are built:
#
#   quality.sh BUILD_DIR PEER_BIN_DIR ORG/NAME
#
# The text is public-domain English prose from a Debian package: the books of Genesis and
# Exodus in the King James Version (package bible-kjv-text, read with bible-kjv's `bible`
# program; about 400 kB once the verse numbers are stripped). QUALITY_TOKENS (default 8192; 0:
# all of it) caps the tokens scored, QUALITY_KV_TOKENS (default 2048) those of the KV cache
# types (every scored token of theirs is a decode step), QUALITY_THREADS (default 4) the threads;
# QUALITY_CASES=weights runs only the weight formats (tessel's and llama.cpp's).
#
# One line per case, ratio = ppl / ppl_bf16 against the same tool's own float reference:
#   quality model=NAME weights=bf16|affine8|affine4|affine4-g32[-int8-prefill] kv=bf16 ppl=... ppl_bf16=... ratio=...
#       tessel eval ppl (512-token windows, stride 256); the affine forms once with the float
#       prefill product (TESSEL_INT8_PREFILL=0) and once with 8-bit activations in it (=1; the
#       default)
#   quality model=NAME weights=bf16 kv=TYPE ppl=... ppl_bf16=... ratio=... cache_bytes=...
#       bench/real_model/quality_kv: 512-token windows, the second half of each decoded through
#       the cache type; cache_bytes is what the caches hold after a window over what bf16 keys
#       and values of every layer take
#   quality model=NAME weights=llama.cpp-f16|q8_0|q4_0|q4_1 kv=f16 ppl=... ppl_bf16=... ratio=...
#       llama-perplexity -c 512 on GGUF files of the same weights (ppl_bf16: its F16 figure); Q4_0
#       takes as many bits a weight as affine4 (4.5), Q4_1 as many as affine4-g32 (5)
set -euo pipefail

build="$1" peer_bin="$2" repo="$3"
tokens="${QUALITY_TOKENS:-8192}"
threads="${QUALITY_THREADS:-4}"
cases="${QUALITY_CASES:-all}"
if [ "$cases" != all ] && [ "$cases" != weights ]; then
  echo "quality: QUALITY_CASES is all or weights, not \"$cases\"" >&2
  exit 2
fi
name="${repo#*/}"

bf16="$("$build/bench/real_model/fetch_model" "$repo")"
forms_dir="$(dirname "$bf16")"
corpus="$forms_dir/kjv-genesis-exodus.txt"
if [ ! -s "$corpus" ]; then
  if ! command -v bible >/dev/null 2>&1; then
    echo "quality: the bible program (Debian packages bible-kjv, bible-kjv-text) is not installed; run ./x setup" >&2
    exit 1
  fi
  bible -f "gen1:1-50:26" "exo1:1-40:38" | sed -E 's/^[A-Z][a-z]?[0-9]+:[0-9]+ //' >"$corpus.partial"
  mv "$corpus.partial" "$corpus"
fi
echo "quality: corpus $corpus ($(wc -c <"$corpus") bytes), first $tokens tokens, $threads threads, load $(cut -d' ' -f1 /proc/loadavg)" >&2

field() { sed -n "s/.*\"$1\":\([0-9.eE+-]*\).*/\1/p" <<<"$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.4f\n", a / b; else print "nan" }'; }

tessel_ppl() {  # FOLDER INT8_PREFILL
  local home
  home="$(mktemp -d)"
  local out
  out="$(TESSEL_HOME="$home" TESSEL_CPU_THREADS="$threads" TESSEL_INT8_PREFILL="$2" "$build/tessel/cli/tessel" eval ppl \
    --model "$1" --text-file "$corpus" --ctx-window 512 --stride 256 --max-tokens "$tokens" --device cpu 2>/dev/null || true)"
  rm -rf "$home"
  field ppl "$out"
}

base="$(tessel_ppl "$bf16" 1)"
echo "quality model=$name weights=bf16 kv=bf16 ppl=$base ppl_bf16=$base ratio=$(ratio "$base" "$base")"
for form in affine8 affine4 affine4-g32; do
  for prefill in 0 1; do
    label="$form"
    if [ "$prefill" = 1 ]; then label="$form-int8-prefill"; fi
    p="$(tessel_ppl "$forms_dir/$name-$form" "$prefill")"
    echo "quality model=$name weights=$label kv=bf16 ppl=$p ppl_bf16=$base ratio=$(ratio "$p" "$base")"
  done
done

kv_cases() {
  local kv_tokens="${QUALITY_KV_TOKENS:-2048}" kv_base="" line type p held plain
  while read -r line; do
    type="$(sed -n 's/.*type=\([^ ]*\).*/\1/p' <<<"$line")"
    p="$(sed -n 's/.* ppl=\([^ ]*\).*/\1/p' <<<"$line")"
    held="$(sed -n 's/.* resident_bytes=\([^ ]*\).*/\1/p' <<<"$line")"
    plain="$(sed -n 's/.* bf16_bytes=\([^ ]*\).*/\1/p' <<<"$line")"
    if [ -z "$kv_base" ]; then kv_base="$p"; fi
    echo "quality model=$name weights=bf16 kv=$type ppl=$p ppl_bf16=$kv_base ratio=$(ratio "$p" "$kv_base")" \
      "cache_bytes=$(ratio "$held" "$plain")"
  done < <(TESSEL_CPU_THREADS="$threads" "$build/bench/real_model/quality_kv" "$bf16" "$corpus" --tokens "$kv_tokens" \
    --window 512 bf16 $("$build/bench/real_model/quality_kv" --list) 2>/dev/null)
}
if [ "$cases" = all ]; then kv_cases; fi

gguf_dir="$forms_dir/$name-gguf"
mkdir -p "$gguf_dir"
llama_base=""
for type in f16 q8_0 q4_0 q4_1; do
  gguf="$gguf_dir/$type.gguf"
  if [ ! -f "$gguf" ]; then
    "$build/bench/peer/peer_gguf" "$bf16" "$gguf.partial" "$type"
    mv "$gguf.partial" "$gguf"
  fi
  chunks=()
  if [ "$tokens" -gt 0 ]; then chunks=(--chunks $((tokens / 512))); fi
  out="$("$peer_bin/llama-perplexity" -m "$gguf" -f "$corpus" -c 512 -t "$threads" ${chunks[@]+"${chunks[@]}"} 2>&1 || true)"
  p="$(sed -n 's/.*Final estimate: PPL = \([0-9.]*\).*/\1/p' <<<"$out")"
  if [ -z "$llama_base" ]; then llama_base="$p"; fi
  echo "quality model=$name weights=llama.cpp-$type kv=f16 ppl=$p ppl_bf16=$llama_base ratio=$(ratio "$p" "$llama_base")"
done
