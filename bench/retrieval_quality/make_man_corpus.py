#!/usr/bin/env python3
"""Builds a labelled retrieval set from the manual pages installed on this machine.

usage: make_man_corpus.py OUT_DIR [QUERIES=300] [MAX_CHARS=2000]

Every English page of sections 1, 5, 7 and 8 (the thousands of near-identical generated pages
of cloud command-line kits left out) is rendered with man(1) into OUT_DIR/docs/<section>/<name>.txt,
its NAME section taken out and the text cut to MAX_CHARS characters at a line end. The NAME
line's description ("ls - list directory contents" gives "list directory contents") of a
spread of QUERIES pages becomes a query whose answer is that page: OUT_DIR/queries.tsv holds
"query<TAB><section>/<name>.txt" lines, the path below docs/. Pages whose description another page shares, or
with fewer than three words, are not made queries. The same machine gives the same set.
"""

import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

SECTIONS = ("1", "5", "7", "8")
SKIPPED_PREFIXES = ("gcloud", "bq", "gsutil")


def pages():
    seen = set()
    for section in SECTIONS:
        folder = Path("/usr/share/man") / f"man{section}"
        if not folder.is_dir():
            continue
        for path in sorted(folder.iterdir()):
            name = path.name.split(".")[0]
            if not name or name.startswith(SKIPPED_PREFIXES):
                continue
            real = path.resolve()
            if real in seen:  # an alias of a page already taken
                continue
            seen.add(real)
            yield section, name, path


def render(path):
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    run = subprocess.run(["man", "-l", "-P", "cat", str(path)], capture_output=True, env=env, timeout=60)
    if run.returncode != 0:
        return None
    text = run.stdout.decode("utf-8", "replace")
    text = re.sub(r".\x08", "", text)  # overstrike bold and underline
    return text


def split_name(text):
    """The NAME section's description and the page without that section."""
    lines = text.splitlines()
    try:
        start = next(i for i, l in enumerate(lines) if l.strip() == "NAME")
    except StopIteration:
        return None, text
    end = start + 1
    while end < len(lines) and (not lines[end].strip() or lines[end].startswith((" ", "\t"))):
        end += 1
    name_text = " ".join(l.strip() for l in lines[start + 1:end] if l.strip())
    description = None
    parts = re.split(r"\s+[-\u2010\u2013\u2014]+\s+", name_text, maxsplit=1)
    if len(parts) == 2:
        description = parts[1].strip().rstrip(".")
    body = "\n".join(lines[:start] + lines[end:])
    return description, body


def cut(text, limit):
    if len(text) <= limit:
        return text
    at = text.rfind("\n", 0, limit)
    return text[: at if at > limit // 2 else limit]


def main():
    out = Path(sys.argv[1])
    wanted = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    limit = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    listed = list(pages())
    with ThreadPoolExecutor(max_workers=4) as pool:
        rendered = list(pool.map(lambda p: render(p[2]), listed))

    docs = []
    for (section, name, _), text in zip(listed, rendered):
        if text is None:
            continue
        description, body = split_name(text)
        body = re.sub(r"[ \t]+\n", "\n", body).strip()
        if len(body) < 200:
            continue
        rel = f"{section}/{name}.txt"
        docs.append((rel, description, cut(body, limit)))

    counts = {}
    for _, description, _ in docs:
        if description:
            counts[description.lower()] = counts.get(description.lower(), 0) + 1
    candidates = [
        (rel, d) for rel, d, _ in docs if d and counts[d.lower()] == 1 and len(d.split()) >= 3
    ]
    step = max(1, len(candidates) / max(wanted, 1))
    chosen = [candidates[int(i * step)] for i in range(min(wanted, len(candidates)))]

    for rel, _, body in docs:
        path = out / "docs" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(body + "\n", encoding="utf-8")
    with open(out / "queries.tsv", "w", encoding="utf-8") as f:
        for rel, description in chosen:
            f.write(description.replace("\t", " ") + "\t" + rel + "\n")
    print(f"{len(docs)} pages, {len(chosen)} queries in {out}")


if __name__ == "__main__":
    main()
