/*
 * Offers models, the translation service and its results through plain C functions. Those that
 * create a handle or translate catch all exceptions, store a message for the calling thread and
 * return null. A translation checks all texts, queues one request per text, waits for the
 * responses and copies them into malloc'd records, which the caller gives back through
 * mervane_responses_free with the same count. On success and on failure alike, the requests are
 * detached and settled before the call returns.
 */
#include "interface/mervane_wrapper.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/model.h"
#include "engine/model_file.h"
#include "engine/service.h"
#include "interface/text_rules.h"

struct mervane_service {
  mervane::Async service;
  explicit mervane_service(const mervane::Config& config) : service(config) {}
};

// The handle holds one share of the model; freeing it gives up only that share.
struct mervane_model {
  std::shared_ptr<const mervane::Model> model;
};

namespace {

// One message per thread: it must be read on the thread whose call failed. A successful call does
// not clear it.
thread_local std::string last_error;

const char* const kUnknownException = "exception of unknown kind";

// Sets the thread's last error and writes the report, without a line break, as callers expect.
void report(const char* function, const std::string& reason) {
  last_error = std::string(function) + ": " + reason;
  std::fprintf(stderr, "[mervane_wrapper] %s: %s", function, reason.c_str());
}

// Allocated with malloc to match std::free in free_records. A NUL inside the text is copied too,
// but C string functions will stop at it.
char* copy_text(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) throw std::bad_alloc();
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// The highest layer numbers in the item names of the model file.
std::pair<uint64_t, uint64_t> layer_counts(const std::string& path) {
  const mervane::MappedFile file = mervane::MappedFile::open(path);
  return mervane::infer_layer_counts(mervane::read_model_items(file));
}

// Per sentence, per source token, the target token that attends to it most (the first among equals).
std::vector<mervane_alignment> alignment_pairs(const mervane::Response& response) {
  std::vector<mervane_alignment> pairs;
  const mervane::MarkedText& source = response.source;
  const mervane::MarkedText& target = response.target;
  const size_t sentences = std::min(response.alignments.size(), source.sentence_count());
  for (size_t i = 0; i < sentences && i < target.sentence_count(); ++i) {
    const auto& matrix = response.alignments[i];
    // A sentence's tokens lie strictly between two gap tokens: gaps at 0 and 5 enclose tokens 1 to
    // 4.
    const size_t source_first = source.gaps[i] + 1, source_end = source.gaps[i + 1];
    const size_t target_first = target.gaps[i] + 1, target_end = target.gaps[i + 1];
    const size_t rows = std::min(target_end - target_first, matrix.size());
    for (size_t j = 0; source_first + j < source_end; ++j) {
      // `rows` means that no row has been chosen. It remains so when no row reaches column j, and
      // the token is then skipped.
      size_t best = rows;
      for (size_t k = 0; k < rows; ++k) {
        if (matrix[k].size() > j && (best == rows || matrix[k][j] > matrix[best][j])) best = k;
      }
      if (best == rows) continue;
      const size_t s = source_first + j, t = target_first + best;
      // Tokens without bytes, such as an end-of-sentence token, give no pair.
      if (source.offsets[s] == source.offsets[s + 1] || target.offsets[t] == target.offsets[t + 1]) continue;
      pairs.push_back({source.offsets[s], source.offsets[s + 1], target.offsets[t], target.offsets[t + 1]});
    }
  }
  return pairs;
}

// Frees records [0, n) that may be partly filled.
void free_records(mervane_response* records, size_t n) {
  if (records == nullptr) return;
  for (size_t i = 0; i < n; ++i) {
    // Records come zeroed from calloc, so a field not yet filled is null and std::free ignores it.
    std::free(records[i].source);
    std::free(records[i].target);
    std::free(records[i].alignments);
    if (records[i].candidates != nullptr) {
      for (size_t c = 0; c < records[i].candidate_count; ++c) std::free(records[i].candidates[c]);
      std::free(records[i].candidates);
    }
  }
  std::free(records);
}

}  // namespace

