#include "engine/model.h"

#include <atomic>
#include <stdexcept>

namespace mervane {

namespace {

std::atomic<uint64_t> next_model_id{0};

MappedFile map_slot(const std::string& path) { return path.empty() ? MappedFile() : MappedFile::open(path); }

}  // namespace

Model::Model(const ModelConfig& config, const ModelPackage& package)
    : _id(next_model_id.fetch_add(1)), _config(config) {
  // Nothing may be read from a file that was not given.
  if (package.model.empty()) throw std::runtime_error("[mervane] no model file was given");
  if (package.vocabulary.empty()) throw std::runtime_error("[mervane] no vocabulary file was given");

  std::array<MappedFile, 5> files;
  const std::string* paths[] = {&package.model, &package.vocabulary, &package.target_vocabulary, &package.shortlist,
                                &package.extra};
  for (size_t slot = 0; slot < 5; ++slot) files[slot] = map_slot(*paths[slot]);
  _files.emplace(std::move(files));
  for (size_t slot = 0; slot < 5; ++slot) _views[slot] = FileView{(*_files)[slot].bytes(), (*_files)[slot].length()};

  _source_vocabulary.load(_views[1].address, _views[1].length);
  if (_views[2].address && _views[2].length) {
    _target_vocabulary = std::make_unique<Vocabulary>();
    _target_vocabulary->load(_views[2].address, _views[2].length);
  }
  _encoding_vocabulary = &_source_vocabulary;

  const Vocabulary* decoding = &decoding_vocabulary();
  _target_side.eos_id = decoding->eos_id();
  _target_side.size = decoding->size();
  _target_side.decode = [decoding](std::span<const uint32_t> ids) {
    std::string text;
    decode_with_ranges(*decoding, ids, text, false);
    return text;
  };

  _transformer.emplace(_views[0].address, _views[0].length, config);
  // The weights are packed and the vocabularies copied by their library: what the model reads of these
  // files from now on (biases, normalisations, embeddings used in place) comes back from the file when
  // touched.
  for (size_t slot : {0, 1, 2}) (*_files)[slot].drop_resident_pages();

  if (_views[3].address && _views[3].length) {
    _shortlist.emplace(_views[3].address, _views[3].length, &_source_vocabulary, decoding, false, false);
  }
}

Histories greedy_decode(const Model& model, const Tensor& encoder_out, const Tensor& mask,
                        const std::vector<TargetList>& shortlists, const std::vector<uint64_t>& source_lengths,
                        float length_factor, ScratchArena& arena, std::vector<double>* statistic) {
  return greedy_decode(model.transformer(), model.target_side(), encoder_out, mask, shortlists, source_lengths,
                       length_factor, arena, statistic);
}

}  // namespace mervane
