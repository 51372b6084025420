"""Readers and writers of the engine's model file and lexical shortlist file (numpy only).

Model file (all integers little-endian):
    u64 version (1), u64 item count N, N headers of 4 x u64 (name length with its terminating byte,
    type code, rank, data length), the names (each followed by one terminating byte), the shapes
    (rank x i32 per item), u64 padding length P, P padding bytes, then each item's data block.
    Type codes: 0x0101 int8, 0x0404 float32, 0x4101 int8 weights followed by one float32
    multiplier m (a stored value q stands for q / m).

Shortlist file: u64 magic, u64 checksum, u64 first, u64 best, u64 W, u64 S, W x u64 offsets,
S x u32 target ids; the size is exactly 48 + 8W + 4S.

The readers are strict: anything the engine would have to guess about (a truncated block, a length
that points past the end, an unknown type, a duplicate name) is an error. They also build what the
engine builds while parsing: a quantised embedding becomes float32 values plus a derived int8 copy
for the output layer, and every other quantised weight keeps its multiplier beside it.
"""

import struct

import numpy as np

VERSION = 1
TYPE_INT8 = 0x0101
TYPE_FLOAT32 = 0x0404
TYPE_INTGEMM8 = 0x4101
TYPE_NAMES = {TYPE_INT8: "int8", TYPE_FLOAT32: "float32", TYPE_INTGEMM8: "intgemm8"}

SHORTLIST_MAGIC = 0xF11A48D5013417F5
MASK64 = (1 << 64) - 1

EMBEDDINGS = ("Wemb", "encoder_Wemb", "decoder_Wemb")
EMBEDDING_MULTIPLIERS = ("Wemb_QuantMultA", "encoder_Wemb_QuantMultA", "decoder_Wemb_QuantMultA")
DATA_ALIGNMENT = 64


class FormatError(ValueError):
    """A model or shortlist file that does not follow the format."""


# ---------------------------------------------------------------------------------------------
# Model file: writing


class Item:
    """One item to write: a name, a type code, a shape and its data bytes (values, then for
    0x4101 the multiplier)."""

    def __init__(self, name, type_code, shape, data):
        self.name = name
        self.type_code = type_code
        self.shape = [int(d) for d in shape]
        self.data = bytes(data)


def float_item(name, array, shape=None):
    array = np.ascontiguousarray(array, dtype="<f4")
    return Item(name, TYPE_FLOAT32, array.shape if shape is None else shape, array.tobytes())


def quantised_item(name, values, multiplier, shape):
    """values: int8 array already in the stored order; multiplier: the float m behind them."""
    values = np.ascontiguousarray(values, dtype=np.int8)
    return Item(name, TYPE_INTGEMM8, shape, values.tobytes() + struct.pack("<f", float(multiplier)))


def _round_up(n, a):
    return (n + a - 1) // a * a


def write_model(path, items):
    """Writes the items; each data block is padded to 64 bytes and the data section starts on a
    64-byte boundary, so items used in place are aligned in a mapping."""
    names = set()
    for item in items:
        if not item.name or item.name in names:
            raise FormatError(f"empty or duplicate item name {item.name!r}")
        names.add(item.name)
    head = bytearray()
    head += struct.pack("<QQ", VERSION, len(items))
    blocks = [item.data + b"\0" * (_round_up(len(item.data), DATA_ALIGNMENT) - len(item.data)) for item in items]
    for item, block in zip(items, blocks):
        head += struct.pack("<QQQQ", len(item.name.encode()) + 1, item.type_code, len(item.shape), len(block))
    for item in items:
        head += item.name.encode() + b"\0"
    for item in items:
        head += struct.pack(f"<{len(item.shape)}i", *item.shape)
    padding = _round_up(len(head) + 8, DATA_ALIGNMENT) - (len(head) + 8)
    head += struct.pack("<Q", padding) + b"\0" * padding
    with open(path, "wb") as f:
        f.write(head)
        for block in blocks:
            f.write(block)


# ---------------------------------------------------------------------------------------------
# Model file: reading


