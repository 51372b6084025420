// The lexical shortlist: for each source piece, the target pieces that may translate it, read in place
// from a language pair's lex.*.s2t.bin file.
//
// File layout (little-endian): u64 magic 0xF11A48D5013417F5, u64 checksum, u64 first, u64 best,
// u64 W (offset count: source pieces + 1), u64 S (id count), W × u64 offsets, S × u32 target ids.
// The list of source id g is ids[offsets[g]] … ids[offsets[g + 1] − 1].
//
// The file is downloaded, so its header, counts, offsets and ids are always checked against its length
// and the vocabularies before use; the verify flag adds the checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/vocabulary.h"

namespace mervane {

inline constexpr uint64_t kShortlistMagic = 0xF11A48D5013417F5ull;
inline constexpr size_t kShortlistHeaderBytes = 48;

// The file's checksum over the u64 words from byte 16 to the last whole word.
uint64_t shortlist_checksum(const unsigned char* bytes, size_t length);

// Whether a piece is a number: digits only, after an optional leading U+2581 word-boundary mark.
bool is_numeric_piece(std::string_view piece);

class Shortlist {
 public:
  // `bytes` must outlive the shortlist (the model keeps the file mapped). Throws std::runtime_error
  // with a "[mervane] " text when the file is malformed.
  Shortlist(const unsigned char* bytes, size_t length, const Vocabulary* source, const Vocabulary* target,
            bool shared, bool verify);

  // The target ids a request of these source ids may produce, strictly ascending: ids 0 … first − 1,
  // the lists of the source ids (and the ids themselves when shared), every numeric target piece when
  // a source piece is numeric, then the smallest ids from `first` up until the count is at least
  // `minimum` and a multiple of 8, as far as the target vocabulary allows.
  std::vector<uint32_t> allowed_targets(std::span<const uint32_t> source_ids, size_t minimum) const;

  uint64_t first() const { return first_; }
  uint64_t best() const { return best_; }
  uint64_t offset_count() const { return offset_count_; }
  uint64_t id_count() const { return id_count_; }
  const std::vector<uint32_t>& numeric_targets() const { return numeric_targets_; }

 private:
  uint64_t offset(uint64_t g) const;
  uint32_t id(uint64_t k) const;

  const Vocabulary* source_;
  const Vocabulary* target_;
  bool shared_;
  uint64_t first_ = 100;
  uint64_t best_ = 100;
  uint64_t offset_count_ = 0;
  uint64_t id_count_ = 0;
  const unsigned char* offsets_ = nullptr;
  const unsigned char* ids_ = nullptr;
  std::vector<uint32_t> numeric_targets_;
};

}  // namespace mervane
