#pragma once
// The attach button's menu of the conversation: the attach sheet drawn from its model
// (attach_sheet_model.h), and the route of each key it closes with: photos and videos and files
// from the desktop's chooser through the media send, the creation screens of a poll, a PelsotWheel
// and an expense group, the checklist mode of the composer, the chifoumi challenge (its opponent
// asked in a group) and the chess challenge (its colours asked, direct chats only).

#include <gtkmm.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/task.h"
#include "screens/chat/attach_sheet_model.h"

namespace brelo {

class ChatScreen;
class MatrixService;
class MediaSender;

// The sheet: one row per entry (icon, text, subtitle); "Plus" unfolds the games in place.
class AttachSheet : public Gtk::Box {
 public:
  explicit AttachSheet(AttachSheetModel model);

  AttachSheetModel& model() { return _model; }
  // For tests: the keys of the rows shown, in order, and the row of one key (null when absent).
  std::vector<std::string> keys() const;
  Gtk::Button* row(const std::string& key) const;
  Gtk::Label* subtitleOf(const std::string& key) const;

 private:
  void _add(const AttachRow& item);
  void _fill();
  void _unfold();
  void _choose(const std::string& key);

  AttachSheetModel _model;
  std::vector<std::pair<std::string, Gtk::Button*>> _rows;
  std::vector<std::pair<std::string, Gtk::Label*>> _subtitles;
};

// A sheet of a few choices under a title, each closing it with its key (the chess colours, the
// chifoumi opponent).
class PickSheet : public Gtk::Box {
 public:
  explicit PickSheet(const std::string& title);
  // Adds a row: `leading` (an icon or a picture; may be null), then `text`.
  Gtk::Button& add(const std::string& key, Gtk::Widget* leading, const std::string& text);
  Gtk::Button* row(const std::string& key) const;

 private:
  std::vector<std::pair<std::string, Gtk::Button*>> _rows;
};

class AttachMenu {
 public:
  // The desktop's choosers; tests put their own. Each answers the chosen paths (none: nothing).
  struct Pickers {
    std::function<kit::Task<std::vector<std::string>>(Gtk::Widget& context)> media;  // several
    std::function<kit::Task<std::optional<std::string>>(Gtk::Widget& context)> file;  // one
  };
  static Pickers& pickers();

  // The keys this build has a route for.
  static std::set<std::string> routedKeys();

  AttachMenu(ChatScreen& screen, MatrixService& session, MediaSender& media);

  // Shows the sheet and runs the chosen route; dismissing it does nothing.
  kit::Task<void> attach();

 private:
  kit::Task<void> _route(std::string key);
  kit::Task<void> _sendGallery();
  kit::Task<void> _sendFile();
  kit::Task<void> _push(std::unique_ptr<Gtk::Widget> screen);
  kit::Task<void> _startChifoumi();
  kit::Task<void> _startChess();
  // A route's failure, while the screen is shown: the permission help, or the short message.
  void _failed(std::exception_ptr error);

  ChatScreen& _screen;
  MatrixService& _session;
  MediaSender& _media;
  bool _open = false;  // one sheet at a time
};

}  // namespace brelo
