#pragma once
// The conversation as a drop target for files from the desktop. While files are dragged over
// it, a panel that lets the pointer through says where they go; a drop hands the dropped
// files (folders and anything that is not a local regular file left out) to `onFiles`.

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brelo {

class PelsotIcon;

class FileDropArea : public Gtk::Overlay {
 public:
  using FilesHandler = std::function<void(std::vector<std::string> paths)>;
  FileDropArea(std::string roomName, FilesHandler onFiles);
  ~FileDropArea() override;

  // Only a joined member drops files: without it there is neither target nor panel.
  void setAccepting(bool accepting);
  bool accepting() const { return _accepting; }
  bool dragging() const { return _dragging; }
  void setRoomName(const std::string& name);
  // A widget inside the area that takes dropped text (a text field) leaves dragged files to the
  // area: over it, a drag that offers a file list goes on to the area.
  static void passFilesThrough(Gtk::Widget& inner);

  Gtk::Widget& panel() { return _panel; }
  Gtk::Label& panelText() { return _text; }

  // What a drag does, step by step (the toolkit's signals call these).
  void dragEntered();
  void dragLeft();
  void dropped(const std::vector<std::string>& uris);

 private:
  void _setDragging(bool dragging);

  FilesHandler _onFiles;
  bool _accepting = false;
  bool _dragging = false;
  Gtk::Box _panel{Gtk::ORIENTATION_VERTICAL, 12};
  std::unique_ptr<PelsotIcon> _icon;
  Gtk::Label _text;
};

}  // namespace brelo
