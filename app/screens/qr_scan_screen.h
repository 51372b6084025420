#pragma once
// The scanner page of the welcome: reads the other device's verification QR code and closes
// with its bytes. This desktop has no camera scanner yet: the page says so, and reads the code
// from a picture instead, a file the user picks or an image in the clipboard (zbar).

#include <gdkmm/pixbuf.h>
#include <gtkmm/button.h>

#include <optional>
#include <string>
#include <vector>

#include "kit/screen.h"
#include "kit/task.h"

namespace brelo {

// The bytes of the QR codes found in a picture (as the scanner reports them), read on a worker.
// Pictures larger than 4096 pixels on a side are scaled down first.
kit::Task<std::vector<std::string>> readQrCodes(Glib::RefPtr<Gdk::Pixbuf> picture);
// The same from a picture file (JPEG, PNG, GIF or BMP), read within the bounds of the picture
// reader; a file it refuses (unknown format, too large, truncated, corrupt) throws.
kit::Task<std::vector<std::string>> readQrCodesFromFile(std::string path);

class QrScanScreen : public kit::Screen {
 public:
  QrScanScreen();

  // One detection: the first code that is a verification code closes the page with its bytes,
  // unless a code was already accepted.
  void detected(const std::vector<std::string>& codes);
  kit::Task<void> scanFile(std::string path);
  kit::Task<void> scanClipboard();

  bool accepted() const { return _accepted; }
  const std::optional<std::string>& error() const { return _error; }
  Gtk::Button* fileButton() const { return _fileButton; }
  Gtk::Button* pasteButton() const { return _pasteButton; }

 protected:
  std::unique_ptr<Gtk::Widget> build() override;

 private:
  kit::Task<void> _pickFile();

  bool _accepted = false;
  bool _reading = false;
  std::optional<std::string> _error;
  Gtk::Button* _fileButton = nullptr;
  Gtk::Button* _pasteButton = nullptr;
};

}  // namespace brelo