class ModelItem:
    """A parsed item. kind is "int8" or "float32"; values is the numpy array of the values in the
    stored order with the stored shape (for an int8 weight [K, N] that is column by column, so
    values.reshape(N, K) gives the columns); multiplier is the m behind an int8 weight, else None."""

    def __init__(self, name, kind, shape, values, multiplier=None):
        self.name = name
        self.kind = kind
        self.shape = shape
        self.values = values
        self.multiplier = multiplier

    def scalar(self):
        return np.float32(self.values.reshape(-1)[0])


def _product(shape):
    n = 1
    for d in shape:
        n *= d
    return n


def read_model(data):
    """Parses the bytes of a model file into an ordered dict name -> ModelItem, with the derived
    "Wemb_intgemm8" / "decoder_Wemb_intgemm8" entries added last when their embedding exists."""
    data = memoryview(data)
    size = len(data)
    pos = 0

    def take(n, what):
        nonlocal pos
        if n < 0 or pos + n > size:
            raise FormatError(f"model file truncated: {what} needs {n} bytes at offset {pos}, file is {size}")
        chunk = data[pos:pos + n]
        pos += n
        return chunk

    if size < 16:
        raise FormatError(f"model file too short for its header ({size} bytes)")
    version, count = struct.unpack("<QQ", take(16, "header"))
    if version != VERSION:
        raise FormatError(f"model file binary version mismatch: file is v{version}, expected v{VERSION}")
    if count > (size - pos) // 32:
        raise FormatError(f"model file claims {count} items, more than its size can hold")
    headers = [struct.unpack("<QQQQ", take(32, "item header")) for _ in range(count)]
    names = []
    for name_length, type_code, rank, data_length in headers:
        if type_code not in TYPE_NAMES:
            raise FormatError(f"model file contains an incompatible tensor type ({type_code})")
        if name_length < 2:
            raise FormatError("model file item with an empty name")
        raw = bytes(take(name_length, "item name"))
        if raw[-1] != 0:
            raise FormatError(f"item name {raw[:-1]!r} is not terminated")
        name = raw[:-1].decode("utf-8")
        if "\0" in name:
            raise FormatError(f"item name {name!r} holds a zero byte")
        if name in names:
            raise FormatError(f"duplicate item name {name!r}")
        names.append(name)
    shapes = []
    for (_, _, rank, _), name in zip(headers, names):
        if rank > (size - pos) // 4:
            raise FormatError(f"item {name}: rank {rank} runs past the end of the file")
        dims = list(struct.unpack(f"<{rank}i", take(4 * rank, "shape")))
        if any(d < 0 for d in dims):
            raise FormatError(f"item {name}: negative dimension in {dims}")
        shapes.append(dims)
    (padding,) = struct.unpack("<Q", take(8, "padding length"))
    take(padding, "padding")

    items = {}
    for (name_length, type_code, rank, data_length), name, shape in zip(headers, names, shapes):
        block = take(data_length, f"data of {name}")
        elements = _product(shape)
        if type_code == TYPE_FLOAT32:
            if data_length < 4 * elements:
                raise FormatError(f"item {name}: {data_length} bytes cannot hold {elements} floats")
            values = np.frombuffer(block, dtype="<f4", count=elements).reshape(shape)
            items[name] = ModelItem(name, "float32", shape, values)
        elif type_code == TYPE_INT8:
            if data_length < elements:
                raise FormatError(f"item {name}: {data_length} bytes cannot hold {elements} int8 values")
            values = np.frombuffer(block, dtype=np.int8, count=elements).reshape(shape)
            # An int8 weight used in place has its multiplier right behind its values, as the engine
            # reads it; other int8 items have no use for the bytes there.
            multiplier = None
            if data_length >= elements + 4:
                (multiplier,) = struct.unpack("<f", block[elements:elements + 4])
                multiplier = np.float32(multiplier)
            items[name] = ModelItem(name, "int8", shape, values, multiplier)
        else:
            if name in EMBEDDINGS or name in EMBEDDING_MULTIPLIERS:
                stored = elements
                if name in EMBEDDING_MULTIPLIERS and elements < 1:
                    raise FormatError(f"item {name}: multiplier item without a value")
            else:
                if rank < 2:
                    raise FormatError(f"item {name}: quantised weight of rank {rank} (needs 2 or more)")
                stored = shape[-2] * shape[-1]
            if data_length < stored + 4:
                raise FormatError(f"item {name}: {data_length} bytes cannot hold {stored} values and a multiplier")
            q = np.frombuffer(block, dtype=np.int8, count=stored)
            (m,) = struct.unpack("<f", block[stored:stored + 4])
            m = np.float32(m)
            if not np.isfinite(m) or m <= 0:
                raise FormatError(f"item {name}: multiplier {m} is not a positive number")
            if name in EMBEDDINGS:
                if rank != 2:
                    raise FormatError(f"embedding {name} has rank {rank}, needs 2")
                values = (q.astype(np.float32) * (np.float32(1) / m)).reshape(shape)
                items[name] = ModelItem(name, "float32", shape, values)
                derived = {"Wemb": "Wemb_intgemm8", "decoder_Wemb": "decoder_Wemb_intgemm8"}.get(name)
                if derived:
                    # Re-quantising the float values with m gives back the stored values, with
                    # -128 mapped to -127; read as [C, R] these are the R columns of the output layer.
                    back = np.clip(np.rint(values.reshape(-1) * m), -127, 127).astype(np.int8)
                    items[derived] = ModelItem(derived, "int8", [shape[1], shape[0]], back, m)
            elif name in EMBEDDING_MULTIPLIERS:
                items[name] = ModelItem(name, "float32", shape, np.array([np.float32(q[0]) / m], dtype=np.float32))
            else:
                items[name] = ModelItem(name, "int8", shape, q.reshape(shape), m)
    if pos != size:
        raise FormatError(f"model file has {size - pos} bytes after the last item")
    # The derived entries come last, after every item of the file.
    for derived in ("Wemb_intgemm8", "decoder_Wemb_intgemm8"):
        if derived in items:
            items[derived] = items.pop(derived)
    return items


