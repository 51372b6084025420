// Requests and responses: one text on its way through the translation service, cut into sentences, with a
// slot for each sentence's decoded result; when the last one is back, the request builds the response
// (the source, and the translation with the source's own text around and between the sentences put back)
// and settles its future.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/greedy.h"
#include "engine/marked_text.h"
#include "engine/vocabulary.h"

namespace mervane {

struct Response {
  MarkedText source;
  MarkedText target;
  // Per sentence, the hypothesis' alignment: per target token, one value per source token.
  std::vector<std::vector<std::vector<float>>> alignments;
};

struct Options {
  bool alignment = false;
  std::function<void(const Response&)> on_complete;  // may be empty; runs before the future is set
};

class Cache;

class Request {
 public:
  using CompleteAction = std::function<void(Response&&)>;
  using ErrorAction = std::function<void(std::exception_ptr)>;

  // Stores the fields, looks the sentences up in the cache when there is one, and completes at once,
  // on the calling thread, when there is no sentence or every sentence was found.
  Request(uint64_t id, uint64_t model_id, MarkedText source, std::vector<Segment> segments, TargetList words,
          const Vocabulary* vocabulary, Cache* cache, CompleteAction on_complete, ErrorAction on_error,
          bool alignment);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // A worker hands back sentence `index`; the one that hands back the last sentence completes the request.
  void deliver(size_t index, std::shared_ptr<Hypothesis> result);
  // Fails the request once; later failures and a later completion are ignored.
  void fail(std::exception_ptr error);

  uint64_t id() const { return id_; }
  uint64_t model_id() const { return model_id_; }
  size_t sentence_count() const { return segments_.size(); }
  const Segment& segment(size_t i) const { return segments_[i]; }
  const TargetList& words() const { return words_; }
  bool alignment() const { return alignment_; }
  // Whether sentence i has its result (from the cache, or delivered).
  bool has_result(size_t i) const { return histories_[i] != nullptr; }
  bool settled() const { return settled_.load(std::memory_order_acquire); }
  uint64_t tokens_done() const { return tokens_done_.load(std::memory_order_relaxed); }
  uint64_t total_tokens() const { return total_tokens_; }

  // The caller's cancel flag, a byte the caller sets atomically (C11 atomic_char, __atomic_store_n or
  // std::atomic_ref) from any thread. Only this request reads it, only while it is attached, and detaching
  // waits for a read in progress, so the flag is never read after its owner has detached it.
  void attach_cancel(const char* flag);
  void detach_cancel();
  bool cancel_requested() const;

 private:
  void complete();

  std::atomic<size_t> remaining_;
  std::atomic<uint64_t> tokens_done_{0};
  uint64_t total_tokens_ = 0;
  uint64_t id_;
  uint64_t model_id_;
  MarkedText source_;
  std::vector<Segment> segments_;
  TargetList words_;
  const Vocabulary* vocabulary_;
  std::vector<std::shared_ptr<Hypothesis>> histories_;
  Cache* cache_;
  CompleteAction on_complete_;
  ErrorAction on_error_;
  std::atomic<bool> settled_{false};
  bool alignment_;
  mutable std::mutex cancel_mutex_;
  const char* cancel_ = nullptr;
};

// Decoded sentences by key: a fixed number of slots, each overwritten by the last sentence of its key.
class Cache {
 public:
  explicit Cache(size_t slots);
  std::shared_ptr<Hypothesis> find(uint64_t key) const;
  void insert(uint64_t key, std::shared_ptr<Hypothesis> value);
  // The key of a sentence: the model id combined with the alignment flag, 0, its ids and 0.
  static uint64_t key(uint64_t model_id, bool alignment, const Segment& ids);

 private:
  struct Slot {
    uint64_t key = 0;
    std::shared_ptr<Hypothesis> value;
  };
  std::vector<Slot> slots_;
  mutable std::mutex mutexes_[16];
};

}  // namespace mervane
