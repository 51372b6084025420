#!/usr/bin/python3
"""Checks the committed translation fixtures with the reference tools (numpy and the sentencepiece
command-line tools only; no torch): the files parse with the strict readers, damaged files are
refused, the reference decoder still gives the golden translations, and the accuracy figure of the
report holds."""

import json
import os
import re
import struct
import sys
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "models"))
SOURCE = os.environ.get("BRELO_SOURCE_DIR", os.path.join(HERE, "..", ".."))
FIXTURES = os.path.join(SOURCE, "tests", "fixtures", "translation")

import model_file  # noqa: E402
import reference  # noqa: E402
from model_file import FormatError  # noqa: E402


def fixture(name):
    return os.path.join(FIXTURES, name)


def read(name):
    with open(fixture(name), "rb") as f:
        return f.read()


with open(fixture("golden.json"), encoding="utf-8") as f:
    GOLDEN = json.load(f)
PIECES = reference.read_pieces(fixture("vocab.fren.vocab"))
EOS = PIECES.index("</s>")


class ModelFileTest(unittest.TestCase):
    def test_fixture_has_every_parameter_of_its_layers(self):
        items = model_file.read_model(read("model.fren.intgemm8.bin"))
        names = list(items)
        enc = max(int(n.split("_")[1][1:]) for n in names if n.startswith("encoder_l"))
        dec = max(int(n.split("_")[1][1:]) for n in names if n.startswith("decoder_l"))
        self.assertEqual(len([n for n in names if n.startswith("encoder_l")]), 22 * enc)
        self.assertEqual(len([n for n in names if n.startswith("decoder_l")]), 29 * dec)
        for name in ("Wemb", "decoder_ff_logit_out_b", "none_QuantMultA"):
            self.assertIn(name, items)
        self.assertEqual(names[-1], "Wemb_intgemm8")

        wemb = items["Wemb"]
        v, d = wemb.shape
        self.assertEqual(v, len(PIECES))
        self.assertEqual(wemb.kind, "float32")
        out = items["Wemb_intgemm8"]
        self.assertEqual(out.shape, [d, v])
        # The output layer's columns are the embedding rows, re-quantised with the same multiplier.
        back = np.clip(np.rint(wemb.values * out.multiplier), -127, 127)
        np.testing.assert_array_equal(out.values.reshape(v, d), back)

        for name, item in items.items():
            if item.kind == "int8":
                self.assertGreater(item.multiplier, 0, name)
                self.assertGreaterEqual(int(item.values.min()), -127, name)
            if name.endswith("_QuantMultA"):
                self.assertEqual(item.values.size, 1, name)
                self.assertGreater(item.scalar(), 0, name)
        # Products that read the same input share their multiplier, so the engine fuses them.
        for n in range(1, enc + 1):
            p = f"encoder_l{n}_self_W"
            self.assertEqual(len({float(items[p + x + "_QuantMultA"].scalar()) for x in "qkv"}), 1)
        for n in range(1, dec + 1):
            p = f"decoder_l{n}"
            self.assertEqual(items[p + "_rnn_W_QuantMultA"].scalar(), items[p + "_rnn_Wf_QuantMultA"].scalar())
            self.assertEqual(items[p + "_context_Wk_QuantMultA"].scalar(), items[p + "_context_Wv_QuantMultA"].scalar())

    def test_writer_and_reader_agree(self):
        path = os.path.join(os.environ.get("BRELO_BUILD_DIR", "/tmp"), "translation_models_roundtrip.bin")
        items = [
            model_file.quantised_item("Wemb", np.array([[1, -128], [3, 4], [5, 6]], dtype=np.int8), 2.0, [3, 2]),
            model_file.quantised_item("encoder_l1_ffn_W1", np.arange(6, dtype=np.int8), 4.0, [2, 3]),
            model_file.float_item("scale", np.array([1.5], dtype=np.float32), shape=[]),
        ]
        model_file.write_model(path, items)
        parsed = model_file.read_model_file(path)
        os.remove(path)
        self.assertEqual(list(parsed), ["Wemb", "encoder_l1_ffn_W1", "scale", "Wemb_intgemm8"])
        np.testing.assert_array_equal(parsed["Wemb"].values, np.array([[0.5, -64], [1.5, 2], [2.5, 3]], dtype=np.float32))
        self.assertEqual(parsed["Wemb_intgemm8"].shape, [2, 3])
        np.testing.assert_array_equal(parsed["Wemb_intgemm8"].values, [1, -127, 3, 4, 5, 6])
        self.assertEqual(parsed["encoder_l1_ffn_W1"].multiplier, np.float32(4.0))
        self.assertEqual(parsed["scale"].shape, [])
        self.assertEqual(parsed["scale"].scalar(), np.float32(1.5))

    def test_damaged_files_are_refused(self):
        good = read("model.fren.intgemm8.bin")
        count = struct.unpack_from("<Q", good, 8)[0]

        def patched(offset, fmt, value):
            data = bytearray(good)
            struct.pack_into(fmt, data, offset, value)
            return bytes(data)

        cases = {
            "empty": b"",
            "version 2": patched(0, "<Q", 2),
            "unknown type 0x0204": patched(16 + 8, "<Q", 0x0204),
            "item count past the end": patched(8, "<Q", 1 << 40),
            "name length past the end": patched(16, "<Q", 1 << 40),
            "rank past the end": patched(16 + 16, "<Q", 1 << 40),
            "data length past the end": patched(16 + 24, "<Q", 1 << 40),
            "data too short for the values": patched(16 + 24, "<Q", 8),
            "truncated in the headers": good[:16 + 32 * count - 3],
            "truncated in the data": good[:-70],
            "bytes after the last item": good + b"\0",
        }
        path = os.path.join(os.environ.get("BRELO_BUILD_DIR", "/tmp"), "translation_models_damaged.bin")
        for what, item in {
            "multiplier item without a value": model_file.Item("Wemb_QuantMultA", model_file.TYPE_INTGEMM8, [0], b"\0" * 4),
            "quantised weight of rank 1": model_file.Item("encoder_l1_ffn_W1", model_file.TYPE_INTGEMM8, [4], b"\0" * 8),
            "embedding of rank 3": model_file.Item("Wemb", model_file.TYPE_INTGEMM8, [1, 1, 1], b"\1\0\0\x3f"),
            "zero multiplier": model_file.Item("encoder_l1_ffn_W1", model_file.TYPE_INTGEMM8, [1, 1], b"\1\0\0\0\0"),
        }.items():
            model_file.write_model(path, [item])
            with open(path, "rb") as f:
                cases[what] = f.read()
        os.remove(path)
        for what, data in cases.items():
            with self.subTest(what):
                with self.assertRaises(FormatError):
                    model_file.read_model(data)


