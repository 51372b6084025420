/*
 * Looks for a verification QR code in a still picture and closes the page with the bytes of the
 * first one that fits. The picture comes from a file picked in the native dialog or from the
 * clipboard; either way a worker does the decoding and the result ends in detected(), which pops
 * the route or sets the error. The widgets are drawn from _reading and _error, so both are set
 * before rebuild() is called. Once _accepted is true, later detections change nothing.
 */
#include "screens/qr_scan_screen.h"

#include <gdk/gdk.h>
#include <gtkmm/box.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/dialog.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/image.h>
#include <gtkmm/window.h>
#include <gtkmm/label.h>

#include <algorithm>
#include <fstream>

#include "kit/completer.h"
#include "kit/errors.h"
#include "kit/navigator.h"
#include "kit/worker.h"
#include "l10n/tr.h"
#include "matrix/crypto/qr_verification.h"
#include "screens/device_welcome_model.h"
#include "views/image_editor/picture.h"

namespace brelo {

namespace {

// Longest side, in pixels, given to the QR reader. Files are decoded with the same bound, while
// clipboard pictures are brought down to it in codesIn().
constexpr int kLargestSide = 4096;

// 8-bit grey of the picture (0 dark), its alpha over white.
std::vector<std::uint8_t> greyOf(const Glib::RefPtr<Gdk::Pixbuf>& picture) {
  const int w = picture->get_width(), h = picture->get_height(), n = picture->get_n_channels();
  const int stride = picture->get_rowstride();
  const bool alpha = picture->get_has_alpha();
  const guint8* pixels = picture->get_pixels();
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Rows may end in padding, so a row starts at y * stride and not at y * w * n. The casts
      // keep the products out of int range trouble on large pictures.
      const guint8* p = pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * n;
      // The weights add up to 1000, so white stays 255; pure red gives 255 * 299 / 1000 = 76. With
      // fewer than three channels the first sample is already the grey.
      int value = n >= 3 ? (p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000 : p[0];
      // Blends over white: alpha 0 gives 255 whatever the colour, and black at alpha 128 gives 255
      // * 127 / 255 = 127. Without this, transparent margins could read as dark.
      if (alpha && n == 4) value = (value * p[3] + 255 * (255 - p[3])) / 255;
      // The result is packed, w bytes a row without padding, so width and height are enough to
      // describe it to the reader.
      grey[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(value);
    }
  return grey;
}

std::vector<std::string> codesIn(Glib::RefPtr<Gdk::Pixbuf> picture) {
  // No picture, or an empty one, counts as "no code" and not as an error.
  if (!picture || picture->get_width() < 1 || picture->get_height() < 1) return {};
  const int largest = std::max(picture->get_width(), picture->get_height());
  if (largest > kLargestSide) {
    // One factor for both sides keeps the proportions: 8192 x 2048 gives 0.5, hence 4096 x 1024.
    // The floor of 1 matters for thin strips: 16384 x 2 would otherwise end with a height of 0.
    const double scale = static_cast<double>(kLargestSide) / largest;
    picture = picture->scale_simple(std::max(1, static_cast<int>(picture->get_width() * scale)),
                                    std::max(1, static_cast<int>(picture->get_height() * scale)),
                                    Gdk::INTERP_BILINEAR);
  }
  auto code = matrix::crypto::readQrCode(greyOf(picture), picture->get_width(), picture->get_height());
  if (!code) return {};
  return {*code};
}

}  // namespace

kit::Task<std::vector<std::string>> readQrCodes(Glib::RefPtr<Gdk::Pixbuf> picture) {
  // The job holds its own reference to the picture, which keeps the pixels alive while the worker
  // reads them.
  auto job = [picture] { return codesIn(picture); };
  co_return co_await kit::onWorker(std::move(job));
}

kit::Task<std::vector<std::string>> readQrCodesFromFile(std::string path) {
  auto job = [path] {
    // The bounded picture reader: a common picture format only, its declared size checked
    // before any pixel is allocated, scaled while it loads to the largest side the scanner reads.
    const editor::DecodeLimits limits;
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("unreadable file");
    std::string bytes;
    // One byte more than the limit lets an oversized file be told from one that just fits, without
    // reading the rest of it.
    bytes.resize(limits.maxBytes + 1);
    file.read(bytes.data(), std::streamsize(bytes.size()));
    // A file shorter than the buffer ends with eof and fail set, which is the normal case; only
    // bad() means the read itself broke.
    if (file.bad()) throw std::runtime_error("unreadable file");
    // Cuts the buffer to the bytes really read, dropping the zero filling.
    bytes.resize(std::size_t(file.gcount()));
    const editor::Picture decoded = editor::decodePicture(bytes, kLargestSide, limits);
    GdkPixbuf* raw = gdk_pixbuf_get_from_surface(decoded.surface(), 0, 0, decoded.width(), decoded.height());
    if (!raw) throw std::bad_alloc();
    // The cairo surface was copied into a new pixbuf that belongs to the caller; false makes the
    // wrapper take over that reference instead of adding one.
    return codesIn(Glib::wrap(raw, false));
  };
  co_return co_await kit::onWorker(std::move(job));
}

QrScanScreen::QrScanScreen() { rebuild(); }

void QrScanScreen::detected(const std::vector<std::string>& codes) {
  if (_accepted) return;
  for (const auto& code : codes) {
    if (auto bytes = matrixQrBytes(code)) {
      // Set before the route is popped, so another detection arriving meanwhile returns at the top
      // and cannot close the page twice.
      _accepted = true;
      if (auto* nav = navigator()) nav->popRouteOf(*this, *bytes);
      return;
    }
  }
  // Reached with an empty list as well as with codes that are not verification codes; the user
  // gets the same message for both.
  _error = tr("Aucun code de vérification dans cette image.");
  rebuild();
}

kit::Task<void> QrScanScreen::scanFile(std::string path) {
  _reading = true;
  _error.reset();
  // Drawn before the first wait, so both buttons are already insensitive while the file is read.
  rebuild();
  std::vector<std::string> codes;
  std::optional<std::string> failure;
  try {
    codes = co_await readQrCodesFromFile(path);
  } catch (const kit::Cancelled&) {
    // Caught ahead of std::exception so that a cancellation goes on to the caller and never turns
    // into an error message on the page.
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Lowered before detected(), whose rebuild must draw the buttons usable again.
  _reading = false;
  if (failure) {
    _error = tr("Aucun code de vérification dans cette image.");
    rebuild();
    co_return;
  }
  detected(codes);
  if (!_accepted) rebuild();
}

kit::Task<void> QrScanScreen::scanClipboard() {
  auto clipboard = Gtk::Clipboard::get();
  kit::Completer<Glib::RefPtr<Gdk::Pixbuf>> image;
  // GTK answers through a callback, at once or later; the completer turns that answer into
  // something the coroutine can wait for.
  clipboard->request_image([image](const Glib::RefPtr<Gdk::Pixbuf>& picture) mutable { image.complete(picture); });
  _reading = true;
  _error.reset();
  rebuild();
  auto picture = co_await image.wait();
  std::vector<std::string> codes;
  // A clipboard without an image yields a null picture: the list stays empty and detected() shows
  // its message.
  if (picture) codes = co_await readQrCodes(picture);
  _reading = false;
  detected(codes);
  if (!_accepted) rebuild();
}

kit::Task<void> QrScanScreen::_pickFile() {
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  auto chooser = Gtk::FileChooserNative::create(tr("Scanne le code de l’autre téléphone"),
                                                Gtk::FILE_CHOOSER_ACTION_OPEN);
  if (window) chooser->set_transient_for(*window);
  auto filter = Gtk::FileFilter::create();
  // The formats the picture reader takes.
  for (const char* type : {"image/jpeg", "image/png", "image/gif", "image/bmp"}) filter->add_mime_type(type);
  chooser->add_filter(filter);
  kit::Completer<int> answer;
  // The local chooser reference lives in the coroutine's frame until the answer comes; GTK does
  // not keep a native dialog alive by itself.
  chooser->signal_response().connect([answer](int response) mutable { answer.complete(response); });
  chooser->show();
  const int response = co_await answer.wait();
  if (response != Gtk::RESPONSE_ACCEPT) co_return;
  const std::string path = chooser->get_filename();
  // The name is empty when the chosen file has no local path; the page then stays as it was.
  if (!path.empty()) co_await scanFile(path);
}

std::unique_ptr<Gtk::Widget> QrScanScreen::build() {
  // The old buttons go with the previous build, so their pointers are cleared before new ones are
  // made.
  _fileButton = _pasteButton = nullptr;
  auto column = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  column->set_border_width(24);
  auto* header = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  auto* back = Gtk::manage(new Gtk::Button());
  back->set_image_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_BUTTON);
  back->set_relief(Gtk::RELIEF_NONE);
  back->signal_clicked().connect([this] {
    if (auto* nav = navigator()) nav->popRouteOf(*this);
  });
  header->pack_start(*back, false, false);
  auto* title = Gtk::manage(new Gtk::Label(tr("Scanne le code de l’autre téléphone")));
  title->get_style_context()->add_class("title-medium");
  title->set_line_wrap(true);
  title->set_xalign(0);
  header->pack_start(*title, true, true);
  column->pack_start(*header, false, false);

  // The scanner view: no camera here, so a picture of the code stands in for it.
  auto* body = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12));
  body->set_valign(Gtk::ALIGN_CENTER);
  auto* icon = Gtk::manage(new Gtk::Image());
  icon->set_from_icon_name("camera-disabled-symbolic", Gtk::ICON_SIZE_DIALOG);
  icon->set_pixel_size(64);
  body->pack_start(*icon, false, false);
  auto* none = Gtk::manage(new Gtk::Label(tr("Aucune caméra sur ce téléphone.")));
  none->set_line_wrap(true);
  body->pack_start(*none, false, false);
  _fileButton = Gtk::manage(new Gtk::Button(tr("Choisir une image du code…")));
  _fileButton->signal_clicked().connect([this] { start(_pickFile(), "scanner"); });
  _pasteButton = Gtk::manage(new Gtk::Button(tr("Coller l’image du code")));
  _pasteButton->signal_clicked().connect([this] { start(scanClipboard(), "scanner"); });
  // Both follow the same flag: a file and a clipboard read cannot be started from here at the same
  // time.
  _fileButton->set_sensitive(!_reading);
  _pasteButton->set_sensitive(!_reading);
  body->pack_start(*_fileButton, false, false);
  body->pack_start(*_pasteButton, false, false);
  if (_error) {
    auto* error = Gtk::manage(new Gtk::Label(*_error));
    error->set_line_wrap(true);
    error->get_style_context()->add_class("field-error");
    body->pack_start(*error, false, false);
  }
  column->pack_start(*body, true, true);
  column->show_all();
  return column;
}

}  // namespace brelo
