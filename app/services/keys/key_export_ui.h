#pragma once
// The desktop's side of putting the recovery key away: the in-window share sheet (copy the
// text, save it or the sheet to a file the user picks, open the sheet) and the
// password-manager dialog, whose "Enregistrer" stores the pair in the desktop's Secret Service.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>

#include <memory>
#include <string>

#include "kit/task.h"
#include "kit/task_scope.h"
#include "services/keys/recovery_key_helper.h"

namespace brelo {

class ShareSheet : public Gtk::Box {
 public:
  explicit ShareSheet(ShareItem item);
  ~ShareSheet() override;

  Gtk::Button& copyButton() { return _copy; }
  Gtk::Button& saveButton() { return _save; }
  Gtk::Button& openButton() { return _open; }
  Gtk::Button& closeButton() { return _close; }

 private:
  kit::Task<void> _saveAs();
  ShareItem _item;
  Gtk::Label _subject;
  Gtk::Label _what;
  Gtk::Button _copy, _save, _open, _close;
  kit::TaskScope _scope;  // last: the file choice ends with the sheet
};

// Shows the sheet on the root navigator and completes when it closes.
kit::Task<void> showShareSheet(ShareItem item);

// The pair the dialog hands over when "Enregistrer" is pressed (wiped by its reader).
struct PasswordPair {
  std::string name;
  std::string secret;
  ~PasswordPair();
};

class PasswordManagerDialog : public Gtk::Box {
 public:
  PasswordManagerDialog(const std::string& key, const std::string& userId, std::shared_ptr<PasswordPair> answer);
  ~PasswordManagerDialog() override;

  Gtk::Entry& nameField() { return _name; }
  Gtk::Entry& keyField() { return _key; }
  Gtk::Button& cancelButton() { return _cancel; }
  Gtk::Button& saveButton() { return _save; }

 private:
  std::shared_ptr<PasswordPair> _answer;
  Gtk::Label _title, _text, _nameLabel, _keyLabel;
  Gtk::Entry _name, _key;
  Gtk::Box _buttons{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button _cancel, _save;
  sigc::connection _focusKey;
};

}  // namespace brelo
