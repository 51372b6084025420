/*
 * Queues sentences from many requests and has worker threads translate them in padded batches.
 * translate cuts the text, builds a request and, unless the cache settled it already, puts its
 * open sentences into length buckets kept per model. A worker takes a batch under mutex_, releases
 * the lock, runs the model and delivers each result to its request, which settles the future.
 * pending_ counts the queued sentences and changes under the same lock as the queue.
 */
#include "engine/service.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "engine/batch.h"

namespace mervane {

// The bucket index is the sentence length, so count is the largest expected length plus one. With
// wrap_length 100 and length_factor 1.5, extra is 50 and count is 151, for lengths 0 to 150, and
// max_words must be at least 150. A factor below 1 adds nothing.
LengthBuckets::LengthBuckets(uint64_t model_id, size_t max_words, size_t wrap_length, float length_factor)
    : model_id_(model_id), max_words_(max_words) {
  const double extra = std::floor(double(wrap_length) * double(length_factor) - double(wrap_length));
  const size_t count = wrap_length + size_t(std::max(0.0, extra)) + 1;
  if (max_words < count - 1) {
    std::fputs("Fatal: wrap_length > max_words  will lead to sentences longer than what can fit in a batch.\n", stderr);
    std::abort();
  }
  buckets_.resize(count);
}

void LengthBuckets::add(SentenceRef sentence) {
  const size_t length = sentence.length();
  if (length >= buckets_.size()) buckets_.resize(length + 1);
  buckets_[length].insert(std::move(sentence));
  highest_ = std::max(highest_, length);
  ++pending_;
}

// Takes the shortest sentences first, so the current length is also the longest in the batch and
// (taken + 1) * length is its padded size. With max_words 100 and three sentences of length 20
// taken, one of length 30 would need 4 * 30 = 120, so the batch closes at three. total is added
// to, so the caller must start it at 0.
std::vector<SentenceRef> LengthBuckets::take(uint64_t& total, uint64_t& longest) {
  std::vector<SentenceRef> taken;
  for (size_t length = 0; length <= highest_ && length < buckets_.size(); ++length) {
    auto& bucket = buckets_[length];
    while (!bucket.empty()) {
      if ((taken.size() + 1) * length > max_words_) return taken;
      // extract hands over the node, which lets the sentence be moved out instead of copied.
      taken.push_back(std::move(bucket.extract(bucket.begin()).value()));
      --pending_;
      total += length;
      longest = length;
    }
  }
  return taken;
}

BatchQueue::BatchQueue(size_t max_words, size_t wrap_length, float length_factor)
    : max_words_(max_words), wrap_length_(wrap_length), length_factor_(length_factor) {}

// Returns how many sentences were queued, which the caller adds to pending_; those the cache
// answered are skipped. The model is listed at most once, however many requests wait for it.
size_t BatchQueue::add(const std::shared_ptr<const Model>& model, const std::shared_ptr<Request>& request) {
  auto it = buckets_.find(model->id());
  if (it == buckets_.end()) {
    it = buckets_.try_emplace(model->id(), model->id(), max_words_, wrap_length_, length_factor_).first;
  }
  size_t added = 0;
  for (size_t i = 0; i < request->sentence_count(); ++i) {
    if (request->has_result(i)) continue;
    it->second.add(SentenceRef{request, i});
    ++added;
  }
  if (added != 0) {
    bool listed = false;
    for (const auto& m : pending_models_) listed = listed || m.get() == model.get();
    if (!listed) pending_models_.push_back(model);
  }
  return added;
}

SentenceBatch BatchQueue::take() {
  SentenceBatch batch;
  while (!pending_models_.empty()) {
    std::shared_ptr<const Model> model = pending_models_.front();
    pending_models_.erase(pending_models_.begin());
    LengthBuckets& buckets = buckets_.at(model->id());
    if (buckets.empty()) continue;
    batch.sentences = buckets.take(batch.total, batch.longest);
    if (batch.sentences.empty()) continue;
    // A model with sentences left waits behind the others, so that no model starves another.
    if (!buckets.empty()) pending_models_.push_back(model);
    batch.model = std::move(model);
    return batch;
  }
  return batch;
}

Async::Async(const Config& config)
    : config_(config), queue_(config.max_words, config.wrap_length, config.length_factor) {
  // At least one worker is needed, or queued sentences would never be taken.
  if (config_.workers == 0) config_.workers = 1;
  if (config_.wrap_length < 2) throw std::invalid_argument("[mervane] wrap length below 2");
  if (config_.cache_size > 0) cache_ = std::make_unique<Cache>(config_.cache_size);
  try {
    for (size_t i = 0; i < config_.workers; ++i) workers_.emplace_back([this] { work(); });
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      shutdown_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
    throw;
  }
}

// Queued work is finished first: a worker leaves only when shutdown_ is set and the queue gives it
// an empty batch.
Async::~Async() {
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

PendingTranslation Async::translate(std::shared_ptr<const Model> model, std::string text, Options options,
                                    const char* cancel) {
  if (!model) throw std::invalid_argument("[mervane] no model");
  auto promise = std::make_shared<std::promise<Response>>();
  PendingTranslation pending;
  pending.future = promise->get_future();
  pending.created = std::chrono::steady_clock::now();

  SegmentedText cut = segment_text(model->encoding_vocabulary(), std::move(text), config_.wrap_length);
  const uint64_t id = requests_.fetch_add(1, std::memory_order_relaxed);
  TargetList words;
  if (const Shortlist* shortlist = model->shortlist()) {
    std::vector<uint32_t> all;
    // The ids of all segments are pooled, so every sentence of the request shares one target list.
    // This must happen before cut.segments is moved into the request.
    for (const Segment& s : cut.segments) all.insert(all.end(), s.begin(), s.end());
    words = std::make_shared<const std::vector<uint32_t>>(shortlist->allowed_targets(all, 1000));
  }
  auto callback = std::move(options.on_complete);
  // The promise is shared because both actions need it and std::function requires a copyable
  // callable. If callback throws, set_value is not reached and the request passes the exception to
  // on_error.
  Request::CompleteAction on_complete = [promise, callback = std::move(callback)](Response&& response) {
    if (callback) callback(response);
    promise->set_value(std::move(response));
  };
  Request::ErrorAction on_error = [promise](std::exception_ptr error) { promise->set_exception(error); };
  auto request = std::make_shared<Request>(id, model->id(), std::move(cut.source), std::move(cut.segments),
                                           std::move(words), &model->decoding_vocabulary(), cache_.get(),
                                           std::move(on_complete), std::move(on_error), options.alignment);
  // Attached before the request is queued, so a worker cannot pick up its sentences without seeing
  // the flag.
  if (cancel != nullptr) request->attach_cancel(cancel);
  pending.request = request;
  {
    std::lock_guard lock(mutex_);
    if (!request->settled()) pending_ += queue_.add(model, request);
  }
  // One text can fill several batches, so all workers are woken.
  wake_.notify_all();
  return pending;
}

void Async::work() {
  for (;;) {
    SentenceBatch batch;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return pending_ != 0 || shutdown_; });
      batch = queue_.take();
      if (batch.sentences.empty()) {
        if (shutdown_) return;
        continue;
      }
      pending_ -= batch.sentences.size();
    }
    run(batch);
  }
}