def read_raw_items(data):
    """The items of a model file as written: Item records with each data block cut to what the item
    holds (values, and for 0x4101 the multiplier), for tools that rewrite a model."""
    data = memoryview(data)
    version, count = struct.unpack_from("<QQ", data, 0)
    if version != VERSION:
        raise FormatError(f"model file binary version mismatch: file is v{version}, expected v{VERSION}")
    pos = 16
    headers = []
    for _ in range(count):
        headers.append(struct.unpack_from("<QQQQ", data, pos))
        pos += 32
    names = []
    for name_length, _, _, _ in headers:
        names.append(bytes(data[pos:pos + name_length - 1]).decode("utf-8"))
        pos += name_length
    shapes = []
    for _, _, rank, _ in headers:
        shapes.append(list(struct.unpack_from(f"<{rank}i", data, pos)))
        pos += 4 * rank
    (padding,) = struct.unpack_from("<Q", data, pos)
    pos += 8 + padding
    items = []
    for (_, type_code, _, data_length), name, shape in zip(headers, names, shapes):
        block = bytes(data[pos:pos + data_length])
        pos += data_length
        elements = _product(shape)
        if type_code == TYPE_FLOAT32:
            payload = 4 * elements
        elif type_code == TYPE_INT8:
            payload = elements
        elif name in EMBEDDINGS or name in EMBEDDING_MULTIPLIERS:
            payload = elements + 4
        else:
            payload = shape[-2] * shape[-1] + 4
        if payload > len(block):
            raise FormatError(f"item {name}: {len(block)} bytes cannot hold its {payload}")
        items.append(Item(name, type_code, shape, block[:payload]))
    if pos != len(data):
        raise FormatError(f"model file has {len(data) - pos} bytes after the last item")
    return items


def read_model_file(path):
    with open(path, "rb") as f:
        return read_model(f.read())


# ---------------------------------------------------------------------------------------------
# Shortlist file


