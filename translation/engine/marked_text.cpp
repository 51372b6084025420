#include "engine/marked_text.h"

#include <stdexcept>

namespace mervane {

MarkedText::MarkedText() : offsets{0, 0}, gaps{0} {}

MarkedText::MarkedText(std::string t) : text(std::move(t)), offsets{0, text.size()}, gaps{0} {}

void MarkedText::record_sentence(std::span<const std::string_view> words, size_t end) {
  // Word views must lie inside the text and in order, or the tokens would no longer tile it.
  const char* base = text.data();
  size_t floor = offsets[offsets.size() - 2];
  offsets.pop_back();
  for (std::string_view word : words) {
    size_t begin = static_cast<size_t>(word.data() - base);
    if (word.data() < base || begin < floor || begin + word.size() > text.size()) {
      throw std::out_of_range("[mervane] sentence word outside its text or out of order");
    }
    offsets.push_back(begin);
    floor = begin;
  }
  gaps.push_back(offsets.size());
  if (!words.empty()) {
    end = static_cast<size_t>(words.back().data() - base) + words.back().size();
  }
  if (end < floor || end > text.size()) throw std::out_of_range("[mervane] sentence end outside its text");
  offsets.push_back(end);
  offsets.push_back(text.size());
}

void MarkedText::append_sentence(std::string_view gap_text, std::span<const std::string_view> words) {
  text.append(gap_text);
  offsets.back() = text.size();
  if (!words.empty()) {
    // Offsets follow where each word sits in the decoded string, so anything the decoder put between
    // two pieces stays inside the token before it.
    const char* first = words.front().data();
    const char* last_end = words.back().data() + words.back().size();
    size_t base = text.size();
    for (size_t k = 1; k < words.size(); ++k) {
      offsets.push_back(base + static_cast<size_t>(words[k].data() - first));
    }
    text.append(first, static_cast<size_t>(last_end - first));
  }
  offsets.push_back(text.size());
  gaps.push_back(offsets.size() - 1);
  offsets.push_back(text.size());
}

void MarkedText::append_ending(std::string_view gap_text) {
  text.append(gap_text);
  offsets.back() = text.size();
}

std::string_view MarkedText::token(size_t t) const {
  return std::string_view(text).substr(offsets[t], offsets[t + 1] - offsets[t]);
}

std::string_view MarkedText::sentence(size_t i) const {
  size_t begin = offsets[gaps[i] + 1];
  size_t end = offsets[gaps[i + 1]];
  return std::string_view(text).substr(begin, end - begin);
}

}  // namespace mervane
