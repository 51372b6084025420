#!/usr/bin/python3
"""Independent reference decoder for the engine's model files (numpy only).

Written from the engine's numeric rules, not from its code: every weight product quantises its
input to int8 (q = clamp(nearbyint(a * mA), -127, 127)), multiplies in integers, and turns the
int32 accumulators back into floats as acc * (1 / (mA * mB)) + bias; the feed-forward hidden layer
is requantised with the next product's multiplier, rounding halves away from zero; sums of the
layer normalisation and the softmax are accumulated in float32 in index order; attention products
are float32. Greedy search and the beam search with per-sentence widths follow the engine's rules
(step limits, end of sentence, length-normalised choice of the best beam row); so does the
low-confidence statistic that decides which sentences are decoded again.

Every product of the models this project writes has a stored activation multiplier, so a
sentence's result does not depend on the other sentences of its batch: the decoder translates one
sentence at a time.

Usage as a program:
    reference.py --model M --vocab V.spm --pieces V.vocab [--shortlist S] [--beam W] < sentences
prints one translation per input line.
"""

import argparse
import math
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model_file  # noqa: E402

F32 = np.float32
EPS = F32(1e-6)
LN_06 = -0.5108256237659907


def run_time_multiplier(x):
    top = F32(np.abs(x).max()) if x.size else F32(0)
    return F32(127) if top == 0 else F32(127) / top


def quantise(x, m):
    return np.clip(np.rint(x * F32(m)), -127, 127).astype(np.int32)


def seq_sum(x):
    """Sum over the last axis, accumulated in float32 in index order."""
    return np.cumsum(x, axis=-1, dtype=np.float32)[..., -1]


def layer_norm(x, y, scale, bias):
    v = (x + y).astype(np.float32)
    n = F32(v.shape[-1])
    mean = (seq_sum(v) / n)[..., None]
    d = v - mean
    var = (seq_sum(d * d) / n)[..., None]
    sd = np.sqrt(var + EPS)
    return (d / sd * scale + bias).astype(np.float32)


def softmax(x):
    m = np.max(x, axis=-1, keepdims=True)
    e = np.exp(x - m).astype(np.float32)
    return (e / seq_sum(e)[..., None]).astype(np.float32)


def sinusoids(count, dim, start=0):
    half = F32(dim * 0.5)
    table = np.zeros((count, dim), dtype=np.float32)
    if half <= 0:
        return table
    k = F32(-9.2103405) / (half - F32(1))
    h = int(half)
    freq = np.exp(np.arange(h, dtype=np.float32) * k).astype(np.float32)
    for r in range(count):
        p = F32(start + r)
        table[r, :h] = np.sin(freq * p)
        table[r, h:2 * h] = np.cos(freq * p)
    return table


def sigmoid(g):
    g = g.astype(np.float32)
    out = np.empty_like(g)
    pos = g > 0
    out[pos] = F32(1) / (np.exp(-g[pos]) + F32(1))
    e = np.exp(g[~pos])
    out[~pos] = e / (e + F32(1))
    return out


class Linear:
    """An int8 weight [K, N] (columns stored one after another), its multiplier, a float bias and
    the activation multiplier (None: the input's run-time multiplier)."""

    def __init__(self, weight, bias=None, a_mult=None):
        k, n = weight.shape
        self.columns = weight.values.reshape(n, k).astype(np.int32)  # [N, K]
        self.b_mult = F32(weight.multiplier)
        self.bias = None if bias is None else bias.values.reshape(-1).astype(np.float32)
        self.a_mult = None if a_mult is None else a_mult.scalar()

    def accumulate(self, q):
        return np.matmul(q.reshape(-1, q.shape[-1]).astype(np.int64), self.columns.T.astype(np.int64))

    def affine(self, x, a_mult=None, bias=True):
        """Float input -> float output (acc * r + bias)."""
        m = a_mult if a_mult is not None else (self.a_mult if self.a_mult is not None else run_time_multiplier(x))
        acc = self.accumulate(quantise(x, m))
        r = F32(1) / (F32(m) * self.b_mult)
        out = acc.astype(np.float32) * r
        if bias and self.bias is not None:
            out = out + self.bias
        return out.astype(np.float32).reshape(x.shape[:-1] + (self.columns.shape[0],))


