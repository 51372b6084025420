// The translation service and what it is built from: batching by length, requests and their responses,
// batch translation with robust decoding, beam search against the reference decoder, and the service
// under many threads, released models and cancellation.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/batch.h"
#include "engine/beam.h"
#include "engine/model.h"
#include "engine/service.h"

namespace mervane {
namespace {

// Without the variable the path is relative to the working directory, so the tests then have to
// start from the source root.
std::filesystem::path fixtures() {
  const char* source = std::getenv("BRELO_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "tests" / "fixtures" / "translation";
}

// The file is parsed on first use and kept until the program ends, so references into it stay
// valid across tests and threads.
const nlohmann::json& golden() {
  static const nlohmann::json g = [] {
    std::ifstream in(fixtures() / "golden.json");
    return nlohmann::json::parse(in);
  }();
  return g;
}

ModelPackage toy_package(bool with_shortlist = true) {
  ModelPackage p;
  p.model = (fixtures() / "model.fren.intgemm8.bin").string();
  p.vocabulary = (fixtures() / "vocab.fren.spm").string();
  if (with_shortlist) p.shortlist = (fixtures() / "lex.fren.s2t.bin").string();
  return p;
}

ModelConfig toy_config() {
  ModelConfig c;
  c.encoder_layers = 2;
  c.decoder_layers = 2;
  return c;
}

// The static pointer keeps this model alive for the whole run. A test that watches a model being
// released must build its own.
std::shared_ptr<const Model> toy_model() {
  static const std::shared_ptr<const Model> model = std::make_shared<const Model>(toy_config(), toy_package());
  return model;
}

// What the library answers for a held-out sentence: the greedy text, or the beam text of the width robust
// decoding gives a sentence whose statistic is above the threshold 1.0.
std::string expected_text(const nlohmann::json& s) {
  const double lc = s["low_confidence"];
  // A statistic of exactly 1.0 still counts as greedy, 1.2 gives the width 2 text, and 1.5 already
  // gives width 3. The cut at 1.5 must agree with robust_beam_width.
  if (lc <= 1.0) return s["greedy_text"];
  return s[lc >= 1.5 ? "beam3_text" : "beam2_text"];
}

// A request of sentences of the given lengths that never completes on its own.
std::shared_ptr<Request> request_of(const std::vector<size_t>& lengths) {
  std::vector<Segment> segments;
  MarkedText source;
  for (size_t n : lengths) {
    // A sentence is n copies of one token id, since the queue tests look only at lengths. The
    // callbacks can stay null because these requests are queued and taken, but nothing is ever
    // delivered to them.
    segments.emplace_back(n, 5u);
    source.gaps.push_back(0);
  }
  return std::make_shared<Request>(0, 0, std::move(source), std::move(segments), nullptr, nullptr, nullptr, nullptr,
                                   nullptr, false);
}

std::vector<size_t> lengths_of(const SentenceBatch& batch) {
  std::vector<size_t> out;
  for (const SentenceRef& s : batch.sentences) out.push_back(s.length());
  return out;
}

TEST(BatchQueue, BatchesStayWithinTheTokenBudgetShortestFirst) {
  const auto model = toy_model();
  struct Case {
    std::vector<size_t> lengths;
    std::vector<std::vector<size_t>> batches;
  };
  // A batch costs its sentence count times its longest sentence. Eight of 128 fill the budget of
  // 1024 exactly, and a ninth would make 1152. Five of 192 cost 960, and a sixth would again make
  // 1152.
  const std::vector<Case> cases{
      {std::vector<size_t>(1024, 1), {std::vector<size_t>(1024, 1)}},
      {std::vector<size_t>(9, 128), {std::vector<size_t>(8, 128), {128}}},
      {{100, 3, 5, 3}, {{3, 3, 5, 100}}},
      {{192, 2, 192}, {{2, 192, 192}}},  // 3 × 192 = 576
      {std::vector<size_t>(6, 192), {std::vector<size_t>(5, 192), {192}}},
  };
  for (const Case& c : cases) {
    BatchQueue queue(1024, 128, 1.5f);
    ASSERT_EQ(queue.add(model, request_of(c.lengths)), c.lengths.size());
    std::vector<std::vector<size_t>> batches;
    // An empty batch is the sign that the queue has been drained.
    for (SentenceBatch b = queue.take(); !b.sentences.empty(); b = queue.take()) {
      EXPECT_LE(b.sentences.size() * b.longest, 1024u);
      EXPECT_EQ(b.model, model);
      batches.push_back(lengths_of(b));
    }
    EXPECT_EQ(batches, c.batches);
  }
}

TEST(BatchQueue, EachBatchHoldsOneModelAndModelsTakeTurns) {
  auto first = toy_model();
  // The second model has to be a separate object, as the shared one would return the same pointer.
  // Being built later, it gets the larger id.
  auto second = std::make_shared<const Model>(toy_config(), toy_package(false));
  EXPECT_GT(second->id(), first->id());
  // A budget of 8 fits two sentences of length 4. The first model thus needs two batches, and the
  // second model's only batch must come between them.
  BatchQueue queue(8, 4, 1.5f);
  queue.add(first, request_of({4, 4, 4, 4}));
  queue.add(second, request_of({4, 4}));
  std::vector<std::pair<const Model*, size_t>> order;
  for (SentenceBatch b = queue.take(); !b.sentences.empty(); b = queue.take()) order.emplace_back(b.model.get(), b.sentences.size());
  const std::vector<std::pair<const Model*, size_t>> expected{
      {first.get(), 2}, {second.get(), 2}, {first.get(), 2}};
  EXPECT_EQ(order, expected);
}

TEST(BatchQueueDeathTest, ABudgetBelowTheLongestSentenceAborts) {
  // The factor counts here: a wrap length of 1024 allows sentences of up to 1024 * 1.5 = 1536
  // tokens, more than the budget of 1024, although the two settings are equal.
  EXPECT_DEATH(LengthBuckets(0, 1024, 1024, 1.5f),
               "Fatal: wrap_length > max_words  will lead to sentences longer than what can fit in a batch.");
  // With a wrap length of 128 the longest sentence is 192 tokens, and lengths 0 to 192 make 193
  // buckets.
  EXPECT_EQ(LengthBuckets(0, 1024, 128, 1.5f).bucket_count(), 193u);
}

TEST(Request, SettlesOnceWhateverComesBack) {
  int completed = 0, failed = 0;
  MarkedText source(std::string("ab"));
  source.gaps.push_back(0);
  source.gaps.push_back(0);
  // Two sentences of one token each, with a counter for either outcome, so that a second settling
  // would be noticed.
  Request r(0, 0, std::move(source), {{1}, {1}}, nullptr, nullptr, nullptr, [&](Response&&) { ++completed; },
            [&](std::exception_ptr) { ++failed; }, false);
  r.fail(std::make_exception_ptr(std::runtime_error("first batch failed")));
  r.fail(std::make_exception_ptr(std::runtime_error("again")));
  // Batches already under way can still hand in results after a failure. These must not complete
  // the request, yet their tokens are counted, which gives 2 at the end.
  r.deliver(0, std::make_shared<Hypothesis>());
  r.deliver(1, std::make_shared<Hypothesis>());
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(failed, 1);
  EXPECT_TRUE(r.settled());
  EXPECT_EQ(r.tokens_done(), 2u);
}

TEST(Request, CompletesWhenItsLastSentenceIsBackInAnyOrder) {
  const auto model = toy_model();
  const Vocabulary& v = model->decoding_vocabulary();
  SegmentedText cut = segment_text(model->encoding_vocabulary(), " la maison | la maison ", 4);
  // This must be checked before the segments are moved into the request, after which cut no longer
  // holds them.
  ASSERT_EQ(cut.segments.size(), 2u);
  std::vector<Response> responses;
  Request r(0, model->id(), std::move(cut.source), std::move(cut.segments), nullptr, &v, nullptr,
            [&](Response&& response) { responses.push_back(std::move(response)); }, nullptr, false);
  auto hypothesis = [](std::vector<uint32_t> ids) {
    auto h = std::make_shared<Hypothesis>();
    // The alignment is sized before ids is moved away. In the other order ids.size() would be read
    // from a moved-from vector and the rows would no longer match the tokens.
    h->alignment.assign(ids.size(), std::vector<float>{1.0f});
    h->target = std::move(ids);
    return h;
  };
  // "the house" and "the", encoded with the toy vocabulary; the second sentence comes back first.
  const auto house = encode_with_ranges(v, "the house", true).ids;
  const auto the = encode_with_ranges(v, "the", true).ids;
  r.deliver(1, hypothesis(the));
  // One of two sentences is not enough: the callback has to wait for the other, whatever its
  // index.
  EXPECT_TRUE(responses.empty());
  r.deliver(0, hypothesis(house));
  ASSERT_EQ(responses.size(), 1u);
  const Response& out = responses[0];
  EXPECT_EQ(out.source.gap(0), " ");
  // The target is put together by sentence index and not by arrival, with the source's own gaps
  // before, between and after the sentences.
  EXPECT_EQ(out.target.text, std::string(out.source.gap(0)) + "the house" + std::string(out.source.gap(1)) + "the" +
                                 std::string(out.source.gap(2)));
  EXPECT_EQ(out.alignments.size(), 2u);
}

TEST(Service, ResponsesPutTheSourceTextAroundTheTranslations) {
  Config config;
  config.wrap_length = 6;  // five pieces a sentence, so that a short text has several
  config.workers = 2;
  Async service(config);
  const auto model = toy_model();
  struct Case {
    std::string text;
    size_t sentences;
  };
  const std::vector<Case> cases{
      {"  Il y a les grenouilles sous la maison .\n", 3},  // 13 pieces: 5 + 5 + 3
      {"la maison", 1},
      {"", 0},
      {" \n\t ", 0},
  };
  for (const Case& c : cases) {
    PendingTranslation p = service.translate(model, c.text, Options{});
    const Response r = p.future.get();
    EXPECT_EQ(r.source.text, c.text);
    ASSERT_EQ(r.source.sentence_count(), c.sentences) << c.text;
    // A blank text keeps its source text but has an empty target, so there are no gaps to compare.
    if (c.sentences == 0) {
      EXPECT_EQ(r.target.text, "");
      continue;
    }
    ASSERT_EQ(r.target.sentence_count(), c.sentences);
    // The bound is inclusive because n sentences have n + 1 gaps: one before each sentence and one
    // after the last.
    for (size_t i = 0; i <= c.sentences; ++i) EXPECT_EQ(r.target.gap(i), r.source.gap(i)) << c.text << " gap " << i;
    EXPECT_EQ(r.alignments.size(), c.sentences);
    EXPECT_EQ(r.target.offsets.back(), r.target.text.size());
  }
  // The gaps of the first case: the leading spaces, nothing between two cuts, the final line break.
  const Response r = service.translate(model, cases[0].text, Options{}).future.get();
  EXPECT_EQ(r.source.gap(0), "  ");
  // With three sentences, gap 3 is the one behind the last.
  EXPECT_EQ(r.source.gap(3), "\n");
}

TEST(Service, TextWithoutSentencesIsReadyAtOnceAndCachedSentencesAreNotQueued) {
  Config config;
  config.cache_size = 64;
  Async service(config);
  const auto model = toy_model();
  PendingTranslation empty = service.translate(model, "", Options{});
  // Waiting for zero seconds only asks for the state, so this fails if an empty text has to go
  // through a worker.
  EXPECT_EQ(empty.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const std::string text = golden()["sentences"][0]["source"];
  // Waiting for the first result matters: only a finished sentence can be found in the cache by
  // the second call.
  const Response first = service.translate(model, text, Options{}).future.get();
  bool called = false;
  Options options;
  // The callback writes to a local variable, which therefore has to outlive the request.
  options.on_complete = [&called](const Response&) { called = true; };
  PendingTranslation again = service.translate(model, text, std::move(options));
  // The repeated text must be ready when translate returns, and its callback must have run by
  // then, which is what the check of the flag below relies on.
  EXPECT_EQ(again.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(called);
  EXPECT_EQ(again.future.get().target.text, first.target.text);
}

TEST(Service, TranslatesTheHeldOutSentencesFromManyThreads) {
  Config config;
  config.workers = 4;
  Async service(config);
  auto model = std::make_shared<const Model>(toy_config(), toy_package());
  const auto& sentences = golden()["sentences"];
  constexpr size_t kThreads = 8;
  std::vector<std::thread> threads;
  // Threads only count their mismatches, and the main thread makes the one assertion after joining
  // them.
  std::atomic<int> wrong{0};
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<PendingTranslation> pending;
      std::vector<size_t> index;
      // Thread t takes sentences t, t + 8, t + 16 and so on, so that each sentence is translated
      // once and neighbours come from different threads.
      for (size_t i = t; i < sentences.size(); i += kThreads) {
        pending.push_back(service.translate(model, sentences[i]["source"].get<std::string>(), Options{}));
        index.push_back(i);
      }
      // Results are collected only after everything has been submitted. Waiting after each call
      // would leave at most eight sentences in the service at a time.
      for (size_t k = 0; k < pending.size(); ++k) {
        if (pending[k].future.get().target.text != expected_text(sentences[index[k]])) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Service, AModelLivesUntilItsLastQueuedSentence) {
  Async service(Config{});
  std::weak_ptr<const Model> watch;
  std::vector<PendingTranslation> pending;
  {
    // A fresh model is needed, since the shared toy model never expires. Once this block ends, the
    // test holds only the weak pointer, and the pending work must keep the model alive.
    auto model = std::make_shared<const Model>(toy_config(), toy_package());
    watch = model;
    for (int i = 0; i < 20; ++i) {
      pending.push_back(service.translate(model, golden()["sentences"][i]["source"].get<std::string>(), Options{}));
    }
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(pending[i].future.get().target.text, expected_text(golden()["sentences"][i]));
  // The test drops its own request handles first, so that they cannot be what keeps the model
  // alive.
  pending.clear();
  // The workers drop their batch's share after handing the results back.
  for (int i = 0; i < 200 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The wait above ends after at most 200 * 5 ms, about one second, so a leaked model fails here
  // and does not hang the test.
  EXPECT_TRUE(watch.expired());
}

TEST(Service, CancelledRequestsFailAndNeverReadTheFlagAfterDetaching) {
  Config config;
  config.workers = 2;
  config.max_words = 256;  // small batches, so that cancelling lands between them
  Async service(config);
  const auto model = toy_model();
  const auto& sentences = golden()["sentences"];
  // The rounds share one service, so sentences left over from a cancelled round may still be
  // queued when the next one starts.
  for (int round = 0; round < 3; ++round) {
    // The flag lives on the heap and not on the stack, so that freeing it makes a late read
    // detectable.
    auto flag = std::make_unique<char>(0);
    std::vector<PendingTranslation> pending;
    for (size_t i = 0; i < sentences.size(); ++i) {
      pending.push_back(service.translate(model, sentences[i]["source"].get<std::string>(), Options{}, flag.get()));
    }
    // Another caller, without a flag, is never cancelled by this one.
    PendingTranslation other = service.translate(model, sentences[0]["source"].get<std::string>(), Options{});
    // Workers may be reading the flag at this moment, so the write has to be atomic.
    std::atomic_ref<char>(*flag).store(1);
    size_t done = 0, cancelled = 0;
    for (auto& p : pending) {
      try {
        // The future rethrows the request's failure. Requests that finished before the flag was
        // set return normally, so either outcome is valid for a single sentence.
        p.future.get();
        ++done;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "mervane: translation cancelled");
        ++cancelled;
      }
      // Every request is detached, whether it finished or was cancelled, and all of them before
      // the flag is freed below.
      p.request->detach_cancel();
    }
    EXPECT_EQ(done + cancelled, sentences.size());
    // At least one request has to be caught by the flag, otherwise the round would have shown
    // nothing about cancelling.
    EXPECT_GT(cancelled, 0u);
    // The flag goes away; sentences of cancelled requests still queued must not read it (AddressSanitizer
    // would see it).
    flag.reset();
    EXPECT_EQ(other.future.get().target.text, expected_text(sentences[0]));
  }
}

// The golden comparisons run on one thread: ThreadSanitizer has nothing to look at in them, and they are
// its slowest part.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_THREAD_SANITIZER() GTEST_SKIP() << "single-threaded; run in the other builds"
#else
#define SKIP_UNDER_THREAD_SANITIZER() (void)0
#endif

TEST(BatchTranslation, RobustDecodingReplacesOnlyFlaggedSentences) {
  SKIP_UNDER_THREAD_SANITIZER();
  const auto model = toy_model();
  const auto& sentences = golden()["sentences"];
  const Shortlist& shortlist = *model->shortlist();
  size_t longest = 0;
  // Every row is padded to the batch's width, and a row longer than that is refused, so the
  // longest sentence has to be known first.
  for (const auto& s : sentences) longest = std::max(longest, s["source_ids"].size());
  InputBatch input(sentences.size(), longest, 0, 1.5f);
  for (const auto& s : sentences) {
    const auto ids = s["source_ids"].get<std::vector<uint32_t>>();
    input.add_row(ids, std::make_shared<const std::vector<uint32_t>>(shortlist.allowed_targets(ids, 1000)));
  }
  // Finalising turns the mask into the form the model reads, so it comes after the last row and
  // before any translation.
  input.finalise();
  const Histories robust = translate_batch(*model, input, 1.0);
  // A threshold of 0 does not flag every sentence but switches robust decoding off. A threshold of
  // 100 reaches the same greedy result because no statistic is that high.
  const Histories greedy = translate_batch(*model, input, 0.0);
  const Histories strict = translate_batch(*model, input, 100.0);
  for (size_t i = 0; i < sentences.size(); ++i) {
    const auto& s = sentences[i];
    EXPECT_EQ(greedy[i]->target, s["greedy"].get<std::vector<uint32_t>>()) << i;
    EXPECT_EQ(strict[i]->target, greedy[i]->target) << i;
    const double lc = s["low_confidence"];
    const char* field = lc <= 1.0 ? "greedy" : lc >= 1.5 ? "beam3" : "beam2";
    EXPECT_EQ(robust[i]->target, s[field].get<std::vector<uint32_t>>()) << i;
    // The alignment must have one row per target token, also where a beam result has replaced the
    // greedy one.
    EXPECT_EQ(robust[i]->alignment.size(), robust[i]->target.size());
  }
}

TEST(BatchTranslation, InputBatchRowsAndMask) {
  InputBatch b(3, 4, 9, 1.5f);
  b.add_row({5, 6, 1}, nullptr);
  b.add_row({7, 1}, nullptr);
  b.add_row({8, 8, 8, 1}, nullptr);
  EXPECT_THROW(b.add_row({1}, nullptr), std::logic_error);  // full
  b.finalise();
  b.finalise();  // once only: the mask is not transformed twice
  EXPECT_THROW(b.add_row({1}, nullptr), std::logic_error);
  const std::vector<int32_t> ids(b.batch.as<int32_t>(), b.batch.as<int32_t>() + 12);
  // Rows are filled up on the right with the padding id 9 given to the constructor.
  EXPECT_EQ(ids, (std::vector<int32_t>{5, 6, 1, 9, 7, 1, 9, 9, 8, 8, 8, 1}));
  const std::vector<float> mask(b.mask.as<float>(), b.mask.as<float>() + 12);
  // After finalising, real tokens have 0 and padding has -1e8, a value that practically removes a
  // position when it is added to attention scores before a softmax.
  EXPECT_EQ(mask, (std::vector<float>{0, 0, 0, -1e8f, 0, 0, -1e8f, -1e8f, 0, 0, 0, 0}));
  EXPECT_EQ(b.lengths, (std::vector<uint64_t>{3, 2, 4}));
  // The total counts real tokens only, 3 + 2 + 4 = 9, and not the 12 cells of the padded batch.
  EXPECT_EQ(b.total, 9u);
  InputBatch narrow(1, 2, 0, 1.5f);
  EXPECT_THROW(narrow.add_row({1, 2, 3}, nullptr), std::logic_error);  // longer than the batch
}

TEST(BatchTranslation, SelectRowsCopiesRowsInAnyOrder) {
  Tensor t = make_tensor(ElementType::float32, Shape({3, 2}), "t");
  // Row r holds 2r and 2r + 1, so the values show which row was copied: rows 2 and 0 give 4, 5, 0,
  // 1.
  for (int i = 0; i < 6; ++i) t.as<float>()[i] = float(i);
  struct Case {
    std::vector<uint64_t> indices;
    std::vector<float> values;
  };
  const std::vector<Case> cases{
      {{2, 0}, {4, 5, 0, 1}},
      {{1, 1, 1}, {2, 3, 2, 3, 2, 3}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    const Tensor r = select_rows(t, c.indices, "picked");
    EXPECT_EQ(r.dim(0), c.indices.size());
    // The second dimension stays 2 even when no row is chosen, so an empty selection is still a
    // usable [0, 2] tensor.
    EXPECT_EQ(r.dim(1), 2u);
    EXPECT_EQ(r.name, "picked");
    EXPECT_EQ(std::vector<float>(r.as<float>(), r.as<float>() + r.elements()), c.values);
  }
  EXPECT_THROW(select_rows(t, std::vector<uint64_t>{3}, "x"), std::exception);
}

// The threshold is read once per process, so each value is read in a fresh copy of this program.
TEST(BatchTranslationDeathTest, RobustThresholdFromTheEnvironment) {
  // The threadsafe style starts the program anew for each death test. A plain fork would inherit a
  // threshold that this process may already have read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;  // null: unset
    double expected;
  };
  // Unset means the default of 1.0, whereas text that is not a number counts as 0. A number
  // followed by other characters is read up to where it stops, so 2.5xyz gives 2.5.
  const Case cases[] = {{nullptr, 1.0}, {"0", 0.0}, {"-2", -2.0}, {"abc", 0.0}, {"2.5xyz", 2.5}, {"", 0.0}};
  for (const Case& c : cases) {
    // The environment is changed inside the statement, which runs in the child process only, so
    // this process and the later cases are unaffected. The child reports its comparison through
    // its exit code.
    EXPECT_EXIT(
        {
          if (c.value) setenv("MERVANE_ROBUST_D", c.value, 1);
          else unsetenv("MERVANE_ROBUST_D");
          std::exit(robust_threshold() == c.expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (c.value ? c.value : "unset");
  }
  // The step from width 2 to width 3 lies at exactly 1.5, with that value belonging to the wider
  // beam.
  EXPECT_EQ(robust_beam_width(1.49), 2u);
  EXPECT_EQ(robust_beam_width(1.5), 3u);
}

TEST(BeamSearch, MatchesTheReferenceDecoderAtWidthsTwoAndThree) {
  SKIP_UNDER_THREAD_SANITIZER();
  const auto model = toy_model();
  const auto& sentences = golden()["sentences"];
  const Transformer& transformer = model->transformer();
  ScratchArena arena(8 << 20);
  // Sentences of one source length at a time, mixing widths 2 and 3 in each search.
  std::map<size_t, std::vector<size_t>> by_length;
  // Grouping by length gives batches without padding, so a difference from the reference cannot
  // come from the mask.
  for (size_t i = 0; i < sentences.size(); ++i) by_length[sentences[i]["source_ids"].size()].push_back(i);
  size_t checked = 0;
  for (const auto& [length, members] : by_length) {
    InputBatch input(members.size(), length, 0, 1.5f);
    std::vector<TargetList> shortlists;
    std::vector<uint64_t> lengths, widths;
    for (size_t k = 0; k < members.size(); ++k) {
      const auto ids = sentences[members[k]]["source_ids"].get<std::vector<uint32_t>>();
      // No list of allowed targets is passed, neither here nor to the search, where each sentence
      // gets a null entry to keep the lists in step.
      input.add_row(ids, nullptr);
      shortlists.push_back(nullptr);
      lengths.push_back(length);
      // Widths alternate by position in the group: 2, 3, 2 and so on. A group of one sentence is
      // searched at width 2 only.
      widths.push_back(2 + k % 2);
    }
    input.finalise();
    // The encoder and the search both read the mask, so the batch has to be finalised before this
    // point.
    const Tensor encoded = encode_batch(transformer, input.batch, input.mask, arena);
    const Histories out = beam_decode(transformer, model->target_side(), encoded, input.mask, shortlists, lengths,
                                      1.5f, widths, arena);
    ASSERT_EQ(out.size(), members.size());
    for (size_t k = 0; k < members.size(); ++k) {
      const auto& s = sentences[members[k]];
      // Each sentence is compared with the reference of its own width, which fails if neighbours
      // of different widths disturb each other's beams.
      EXPECT_EQ(out[k]->target, s[widths[k] == 2 ? "beam2" : "beam3"].get<std::vector<uint32_t>>()) << members[k];
      ++checked;
    }
  }
  // The count shows that the groups covered every sentence, so the test cannot pass by having
  // skipped some.
  EXPECT_EQ(checked, sentences.size());
}

}  // namespace
}  // namespace mervane
