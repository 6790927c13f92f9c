#!/usr/bin/env python3
"""Writes the bench and calibration prompt files of this folder.

    make_prompts.py TESSEL_BINARY QWEN3_MODEL_FOLDER [OUT_DIR]

The texts are made from the notes below by a seeded generator, so a rerun gives the same bytes.
Each longctx_<N>k.json is grown until its whole text (what `tessel baseline --prompt-tokens`
tokenizes) is as close to N * 1024 tokens as a note allows without passing it, counted by
`tessel baseline` itself on a model folder with the published Qwen3 tokenizer (a tiny
random-weight one does: build/tessel/server/anthropic/tessel_tiny_chat_model writes one).
"""

import json
import random
import sys
from pathlib import Path

import re
import subprocess
import tempfile

NOTES = [
    "The boiler was serviced by the usual engineer, who replaced the ignition electrode and noted that the flue "
    "clearance is still within the limit. The next service is due in twelve months; the certificate sits in the "
    "blue folder with the warranty papers.",
    "The east fence lost two posts in the storm. Both were set in concrete in 2019 and snapped at ground level, "
    "which suggests rot where the treated timber met the soil. Galvanised post spikes would avoid the problem.",
    "Water meter reading taken at the gate: the usage over the quarter is a little higher than last year, mostly "
    "from filling the new rain barrels before the first autumn storms arrived.",
    "Planted three rows of garlic, one of early potatoes and a short row of broad beans. The soil was warm enough "
    "at a hand's depth. Netting is up against the pigeons, who took every pea shoot last spring.",
    "The insurance renewal came in higher than expected. The letter lists a new flood excess and asks whether the "
    "outbuilding is used for business. It is not; only garden tools and the bicycles are kept there.",
    "Recipe from Grandma's card: two cups of flour, one of oats, half a cup of brown sugar, a pinch of salt, and "
    "butter rubbed in until it looks like breadcrumbs. Scatter over stewed apples and bake until golden.",
    "Car: the tyre pressure warning came on again. The front left loses about two psi a week; the garage found a "
    "nail near the shoulder and said a repair there is not safe, so a new tyre was fitted.",
    "The solar inverter logged a fault at noon on the hottest day of the year and restarted itself ten minutes "
    "later. The installer says that is normal derating and that the panels lost almost nothing over the day.",
    "Council letter about the bin collection: from next month the garden waste goes fortnightly, on the same day "
    "as the recycling, and the brown bin needs a new sticker that comes with the annual payment.",
    "The chest freezer in the garage holds twelve bags of blackberries, six of runner beans, the lamb from the "
    "farm shop and two loaves. The door seal is cracked at the hinge corner and frosts up in damp weather.",
    "Notes from the parents' evening: reading is well ahead, maths is steady, and the teacher suggested more "
    "practice with telling the time on a clock with hands rather than on a phone.",
    "The chimney sweep found a jackdaw nest halfway up the flue and fitted a cowl. He recommends sweeping twice a "
    "year while we burn wood that was seasoned for less than two summers.",
    "Bank statement check: two payments to the streaming service in the same month, one of them after the "
    "cancellation date. A message has gone to their help desk asking for the second one back.",
    "The hens laid nineteen eggs this week, down from twenty-six. Shorter days explain most of it; one hen has "
    "started to moult and spends the afternoons in the nest box looking sorry for herself.",
    "Plumber's quote for moving the kitchen sink under the window: new waste run with a proper fall, two new "
    "isolating valves, and making good the tiles. Two days of work, materials on top.",
    "The well test results are back: no coliforms, nitrates well below the limit, and the water is slightly "
    "hard. The lab suggests testing again after the wet season rather than in summer.",
    "Tomorrow's plan: take the trailer to the tip with the old carpet, collect the seed order from the post "
    "office, and ring the vet about booster injections for both dogs before the holiday kennels open.",
    "The loft insulation is two layers of mineral wool laid crosswise, about three hundred millimetres in all. "
    "The hatch itself is not insulated and has no draught strip, which is where the heat escapes.",
    "Neighbour asked to borrow the long ladder for the gutters. It was returned with one rubber foot missing; "
    "the hardware shop in town sells replacements that fit the same square tube.",
    "The electricity tariff changes at the end of the month. The cheap night rate moves an hour earlier, so the "
    "timer on the immersion heater and the dishwasher's delayed start both need resetting.",
    "Reading list for the winter evenings: a history of the canals, the second book of the sea trilogy, and the "
    "field guide to mosses that the library finally has back on the shelf.",
    "Orchard notes: the old Bramley carries a heavy crop on alternate years, the Cox is struggling with canker on "
    "two lower branches, and the young plum needs a stake before the wind gets at it again.",
    "The wood store holds about three cubic metres of split ash, stacked bark up on pallets. The oak delivered "
    "last month is still wet and should wait another year before it goes near the stove.",
    "Doctor's letter: the blood test was normal apart from slightly low vitamin D, common at this time of year. "
    "The surgery suggests a daily supplement through the winter and a check again in spring.",
    "The septic tank was emptied. The driver said the baffles are intact and the soakaway drains well, and that "
    "emptying every two years is enough for a household of four.",
]

