/*
 * Shows the chosen pictures one page at a time, each with its own caption buffer, and hands the
 * shared list back through the navigator when the user sends. One index addresses both `_photos`
 * and `_captions`, so a removal erases from both. `build()` makes the widgets and ends in
 * `_pageChanged`, which also runs when the pager reports a new page: it binds that page's caption
 * and asks `_decodeNext` for pictures. Decoding runs on a worker, one picture at a time, and a
 * finished step starts the next. Removing or editing a picture drops its `_decoded` entry and
 * rebuilds the page.
 */
#include "screens/chat/photo_send_screen.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>

#include <algorithm>

#include "kit/errors.h"
#include "kit/navigator.h"
#include "kit/worker.h"
#include "l10n/langue.h"
#include "l10n/tr.h"
#include "views/image_editor/editor_widgets.h"
#include "views/image_editor/image_editor.h"
#include "views/pelsot_icon.h"

namespace brelo {

PhotoSendScreen::PhotoSendScreen(PhotoList photos) : _photos(std::move(photos)) {
  set_name("brelo-photo-send");
  editor::installEditorStyle();
  get_style_context()->add_class("photo-send");
  for (const auto& photo : _photos) {
    // The buffers are made once here and outlive each build, so text typed under one picture is
    // still there after a swipe, a removal or an edit.
    auto buffer = Gtk::TextBuffer::create();
    buffer->set_text(photo->caption);
    _captions.push_back(buffer);
  }
  rebuild();
}

// Both callbacks capture this screen, and the idle one belongs to the main loop rather than to a
// widget, so neither may stay connected.
PhotoSendScreen::~PhotoSendScreen() {
  _captionChanged.disconnect();
  _fitPending.disconnect();
}

void PhotoSendScreen::_decodeNext() {
  if (_decoding || _photos.empty()) return;
  // The picture on show first, then its neighbours; the others are let go, so at most three
  // decoded pictures are held, and one decodes at a time.
  const std::size_t first = _index ? _index - 1 : 0, last = std::min(_index + 1, _photos.size() - 1);
  // With `_index` 3 of 5 pictures the window is 2 to 4; at index 0 it is 0 to 1. Entries are
  // matched by address, and `erase` returns the next iterator so the walk can go on.
  for (auto it = _decoded.begin(); it != _decoded.end();) {
    bool near = false;
    for (std::size_t i = first; i <= last; ++i) near = near || _photos[i].get() == it->first;
    it = near ? std::next(it) : _decoded.erase(it);
  }
  for (std::size_t i : {_index, _index + 1, _index ? _index - 1 : _index}) {
    if (i >= _photos.size()) continue;
    // Looking the entry up creates an empty one, which counts as still to decode. A stored failure
    // is not tried again until the entry is erased.
    auto& entry = _decoded[_photos[i].get()];
    if (entry.picture || !entry.failure.empty()) continue;
    _decoding = true;
    start(_decodeStep(_photos[i]), "aperçu des photos");
    return;
  }
}

kit::Task<void> PhotoSendScreen::_decodeStep(std::shared_ptr<PhotoToSend> photo) {
  // The worker reads its own copy, since an edit can replace `photo->bytes` meanwhile; the copy
  // kept here also tells afterwards whether that happened.
  std::string bytes = photo->bytes;
  std::string failure;
  editor::Picture picture;
  try {
    auto job = [bytes] { return editor::decodePicture(bytes, kPreviewSide); };
    picture = co_await kit::onWorker(std::move(job));
  } catch (const editor::PictureError& e) {
    failure = e.what();
  } catch (const std::bad_alloc&) {
    failure = tr("Cette image est trop grande.");
  } catch (const kit::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Cleared before the `_decodeNext` call below, which returns at once while it is set.
  _decoding = false;
  // An edit while it decoded asks for the new bytes; a removed picture is not kept.
  const bool listed = std::find(_photos.begin(), _photos.end(), photo) != _photos.end();
  if (listed && photo->bytes == bytes) {
    auto& entry = _decoded[photo.get()];
    entry.picture = picture;
    entry.failure = failure;
    if (_pager) _pager->queue_draw();
  }
  _decodeNext();
}

void PhotoSendScreen::_pageChanged(std::size_t index) {
  if (_photos.empty()) return;
  _index = std::min(index, _photos.size() - 1);
  if (_title) _title->set_text(photo_send::title(_index, _photos.size()));
  if (_caption) {
    // Only the buffer on show reports its changes, so the link to the former page's buffer is cut
    // before the swap.
    _captionChanged.disconnect();
    _caption->set_buffer(_captions[_index]);
    _captionChanged = _captions[_index]->signal_changed().connect([this] { _showHint(); });
    _showHint();
  }
  _decodeNext();
}

void PhotoSendScreen::_showHint() {
  if (_hint && _caption) _hint->set_visible(_caption->get_buffer()->size() == 0);
  _fitCaption();
}

void PhotoSendScreen::_fitCaption() {
  // Several requests before the loop is idle share one pass; returning false below ends it and
  // lets the next request connect again.
  if (_fitPending.connected()) return;
  // Once the field has laid out its lines: as high as they are, from one line to four.
  _fitPending = Glib::signal_idle().connect([this] {
    if (!_caption || !_captionScroller) return false;
    int y = 0, height = 0;
    _caption->get_line_yrange(_caption->get_buffer()->end(), y, height);
    // With a line of 18 pixels, three lines give 54, and six lines give 108, cut to 72.
    const int wanted = std::clamp(y + height, _captionLine, 4 * _captionLine);
    // Setting a height leads to a new allocation, which calls `_fitCaption` again; the comparison
    // ends that circle.
    if (_captionScroller->get_min_content_height() != wanted) {
      // GTK refuses a minimum above the current maximum, so growing from 18 to 54 needs the
      // maximum lifted first.
      _captionScroller->set_max_content_height(-1);
      _captionScroller->set_min_content_height(wanted);
      _captionScroller->set_max_content_height(wanted);
    }
    return false;
  });
}

void PhotoSendScreen::_send() {
  // Captions live in the buffers until now; Back leaves the `caption` fields as they were.
  for (std::size_t i = 0; i < _photos.size(); ++i) _photos[i]->caption = photo_send::trimCaption(_captions[i]->get_text().raw());
  if (auto* nav = navigator()) nav->popRouteOf(*this, _photos);
}

void PhotoSendScreen::_remove() {
  if (_photos.size() < 2) return;
  // The cache is keyed by the raw address, so its entry goes before the list lets the picture go.
  _decoded.erase(_photos[_index].get());
  _photos.erase(_photos.begin() + std::ptrdiff_t(_index));
  _captions.erase(_captions.begin() + std::ptrdiff_t(_index));
  _index = photo_send::indexAfterRemoval(_index, _photos.size());
  rebuild();
}

kit::Task<void> PhotoSendScreen::_edit() {
  auto* nav = navigator();
  if (!nav || _photos.empty()) co_return;
  // Held by shared pointer across the wait, so the result goes to this picture whatever `_index`
  // is by then.
  auto photo = _photos[_index];
  editor::EditorTexts texts = Langue::english() ? editor::EditorTexts::english() : editor::EditorTexts::french();
  auto page = std::make_unique<editor::ImageEditor>(photo->bytes, texts);
  std::optional<std::string> edited = co_await nav->push<std::string>(std::move(page));
  if (!edited) co_return;
  photo->bytes = std::move(*edited);
  photo->name = photo_send::editedName(photo->name);
  photo->mimeType = "image/jpeg";
  // The address is unchanged after an edit, so the old preview would still be found under it if
  // not erased.
  _decoded.erase(photo.get());
  rebuild();
}

std::unique_ptr<Gtk::Widget> PhotoSendScreen::build() {
  _captionChanged.disconnect();
  _fitPending.disconnect();
  auto column = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  column->get_style_context()->add_class("photo-send");

  // The bar: back, title, then delete (several pictures) and edit.
  auto* bar = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  bar->set_border_width(8);
  auto* back = editor::iconButton("go-previous-symbolic", tr("Retour"), "brelo-photo-back");
  back->signal_clicked().connect([this] {
    if (auto* nav = navigator()) nav->popRouteOf(*this);
  });
  _title = Gtk::manage(new Gtk::Label(photo_send::title(_index, _photos.size())));
  _title->set_name("brelo-photo-title");
  _title->get_style_context()->add_class("title-large");
  _title->set_xalign(0);
  bar->pack_start(*back, Gtk::PACK_SHRINK);
  bar->pack_start(*_title, Gtk::PACK_EXPAND_WIDGET);
  if (_photos.size() > 1) {
    auto* remove = editor::iconButton("user-trash-symbolic", tr("Retirer cette photo"), "brelo-photo-remove");
    remove->signal_clicked().connect([this] { _remove(); });
    bar->pack_start(*remove, Gtk::PACK_SHRINK);
  }
  auto* edit = editor::iconButton("document-edit-symbolic", tr("Recadrer, dessiner, écrire"), "brelo-photo-edit");
  edit->signal_clicked().connect([this] { start(_edit(), "retouche de photo"); });
  bar->pack_start(*edit, Gtk::PACK_SHRINK);
  column->pack_start(*bar, Gtk::PACK_SHRINK);

  // The pictures; the one on show stays while the page is built again and its picture decodes.
  editor::Picture previous = _pager ? _pager->lastShown() : editor::Picture();
  // The pager looks pictures up through these callbacks at each call, so a decode only has to
  // store its entry and ask for a redraw. Until then both give an empty value.
  _pager = Gtk::manage(new PhotoPager(
      _photos.size(), _index,
      [this](std::size_t i) {
        if (i >= _photos.size()) return editor::Picture();
        auto it = _decoded.find(_photos[i].get());
        return it == _decoded.end() ? editor::Picture() : it->second.picture;
      },
      [this](std::size_t i) {
        if (i >= _photos.size()) return std::string();
        auto it = _decoded.find(_photos[i].get());
        return it == _decoded.end() ? std::string() : it->second.failure;
      }));
  _pager->setLastShown(previous);
  _pager->onPageChanged = [this](std::size_t i) { _pageChanged(i); };
  column->pack_start(*_pager, Gtk::PACK_EXPAND_WIDGET);

  // The bottom row: crop and rotate, the caption, send.
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  row->set_border_width(10);
  auto* crop = editor::iconButton("object-rotate-right-symbolic", tr("Recadrer, dessiner, écrire"), "brelo-photo-crop");
  crop->set_valign(Gtk::ALIGN_END);
  crop->signal_clicked().connect([this] { start(_edit(), "retouche de photo"); });
  auto* pillBox = Gtk::manage(new Gtk::Box());
  pillBox->get_style_context()->add_class("caption-pill");
  pillBox->set_valign(Gtk::ALIGN_END);
  auto* pill = Gtk::manage(new Gtk::Overlay());
  pillBox->pack_start(*pill, Gtk::PACK_EXPAND_WIDGET);
  auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
  // No scroll bar: its least length would make a one-line field three lines high. The field
  // still scrolls to its cursor and with the wheel past four lines.
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_EXTERNAL);
  _captionScroller = scroller;
  _caption = Gtk::manage(new Gtk::TextView());
  _caption->set_name("brelo-photo-caption");
  _caption->set_wrap_mode(Gtk::WRAP_WORD_CHAR);
  _caption->set_input_hints(Gtk::INPUT_HINT_UPPERCASE_SENTENCES);
  _caption->set_accepts_tab(false);
  // From one line to four, then it scrolls (`_fitCaption`).
  _captionLine = std::max(1, _caption->create_pango_layout("Ag")->get_logical_extents().get_height() / PANGO_SCALE);
  scroller->set_min_content_height(_captionLine);
  // A new width wraps the text differently without any change in the buffer, so the height is
  // fitted on allocation too.
  _caption->signal_size_allocate().connect([this](Gtk::Allocation&) { _fitCaption(); });
  scroller->add(*_caption);
  _hint = Gtk::manage(new Gtk::Label(tr("Ajouter une légende…")));
  _hint->set_name("brelo-photo-caption-hint");
  _hint->set_xalign(0);
  _hint->set_opacity(0.6);
  _hint->set_halign(Gtk::ALIGN_START);
  _hint->set_valign(Gtk::ALIGN_START);
  pill->add(*scroller);
  pill->add_overlay(*_hint);
  pill->set_overlay_pass_through(*_hint, true);
  auto* send = Gtk::manage(new Gtk::Button());
  send->set_name("brelo-photo-send-button");
  send->get_style_context()->add_class("editor-icon");
  send->set_relief(Gtk::RELIEF_NONE);
  send->set_tooltip_text(tr("Envoyer"));
  send->set_valign(Gtk::ALIGN_END);
  send->add(*Gtk::manage(new PelsotIcon(PelsotPose::send, 44)));
  send->signal_clicked().connect([this] { _send(); });
  row->pack_start(*crop, Gtk::PACK_SHRINK);
  row->pack_start(*pillBox, Gtk::PACK_EXPAND_WIDGET);
  row->pack_start(*send, Gtk::PACK_SHRINK);
  column->pack_start(*row, Gtk::PACK_SHRINK);

  column->show_all();
  // After `show_all`, which would otherwise bring the hint back over a caption that has text.
  _pageChanged(_index);
  return column;
}

}  // namespace brelo
