/*
 * Gathers the translated sentences of one text into a single response, or reports one error. The
 * constructor fills what it can from the cache, deliver brings in the rest, and whichever thread
 * lowers remaining_ to 0 runs complete. complete and fail both try to set settled_, and the first
 * to do so decides the outcome. The cache locks by slot, so threads working on different requests
 * can use it together.
 */
#include "engine/request.h"

#include <cstdio>
#include <cstdlib>

namespace mervane {

// remaining_ reads segments.size() before segments is moved from, and histories_ takes its size
// from the member segments_. Both rely on the declaration order in the class.
Request::Request(uint64_t id, uint64_t model_id, MarkedText source, std::vector<Segment> segments, TargetList words,
                 const Vocabulary* vocabulary, Cache* cache, CompleteAction on_complete, ErrorAction on_error,
                 bool alignment)
    : remaining_(segments.size()),
      id_(id),
      model_id_(model_id),
      source_(std::move(source)),
      segments_(std::move(segments)),
      words_(std::move(words)),
      vocabulary_(vocabulary),
      histories_(segments_.size()),
      cache_(cache),
      on_complete_(std::move(on_complete)),
      on_error_(std::move(on_error)),
      alignment_(alignment) {
  for (const Segment& s : segments_) total_tokens_ += s.size();
  if (segments_.empty()) {
    complete();
    return;
  }
  if (cache_ != nullptr) {
    for (size_t i = 0; i < segments_.size(); ++i) {
      std::shared_ptr<Hypothesis> hit = cache_->find(Cache::key(model_id_, alignment_, segments_[i]));
      if (!hit) continue;
      histories_[i] = std::move(hit);
      tokens_done_.fetch_add(segments_[i].size(), std::memory_order_relaxed);
      if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) complete();
    }
  }
}

// Deliver an index once, and not if the cache already filled it, because each call lowers
// remaining_. The result is stored before the decrement, so the thread that reaches 0 sees what
// the other threads stored.
void Request::deliver(size_t index, std::shared_ptr<Hypothesis> result) {
  if (cache_ != nullptr) cache_->insert(Cache::key(model_id_, alignment_, segments_[index]), result);
  histories_[index] = std::move(result);
  tokens_done_.fetch_add(segments_[index].size(), std::memory_order_relaxed);
  if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) complete();
}

void Request::fail(std::exception_ptr error) {
  if (settled_.exchange(true, std::memory_order_acq_rel)) return;
  if (on_error_) on_error_(error);
}

void Request::complete() {
  if (settled_.exchange(true, std::memory_order_acq_rel)) return;
  // Two sentences need three gaps: before the first, between them and after the last.
  if (source_.gaps.size() != histories_.size() + 1) {
    std::fputs("Mismatch in source and translated sentences\n", stderr);
    std::abort();
  }
  // The request is settled now: a failure while building the response or in the completion callback
  // still has to reach the future, or its caller would wait for ever.
  try {
    Response response;
    response.source = std::move(source_);
    const MarkedText& source = response.source;
    const size_t sentences = histories_.size();
    std::string decoded;
    for (size_t i = 0; i < sentences; ++i) {
      const Hypothesis& h = *histories_[i];
      const std::vector<Range> words = decode_with_ranges(*vocabulary_, h.target, decoded, false);
      response.target.append_sentence(source.gap(i), words);
      if (i + 1 == sentences) response.target.append_ending(source.gap(i + 1));
      response.alignments.push_back(h.alignment);
    }
    if (on_complete_) on_complete_(std::move(response));
  } catch (...) {
    // Calls on_error_ directly, because settled_ is already true and fail would return without
    // reporting.
    if (on_error_) on_error_(std::current_exception());
  }
}

void Request::attach_cancel(const char* flag) {
  std::lock_guard lock(cancel_mutex_);
  cancel_ = flag;
}

void Request::detach_cancel() {
  std::lock_guard lock(cancel_mutex_);
  cancel_ = nullptr;
}

bool Request::cancel_requested() const {
  std::lock_guard lock(cancel_mutex_);
  return cancel_ != nullptr && __atomic_load_n(cancel_, __ATOMIC_ACQUIRE) != 0;
}

Cache::Cache(size_t slots) : slots_(slots) {}

std::shared_ptr<Hypothesis> Cache::find(uint64_t key) const {
  if (slots_.empty()) return nullptr;
  const size_t slot = key % slots_.size();
  std::lock_guard lock(mutexes_[slot % 16]);
  // An unused slot has key 0 and a null value, so looking up key 0 there is still a miss.
  return slots_[slot].key == key ? slots_[slot].value : nullptr;
}

void Cache::insert(uint64_t key, std::shared_ptr<Hypothesis> value) {
  if (slots_.empty()) return;
  const size_t slot = key % slots_.size();
  // Slots share 16 mutexes: slots 5 and 21 both use number 5.
  std::lock_guard lock(mutexes_[slot % 16]);
  slots_[slot].key = key;
  slots_[slot].value = std::move(value);
}

uint64_t Cache::key(uint64_t model_id, bool alignment, const Segment& ids) {
  uint64_t s = model_id;
  auto combine = [&s](uint64_t v) { s ^= v + 0x9e3779b9ull + (s << 6) + (s >> 2); };
  combine(alignment ? 1 : 0);
  combine(0);
  for (uint32_t id : ids) combine(id);
  combine(0);
  return s;
}

}  // namespace mervane
