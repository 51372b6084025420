#!/usr/bin/python3
"""Builds the lexical shortlist of a language pair from its parallel training corpus.

For every source piece g the list holds the target pieces t that most often appear in the
translation of a sentence that contains g: those with P(t | g) = sentences with both / sentences
with g at or above --threshold, the --best most likely first. A source piece never seen in the
corpus lists the end-of-sentence id alone, so every offset but the last is below the id count
(as the format requires). Target ids below --first are allowed for every request anyway.

Usage: make_shortlist.py --vocab V.model --pieces V.vocab --corpus DIR --out lex.s2t.bin
"""

import argparse
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model_file  # noqa: E402


def encode(vocab, path):
    out = subprocess.run(["spm_encode", "--model", vocab, "--output_format=id", "--input", path],
                         check=True, capture_output=True, text=True).stdout
    return [sorted(set(int(t) for t in line.split())) for line in out.splitlines()]


def build_lists(src, tgt, vocab_size, eos, threshold, best):
    joint = np.zeros((vocab_size, vocab_size), dtype=np.int64)
    seen = np.zeros(vocab_size, dtype=np.int64)
    for s, t in zip(src, tgt):
        s = np.asarray(s + [eos], dtype=np.int64)
        t = np.asarray(t + [eos], dtype=np.int64)
        seen[s] += 1
        np.add.at(joint, (np.repeat(s, len(t)), np.tile(t, len(s))), 1)
    lists = []
    for g in range(vocab_size):
        if seen[g] == 0:
            lists.append([eos])
            continue
        p = joint[g] / seen[g]
        order = np.lexsort((np.arange(vocab_size), -p))  # most likely first, ties by id
        chosen = [int(t) for t in order[:best] if p[t] >= threshold]
        lists.append(sorted(chosen) if chosen else [eos])
    return lists


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vocab", required=True)
    parser.add_argument("--pieces", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--first", type=int, default=32)
    parser.add_argument("--best", type=int, default=50)
    parser.add_argument("--threshold", type=float, default=0.05)
    args = parser.parse_args()

    with open(args.pieces, encoding="utf-8") as f:
        pieces = [line.split("\t")[0] for line in f.read().splitlines()]
    eos = pieces.index("</s>")
    src = encode(args.vocab, os.path.join(args.corpus, "train.fr"))
    tgt = encode(args.vocab, os.path.join(args.corpus, "train.en"))
    lists = build_lists(src, tgt, len(pieces), eos, args.threshold, args.best)
    model_file.write_shortlist(args.out, lists, args.first, args.best)
    total = sum(len(x) for x in lists)
    print(f"shortlist: {len(lists)} source pieces, {total} listed ids, first {args.first}", file=sys.stderr)


if __name__ == "__main__":
    main()
