#!/usr/bin/python3
"""Trains the toy French -> English model and writes it in the engine's model file format.

The network is the engine's own: a post-norm transformer encoder (self-attention, then a two-layer
ReLU feed-forward block, each closed by a residual layer normalisation with epsilon 1e-6); a decoder
whose layers run a simpler simple recurrent unit (gate Wf with bias bf, projection W without bias,
c' = (1 - sigmoid(g)) * t + sigmoid(g) * c, ReLU, residual layer normalisation), then
cross-attention over the encoder output, then the feed-forward block; one embedding table shared
by the source, the target and the output layer (tied, with its own output bias); sinusoidal
positions (sines in the first half, cosines in the second) added to the embeddings scaled by
sqrt(D); a first decoder input of zeros.

Training runs in float, then quantisation-aware: every weight product sees int8 weights (one
multiplier per matrix) and int8 inputs (one activation multiplier per product, fixed from a
calibration pass), the feed-forward hidden layer is rounded as the engine rounds it, and the output
layer uses the quantised embedding. The written file holds exactly those int8 weights with their
multipliers, the activation multipliers, and the float biases and normalisation parameters.

Needs Debian's python3-torch and python3-numpy: run with /usr/bin/python3.
Usage: train.py --corpus DIR --vocab VOCAB.model --out MODEL.bin [--log LOG] [options]
"""

import argparse
import math
import os
import subprocess
import sys
import time

THREADS = int(os.environ.get("MODELS_THREADS", "6"))
for var in ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
    os.environ[var] = str(THREADS)

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn as nn  # noqa: E402
import torch.nn.functional as F  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model_file  # noqa: E402

PAD, EOS = 0, 1
EPS = 1e-6


def sinusoids(count, dim, start=0):
    """The position table, computed in float32 exactly as the engine fills it."""
    half = np.float32(dim * 0.5)
    table = np.zeros((count, dim), dtype=np.float32)
    if half <= 0:
        return table
    k = np.float32(-9.2103405) / (half - np.float32(1))
    h = int(half)
    i = np.arange(h, dtype=np.float32)
    freq = np.exp(i * k).astype(np.float32)
    for r in range(count):
        p = np.float32(start + r)
        table[r, :h] = np.sin(freq * p)
        table[r, h:2 * h] = np.cos(freq * p)
    return table


def fake_quant(x, multiplier):
    """Round to int8 with the given multiplier in the forward pass, identity in the backward pass."""
    q = torch.clamp(torch.round(x * multiplier), -127, 127) / multiplier
    return x + (q - x).detach()


def weight_multiplier(w):
    return 127.0 / max(float(w.detach().abs().max()), 1e-12)


class QLinear(nn.Module):
    """y = x W^T + b, the weight stored [out, in] (the int8 layout's columns)."""

    def __init__(self, d_in, d_out, bias=True):
        super().__init__()
        self.weight = nn.Parameter(torch.empty(d_out, d_in))
        nn.init.xavier_uniform_(self.weight)
        self.bias = nn.Parameter(torch.zeros(d_out)) if bias else None
        self.register_buffer("a_mult", torch.tensor(0.0))  # activation multiplier, 0 until calibrated
        self.register_buffer("a_max", torch.tensor(0.0))   # running max |input| during calibration
        self.quantise = False
        self.calibrating = False

    def forward(self, x, pre_quantised=False):
        if self.calibrating:
            self.a_max = torch.maximum(self.a_max, x.detach().abs().max())
        w = self.weight
        if self.quantise:
            w = fake_quant(w, weight_multiplier(w))
            if not pre_quantised:
                x = fake_quant(x, float(self.a_mult))
        return F.linear(x, w, self.bias)


class LayerNorm(nn.Module):
    def __init__(self, d):
        super().__init__()
        self.scale = nn.Parameter(torch.ones(d))
        self.bias = nn.Parameter(torch.zeros(d))

    def forward(self, x):
        return F.layer_norm(x, (x.shape[-1],), self.scale, self.bias, EPS)