void Async::run(SentenceBatch& batch) {
  // Each request's own cancel flag, checked once per batch: a cancelled request fails and its sentences
  // leave the batch; the others are translated.
  std::vector<SentenceRef> kept;
  kept.reserve(batch.sentences.size());
  const Request* last = nullptr;
  bool last_cancelled = false;
  for (SentenceRef& ref : batch.sentences) {
    // Neighbouring sentences of the same request reuse the last answer instead of locking and
    // reading the flag again.
    if (ref.request.get() != last) {
      last = ref.request.get();
      last_cancelled = ref.request->cancel_requested();
      if (last_cancelled) ref.request->fail(std::make_exception_ptr(std::runtime_error("mervane: translation cancelled")));
    }
    if (!last_cancelled) kept.push_back(std::move(ref));
  }
  if (kept.empty()) return;
  uint64_t longest = 0;
  // Measured again over the kept sentences, since the longest one may have been cancelled and
  // would only add padding.
  for (const SentenceRef& ref : kept) longest = std::max<uint64_t>(longest, ref.length());

  try {
    const Model& model = *batch.model;
    const int pad = model.encoding_vocabulary().processor_pad_id();
    InputBatch input(kept.size(), longest, pad > 0 ? uint32_t(pad) : 0, config_.length_factor);
    for (const SentenceRef& ref : kept) input.add_row(ref.request->segment(ref.index), ref.request->words());
    input.finalise();
    Histories histories = translate_batch(model, input);
    // Rows were added in the order of kept, so history k belongs to kept[k].
    for (size_t k = 0; k < kept.size(); ++k) kept[k].request->deliver(kept[k].index, std::move(histories[k]));
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // An error fails each request with a sentence in this batch; those already settled ignore it.
    for (const SentenceRef& ref : kept) ref.request->fail(error);
  }
}

}  // namespace mervane
