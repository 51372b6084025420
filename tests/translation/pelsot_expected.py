#!/usr/bin/python3
"""Writes, for each held-out sentence, its source and the text the library must return, tab-separated:
the greedy translation, or the beam translation of the width robust decoding picks when the greedy
pass's low-confidence statistic is above the default threshold 1.0."""
import json
import sys

golden = json.load(open(sys.argv[1], encoding="utf-8"))
with open(sys.argv[2], "w", encoding="utf-8") as out:
    for s in golden["sentences"]:
        lc = s["low_confidence"]
        text = s["greedy_text"] if lc <= 1.0 else s["beam3_text" if lc >= 1.5 else "beam2_text"]
        assert "\t" not in s["source"] and "\n" not in s["source"] and "\t" not in text
        out.write(s["source"] + "\t" + text + "\n")
