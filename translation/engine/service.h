// The translation service: callers hand it texts one request at a time and get a future of the response;
// worker threads take the sentences of every pending request, group sentences of similar length into
// batches under a token budget, translate each batch and hand each sentence back to its request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/model.h"
#include "engine/request.h"

namespace mervane {

struct Config {
  size_t max_words = 1024;  // token budget of a batch: rows × longest row
  size_t cache_size = 0;    // cache slots; 0: no cache
  size_t workers = 1;
  float length_factor = 1.5f;
  size_t wrap_length = 128;  // longest sentence in tokens, end token included
};

// One sentence of a request.
struct SentenceRef {
  std::shared_ptr<Request> request;
  size_t index = 0;
  size_t length() const { return request->segment(index).size(); }
  bool operator<(const SentenceRef& other) const {
    if (request.get() != other.request.get()) return std::less<const Request*>()(request.get(), other.request.get());
    return index < other.index;
  }
};

struct SentenceBatch {
  std::shared_ptr<const Model> model;
  std::vector<SentenceRef> sentences;  // in the order they were taken
  uint64_t total = 0;
  uint64_t longest = 0;
};

// The pending sentences of one model, by length in tokens.
class LengthBuckets {
 public:
  // Aborts the process when max_words cannot hold a sentence of the longest allowed length.
  LengthBuckets(uint64_t model_id, size_t max_words, size_t wrap_length, float length_factor);
  void add(SentenceRef sentence);
  // Shortest sentences first, while (taken + 1) × length stays within max_words.
  std::vector<SentenceRef> take(uint64_t& total, uint64_t& longest);
  bool empty() const { return pending_ == 0; }
  size_t bucket_count() const { return buckets_.size(); }

 private:
  uint64_t model_id_;
  size_t max_words_;
  std::vector<std::set<SentenceRef>> buckets_;
  size_t highest_ = 0;
  size_t pending_ = 0;
};

// Pending sentences of every model, and the models that have any, served in turn.
class BatchQueue {
 public:
  BatchQueue(size_t max_words, size_t wrap_length, float length_factor);
  // Queues the request's sentences that have no result yet; returns their number.
  size_t add(const std::shared_ptr<const Model>& model, const std::shared_ptr<Request>& request);
  // The next batch (empty when nothing is pending).
  SentenceBatch take();

 private:
  size_t max_words_;
  size_t wrap_length_;
  float length_factor_;
  std::vector<std::shared_ptr<const Model>> pending_models_;  // in turn: a served model goes to the back
  std::map<uint64_t, LengthBuckets> buckets_;
};

struct PendingTranslation {
  std::shared_ptr<Request> request;
  std::future<Response> future;
  std::chrono::steady_clock::time_point created;
};

class Async {
 public:
  // Starts the workers; throws (with no worker left running) when one cannot be started.
  explicit Async(const Config& config);
  // Lets the workers finish what is queued, then joins them.
  ~Async();
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;

  // Cuts the text into sentences, computes the request's allowed target ids and queues the sentences. A
  // text with no sentence (or every sentence cached) is complete when this returns. `cancel`, when given,
  // is this request's own flag: a batch checks it before translating, and it is read only until
  // `PendingTranslation::request->detach_cancel()` returns.
  PendingTranslation translate(std::shared_ptr<const Model> model, std::string text, Options options,
                               const char* cancel = nullptr);

  const Config& config() const { return config_; }

 private:
  void work();
  void run(SentenceBatch& batch);

  Config config_;
  std::unique_ptr<Cache> cache_;
  BatchQueue queue_;
  size_t pending_ = 0;
  bool shutdown_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::thread> workers_;
  std::atomic<uint64_t> requests_{0};
};

}  // namespace mervane
