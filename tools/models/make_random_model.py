#!/usr/bin/python3
"""Writes a random-weight model of realistic size for the engine's benchmarks (numpy only, plus
spm_train for the vocabulary). Not committed: generate it on demand, e.g.

    tools/models/make_random_model.py --out build-bench/random-model

writes model.intgemm8.bin, vocab.spm (+ vocab.vocab with the pieces) and lex.s2t.bin. The
defaults are width 512, 8 heads, feed-forward width 2048, 6 encoder and 2 decoder layers, 32000
pieces. The weights are random int8 values whose multipliers make them stand for values of the
usual initialisation scale, and every product has an activation multiplier, so the numbers stay
in range through the layers. The translations are nonsense and usually run to the length limit,
which is the worst case a benchmark wants.
"""

import argparse
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model_file  # noqa: E402

SYLLABLES = ["ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pa", "do", "fi", "gu", "ha", "je",
             "be", "co", "xu", "ya", "wi", "qe", "ro", "nu", "li", "me", "to", "su", "da", "po", "ve"]


def synthetic_corpus(path, rng, words, sentences):
    """Pseudo-words with a Zipf-like frequency, digits included, so spm_train finds enough pieces."""
    lexicon = set()
    while len(lexicon) < words:
        n = rng.randint(1, 5)
        lexicon.add("".join(SYLLABLES[i] for i in rng.randint(0, len(SYLLABLES), n)))
    lexicon = sorted(lexicon)
    weights = 1.0 / np.arange(1, len(lexicon) + 1)
    weights /= weights.sum()
    with open(path, "w", encoding="utf-8") as f:
        for _ in range(sentences):
            n = rng.randint(4, 25)
            picks = rng.choice(len(lexicon), size=n, p=weights)
            line = " ".join(lexicon[i] for i in picks)
            if rng.rand() < 0.2:
                line += " " + str(rng.randint(0, 10000))
            f.write(line + "\n")


def random_weight(rng, k, n):
    """A [K, N] int8 weight standing for values of scale 1/sqrt(K)."""
    q = np.clip(np.rint(rng.normal(0, 40, size=(n, k))), -127, 127).astype(np.int8)
    return q, np.float32(40.0 * np.sqrt(k))


def linear(rng, items, weight, bias, mult, k, n, a_mult):
    q, m = random_weight(rng, k, n)
    items.append(model_file.quantised_item(weight, q, m, [k, n]))
    if bias:
        items.append(model_file.float_item(bias, rng.normal(0, 0.02, n).astype(np.float32)))
    items.append(model_file.float_item(mult, np.array([a_mult], dtype=np.float32)))


def layer_norm(rng, items, prefix, d):
    items.append(model_file.float_item(prefix + "_ln_scale", (1 + rng.normal(0, 0.05, d)).astype(np.float32)))
    items.append(model_file.float_item(prefix + "_ln_bias", rng.normal(0, 0.05, d).astype(np.float32)))


def attention(rng, items, prefix, d):
    for x in "qkvo":
        linear(rng, items, f"{prefix}_W{x}", f"{prefix}_b{x}", f"{prefix}_W{x}_QuantMultA", d, d,
               127.0 / 6.0 if x != "o" else 127.0 / 3.0)
    layer_norm(rng, items, prefix + "_Wo", d)


def ffn(rng, items, prefix, d, hidden):
    linear(rng, items, f"{prefix}_ffn_W1", f"{prefix}_ffn_b1", f"{prefix}_ffn_W1_QuantMultA", d, hidden, 127.0 / 6.0)
    linear(rng, items, f"{prefix}_ffn_W2", f"{prefix}_ffn_b2", f"{prefix}_ffn_W2_QuantMultA", hidden, d, 127.0 / 4.0)
    layer_norm(rng, items, prefix + "_ffn_ffn", d)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("--dim", type=int, default=512)
    parser.add_argument("--hidden", type=int, default=2048)
    parser.add_argument("--encoder-layers", type=int, default=6)
    parser.add_argument("--decoder-layers", type=int, default=2)
    parser.add_argument("--vocab-size", type=int, default=32000)
    parser.add_argument("--seed", type=int, default=512)
    args = parser.parse_args()

    rng = np.random.RandomState(args.seed)
    os.makedirs(args.out, exist_ok=True)
    corpus = os.path.join(args.out, "corpus.txt")
    print("random model: writing a synthetic corpus", file=sys.stderr, flush=True)
    synthetic_corpus(corpus, rng, int(args.vocab_size * 1.5), 200000)
    print("random model: training the vocabulary (spm_train)", file=sys.stderr, flush=True)
    prefix = os.path.join(args.out, "vocab")
    subprocess.run(["spm_train", f"--input={corpus}", f"--model_prefix={prefix}", f"--vocab_size={args.vocab_size}",
                    "--model_type=word", "--hard_vocab_limit=false", "--pad_id=0", "--eos_id=1", "--unk_id=2",
                    "--bos_id=-1", "--split_digits=true", "--num_threads=4", "--minloglevel=2"], check=True)
    os.replace(prefix + ".model", prefix + ".spm")
    os.remove(corpus)
    with open(prefix + ".vocab", encoding="utf-8") as f:
        pieces = [line.split("\t")[0] for line in f.read().splitlines()]
    v, d = len(pieces), args.dim

    print(f"random model: writing the model ({v} pieces, width {d})", file=sys.stderr, flush=True)
    items = []
    q = np.clip(np.rint(rng.normal(0, 40, size=(v, d))), -127, 127).astype(np.int8)
    items.append(model_file.quantised_item("Wemb", q, np.float32(40.0 * np.sqrt(d)), [v, d]))
    for n in range(1, args.encoder_layers + 1):
        attention(rng, items, f"encoder_l{n}_self", d)
        ffn(rng, items, f"encoder_l{n}", d, args.hidden)
    for n in range(1, args.decoder_layers + 1):
        p = f"decoder_l{n}"
        wq, wm = random_weight(rng, d, d)
        items.append(model_file.quantised_item(p + "_rnn_W", wq, wm, [d, d]))
        items.append(model_file.float_item(p + "_rnn_W_QuantMultA", np.array([127.0 / 6.0], dtype=np.float32)))
        linear(rng, items, p + "_rnn_Wf", p + "_rnn_bf", p + "_rnn_Wf_QuantMultA", d, d, 127.0 / 6.0)
        layer_norm(rng, items, p + "_rnn_ffn", d)
        attention(rng, items, p + "_context", d)
        ffn(rng, items, p, d, args.hidden)
    items.append(model_file.float_item("decoder_ff_logit_out_b", rng.normal(0, 0.02, v).astype(np.float32)))
    items.append(model_file.float_item("none_QuantMultA", np.array([127.0 / 6.0], dtype=np.float32)))
    model_file.write_model(os.path.join(args.out, "model.intgemm8.bin"), items)

    lists = [sorted(set(rng.randint(3, v, size=50).tolist())) for _ in range(v)]
    model_file.write_shortlist(os.path.join(args.out, "lex.s2t.bin"), lists, 100, 50)
    print(f"random model: done in {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