def ffn(first, second, x):
    if first.a_mult is not None and second.a_mult is not None:
        acc = first.accumulate(quantise(x, first.a_mult))
        r = F32(1) / (first.a_mult * first.b_mult)
        v = np.maximum(F32(0), acc.astype(np.float32) * r + first.bias)
        h = np.minimum(F32(127), np.trunc(v * second.a_mult + np.copysign(F32(0.49999997), v)))
        acc2 = second.accumulate(h.astype(np.int32))
        r2 = F32(1) / (second.a_mult * second.b_mult)
        out = acc2.astype(np.float32) * r2 + second.bias
        return out.astype(np.float32).reshape(x.shape[:-1] + (out.shape[-1],))
    hidden = first.affine(x)
    hidden = np.where(hidden > 0, hidden, F32(0)).astype(np.float32)
    return second.affine(hidden)


class Attention:
    def __init__(self, items, prefix, heads):
        def lin(x):
            return Linear(items[f"{prefix}_W{x}"], items[f"{prefix}_b{x}"], items.get(f"{prefix}_W{x}_QuantMultA"))
        self.q, self.k, self.v, self.o = lin("q"), lin("k"), lin("v"), lin("o")
        self.ln_scale = items[f"{prefix}_Wo_ln_scale"].values.reshape(-1)
        self.ln_bias = items[f"{prefix}_Wo_ln_bias"].values.reshape(-1)
        self.heads = heads

    def split(self, x):
        b, t, d = x.shape
        return x.reshape(b, t, self.heads, d // self.heads).transpose(0, 2, 1, 3)

    def keys_values(self, memory):
        return self.split(self.k.affine(memory)), self.split(self.v.affine(memory))

    def attend(self, x, keys, values, lengths):
        """x [B, Tq, D]; keys, values [B, H, Tk, dh]; lengths: real keys per sentence."""
        q = self.split(self.q.affine(x))
        dh = q.shape[-1]
        alpha = F32(1.0 / math.sqrt(dh))
        scores = (np.matmul(q, keys.transpose(0, 1, 3, 2)).astype(np.float32) * alpha).astype(np.float32)
        weights = np.zeros_like(scores)
        for b, n in enumerate(lengths):
            if n > 0:
                weights[b, :, :, :n] = softmax(scores[b, :, :, :n])
        out = np.matmul(weights, values).astype(np.float32)
        b, h, tq, dh = out.shape
        joined = out.transpose(0, 2, 1, 3).reshape(b, tq, h * dh)
        return weights, layer_norm(x, self.o.affine(joined), self.ln_scale, self.ln_bias)


class Model:
    def __init__(self, path, heads=8):
        self.items = items = model_file.read_model_file(path)
        self.heads = heads
        shared = "Wemb" in items
        self.source_embedding = items["Wemb" if shared else "encoder_Wemb"].values
        self.target_embedding = items["Wemb" if shared else "decoder_Wemb"].values
        self.dim = self.target_embedding.shape[-1]
        enc, dec = 0, 0
        for name in items:
            for prefix in ("encoder_l", "decoder_l"):
                if name.startswith(prefix) and len(name) > 9:
                    digits = ""
                    for ch in name[9:]:
                        if not ch.isdigit():
                            break
                        digits += ch
                    if digits:
                        if prefix == "encoder_l":
                            enc = max(enc, int(digits))
                        else:
                            dec = max(dec, int(digits))
        self.encoder = []
        for n in range(1, enc + 1):
            p = f"encoder_l{n}"
            self.encoder.append((Attention(items, p + "_self", heads), self._ffn(p), self._ln(p + "_ffn_ffn")))
        self.decoder = []
        for n in range(1, dec + 1):
            p = f"decoder_l{n}"
            gate = Linear(items[p + "_rnn_Wf"], items[p + "_rnn_bf"], items.get(p + "_rnn_Wf_QuantMultA"))
            w = Linear(items[p + "_rnn_W"], None, items.get(p + "_rnn_W_QuantMultA"))
            self.decoder.append((gate, w, self._ln(p + "_rnn_ffn"), Attention(items, p + "_context", heads),
                                 self._ffn(p), self._ln(p + "_ffn_ffn")))
        out_w = items["Wemb_intgemm8" if shared else "decoder_Wemb_intgemm8"]
        out_mult = items.get("none_QuantMultA", items.get("decoder_Wemb_QuantMultA"))
        self.output = Linear(out_w, items["decoder_ff_logit_out_b"], out_mult)
        self.positions = sinusoids(1024, self.dim)

    def _ffn(self, p):
        return [Linear(self.items[f"{p}_ffn_W{i}"], self.items[f"{p}_ffn_b{i}"], self.items.get(f"{p}_ffn_W{i}_QuantMultA"))
                for i in (1, 2)]

    def _ln(self, p):
        return self.items[p + "_ln_scale"].values.reshape(-1), self.items[p + "_ln_bias"].values.reshape(-1)

    def encode(self, ids):
        """ids: one sentence's ids (end-of-sentence id included) -> encoder output [1, T, D]."""
        x = self.source_embedding[np.asarray(ids, dtype=np.int64)][None].astype(np.float32)
        x = x * np.sqrt(F32(x.shape[-1]))
        x = (x + sinusoids(len(ids), x.shape[-1])).astype(np.float32)
        for attention, (f1, f2), (scale, bias) in self.encoder:
            _, a = attention.attend(x, *attention.keys_values(x), [len(ids)])
            x = layer_norm(ffn(f1, f2, a), a, scale, bias)
        return x

    def start(self, memory, rows):
        """Decoder states and cross-attention caches for `rows` copies of one sentence."""
        memory = np.repeat(memory, rows, axis=0)
        states = [np.zeros((rows, self.dim), dtype=np.float32) for _ in self.decoder]
        caches = [layer[3].keys_values(memory) for layer in self.decoder]
        return states, caches

    def step(self, tokens, position, states, caches, length):
        """One decoder position for every row; tokens None at the first step. Returns the
        alignment rows [R, length] (first head of the last layer) and the hidden rows [R, 1, D]."""
        rows = states[0].shape[0]
        if tokens is None:
            x = np.zeros((rows, 1, self.dim), dtype=np.float32)
        else:
            x = self.target_embedding[np.asarray(tokens, dtype=np.int64)][:, None].astype(np.float32)
        x = (x * np.sqrt(F32(self.dim)) + self.positions[position]).astype(np.float32)
        weights = None
        for i, (gate, w, (rs, rb), attention, (f1, f2), (fs, fb)) in enumerate(self.decoder):
            g = gate.affine(x)
            t = w.affine(x, bias=False)
            s = sigmoid(g)
            c = ((F32(1) - s) * t + s * states[i][:, None]).astype(np.float32)
            states[i] = c[:, 0].copy()
            r = np.where(c > 0, c, F32(0)).astype(np.float32)
            y = layer_norm(x, r, rs, rb)
            keys, values = caches[i]
            weights, a = attention.attend(y, keys, values, [length] * rows)
            x = layer_norm(ffn(f1, f2, a), a, fs, fb)
        return weights[:, 0, 0, :length], x

    def logits(self, hidden, allowed):
        """Scores of the hidden rows over `allowed` target ids (None: the whole vocabulary)."""
        out = self.output
        if allowed is None:
            return out.affine(hidden).reshape(hidden.shape[0], -1)
        sel = Linear.__new__(Linear)
        sel.columns = out.columns[allowed]
        sel.b_mult = out.b_mult
        sel.bias = out.bias[allowed]
        sel.a_mult = out.a_mult if (out.a_mult is not None and out.a_mult > 0) else None
        return sel.affine(hidden).reshape(hidden.shape[0], -1)


def limit_of(length, factor):
    return int(F32(F32(length) * F32(factor)) + F32(8.0))


def greedy(model, ids, eos, allowed=None, factor=1.5, margins=None):
    """Returns (target ids, alignment rows, low-confidence statistic M). When `margins` is a list,
    the gap between the best and the second-best score of every step is appended to it."""
    memory = model.encode(ids)
    states, caches = model.start(memory, 1)
    limit = limit_of(len(ids), factor)
    target, alignment = [], []
    s_sum, m_max = 0.0, 0.0
    token = None
    for t in range(limit):
        weights, hidden = model.step(token, t, states, caches, len(ids))
        logits = model.logits(hidden, allowed)[0]
        column = int(np.argmax(logits))
        chosen = int(allowed[column]) if allowed is not None else column
        m = logits.max()
        if margins is not None and len(logits) > 1:
            margins.append(float(m - np.partition(logits, -2)[-2]))
        z = float(np.sum(np.exp((logits - m).astype(np.float64))))
        x = LN_06 - math.log(1.0 / z)
        s_sum = max(s_sum + x, x)
        m_max = max(m_max, s_sum)
        alignment.append(weights[0].tolist())
        target.append(chosen)
        if chosen == eos or len(target) >= limit:
            break
        token = [chosen]
    return target, alignment, m_max


def beam(model, ids, eos, width, allowed=None, factor=1.5):
    """Beam search of one sentence with `width` rows; returns (target ids, alignment rows)."""
    memory = model.encode(ids)
    states, caches = model.start(memory, width)
    limit = limit_of(len(ids), factor)
    scores = [0.0] + [-1e30] * (width - 1)
    targets = [[] for _ in range(width)]
    aligns = [[] for _ in range(width)]
    finished = [False] * width
    tokens = None
    for t in range(limit):
        if all(finished):
            break
        weights, hidden = model.step(tokens, t, states, caches, len(ids))
        logits = model.logits(hidden, allowed)
        candidates = []
        for r in range(width):
            if finished[r]:
                candidates.append((scores[r], r, eos))
                continue
            row = logits[r]
            m = row.max()
            shifted = (row - m).astype(np.float32)
            lz = math.log(float(np.sum(np.exp(shifted.astype(np.float64)))))
            k = min(len(row), width)
            best = np.argsort(-row, kind="stable")[:k]
            for c in best:
                token = int(allowed[c]) if allowed is not None else int(c)
                candidates.append((float(shifted[c]) - lz + scores[r], r, token))
        candidates.sort(key=lambda c: -c[0])
        kept = candidates[:width]
        new_scores, new_targets, new_aligns, new_finished, new_tokens, back = [], [], [], [], [], []
        for score, r, token in kept:
            target, align = list(targets[r]), list(aligns[r])
            if finished[r]:
                done = True
            else:
                target.append(token)
                align.append(weights[r].tolist())
                done = token == eos or len(target) >= limit
            new_scores.append(score)
            new_targets.append(target)
            new_aligns.append(align)
            new_finished.append(done)
            new_tokens.append(token)
            back.append(r)
        states = [s[back] for s in states]
        scores, targets, aligns, finished, tokens = new_scores, new_targets, new_aligns, new_finished, new_tokens
    best, best_value = 0, None
    for r in range(width):
        value = scores[r] / len(targets[r]) if targets[r] else -1e30
        if best_value is None or value > best_value:
            best, best_value = r, value
    return targets[best], aligns[best]


# ---------------------------------------------------------------------------------------------
# Vocabulary through the sentencepiece command-line tools


def read_pieces(path):
    with open(path, encoding="utf-8") as f:
        return [line.split("\t")[0] for line in f.read().splitlines()]


def spm_encode(vocab, lines):
    out = subprocess.run(["spm_encode", "--model", vocab, "--output_format=id"], input="\n".join(lines) + "\n",
                         check=True, capture_output=True, text=True).stdout
    return [[int(t) for t in line.split()] for line in out.splitlines()]


def spm_decode(vocab, rows):
    text = "\n".join(" ".join(str(t) for t in row) for row in rows) + "\n"
    out = subprocess.run(["spm_decode", "--model", vocab, "--input_format=id"], input=text,
                         check=True, capture_output=True, text=True).stdout
    return out.splitlines()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--model", required=True)
    parser.add_argument("--vocab", required=True)
    parser.add_argument("--pieces", required=True)
    parser.add_argument("--shortlist")
    parser.add_argument("--minimum", type=int, default=1000)
    parser.add_argument("--beam", type=int, default=0, help="beam width (0: greedy)")
    parser.add_argument("--heads", type=int, default=8)
    args = parser.parse_args()

    model = Model(args.model, args.heads)
    pieces = read_pieces(args.pieces)
    eos = pieces.index("</s>")
    shortlist = model_file.read_shortlist_file(args.shortlist, len(pieces)) if args.shortlist else None
    lines = sys.stdin.read().splitlines()
    results = []
    for ids in spm_encode(args.vocab, lines):
        ids = ids + [eos]
        allowed = None
        if shortlist is not None:
            allowed = model_file.allowed_targets(shortlist, ids, args.minimum, pieces, pieces)
        if args.beam > 0:
            target, _ = beam(model, ids, eos, args.beam, allowed)
        else:
            target, _, _ = greedy(model, ids, eos, allowed)
        results.append(target)
    for line in spm_decode(args.vocab, results):
        print(line)


if __name__ == "__main__":
    main()
