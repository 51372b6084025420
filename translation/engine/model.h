// One loaded language pair: its mapped files, its vocabularies, its network and its optional lexical
// shortlist. Immutable once built; worker threads share it without locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/diagnostics.h"
#include "engine/greedy.h"
#include "engine/mapped_file.h"
#include "engine/shortlist.h"
#include "engine/transformer.h"
#include "engine/vocabulary.h"

namespace mervane {

// The files of a language pair; an empty path means the file is not given.
struct ModelPackage {
  std::string model;              // required
  std::string vocabulary;         // required: the source vocabulary, also the target one unless the next is given
  std::string target_vocabulary;  // optional
  std::string shortlist;          // optional
  std::string extra;              // optional: mapped and kept with the others, never read
};

struct FileView {
  const unsigned char* address = nullptr;
  size_t length = 0;
};

class Model {
 public:
  // Maps the files, loads the vocabularies, builds the network and the shortlist. Fails with the runtime
  // error of the first file or load that fails; everything built so far is released.
  Model(const ModelConfig& config, const ModelPackage& package);
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  uint64_t id() const { return _id; }
  const ModelConfig& config() const { return _config; }
  const Vocabulary& encoding_vocabulary() const { return *_encoding_vocabulary; }
  const Vocabulary& decoding_vocabulary() const { return _target_vocabulary ? *_target_vocabulary : _source_vocabulary; }
  const Transformer& transformer() const { return *_transformer; }
  const Shortlist* shortlist() const { return _shortlist ? &*_shortlist : nullptr; }
  const FileView& view(size_t slot) const { return _views.at(slot); }
  // What the searches need of the decoding vocabulary.
  const TargetVocabulary& target_side() const { return _target_side; }

 private:
  // Members are destroyed in the reverse order: the shortlist, the network, the vocabularies, then the
  // mappings (in reverse slot order), which outlive everything that points into them.
  uint64_t _id;
  ModelConfig _config;
  std::optional<std::array<MappedFile, 5>> _files;
  std::array<FileView, 5> _views{};
  Vocabulary _source_vocabulary;
  std::unique_ptr<Vocabulary> _target_vocabulary;
  const Vocabulary* _encoding_vocabulary = nullptr;
  TargetVocabulary _target_side;
  std::optional<Transformer> _transformer;
  std::optional<Shortlist> _shortlist;
};

// Greedy search over a model's network with its decoding vocabulary (see greedy.h).
Histories greedy_decode(const Model& model, const Tensor& encoder_out, const Tensor& mask,
                        const std::vector<TargetList>& shortlists, const std::vector<uint64_t>& source_lengths,
                        float length_factor, ScratchArena& arena, std::vector<double>* statistic);

}  // namespace mervane