class ShortlistTest(unittest.TestCase):
    def test_fixture_verifies(self):
        data = read("lex.fren.s2t.bin")
        lists = model_file.read_shortlist(data, len(PIECES))
        self.assertEqual(len(lists.offsets), len(PIECES) + 1)
        self.assertTrue(all(len(lists.targets_of(g)) > 0 for g in range(len(PIECES))))

    def test_damaged_files_are_refused(self):
        good = read("lex.fren.s2t.bin")

        def patched(offset, fmt, value, fix_checksum=True):
            data = bytearray(good)
            struct.pack_into(fmt, data, offset, value)
            if fix_checksum:
                struct.pack_into("<Q", data, 8, model_file.shortlist_checksum(bytes(data)))
            return bytes(data)

        w = struct.unpack_from("<Q", good, 32)[0]
        header = struct.pack("<6Q", model_file.SHORTLIST_MAGIC, 0, 100, 100, 10, 20)
        cases = {
            "too short (47 bytes)": (good[:47], "too short to contain a header (size 47)"),
            "wrong magic": (patched(0, "<Q", 1), "wrong magic"),
            "size mismatch": (header + b"\0" * 152, "header claims 208 bytes but file is 200"),
            "checksum": (patched(16, "<Q", 99, fix_checksum=False), "checksum"),
            "offset beyond the ids": (patched(48, "<Q", 1 << 33), "offset table"),
            "last offset": (patched(48 + 8 * (w - 1), "<Q", 1), "word_to_offset"),
            "id beyond the vocabulary": (patched(48 + 8 * w, "<I", len(PIECES)), "out of bounds"),
        }
        for what, (data, message) in cases.items():
            with self.subTest(what):
                with self.assertRaisesRegex(FormatError, re.escape(message)):
                    model_file.read_shortlist(data, len(PIECES))

    def test_allowed_targets(self):
        # 100 always-allowed ids, a 32000-piece target side, lists adding 150 further ids.
        listed = list(range(1000, 1150))
        lists = [listed[:75], listed[75:], []] + [[]] * 7
        sl = model_file.Shortlist(100, 100, np.cumsum([0] + [len(x) for x in lists]), np.array(listed, dtype=np.uint32))
        pieces = ["p%d" % i for i in range(32000)]
        source = ["a", "b", "▁12", "x"]
        got = model_file.allowed_targets(sl, [0, 1, 0], 1000, source, pieces)
        self.assertEqual(len(got), 1000)
        self.assertEqual(set(got), set(range(0, 850)) | set(listed))
        # With 1003 ids after the lists, the count is padded to a multiple of 8.
        sl.first = 0
        got = model_file.allowed_targets(sl, [0, 1], 1003, source, pieces)
        self.assertEqual(len(got), 1008)
        # A target side smaller than the minimum gives every id.
        self.assertEqual(len(model_file.allowed_targets(sl, [0], 1000, source, pieces[:600])), 600)
        # A numeric source piece brings every numeric target piece, then the padding to 8.
        numeric = pieces[:2000] + ["▁7", "42", "▁", "4a"]
        got = model_file.allowed_targets(model_file.Shortlist(10, 10, np.array([0, 0, 0, 0, 0]), np.zeros(0, np.uint32)),
                                         [2], 16, source, numeric)
        self.assertIn(2000, got)
        self.assertIn(2001, got)
        self.assertNotIn(2002, got)
        self.assertNotIn(2003, got)
        self.assertEqual(len(got) % 8, 0)


class ReferenceDecoderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.model = reference.Model(fixture(GOLDEN["model"]), GOLDEN["heads"])
        cls.shortlist = model_file.read_shortlist_file(fixture(GOLDEN["shortlist"]), len(PIECES))

    def test_vocabulary_gives_the_golden_source_ids(self):
        sentences = GOLDEN["sentences"][:50]
        ids = reference.spm_encode(fixture(GOLDEN["vocabulary"]), [s["source"] for s in sentences])
        for s, got in zip(sentences, ids):
            self.assertEqual(got + [EOS], s["source_ids"])

    def test_golden_translations_are_reproduced(self):
        for s in GOLDEN["sentences"][:25]:
            ids = s["source_ids"]
            allowed = model_file.allowed_targets(self.shortlist, ids, GOLDEN["service_minimum"], PIECES, PIECES)
            tight = model_file.allowed_targets(self.shortlist, ids, GOLDEN["tight_minimum"], PIECES, PIECES)
            with self.subTest(s["source"]):
                greedy, alignment, statistic = reference.greedy(self.model, ids, EOS, allowed)
                self.assertEqual(greedy, s["greedy"])
                self.assertEqual(len(alignment), len(greedy))
                self.assertTrue(all(len(row) == len(ids) for row in alignment))
                self.assertAlmostEqual(statistic, s["low_confidence"], places=4)
                self.assertEqual(len(tight), s["tight_allowed"])
                self.assertEqual(reference.greedy(self.model, ids, EOS, tight)[0], s["tight"])
        for s in GOLDEN["sentences"][:8]:
            ids = s["source_ids"]
            allowed = model_file.allowed_targets(self.shortlist, ids, GOLDEN["service_minimum"], PIECES, PIECES)
            with self.subTest("beam " + s["source"]):
                self.assertEqual(reference.beam(self.model, ids, EOS, 2, allowed)[0], s["beam2"])

    def test_layer_values_are_reproduced(self):
        with open(fixture("golden_layers.json"), encoding="utf-8") as f:
            layers = json.load(f)["sentences"]
        self.assertGreater(len(layers), 0)
        for s in layers:
            ids = s["source_ids"]
            memory = self.model.encode(ids)
            np.testing.assert_allclose(memory.reshape(-1), s["encoder_out"], rtol=1e-5, atol=1e-5)
            states, caches = self.model.start(memory, 1)
            for step in s["steps"]:
                token = None if step["previous"] is None else [step["previous"]]
                weights, hidden = self.model.step(token, step["position"], states, caches, len(ids))
                np.testing.assert_allclose(hidden.reshape(-1), step["hidden"], rtol=1e-5, atol=1e-5)
                np.testing.assert_allclose(weights[0], step["alignment"], rtol=1e-5, atol=1e-6)
                np.testing.assert_allclose(self.model.logits(hidden, None).reshape(-1), step["logits"], rtol=1e-5, atol=1e-4)

    def test_accuracy_of_the_report(self):
        sentences = GOLDEN["sentences"]
        right = sum(1 for s in sentences if s["greedy_text"] == s["reference"])
        self.assertGreaterEqual(right / len(sentences), 0.95)
        with open(fixture("report.txt"), encoding="utf-8") as f:
            self.assertIn(f"greedy  {right}/{len(sentences)}", f.read())
        texts = reference.spm_decode(fixture(GOLDEN["vocabulary"]), [s["greedy"] for s in sentences[:50]])
        self.assertEqual(texts, [s["greedy_text"] for s in sentences[:50]])