LOG_ITEMS = [
    ("Paid", "the water bill", 30, 90),
    ("Paid", "the electricity bill", 60, 180),
    ("Bought", "chicken feed and grit", 12, 40),
    ("Bought", "seed potatoes", 6, 20),
    ("Received", "a refund for the returned drill", 25, 80),
    ("Paid", "the vet for the dogs' check-up", 40, 120),
    ("Bought", "a bag of cement and two fence posts", 15, 45),
    ("Paid", "the window cleaner", 10, 25),
    ("Paid", "the council tax instalment", 110, 160),
    ("Bought", "stove glass cleaner and firelighters", 5, 15),
]

QUESTIONS = [
    "Using only the notes above, list every date on which money was spent, with the amounts, and say which "
    "repairs are still outstanding.",
    "From the notes above, which jobs depend on the weather, and what would you do first next weekend?",
    "Summarise the notes above for someone taking over the house for a month: what needs checking, and when.",
]


def log_entry(rng: random.Random, day: int) -> str:
    verb, what, low, high = rng.choice(LOG_ITEMS)
    month, date = 1 + day // 28 % 12, 1 + day % 28
    amount = rng.uniform(low, high)
    return f"2024-{month:02d}-{date:02d}: {verb} {what}, {amount:.2f}."


def notes_text(rng: random.Random, budget_pieces: int) -> list[str]:
    pieces, day = [], rng.randrange(0, 300)
    order = NOTES[:]
    for i in range(budget_pieces):
        if i % len(order) == 0:
            rng.shuffle(order)
        pieces.append(order[i % len(order)])
        day += rng.randrange(1, 4)
        pieces.append(log_entry(rng, day))
    return pieces


class TokenCounter:
    """The prompt_tokens figure `tessel baseline` prints for a text."""

    def __init__(self, tessel: str, model: str):
        self.tessel, self.model = tessel, model
        self.scratch = tempfile.TemporaryDirectory()

    def __call__(self, text: str) -> int:
        prompt = Path(self.scratch.name) / "prompt.txt"
        prompt.write_text(text, encoding="utf-8")
        run = subprocess.run([self.tessel, "baseline", "--model", self.model, "--prompt", str(prompt), "--device",
                              "cpu", "--max-tokens", "1", "--max-ctx", "40000", "--max-prompt-tokens", "40000"],
                             capture_output=True, text=True, env={"TESSEL_HOME": self.scratch.name, "PATH": "/usr/bin:/bin"})
        found = re.search(r"prompt_tokens=(\d+)", run.stdout)
        if run.returncode != 0 or not found:
            raise SystemExit(f"tessel baseline failed: {run.stderr[-2000:]}")
        return int(found.group(1))


def long_context(count, k: int) -> str:
    target = k * 1024
    question = QUESTIONS[k % len(QUESTIONS)]

    def document(n: int) -> str:
        body = "Household notes, in the order they were written:\n\n" + "\n\n".join(notes_text(random.Random(k), n))
        body += "\n\n" + question
        prompt = {"name": f"longctx_{k}k", "messages": [{"role": "user", "content": body}],
                  "tokens_approx": target,
                  "notes": f"{k * 1024}-token bench prompt: generated household notes and one question"}
        return json.dumps(prompt, indent=2, ensure_ascii=False) + "\n"

    low, high = 1, 4 * k * 8
    while count(document(high)) <= target:
        high *= 2
    while low + 1 < high:  # largest n whose document fits the target
        mid = (low + high) // 2
        if count(document(mid)) <= target:
            low = mid
        else:
            high = mid
    return document(low)


def calibration(long: bool) -> str:
    rng = random.Random(2 if long else 1)
    prompts = []
    if long:
        for i in range(4):
            prompts.append("Household notes:\n\n" + "\n\n".join(notes_text(rng, 24 + 4 * i)) + "\n\n" +
                           QUESTIONS[i % len(QUESTIONS)])
        description = "Long-context calibration prompts: four sets of household notes of about 1,500 to 2,200 tokens, each ending in a question"
    else:
        starts = [
            "Explain to a beginner how a heat pump moves heat out of cold outside air.",
            "Write a short, friendly letter to a neighbour about sharing the cost of a new boundary hedge.",
            "What is 17% of 2,340, and how would you work it out without a calculator?",
            "Give three ways to keep a wood-burning stove's glass clean, and say why each works.",
            "Translate into French: the meeting about the village hall roof has moved to Thursday evening.",
            "Write a Python function that returns the median of a list of numbers, with a docstring.",
            "Compare renting and buying a small trailer for a family that moves garden waste twice a year.",
            "Plan a three-day walking trip along a coast path for someone with a dog, with one rest day.",
        ]
        for i, start in enumerate(starts):
            context = " ".join(NOTES[(3 * i + j) % len(NOTES)] for j in range(2))
            prompts.append(f"Some background from my notes: {context}\n\n{start}")
        description = "Default calibration prompts: eight everyday requests of about a hundred tokens, each with a little background"
    return json.dumps({"version": 1, "description": description, "prompts": prompts}, indent=2,
                      ensure_ascii=False) + "\n"


def main() -> None:
    count = TokenCounter(sys.argv[1], sys.argv[2])
    out = Path(sys.argv[3] if len(sys.argv) > 3 else Path(__file__).parent)
    for k in (1, 2, 4, 8, 16, 32):
        (out / f"longctx_{k}k.json").write_text(long_context(count, k), encoding="utf-8")
    (out / "calibration_default.json").write_text(calibration(False), encoding="utf-8")
    (out / "calibration_long_context.json").write_text(calibration(True), encoding="utf-8")


if __name__ == "__main__":
    main()
