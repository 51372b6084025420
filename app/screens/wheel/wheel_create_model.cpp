/*
 * Holds the creation form's values, limits them and posts the wheel through the function given at
 * construction. Setters store the text and notify, and listeners then read the getters again.
 * Lengths are counted in grapheme clusters found by Pango, so a cut never falls inside an emoji.
 * While a send runs, fields can be neither added nor removed and a second send is refused.
 */
#include "screens/wheel/wheel_create_model.h"

#include <glib.h>
#include <pango/pango.h>

#include <vector>

#include "kit/errors.h"
#include "l10n/tr.h"
#include "matrix/matrix_error.h"

namespace brelo::wheel {

namespace {

// With an explicit length GLib also rejects NUL bytes, and the repair replaces them, so building a
// string from the C pointer does not lose the tail.
std::string validUtf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

// Byte offsets of the grapheme boundaries of valid UTF-8 text, the end included.
std::vector<std::size_t> boundaries(const std::string& text) {
  const glong chars = g_utf8_strlen(text.data(), static_cast<gssize>(text.size()));
  // Pango fills one entry per character plus one for the end position.
  std::vector<PangoLogAttr> attrs(static_cast<std::size_t>(chars) + 1);
  pango_get_log_attrs(text.data(), static_cast<int>(text.size()), -1, pango_language_get_default(), attrs.data(),
                      static_cast<int>(attrs.size()));
  std::vector<std::size_t> out;
  const char* p = text.data();
  for (glong i = 0; i <= chars; ++i) {
    // Position 0 is skipped, so the entry count is the cluster count and entry k - 1 is the byte
    // length of the first k clusters. For "é🍕", with é as one code point, the result is {2, 6}.
    if (i > 0 && attrs[static_cast<std::size_t>(i)].is_cursor_position) out.push_back(static_cast<std::size_t>(p - text.data()));
    if (i < chars) p = g_utf8_next_char(p);
  }
  return out;
}

// g_strstrip works in place, hence the copy. It strips ASCII white space only.
std::string trim(const std::string& text) {
  gchar* copy = g_strdup(text.c_str());
  std::string out = g_strstrip(copy);
  g_free(copy);
  return out;
}

}  // namespace

std::size_t visibleLength(const std::string& text) { return boundaries(validUtf8(text)).size(); }

std::string cutToVisible(const std::string& text, std::size_t max) {
  std::string valid = validUtf8(text);
  auto b = boundaries(valid);
  if (b.size() <= max) return valid;
  // With max 40, b[39] is the end of the 40th cluster. Zero is handled apart because max - 1 would
  // wrap around.
  return max == 0 ? std::string() : valid.substr(0, b[max - 1]);
}

// Rethrowing is the way to find the type behind the pointer, which must not be null. A Matrix
// error without a message falls back to its code.
std::string failureText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const matrix::MatrixError& e) {
    return !e.message().empty() ? e.message() : e.errcode();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "erreur inconnue";
}

std::vector<std::string> WheelCreateModel::texts() const {
  std::vector<std::string> out;
  for (const auto& o : _options) {
    std::string t = trim(o);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> WheelCreateModel::previewOptions() const {
  auto t = texts();
  if (t.size() >= 2) return t;
  return {"\U0001F54A\uFE0F", "\U0001F3A1"};
}

std::string WheelCreateModel::hint(std::size_t index) const {
  return tr("Choix {v0} (emojis bienvenus 🍕)", {{"v0", std::to_string(index + 1)}});
}

std::string WheelCreateModel::addLabel() const {
  return tr("Ajouter un choix ({length}/{wheelMaxOptions})",
            {{"length", std::to_string(_options.size())}, {"wheelMaxOptions", std::to_string(kWheelMaxOptions)}});
}

std::string WheelCreateModel::respinSubtitle() const {
  return _respin ? tr("Chacun peut la refaire tourner autant qu’il veut") : tr("Un seul tirage : le verdict est sans appel");
}

void WheelCreateModel::setQuestion(std::string text) {
  _question = validUtf8(text);
  notifyListeners();
}

void WheelCreateModel::setOption(std::size_t index, std::string text) {
  if (index >= _options.size()) return;
  std::string cut = cutToVisible(text, kWheelOptionMaxLength);
  // A 41st character is cut back to the stored text, so nobody is notified; the field has to
  // correct itself.
  if (cut == _options[index]) return;
  _options[index] = std::move(cut);
  notifyListeners();
}

void WheelCreateModel::addOption() {
  if (!canAdd()) return;
  _options.emplace_back();
  notifyListeners();
}

void WheelCreateModel::removeOption(std::size_t index) {
  if (!canRemove() || index >= _options.size() || _sending) return;
  _options.erase(_options.begin() + static_cast<std::ptrdiff_t>(index));
  notifyListeners();
}

void WheelCreateModel::setRespin(bool on) {
  if (on == _respin) return;
  _respin = on;
  notifyListeners();
}

kit::Task<bool> WheelCreateModel::send() {
  if (_sending) co_return false;
  // The check comes before _sending is set, so a refused form stays editable.
  auto options = texts();
  if (options.size() < 2) {
    _error = tr("Il faut au moins deux choix sur la roue.");
    notifyListeners();
    co_return false;
  }
  _sending = true;
  _error.reset();
  notifyListeners();
  games::Wheel wheel;
  wheel.title = trim(_question);
  wheel.options = std::move(options);
  wheel.respin = _respin;
  std::exception_ptr failure;
  try {
    co_await _send(std::move(wheel));
  } catch (const kit::Cancelled&) {
    // A cancellation is not a failed send: it goes to the caller without an error text.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  // _sending stays true after success, so the wheel cannot be posted twice before the page closes.
  if (!failure) co_return true;
  _sending = false;
  _error = tr("La roue n’a pas pu être envoyée : {e}", {{"e", failureText(failure)}});
  notifyListeners();
  co_return false;
}

}  // namespace brelo::wheel
