#!/usr/bin/env bash
# Spoken test clips for speech_quality_bench: twenty sentences read by espeak-ng, and about a
# minute of two voices taking turns, each as 16 kHz mono WAV with its text in clips.tsv
# ("file<TAB>text"). The same espeak-ng and ffmpeg give the same clips.
#
#   bench/speech_quality/make_clips.sh OUT_DIR
set -euo pipefail
out="${1:?usage: make_clips.sh OUT_DIR}"
mkdir -p "$out/parts"
command -v espeak-ng >/dev/null || { echo "make_clips: espeak-ng is not installed (./x setup)" >&2; exit 1; }

sentences=(
  "The quick brown fox jumps over the lazy dog."
  "Please remember to water the plants while I am away."
  "The train to the city leaves from platform four at nine."
  "Turn off the water supply before you replace the tap."
  "Our cat refuses to eat anything except fresh salmon."
  "The library opens at ten and closes at six on weekdays."
  "Bake the bread in a hot oven for thirty minutes."
  "She bought three apples, two pears and a bunch of grapes."
  "The meeting has been moved from Tuesday to Thursday afternoon."
  "A warm front will bring light rain later this evening."
  "Children should always wear helmets when riding their bikes."
  "The museum has a new exhibition of old maps and globes."
  "Could you send me the report before the end of the week?"
  "The garden needs more sunlight for the tomatoes to ripen."
  "He forgot his keys, so he waited outside in the cold."
  "The price of the tickets includes a guided tour of the castle."
  "We walked along the beach and watched the sun go down."
  "Write down the address in case your phone runs out of battery."
  "The doctor told him to rest and drink plenty of water."
  "Every morning she reads the news with a cup of coffee."
)
voices=(en-us en-gb)
: > "$out/clips.tsv"
for i in "${!sentences[@]}"; do
  name=$(printf "sentence-%02d.wav" "$((i + 1))")
  voice=${voices[$((i % 2))]}
  espeak-ng -v "$voice" -s 150 -w "$out/parts/$name" "${sentences[$i]}"
  ffmpeg -loglevel error -y -i "$out/parts/$name" -ar 16000 -ac 1 -c:a pcm_s16le "$out/$name"
  printf "%s\t%s\n" "$name" "${sentences[$i]}" >> "$out/clips.tsv"
done

# Two voices, a male and a female one, taking turns for about a minute, with short pauses.
dialogue=(
  "Good morning. Did you sleep well last night?"
  "Not really. The neighbours were playing music until two in the morning."
  "That sounds awful. Did you ask them to turn it down?"
  "I knocked on their door, but nobody answered."
  "Maybe you should write them a short note today."
  "That is a good idea. I will leave it under their door."
  "By the way, are we still going to the market on Saturday?"
  "Yes, I want to buy vegetables and some fresh fish."
  "Then let us meet at the bus stop at half past eight."
  "Perfect. I will bring the bags and a list of what we need."
  "Do not forget the umbrella. The forecast says it may rain."
  "Thanks for the reminder. See you on Saturday then."
)
: > "$out/parts/dialogue.txt"
text=""
for i in "${!dialogue[@]}"; do
  voice=$([ $((i % 2)) -eq 0 ] && echo "en-us+m3" || echo "en-gb+f3")
  part="$out/parts/dialogue-$i.wav"
  espeak-ng -v "$voice" -s 155 -g 4 -w "$part" "${dialogue[$i]}"
  echo "file '$part'" >> "$out/parts/dialogue.txt"
  text="$text${text:+ }${dialogue[$i]}"
done
ffmpeg -loglevel error -y -f concat -safe 0 -i "$out/parts/dialogue.txt" -ar 16000 -ac 1 -c:a pcm_s16le \
  "$out/dialogue.wav"
printf "dialogue.wav\t%s\n" "$text" >> "$out/clips.tsv"
echo "$(wc -l < "$out/clips.tsv") clips in $out"