class VariantTest(unittest.TestCase):
    """The second model: the trained one rewritten to take the engine's other paths (make_variant.py)."""

    @classmethod
    def setUpClass(cls):
        with open(fixture("golden.variant.json"), encoding="utf-8") as f:
            cls.golden = json.load(f)
        cls.model = reference.Model(fixture(cls.golden["model"]))
        cls.shortlist = model_file.read_shortlist_file(fixture(cls.golden["shortlist"]), len(PIECES))

    def test_variant_items(self):
        items = model_file.read_model(read(self.golden["model"]))
        self.assertNotIn("Wemb", items)
        self.assertEqual(items["encoder_Wemb"].kind, "float32")
        self.assertIn("decoder_Wemb_intgemm8", items)
        self.assertEqual(items["encoder_l1_self_Wq"].kind, "int8")
        self.assertIsNotNone(items["encoder_l1_self_Wq"].multiplier)
        for name in ("none_QuantMultA", "decoder_l1_rnn_W_QuantMultA", "encoder_l2_self_Wv_QuantMultA"):
            self.assertNotIn(name, items)

    def test_variant_translations_are_reproduced(self):
        for s in self.golden["sentences"][:15]:
            ids = s["source_ids"]
            allowed = model_file.allowed_targets(self.shortlist, ids, self.golden["service_minimum"], PIECES, PIECES)
            with self.subTest(s["source"]):
                greedy, _, statistic = reference.greedy(self.model, ids, EOS, allowed)
                self.assertEqual(greedy, s["greedy"])
                self.assertAlmostEqual(statistic, s["low_confidence"], places=4)
        right = sum(1 for s in self.golden["sentences"] if s["greedy_text"] == s["reference"])
        self.assertGreaterEqual(right / len(self.golden["sentences"]), 0.95)


if __name__ == "__main__":
    unittest.main(verbosity=1)
