#!/usr/bin/python3
"""Writes the second test model: the trained toy model rewritten so that it takes the paths the first
one does not, with the same weights.

    make_variant.py --model model.fren.intgemm8.bin --out model.variant.intgemm8.bin

- separate source and target embeddings, the source one in float32 (type 0x0404): "encoder_Wemb" holds
  the toy embedding's values (each stored value times 1 / m, as the engine converts it) and
  "decoder_Wemb" its stored bytes, so the tied output layer is unchanged;
- the first encoder layer's weights as int8 items used in place (type 0x0101, the multiplier right behind
  the values);
- unfused attention: the first encoder layer's query multiplier differs from its key and value ones (k
  and v fuse, q, k, v do not), the second's value multiplier is absent (nothing fuses);
- run-time activation multipliers: absent for the second encoder layer's values, the first decoder
  layer's query projection and recurrent input projection (so its recurrent unit does not fuse), the
  second decoder layer's first feed-forward product (its block takes the float path) and the output layer.
"""

import argparse
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model_file  # noqa: E402

DROPPED = (
    "encoder_l2_self_Wv_QuantMultA",
    "decoder_l1_context_Wq_QuantMultA",
    "decoder_l1_rnn_W_QuantMultA",
    "decoder_l2_ffn_W1_QuantMultA",
    "none_QuantMultA",
)
# An exactly representable change, so that the query product's scale stays a float the reference reads
# the same way.
QUERY_SCALE = 1.0625


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--model", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    with open(args.model, "rb") as f:
        items = model_file.read_raw_items(f.read())

    out = []
    for item in items:
        if item.name in DROPPED:
            continue
        if item.name == "Wemb":
            v, d = item.shape
            q = np.frombuffer(item.data, dtype=np.int8, count=v * d)
            (m,) = struct.unpack("<f", item.data[v * d:v * d + 4])
            values = q.astype(np.float32) * (np.float32(1) / np.float32(m))
            out.append(model_file.float_item("encoder_Wemb", values.reshape(v, d)))
            out.append(model_file.Item("decoder_Wemb", model_file.TYPE_INTGEMM8, item.shape, item.data))
            continue
        if item.name == "encoder_l1_self_Wq_QuantMultA":
            (a,) = struct.unpack("<f", item.data[:4])
            out.append(model_file.Item(item.name, item.type_code, item.shape,
                                       struct.pack("<f", float(np.float32(a) * np.float32(QUERY_SCALE)))))
            continue
        if item.name.startswith("encoder_l1_") and item.type_code == model_file.TYPE_INTGEMM8:
            out.append(model_file.Item(item.name, model_file.TYPE_INT8, item.shape, item.data))
            continue
        out.append(item)
    model_file.write_model(args.out, out)


if __name__ == "__main__":
    main()