class Attention(nn.Module):
    def __init__(self, d, heads):
        super().__init__()
        self.heads = heads
        self.q, self.k, self.v, self.o = (QLinear(d, d) for _ in range(4))
        self.ln = LayerNorm(d)

    def forward(self, x, memory, key_mask):
        b, tq, d = x.shape
        tk = memory.shape[1]
        h, dh = self.heads, d // self.heads
        q = self.q(x).view(b, tq, h, dh).transpose(1, 2)
        k = self.k(memory).view(b, tk, h, dh).transpose(1, 2)
        v = self.v(memory).view(b, tk, h, dh).transpose(1, 2)
        # Block-diagonal products: one batched product per sentence instead of one per sentence
        # and head (torch's batched product of many tiny matrices is slow on the CPU).
        eye = torch.eye(h, dtype=x.dtype)
        k_bd = (k.permute(0, 1, 3, 2)[:, :, :, None, :] * eye[None, :, None, :, None]).reshape(b, d, h * tk)
        q_flat = q.transpose(1, 2).reshape(b, tq, d)
        scores = torch.bmm(q_flat, k_bd).view(b, tq, h, tk) * (1.0 / math.sqrt(dh))
        scores = scores.masked_fill(~key_mask[:, None, None, :], float("-inf"))
        weights = torch.softmax(scores, dim=-1).reshape(b, tq, h * tk)
        v_bd = (v[:, :, :, None, :] * eye[None, :, None, :, None]).reshape(b, h * tk, d)
        out = torch.bmm(weights, v_bd)
        return self.ln(x + self.o(out))


class FeedForward(nn.Module):
    def __init__(self, d, hidden):
        super().__init__()
        self.w1 = QLinear(d, hidden)
        self.w2 = QLinear(hidden, d)
        self.ln = LayerNorm(d)
        self.quantise = False

    def forward(self, x):
        hidden = torch.relu(self.w1(x))
        if self.quantise:
            # The engine hands the hidden layer on as int8 rounded half away from zero with the
            # second product's multiplier (ReLU output is never negative).
            m = float(self.w2.a_mult)
            q = torch.clamp(torch.floor(hidden * m + 0.49999997), max=127) / m
            hidden = hidden + (q - hidden).detach()
            return self.ln(self.w2(hidden, pre_quantised=True) + x)
        return self.ln(self.w2(hidden) + x)


class EncoderLayer(nn.Module):
    def __init__(self, d, heads, hidden):
        super().__init__()
        self.attention = Attention(d, heads)
        self.ffn = FeedForward(d, hidden)

    def forward(self, x, mask):
        return self.ffn(self.attention(x, x, mask))


class Ssru(nn.Module):
    def __init__(self, d):
        super().__init__()
        self.gate = QLinear(d, d)           # Wf, bf
        self.w = QLinear(d, d, bias=False)  # W
        self.ln = LayerNorm(d)

    def forward(self, x):
        forget = torch.sigmoid(self.gate(x))
        t = self.w(x)
        c = torch.zeros_like(x[:, 0])
        states = []
        for i in range(x.shape[1]):
            c = (1 - forget[:, i]) * t[:, i] + forget[:, i] * c
            states.append(c)
        return self.ln(x + torch.relu(torch.stack(states, dim=1)))


class DecoderLayer(nn.Module):
    def __init__(self, d, heads, hidden):
        super().__init__()
        self.ssru = Ssru(d)
        self.attention = Attention(d, heads)
        self.ffn = FeedForward(d, hidden)

    def forward(self, x, memory, mask):
        return self.ffn(self.attention(self.ssru(x), memory, mask))


