#pragma once
// The state of the wheel creation form, without widgets: an optional question, 2 to 20 choices
// of at most 40 characters (as the user sees them: an emoji counts one), whether the wheel may be
// spun again, and the send.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/notifier.h"
#include "kit/task.h"
#include "services/games/wheel_service.h"

namespace brelo::wheel {

inline constexpr std::size_t kWheelMaxOptions = 20;
inline constexpr std::size_t kWheelOptionMaxLength = 40;

// The number of characters as the user sees them (grapheme clusters).
std::size_t visibleLength(const std::string& text);
// The text cut to at most `max` visible characters (invalid UTF-8 made valid first).
std::string cutToVisible(const std::string& text, std::size_t max);
// The text of a failure as the user reads it after a label.
std::string failureText(std::exception_ptr error);

class WheelCreateModel : public kit::ChangeNotifier {
 public:
  // Posts the wheel; raises the send's failure.
  using Send = std::function<kit::Task<void>(games::Wheel)>;
  explicit WheelCreateModel(Send send) : _send(std::move(send)) {}

  const std::string& question() const { return _question; }
  const std::vector<std::string>& options() const { return _options; }
  bool respin() const { return _respin; }
  bool sending() const { return _sending; }
  const std::optional<std::string>& error() const { return _error; }

  // The options trimmed, blank ones left out, in field order.
  std::vector<std::string> texts() const;
  // What the preview dial shows: the texts when there are at least two, else two placeholders.
  std::vector<std::string> previewOptions() const;
  bool canAdd() const { return _options.size() < kWheelMaxOptions && !_sending; }
  bool canRemove() const { return _options.size() >= 3; }
  std::string hint(std::size_t index) const;
  std::string addLabel() const;
  std::string respinSubtitle() const;

  void setQuestion(std::string text);
  void setOption(std::size_t index, std::string text);
  void addOption();
  void removeOption(std::size_t index);
  void setRespin(bool on);

  // Validates and posts; true when the wheel was sent (the page then closes, still sending).
  kit::Task<bool> send();

 private:
  Send _send;
  std::string _question;
  std::vector<std::string> _options{"", ""};
  bool _respin = true;
  bool _sending = false;
  std::optional<std::string> _error;
};

}  // namespace brelo::wheel
