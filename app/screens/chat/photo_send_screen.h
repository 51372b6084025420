#pragma once
// The photo preview every still picture passes through before it is sent: swipe through the
// pictures, zoom into them, one caption each, remove one, edit one in the image editor.
//
//   std::optional<PhotoList> chosen = co_await nav.push<PhotoList>(std::make_unique<PhotoSendScreen>(photos));
//   // none when the user left with Back; else the pictures to send, captions trimmed

#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textbuffer.h>
#include <gtkmm/textview.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/screen.h"
#include "screens/chat/photo_pager.h"
#include "screens/chat/photo_to_send.h"
#include "views/image_editor/picture.h"

namespace brelo {

class PhotoSendScreen : public kit::Screen {
 public:
  // `photos` holds at least one picture (with none, the page shows nothing and sends nothing).
  explicit PhotoSendScreen(PhotoList photos);
  ~PhotoSendScreen() override;

  // For tests.
  std::size_t currentIndex() const { return _index; }
  const PhotoList& photos() const { return _photos; }
  PhotoPager* pager() const { return _pager; }

  // Largest side decoded for the preview.
  static constexpr int kPreviewSide = 2400;

 protected:
  std::unique_ptr<Gtk::Widget> build() override;

 private:
  void _send();
  kit::Task<void> _edit();
  void _remove();
  void _pageChanged(std::size_t index);
  void _decodeNext();
  kit::Task<void> _decodeStep(std::shared_ptr<PhotoToSend> photo);
  void _showHint();
  void _fitCaption();

  struct Decoded {
    editor::Picture picture;
    std::string failure;
  };

  // Owned.
  PhotoList _photos;
  std::vector<Glib::RefPtr<Gtk::TextBuffer>> _captions;
  std::size_t _index = 0;
  std::map<const PhotoToSend*, Decoded> _decoded;
  bool _decoding = false;
  // Template widgets of the current build.
  PhotoPager* _pager = nullptr;
  Gtk::Label* _title = nullptr;
  Gtk::TextView* _caption = nullptr;
  Gtk::Label* _hint = nullptr;
  Gtk::ScrolledWindow* _captionScroller = nullptr;
  int _captionLine = 1;
  sigc::connection _captionChanged;
  sigc::connection _fitPending;
};

}  // namespace brelo