class Transformer(nn.Module):
    def __init__(self, vocab, d, heads, hidden, encoder_layers, decoder_layers):
        super().__init__()
        self.d = d
        self.embedding = nn.Parameter(torch.randn(vocab, d) * d ** -0.5)
        self.encoder = nn.ModuleList(EncoderLayer(d, heads, hidden) for _ in range(encoder_layers))
        self.decoder = nn.ModuleList(DecoderLayer(d, heads, hidden) for _ in range(decoder_layers))
        self.out_bias = nn.Parameter(torch.zeros(vocab))
        self.out_proxy = QLinear(d, 1, bias=False)  # carries the output layer's activation multiplier
        self.register_buffer("positions", torch.from_numpy(sinusoids(256, d)))
        self.quantise = False

    def set_quantise(self, on):
        self.quantise = on
        for m in self.modules():
            if isinstance(m, (QLinear, FeedForward)):
                m.quantise = on

    def set_calibrating(self, on):
        for m in self.modules():
            if isinstance(m, QLinear):
                m.calibrating = on

    def table(self):
        e = self.embedding
        return fake_quant(e, weight_multiplier(e)) if self.quantise else e

    def forward(self, src, tgt_in_ids):
        """src [B, Ts] ids, tgt_in_ids [B, Tt] previous target ids (column 0 is ignored: the first
        decoder input is zeros). Returns logits [B, Tt, V]."""
        e = self.table()
        scale = math.sqrt(self.d)
        mask = src != PAD
        x = e[src] * scale + self.positions[:src.shape[1]]
        for layer in self.encoder:
            x = layer(x, mask)
        y = e[tgt_in_ids]
        y[:, 0] = 0
        y = y * scale + self.positions[:tgt_in_ids.shape[1]]
        for layer in self.decoder:
            y = layer(y, x, mask)
        if self.out_proxy.calibrating:
            self.out_proxy.a_max = torch.maximum(self.out_proxy.a_max, y.detach().abs().max())
        if self.quantise:
            y = fake_quant(y, float(self.out_proxy.a_mult))
        return F.linear(y, e, self.out_bias)


# ---------------------------------------------------------------------------------------------


def encode_ids(vocab, path):
    out = subprocess.run(["spm_encode", "--model", vocab, "--output_format=id", "--input", path],
                         check=True, capture_output=True, text=True).stdout
    return [[int(t) for t in line.split()] + [EOS] for line in out.splitlines()]


def pad(rows):
    width = max(len(r) for r in rows)
    return torch.tensor([r + [PAD] * (width - len(r)) for r in rows], dtype=torch.long)


def batches(src, tgt, batch_size, rng):
    """Shuffled batches of sentences of similar length (little padding)."""
    order = rng.permutation(len(src))
    chunk = batch_size * 50
    groups = []
    for c in range(0, len(order), chunk):
        part = sorted(order[c:c + chunk].tolist(), key=lambda j: (len(src[j]), len(tgt[j])))
        groups += [part[i:i + batch_size] for i in range(0, len(part) - batch_size + 1, batch_size)]
    for g in rng.permutation(len(groups)):
        idx = groups[g]
        s = pad([src[j] for j in idx])
        t = pad([tgt[j] for j in idx])
        t_in = torch.cat([torch.zeros_like(t[:, :1]), t[:, :-1]], dim=1)
        yield s, t_in, t


def calibrate(model, src, tgt, count):
    """Sets each product's activation multiplier to 127 / max |input| over count sentences."""
    model.eval()
    was_quantising = model.quantise
    model.set_quantise(False)
    for m in model.modules():
        if isinstance(m, QLinear):
            m.a_max.zero_()
    model.set_calibrating(True)
    with torch.no_grad():
        for i in range(0, count, 200):
            s = pad(src[i:i + 200])
            t = pad(tgt[i:i + 200])
            model(s, torch.cat([torch.zeros_like(t[:, :1]), t[:, :-1]], dim=1))
    model.set_calibrating(False)
    for m in model.modules():
        if isinstance(m, QLinear):
            m.a_mult.fill_(127.0 / max(float(m.a_max), 1e-6))
    # Products that read the same input share one multiplier (the engine then fuses them).
    for layer in model.encoder:
        a = layer.attention
        shared = min(float(a.q.a_mult), float(a.k.a_mult), float(a.v.a_mult))
        for lin in (a.q, a.k, a.v):
            lin.a_mult.fill_(shared)
    for layer in model.decoder:
        a = layer.attention
        shared = min(float(a.k.a_mult), float(a.v.a_mult))
        a.k.a_mult.fill_(shared)
        a.v.a_mult.fill_(shared)
        shared = min(float(layer.ssru.gate.a_mult), float(layer.ssru.w.a_mult))
        layer.ssru.gate.a_mult.fill_(shared)
        layer.ssru.w.a_mult.fill_(shared)
    model.set_quantise(was_quantising)


