// Builds vocabulary and shortlist files in memory for the engine's tests.
//
// A vocabulary file is a serialized sentencepiece model (protocol buffers): the pieces with their score
// and type, the trainer settings that name the special ids, and an identity normaliser. Only the fields
// the processor needs are written.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace mervane::testing {

enum class PieceType : uint32_t { normal = 1, unknown = 2, control = 3, user_defined = 4 };

struct WrittenPiece {
  std::string piece;
  float score = 0.0f;
  PieceType type = PieceType::normal;
};

inline void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}

inline void put_key(std::string& out, uint32_t field, uint32_t wire) { put_varint(out, (uint64_t{field} << 3) | wire); }

inline void put_bytes(std::string& out, uint32_t field, const std::string& bytes) {
  put_key(out, field, 2);
  put_varint(out, bytes.size());
  out += bytes;
}

inline void put_int(std::string& out, uint32_t field, int64_t v) {
  put_key(out, field, 0);
  put_varint(out, uint64_t(v));
}

// model_type: 1 unigram, 2 BPE, 3 word, 4 char. Ids as in the fixture: 0 pad, 1 end of sentence, 2 unknown.
inline std::string vocabulary_bytes(const std::vector<WrittenPiece>& pieces, int model_type = 1) {
  std::string out;
  for (const WrittenPiece& p : pieces) {
    std::string m;
    put_bytes(m, 1, p.piece);
    put_key(m, 2, 5);
    char f[4];
    std::memcpy(f, &p.score, 4);
    m.append(f, 4);
    put_int(m, 3, int64_t(p.type));
    put_bytes(out, 1, m);
  }
  std::string trainer;
  put_int(trainer, 3, model_type);
  put_int(trainer, 4, int64_t(pieces.size()));
  put_int(trainer, 40, 2);  // unknown
  put_int(trainer, 41, -1); // no start of sentence
  put_int(trainer, 42, 1);  // end of sentence
  put_int(trainer, 43, 0);  // padding
  put_bytes(out, 2, trainer);
  std::string normalizer;
  put_bytes(normalizer, 1, "identity");
  put_int(normalizer, 3, 1);  // add a word-boundary mark before the text
  put_int(normalizer, 4, 1);  // collapse extra white space
  put_int(normalizer, 5, 1);  // white space becomes U+2581
  put_bytes(out, 3, normalizer);
  return out;
}

// "<pad>", "</s>", "<unk>", then the given pieces with falling scores.
inline std::vector<WrittenPiece> pieces_with_specials(const std::vector<std::string>& rest) {
  std::vector<WrittenPiece> out{{"<pad>", 0, PieceType::control}, {"</s>", 0, PieceType::control},
                                {"<unk>", 0, PieceType::unknown}};
  float score = -1.0f;
  for (const std::string& p : rest) {
    out.push_back({p, score, PieceType::normal});
    score -= 0.001f;
  }
  return out;
}

inline void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Writes the checksum of a shortlist file into its header.
inline void reseal(std::vector<uint8_t>& file) {
  uint64_t h = 0;
  for (size_t pos = 16; pos + 8 <= file.size(); pos += 8) {
    uint64_t w;
    std::memcpy(&w, &file[pos], 8);
    h ^= (h << 6) + (h >> 2) + w + 0x9E3779B9ull;
  }
  if (file.size() >= 16) std::memcpy(&file[8], &h, 8);
}

// A shortlist file with one list per source id; the checksum is computed unless `checksum` is given.
inline std::vector<uint8_t> shortlist_bytes(uint64_t first, const std::vector<std::vector<uint32_t>>& lists,
                                            const uint64_t* checksum = nullptr, uint64_t best = 50) {
  std::vector<uint8_t> out;
  put_le(out, 0xF11A48D5013417F5ull, 8);
  put_le(out, 0, 8);
  put_le(out, first, 8);
  put_le(out, best, 8);
  uint64_t total = 0;
  for (const auto& l : lists) total += l.size();
  put_le(out, lists.size() + 1, 8);
  put_le(out, total, 8);
  uint64_t at = 0;
  for (const auto& l : lists) {
    put_le(out, at, 8);
    at += l.size();
  }
  put_le(out, at, 8);
  for (const auto& l : lists) {
    for (uint32_t id : l) put_le(out, id, 4);
  }
  reseal(out);
  if (checksum) std::memcpy(&out[8], checksum, 8);
  return out;
}

}  // namespace mervane::testing