extern "C" {

mervane_service* mervane_service_new(size_t workers, size_t cache_size) {
  try {
    mervane::Config config;
    config.max_words = 1024;
    config.cache_size = cache_size;
    config.workers = std::max<size_t>(workers, 1);
    config.length_factor = 1.5f;
    config.wrap_length = 128;
    return new mervane_service(config);
  } catch (const std::exception& e) {
    report("mervane_service_new", e.what());
  } catch (...) {
    report("mervane_service_new", kUnknownException);
  }
  return nullptr;
}

mervane_model* mervane_model_new(const char* model, const char* vocabulary, const char* shortlist, const char* extra,
                                 size_t encoder_layers, size_t decoder_layers, size_t ffn_depth, size_t heads,
                                 const char* target_vocabulary) {
  try {
    mervane::ModelPackage package;
    package.model = model ? model : "";
    package.vocabulary = vocabulary ? vocabulary : "";
    package.target_vocabulary = target_vocabulary ? target_vocabulary : "";
    package.shortlist = shortlist ? shortlist : "";
    package.extra = extra ? extra : "";
    // 0 means not given. The model file is read for the counts only when at least one is 0, and a
    // count given by the caller is kept: encoder 0 and decoder 2, with six encoder layers named in
    // the file, gives 6 and 2.
    if (encoder_layers == 0 || decoder_layers == 0) {
      const auto [encoder, decoder] = layer_counts(package.model);
      if (encoder_layers == 0) encoder_layers = encoder;
      if (decoder_layers == 0) decoder_layers = decoder;
    }
    mervane::ModelConfig config;
    // Still 0 if no item name carried a layer number; the default of ModelConfig then stands.
    if (encoder_layers != 0) config.encoder_layers = encoder_layers;
    if (decoder_layers != 0) config.decoder_layers = decoder_layers;
    if (ffn_depth != 0) config.ffn_depth = ffn_depth;
    if (heads != 0) config.heads = heads;
    auto handle = std::make_unique<mervane_model>();
    handle->model = std::make_shared<const mervane::Model>(config, package);
    return handle.release();
  } catch (const std::exception& e) {
    report("mervane_model_new", e.what());
  } catch (...) {
    report("mervane_model_new", kUnknownException);
  }
  return nullptr;
}

void mervane_model_free(mervane_model* model) { delete model; }

mervane_response* mervane_service_translate(mervane_service* service, mervane_model* model, const char* const* texts,
                                            size_t n, int alignment, mervane_callback callback, void* user_data,
                                            const char* cancel) {
  // Both variables live outside the try block because the handlers must settle the requests and
  // free the records.
  std::vector<mervane::PendingTranslation> pending;
  mervane_response* records = nullptr;
  // Before the call returns, whatever happens, every request of this call lets go of the cancel flag and
  // has settled, so that neither the flag nor the callback's user data is used after the call.
  auto detach = [&pending] {
    // All requests let go of the flag before the first wait. A future already emptied by get() is
    // no longer valid and is passed over.
    for (auto& p : pending)
      if (p.request) p.request->detach_cancel();
    for (auto& p : pending)
      if (p.future.valid()) p.future.wait();
  };
  try {
    if (service == nullptr || model == nullptr) throw std::invalid_argument("no service or no model");
    if (n != 0 && texts == nullptr) throw std::invalid_argument("no texts");
    // The time and memory of a translation grow with its text, faster still within one long word
    // (a word is cut into many pieces): inputs past the bounds are refused before any is queued.
    for (size_t i = 0; i < n; ++i) {
      // A null text counts as an empty one, here and when it is queued.
      const std::string_view text = texts[i] ? std::string_view(texts[i]) : std::string_view();
      if (text.size() > MERVANE_MAX_INPUT_BYTES) {
        throw std::length_error("input[" + std::to_string(i) + "] is longer than " +
                                std::to_string(MERVANE_MAX_INPUT_BYTES) + " bytes");
      }
      if (pelsot::longest_word(text) > MERVANE_MAX_WORD_BYTES) {
        throw std::length_error("input[" + std::to_string(i) + "] holds a word longer than " +
                                std::to_string(MERVANE_MAX_WORD_BYTES) + " bytes");
      }
    }
    // With the room reserved, adding a request cannot fail on growth and lose track of one that is
    // already queued.
    pending.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      mervane::Options options;
      options.alignment = alignment != 0;
      const char* text = texts[i] ? texts[i] : "";
      if (callback != nullptr) {
        const size_t bytes = texts[i] ? std::strlen(texts[i]) : 0;
        // Everything is captured by value, since the callback may run after this round of the loop
        // has ended. The size passed on is that of the input, not of the translation.
        options.on_complete = [callback, user_data, bytes, i](const mervane::Response&) { callback(user_data, bytes, i); };
      }
      pending.push_back(service->service.translate(model->model, text, std::move(options), cancel));
    }
    std::vector<mervane::Response> responses;
    responses.reserve(n);
    // Rethrows the first failure in input order; requests after it are settled by detach() in the
    // handler.
    for (auto& p : pending) responses.push_back(p.future.get());
    detach();

    // At least one record, so that n = 0 still returns non-null and null remains the sign of
    // failure or cancellation. Zeroed memory lets free_records run after a failure at any point
    // below.
    records = static_cast<mervane_response*>(std::calloc(n ? n : 1, sizeof(mervane_response)));
    if (records == nullptr) throw std::bad_alloc();
    for (size_t i = 0; i < n; ++i) {
      mervane_response& r = records[i];
      r.source = copy_text(responses[i].source.text);
      r.target = copy_text(responses[i].target.text);
      if (alignment != 0) {
        const std::vector<mervane_alignment> pairs = alignment_pairs(responses[i]);
        if (!pairs.empty()) {
          r.alignments = static_cast<mervane_alignment*>(std::malloc(pairs.size() * sizeof(mervane_alignment)));
          if (r.alignments == nullptr) throw std::bad_alloc();
          std::memcpy(r.alignments, pairs.data(), pairs.size() * sizeof(mervane_alignment));
          r.alignment_count = pairs.size();
        }
      }
    }
    return records;
  } catch (const std::exception& e) {
    detach();
    free_records(records, records != nullptr ? n : 0);
    // Once the flag is set, any failure counts as a cancellation: null without a report, and the
    // last error keeps its earlier value.
    if (cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_ACQUIRE) != 0) return nullptr;
    report("mervane_service_translate", e.what());
    // The inputs are the user's words: the reports name each input by its index and size only.
    for (size_t j = 0; j < n; ++j) {
      if (texts == nullptr || texts[j] == nullptr) {
        std::fprintf(stderr, "[mervane_wrapper] input[%zu]: <null>", j);
      } else {
        std::fprintf(stderr, "[mervane_wrapper] input[%zu]: %zu bytes", j, std::strlen(texts[j]));
      }
    }
  } catch (...) {
    detach();
    free_records(records, records != nullptr ? n : 0);
    if (cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_ACQUIRE) != 0) return nullptr;
    report("mervane_service_translate", kUnknownException);
  }
  return nullptr;
}

// `n` must be the count given to the translate call, as the array does not carry its length; null
// is ignored.
void mervane_responses_free(mervane_response* responses, size_t n) { free_records(responses, n); }

// The pointer holds until the next report on the same thread; the text is empty if none has
// occurred.
const char* mervane_last_error(void) { return last_error.c_str(); }

}  // extern "C"
