#!/usr/bin/python3
"""Translates the held-out sentences with the reference decoder and writes the golden file and
the accuracy report that are committed with the fixtures.

For every held-out sentence the golden file holds its source ids (end-of-sentence id included) and,
for each decoding the engine offers, the target ids and the text:
    greedy   greedy search with the request's shortlist as the service computes it (minimum 1000)
    full     greedy search over the whole vocabulary (no shortlist)
    tight    greedy search with the shortlist and a small minimum (shows the shortlist at work:
             the toy vocabulary is smaller than the service's minimum of 1000)
    beam2, beam3   beam search of widths 2 and 3 with the service's shortlist
and the low-confidence statistic of the greedy pass, which decides whether a sentence is decoded
again by beam search. golden_layers.json holds the intermediate values of the first two sentences
(embedded source, encoder output, and per greedy step the decoder output, alignment and scores).

Usage: golden.py --dir FIXTURES --corpus CORPUS [--limit N]
"""

import argparse
import json
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model_file  # noqa: E402
import reference  # noqa: E402

MODEL = "model.fren.intgemm8.bin"
VOCAB = "vocab.fren.spm"
PIECES = "vocab.fren.vocab"
SHORTLIST = "lex.fren.s2t.bin"
SERVICE_MINIMUM = 1000
TIGHT_MINIMUM = 64
DECODINGS = ("greedy", "full", "tight", "beam2", "beam3")


def decode_all(directory, sources, log=None, model_name=MODEL):
    """Runs every decoding over the source lines; returns a list of per-sentence records."""
    model = reference.Model(os.path.join(directory, model_name))
    vocab = os.path.join(directory, VOCAB)
    pieces = reference.read_pieces(os.path.join(directory, PIECES))
    eos = pieces.index("</s>")
    shortlist = model_file.read_shortlist_file(os.path.join(directory, SHORTLIST), len(pieces))
    records = []
    start = time.time()
    for n, ids in enumerate(reference.spm_encode(vocab, sources)):
        ids = ids + [eos]
        allowed = model_file.allowed_targets(shortlist, ids, SERVICE_MINIMUM, pieces, pieces)
        tight = model_file.allowed_targets(shortlist, ids, TIGHT_MINIMUM, pieces, pieces)
        margins = []
        greedy, _, statistic = reference.greedy(model, ids, eos, allowed, margins=margins)
        record = {
            "source_ids": ids,
            "greedy": greedy,
            "full": reference.greedy(model, ids, eos, None)[0],
            "tight": reference.greedy(model, ids, eos, tight)[0],
            "tight_allowed": len(tight),
            "beam2": reference.beam(model, ids, eos, 2, allowed)[0],
            "beam3": reference.beam(model, ids, eos, 3, allowed)[0],
            "low_confidence": statistic,
        }
        margin = min(margins)
        records.append((record, margin))
        if log and (n + 1) % 50 == 0:
            log(f"golden: {n + 1}/{len(sources)} sentences ({time.time() - start:.0f} s)")
    margins = [m for _, m in records]
    records = [r for r, _ in records]
    for name in DECODINGS:
        texts = reference.spm_decode(vocab, [r[name] for r in records])
        for r, text in zip(records, texts):
            r[name + "_text"] = text
    return records, margins


