// The exported interface: C strings become valid UTF-8, blank texts never reach the engine, the one
// service of the process is created on first need, and every engine failure becomes a null result.
#include "interface/pelsot.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "interface/mervane_wrapper.h"
#include "interface/text_rules.h"

namespace {

// The process's service: created by the first call that needs it, retried after a failed creation, and
// never destroyed. Callers that need it while it is being created wait on the mutex.
std::mutex service_mutex;
mervane_service* service = nullptr;

mervane_service* shared_service() {
  std::lock_guard lock(service_mutex);
  if (service == nullptr) {
    service = mervane_service_new(2, 0);
    if (service == nullptr) std::fprintf(stderr, "Failed to create mervane service: %s\n", mervane_last_error());
  }
  return service;
}

char* copy_of(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace

extern "C" {

void* pelsot_charger(const char* model, const char* vocabulary, const char* shortlist) {
  if (model == nullptr || vocabulary == nullptr || shortlist == nullptr) return nullptr;
  if (!pelsot::valid_utf8(model) || !pelsot::valid_utf8(vocabulary) || !pelsot::valid_utf8(shortlist)) return nullptr;
  mervane_model* engine_model = mervane_model_new(model, vocabulary, shortlist, nullptr, 0, 0, 0, 0, nullptr);
  if (engine_model == nullptr) return nullptr;
  auto* cell = static_cast<mervane_model**>(std::malloc(sizeof(mervane_model*)));
  if (cell == nullptr) {
    mervane_model_free(engine_model);
    return nullptr;
  }
  *cell = engine_model;
  return cell;
}

char* pelsot_traduire(void* model, const char* text) {
  const std::string_view input = text != nullptr && pelsot::valid_utf8(text) ? std::string_view(text) : std::string_view();
  if (model == nullptr || pelsot::blank(input)) return copy_of(input);
  mervane_service* s = shared_service();
  if (s == nullptr) return nullptr;
  const std::string owned(input);
  const char* texts[] = {owned.c_str()};
  mervane_response* records =
      mervane_service_translate(s, *static_cast<mervane_model**>(model), texts, 1, 0, nullptr, nullptr, nullptr);
  if (records == nullptr) {
    std::fprintf(stderr, "mervane translation failed: %s\n", mervane_last_error());
    return nullptr;
  }
  const std::string target = pelsot::to_valid_utf8(records[0].target ? records[0].target : "");
  mervane_responses_free(records, 1);
  return copy_of(target);
}

void pelsot_liberer(void* model) {
  if (model == nullptr) return;
  auto* cell = static_cast<mervane_model**>(model);
  mervane_model_free(*cell);
  std::free(cell);
}

void pelsot_liberer_texte(char* text) { std::free(text); }

}  // extern "C"