def train(model, src, tgt, steps, batch_size, lr, seed, log, label):
    rng = np.random.RandomState(seed)
    optimiser = torch.optim.Adam(model.parameters(), lr=lr, betas=(0.9, 0.98), eps=1e-9)
    warmup = min(400, steps // 10 + 1)
    schedule = torch.optim.lr_scheduler.LambdaLR(
        optimiser, lambda s: min((s + 1) / warmup, max(0.05, 1.0 - s / steps)))
    loss_fn = nn.CrossEntropyLoss(ignore_index=PAD, label_smoothing=0.1)
    model.train()
    step = 0
    start = time.time()
    while step < steps:
        for s, t_in, t in batches(src, tgt, batch_size, rng):
            logits = model(s, t_in)
            loss = loss_fn(logits.reshape(-1, logits.shape[-1]), t.reshape(-1))
            optimiser.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
            optimiser.step()
            schedule.step()
            step += 1
            if step % 100 == 0 or step == steps:
                log(f"{label} step {step}/{steps} loss {loss.item():.4f} ({time.time() - start:.0f} s)")
            if step >= steps:
                break


# ---------------------------------------------------------------------------------------------
# Export


def quantise_weight(w):
    """w [out, in] float -> (int8 values [out, in], multiplier): the int8 layout of a [in, out]
    weight is its columns one after another, which is w's rows."""
    w = w.detach().numpy().astype(np.float32)
    m = np.float32(127.0) / np.float32(np.abs(w).max())
    q = np.clip(np.rint(w * m), -127, 127).astype(np.int8)
    return q, m


def linear_items(prefix, lin, bias_name=None, weight_name=None, mult_name=None):
    items = []
    q, m = quantise_weight(lin.weight)
    out_dim, in_dim = q.shape
    items.append(model_file.quantised_item(weight_name, q, m, [in_dim, out_dim]))
    if lin.bias is not None:
        items.append(model_file.float_item(bias_name, lin.bias.detach().numpy()))
    items.append(model_file.float_item(mult_name, np.array([float(lin.a_mult)], dtype=np.float32)))
    return items


def attention_items(prefix, a):
    items = []
    for x, lin in (("q", a.q), ("k", a.k), ("v", a.v), ("o", a.o)):
        items += linear_items(prefix, lin, f"{prefix}_b{x}", f"{prefix}_W{x}", f"{prefix}_W{x}_QuantMultA")
    items.append(model_file.float_item(f"{prefix}_Wo_ln_scale", a.ln.scale.detach().numpy()))
    items.append(model_file.float_item(f"{prefix}_Wo_ln_bias", a.ln.bias.detach().numpy()))
    return items


def ffn_items(prefix, f):
    items = []
    for i, lin in ((1, f.w1), (2, f.w2)):
        items += linear_items(prefix, lin, f"{prefix}_ffn_b{i}", f"{prefix}_ffn_W{i}", f"{prefix}_ffn_W{i}_QuantMultA")
    items.append(model_file.float_item(f"{prefix}_ffn_ffn_ln_scale", f.ln.scale.detach().numpy()))
    items.append(model_file.float_item(f"{prefix}_ffn_ffn_ln_bias", f.ln.bias.detach().numpy()))
    return items


def export(model, path):
    e = model.embedding.detach().numpy().astype(np.float32)
    m = np.float32(127.0) / np.float32(np.abs(e).max())
    q = np.clip(np.rint(e * m), -127, 127).astype(np.int8)
    items = [model_file.quantised_item("Wemb", q, m, list(e.shape))]
    for n, layer in enumerate(model.encoder, start=1):
        items += attention_items(f"encoder_l{n}_self", layer.attention)
        items += ffn_items(f"encoder_l{n}", layer.ffn)
    for n, layer in enumerate(model.decoder, start=1):
        p = f"decoder_l{n}"
        s = layer.ssru
        wq, wm = quantise_weight(s.w.weight)
        items.append(model_file.quantised_item(f"{p}_rnn_W", wq, wm, [wq.shape[1], wq.shape[0]]))
        items.append(model_file.float_item(f"{p}_rnn_W_QuantMultA", np.array([float(s.w.a_mult)], dtype=np.float32)))
        items += linear_items(p, s.gate, f"{p}_rnn_bf", f"{p}_rnn_Wf", f"{p}_rnn_Wf_QuantMultA")
        items.append(model_file.float_item(f"{p}_rnn_ffn_ln_scale", s.ln.scale.detach().numpy()))
        items.append(model_file.float_item(f"{p}_rnn_ffn_ln_bias", s.ln.bias.detach().numpy()))
        items += attention_items(f"{p}_context", layer.attention)
        items += ffn_items(p, layer.ffn)
    items.append(model_file.float_item("decoder_ff_logit_out_b", model.out_bias.detach().numpy()))
    items.append(model_file.float_item("none_QuantMultA", np.array([float(model.out_proxy.a_mult)], dtype=np.float32)))
    model_file.write_model(path, items)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--vocab", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--log")
    parser.add_argument("--dim", type=int, default=64)
    parser.add_argument("--heads", type=int, default=8)
    parser.add_argument("--hidden", type=int, default=256)
    parser.add_argument("--encoder-layers", type=int, default=2)
    parser.add_argument("--decoder-layers", type=int, default=2)
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--qat-steps", type=int, default=400)
    parser.add_argument("--batch", type=int, default=64)
    parser.add_argument("--lr", type=float, default=2e-3)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()

    torch.set_num_threads(THREADS)
    torch.manual_seed(args.seed)
    np.random.seed(args.seed)
    torch.use_deterministic_algorithms(True)

    log_file = open(args.log, "w") if args.log else None

    def log(text):
        print(text, file=sys.stderr, flush=True)
        if log_file:
            log_file.write(text + "\n")

    src = encode_ids(args.vocab, os.path.join(args.corpus, "train.fr"))
    tgt = encode_ids(args.vocab, os.path.join(args.corpus, "train.en"))
    vocab_size = sum(1 for _ in open(os.path.splitext(args.vocab)[0] + ".vocab", encoding="utf-8"))
    model = Transformer(vocab_size, args.dim, args.heads, args.hidden, args.encoder_layers, args.decoder_layers)
    log(f"model: vocabulary {vocab_size}, width {args.dim}, {args.heads} heads, hidden {args.hidden}, "
        f"{args.encoder_layers} + {args.decoder_layers} layers, "
        f"{sum(p.numel() for p in model.parameters())} parameters, {THREADS} threads")
    train(model, src, tgt, args.steps, args.batch, args.lr, args.seed, log, "float")
    calibrate(model, src, tgt, 4000)
    if args.qat_steps:
        model.set_quantise(True)
        # The activation multipliers stay those of the calibration: the int8 steps learn with them.
        train(model, src, tgt, args.qat_steps, args.batch, args.lr * 0.25, args.seed + 1, log, "int8")
    export(model, args.out)
    log(f"model written to {args.out} ({os.path.getsize(args.out)} bytes)")


if __name__ == "__main__":
    main()