def layer_values(directory, sentences, count=2, steps=3, model_name=MODEL):
    """Intermediate values of the first sentences, for tests of single layers: the embedded source
    (scaled, positions added), the encoder output, and for the first greedy steps the decoder's
    output row, its alignment row and the scores over the whole vocabulary."""
    model = reference.Model(os.path.join(directory, model_name))

    def rounded(a):
        return [float(f"{v:.8g}") for v in np.asarray(a, dtype=np.float32).reshape(-1)]

    out = []
    for s in sentences[:count]:
        ids = s["source_ids"]
        x = model.source_embedding[np.asarray(ids)] * np.sqrt(np.float32(model.dim))
        x = (x + reference.sinusoids(len(ids), model.dim)).astype(np.float32)
        memory = model.encode(ids)
        states, caches = model.start(memory, 1)
        token, decoder = None, []
        for t in range(min(steps, len(s["greedy"]))):
            weights, hidden = model.step(token, t, states, caches, len(ids))
            decoder.append({"position": t, "previous": None if token is None else token[0],
                            "hidden": rounded(hidden), "alignment": rounded(weights[0]),
                            "logits": rounded(model.logits(hidden, None))})
            token = [s["greedy"][t]]
        out.append({"source": s["source"], "source_ids": ids, "width": model.dim,
                    "embedded": rounded(x), "encoder_out": rounded(memory), "steps": decoder})
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--limit", type=int, default=0)
    parser.add_argument("--model", default=MODEL, help="model file in --dir")
    parser.add_argument("--suffix", default="", help="written to golden<suffix>.json, golden_layers<suffix>.json "
                        "and report<suffix>.txt")
    args = parser.parse_args()

    def log(text):
        print(text, file=sys.stderr, flush=True)

    with open(os.path.join(args.corpus, "test.fr"), encoding="utf-8") as f:
        sources = f.read().splitlines()
    with open(os.path.join(args.corpus, "test.en"), encoding="utf-8") as f:
        references = f.read().splitlines()
    if args.limit:
        sources, references = sources[:args.limit], references[:args.limit]
    records, margins = decode_all(args.dir, sources, log, args.model)
    sentences = []
    for source, ref, r in zip(sources, references, records):
        entry = {"source": source, "reference": ref}
        entry.update(r)
        sentences.append(entry)
    golden = {
        "model": args.model, "vocabulary": VOCAB, "shortlist": SHORTLIST, "heads": 8,
        "length_factor": 1.5, "service_minimum": SERVICE_MINIMUM, "tight_minimum": TIGHT_MINIMUM,
        "sentences": sentences,
    }
    with open(os.path.join(args.dir, f"golden{args.suffix}.json"), "w", encoding="utf-8") as f:
        # One sentence a line: small diffs when the fixtures are rebuilt.
        head = {k: v for k, v in golden.items() if k != "sentences"}
        f.write(json.dumps(head, ensure_ascii=False)[:-1] + ', "sentences": [\n')
        f.write(",\n".join(json.dumps(s, ensure_ascii=False) for s in sentences))
        f.write("\n]}\n")

    lines = [f"Held-out sentences: {len(sentences)} (never seen in training)", ""]
    lines.append("Exact translations by the reference decoder with the quantised model:")
    for name in DECODINGS:
        right = sum(1 for s in sentences if s[name + "_text"] == s["reference"])
        lines.append(f"  {name:7s} {right}/{len(sentences)} = {100.0 * right / len(sentences):.2f} %")
    stats = np.array([s["low_confidence"] for s in sentences])
    lines.append("")
    lines.append(f"Low-confidence statistic: above 1.0 (decoded again by beam search) for "
                 f"{int((stats > 1.0).sum())} sentences; largest {stats.max():.3f}")
    lines.append(f"Tight shortlist (minimum {TIGHT_MINIMUM}): "
                 f"{min(s['tight_allowed'] for s in sentences)} to {max(s['tight_allowed'] for s in sentences)} "
                 f"allowed ids out of {len(reference.read_pieces(os.path.join(args.dir, PIECES)))}")
    margins = np.array(margins)
    lines.append(f"Gap between the best and the second-best score of a greedy step (smallest per sentence): "
                 f"below 0.01 in {int((margins < 0.01).sum())} sentences, below 0.1 in {int((margins < 0.1).sum())}; "
                 f"smallest {margins.min():.4f}")
    wrong = [s for s in sentences if s["greedy_text"] != s["reference"]]
    if wrong:
        lines.append("")
        lines.append("Greedy translations that differ from the reference:")
        for s in wrong:
            lines.append(f"  {s['source']}")
            lines.append(f"    expected {s['reference']}")
            lines.append(f"    got      {s['greedy_text']}")
    with open(os.path.join(args.dir, f"golden_layers{args.suffix}.json"), "w", encoding="utf-8") as f:
        layers = layer_values(args.dir, sentences, model_name=args.model)
        f.write(json.dumps({"sentences": layers}, ensure_ascii=False) + "\n")
    with open(os.path.join(args.dir, f"report{args.suffix}.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines[:10]), file=sys.stderr)


if __name__ == "__main__":
    main()