def shortlist_checksum(data):
    """The checksum over the u64 words from position 16 up to the last whole word."""
    words = np.frombuffer(data, dtype="<u8", count=(len(data) - 16) // 8, offset=16)
    h = 0
    for w in words.tolist():
        h = h ^ ((((h << 6) & MASK64) + (h >> 2) + w + 0x9E3779B9) & MASK64)
    return h


def write_shortlist(path, lists, first, best):
    """lists[g] is the list of target ids allowed for source id g."""
    offsets = [0]
    ids = []
    for targets in lists:
        ids.extend(int(t) for t in targets)
        offsets.append(len(ids))
    # One offset per source id, plus one: offsets[W - 1] == S.
    body = struct.pack("<QQQQ", first, best, len(offsets), len(ids))
    body += np.asarray(offsets, dtype="<u8").tobytes() + np.asarray(ids, dtype="<u4").tobytes()
    data = bytearray(struct.pack("<QQ", SHORTLIST_MAGIC, 0) + body)
    struct.pack_into("<Q", data, 8, shortlist_checksum(bytes(data)))
    with open(path, "wb") as f:
        f.write(data)


class Shortlist:
    def __init__(self, first, best, offsets, ids):
        self.first = first
        self.best = best
        self.offsets = offsets
        self.ids = ids

    def targets_of(self, g):
        if g + 1 >= len(self.offsets):
            return np.zeros(0, dtype=np.uint32)
        return self.ids[self.offsets[g]:self.offsets[g + 1]]


def read_shortlist(data, target_vocab_size):
    """Parses and fully verifies a shortlist file (checksum and tables included)."""
    size = len(data)
    if size < 48:
        raise FormatError(f"shortlist file too short to contain a header (size {size})")
    magic, checksum, first, best, w, s = struct.unpack_from("<6Q", data, 0)
    if magic != SHORTLIST_MAGIC:
        raise FormatError("shortlist file: wrong magic number")
    claimed = 48 + 8 * w + 4 * s
    if claimed != size:
        raise FormatError(f"shortlist file size mismatch: header claims {claimed} bytes but file is {size}")
    if shortlist_checksum(data) != checksum:
        raise FormatError("shortlist file: checksum mismatch")
    if w == 0:
        raise FormatError("shortlist file: empty offset table")
    offsets = np.frombuffer(data, dtype="<u8", count=w, offset=48).astype(np.int64)
    ids = np.frombuffer(data, dtype="<u4", count=s, offset=48 + 8 * w)
    if w > 1 and (offsets[:-1] >= s).any():
        raise FormatError("shortlist file: offset table not within shortlist size")
    if offsets[-1] != s:
        raise FormatError("shortlist file: word_to_offset != shortlist_size")
    if (np.diff(offsets) < 0).any():
        raise FormatError("shortlist file: offsets go backwards")
    if s and int(ids.max()) >= target_vocab_size:
        raise FormatError("shortlist file: indices out of bounds")
    return Shortlist(first, best, offsets, ids)


def read_shortlist_file(path, target_vocab_size):
    with open(path, "rb") as f:
        return read_shortlist(f.read(), target_vocab_size)


def is_numeric_piece(piece):
    """A piece of ASCII digits, possibly behind the word-boundary mark."""
    raw = piece.encode("utf-8")
    if len(raw) > 2 and raw.startswith(b"\xe2\x96\x81"):
        raw = raw[3:]
    return len(raw) > 0 and all(0x30 <= b <= 0x39 for b in raw)


def allowed_targets(shortlist, source_ids, minimum, source_pieces, target_pieces, shared=False):
    """The allowed target ids of one request, ascending (the service passes minimum 1000)."""
    t = len(target_pieces)
    allowed = np.zeros(t, dtype=bool)
    allowed[:min(shortlist.first, t)] = True
    expanded = set()
    numeric = False
    for g in source_ids:
        g = int(g)
        if shared and g < t:
            allowed[g] = True
        if 0 <= g < len(source_pieces) and is_numeric_piece(source_pieces[g]):
            numeric = True
        if g not in expanded:
            expanded.add(g)
            listed = shortlist.targets_of(g)
            allowed[listed[listed < t]] = True
    count = int(allowed.sum())
    k = shortlist.first
    while k < t:
        if count >= minimum and count % 8 == 0:
            break
        if not allowed[k]:
            allowed[k] = True
            count += 1
        k += 1
    if numeric:
        for i, piece in enumerate(target_pieces):
            if not allowed[i] and is_numeric_piece(piece):
                allowed[i] = True
                count += 1
        k = shortlist.first
        while k < t and count % 8 != 0:
            if not allowed[k]:
                allowed[k] = True
                count += 1
            k += 1
    return np.nonzero(allowed)[0].astype(np.uint32)
