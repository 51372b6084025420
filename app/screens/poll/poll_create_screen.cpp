/*
 * Shows the poll creation form and ties its widgets to a `PollCreateModel`. Widget signals call
 * the model's setters, and the model's listener either rebuilds the whole page or updates a few
 * labels in place, depending on whether the page's structure has changed. `build` records the
 * state it drew from, which the listener compares with the model on the next change. Choosing a
 * picture and sending run as coroutines: the first reads the file on a worker and hands it to the
 * model, the second leaves the page once the model reports success.
 */
#include "screens/poll/poll_create_screen.h"

#include "kit/completer.h"
#include "kit/navigator.h"
#include "kit/worker.h"
#include "l10n/tr.h"
#include "matrix/client.h"
#include "services/tools/tool_room_ops.h"
#include "theme/pelsot_theme.h"
#include "views/pelsot_icon.h"
#include "views/pelsot_loader.h"

namespace brelo::poll {

namespace {

// In pixels. The preview is decoded at up to twice this height, so a change here also changes the
// decoding limit in `pickImage`.
constexpr int kPictureHeight = 160;

Gtk::Label* leftLabel(const std::string& text, const char* style = nullptr) {
  auto* l = Gtk::manage(new Gtk::Label(text));
  l->set_halign(Gtk::ALIGN_START);
  l->set_xalign(0);
  l->set_line_wrap(true);
  if (style) l->get_style_context()->add_class(style);
  return l;
}

}  // namespace

// The client is kept by reference inside the model's send function, so it must outlive this
// screen. The room id is copied into that function.
PollCreateScreen::PollCreateScreen(matrix::Client& client, std::string roomId)
    : _model([&client, roomId](tools::Poll poll, std::optional<PollPicture> picture) -> kit::Task<void> {
        // The bytes and the name are filled together or both left empty, so a name is never passed
        // without its picture.
        std::optional<std::string> bytes, name;
        if (picture) {
          bytes = std::move(picture->bytes);
          name = std::move(picture->fileName);
        }
        co_await tools::sendPoll(client, roomId, std::move(poll), std::move(bytes), std::move(name));
      }) {
  init();
}

// Takes the posting function from the caller, so the form can run without a client; all else is
// the same as above.
PollCreateScreen::PollCreateScreen(PollCreateModel::Send send) : _model(std::move(send)) { init(); }

void PollCreateScreen::init() {
  set_name("brelo-poll-create");
  _listen = _model.addListener([this] {
    // Changes raised while `build` is running are dropped here, so a build cannot start another
    // one inside itself.
    if (_building) return;
    // A field added or removed, the picture, the weighted switch's row or the send's state: the
    // page is made again. Otherwise only what follows the text changes in place, so the field
    // being typed in keeps the keys.
    if (_model.answers().size() != _builtCount || _model.sending() != _builtSending ||
        _model.multiple() != _builtMultiple || _model.picture().has_value() != _builtPicture) {
      // The focused field is noted by position because the rebuild replaces the widgets in
      // `_fields`. After an added answer the new last field gets the keys; otherwise the same
      // position does, if it still exists.
      int focused = -1;
      for (std::size_t i = 0; i < _fields.size(); ++i)
        if (_fields[i]->has_focus()) focused = static_cast<int>(i);
      const bool added = _model.answers().size() > _builtCount;
      rebuild();
      if (added && !_fields.empty()) _fields.back()->grab_focus();
      else if (focused >= 0 && static_cast<std::size_t>(focused) < _fields.size())
        _fields[static_cast<std::size_t>(focused)]->grab_focus();
      return;
    }
    // Typing ends up here: neither the number of answers nor the other compared values have
    // changed, so the entry under the cursor is left alone.
    if (_changeSubtitle) _changeSubtitle->set_text(_model.allowChangeSubtitle());
    if (_error) {
      _error->set_visible(_model.error().has_value());
      _error->set_text(_model.error().value_or(""));
    }
  });
  rebuild();
  signal_map().connect([this] {
    if (_question) _question->grab_focus();
  });
}

// Adds a title, a subtitle and a switch to the column. `set` is the model's setter for this
// switch, so one handler serves all of them. `subtitleOut`, when given, receives the subtitle
// label so that its text can be changed later without a rebuild.
Gtk::Switch* PollCreateScreen::switchRow(Gtk::Box& column, const std::string& title, const std::string& subtitle,
                                         bool on, void (PollCreateModel::*set)(bool), Gtk::Label** subtitleOut,
                                         int indent) {
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  row->set_margin_start(indent);
  row->set_margin_top(4);
  row->set_margin_bottom(4);
  auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  texts->pack_start(*leftLabel(title), Gtk::PACK_SHRINK);
  auto* sub = leftLabel(subtitle, "on-surface-variant");
  texts->pack_start(*sub, Gtk::PACK_SHRINK);
  if (subtitleOut) *subtitleOut = sub;
  row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  auto* sw = Gtk::manage(new Gtk::Switch());
  sw->set_active(on);
  sw->set_valign(Gtk::ALIGN_CENTER);
  // This signal also fires when code sets the switch, not just on a tap, hence the `_building`
  // test.
  sw->property_active().signal_changed().connect([this, sw, set] {
    if (!_building) (_model.*set)(sw->get_active());
  });
  row->pack_start(*sw, Gtk::PACK_SHRINK);
  column.pack_start(*row, Gtk::PACK_SHRINK);
  return sw;
}

std::unique_ptr<Gtk::Widget> PollCreateScreen::build() {
  _building = true;
  // These four values are what the listener compares with the model. A new model value that adds,
  // removes or disables widgets must be recorded here and compared there, or the page will not
  // follow it.
  _builtCount = _model.answers().size();
  _builtSending = _model.sending();
  _builtMultiple = _model.multiple();
  _builtPicture = _model.picture().has_value();
  // These pointers refer to the previous page's widgets. Those that this build may not create
  // again are reset, so that null means the widget is not on the page.
  _fields.clear();
  _removes.clear();
  _add = _photo = _removePhoto = nullptr;
  _points = nullptr;
  const bool sending = _model.sending();

  auto page = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  // The title bar.
  auto* bar = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  bar->set_border_width(8);
  auto* back = Gtk::manage(new Gtk::Button());
  back->set_image_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_BUTTON);
  back->set_tooltip_text(tr("Retour"));
  back->get_style_context()->add_class("text");
  back->signal_clicked().connect([this] {
    if (auto* nav = navigator()) nav->maybePop();
  });
  bar->pack_start(*back, Gtk::PACK_SHRINK);
  auto* title = Gtk::manage(new Gtk::Label(tr("Nouveau sondage")));
  title->get_style_context()->add_class("title-large");
  bar->pack_start(*title, Gtk::PACK_SHRINK);
  page->pack_start(*bar, Gtk::PACK_SHRINK);

  auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  page->pack_start(*scroller, Gtk::PACK_EXPAND_WIDGET);
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  column->set_border_width(16);
  scroller->add(*column);

  // 1. The question: one to three visible lines; Enter starts a new line.
  column->pack_start(*leftLabel(tr("Question"), "field-label"), Gtk::PACK_SHRINK);
  auto* qFrame = Gtk::manage(new Gtk::ScrolledWindow());
  qFrame->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  qFrame->set_shadow_type(Gtk::SHADOW_IN);
  // The frame grows with the text up to the maximum below, then scrolls. That maximum is three
  // lines of 22 pixels plus the 6-pixel border above and below, 78 in all.
  qFrame->set_propagate_natural_height(true);
  qFrame->set_max_content_height(3 * 22 + 12);
  _question = Gtk::manage(new Gtk::TextView());
  _question->set_wrap_mode(Gtk::WRAP_WORD_CHAR);
  _question->set_border_width(6);
  _question->set_input_hints(Gtk::INPUT_HINT_UPPERCASE_SENTENCES);
  // The text goes in before the handler is connected, so filling the field does not come back to
  // the model as an edit.
  _question->get_buffer()->set_text(_model.question());
  _question->set_sensitive(!sending);
  _question->get_buffer()->signal_changed().connect([this] {
    if (!_building) _model.setQuestion(_question->get_buffer()->get_text());
  });
  qFrame->add(*_question);
  column->pack_start(*qFrame, Gtk::PACK_SHRINK);

  // 2. The picture.
  if (!_model.picture()) {
    // Removing the picture changes the model, which rebuilds the page and comes through here, so
    // the old preview is released along with it.
    _preview.reset();
    _photo = Gtk::manage(new Gtk::Button());
    auto* inner = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
    inner->pack_start(*Gtk::manage(new Gtk::Image("insert-image-symbolic", Gtk::ICON_SIZE_BUTTON)), Gtk::PACK_SHRINK);
    inner->pack_start(*Gtk::manage(new Gtk::Label(tr("Ajouter une photo (facultatif)"))), Gtk::PACK_SHRINK);
    _photo->add(*inner);
    _photo->get_style_context()->add_class("text");
    _photo->set_halign(Gtk::ALIGN_START);
    _photo->set_margin_top(8);
    _photo->set_sensitive(!sending);
    _photo->signal_clicked().connect([this] { start(pickImage(), "sondage.photo"); });
    column->pack_start(*_photo, Gtk::PACK_SHRINK);
  } else {
    auto* overlay = Gtk::manage(new Gtk::Overlay());
    overlay->set_margin_top(8);
    auto* picture = Gtk::manage(new Gtk::DrawingArea());
    picture->set_size_request(-1, kPictureHeight);
    picture->signal_draw().connect([this, picture](const Cairo::RefPtr<Cairo::Context>& cr) {
      const double w = picture->get_allocated_width(), h = picture->get_allocated_height();
      // Rounded corners, the picture cropped to fill.
      const double r = 12;
      // Four quarter circles, clockwise from the top right corner; cairo joins them with straight
      // edges. The clip then applies to both the grey fill and the picture.
      cr->begin_new_sub_path();
      cr->arc(w - r, r, r, -M_PI / 2, 0);
      cr->arc(w - r, h - r, r, 0, M_PI / 2);
      cr->arc(r, h - r, r, M_PI / 2, M_PI);
      cr->arc(r, r, r, M_PI, 3 * M_PI / 2);
      cr->close_path();
      cr->clip();
      // There is no preview when the chosen file could not be decoded. The grey area shows that a
      // picture is attached all the same.
      if (!_preview) {
        cr->set_source_rgba(0.5, 0.5, 0.5, 0.3);
        cr->paint();
        return true;
      }
      // The larger ratio makes the picture cover the whole area. For a 320 by 320 preview in a 400
      // by 160 area, the ratios are 1.25 and 0.5; at 1.25 it becomes 400 by 400, and the offset of
      // (160 - 400) / 2 = -120 cuts 120 pixels from the top and from the bottom.
      const double s = std::max(w / _preview->get_width(), h / _preview->get_height());
      // Moved before scaling, because the offset is in the area's own pixels.
      cr->translate((w - _preview->get_width() * s) / 2, (h - _preview->get_height() * s) / 2);
      cr->scale(s, s);
      Gdk::Cairo::set_source_pixbuf(cr, _preview, 0, 0);
      cr->paint();
      return true;
    });
    overlay->add(*picture);
    _removePhoto = Gtk::manage(new Gtk::Button());
    _removePhoto->set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
    _removePhoto->set_tooltip_text(tr("Retirer la photo"));
    _removePhoto->get_style_context()->add_class("filled");
    _removePhoto->get_style_context()->add_class("circular");
    _removePhoto->set_halign(Gtk::ALIGN_END);
    _removePhoto->set_valign(Gtk::ALIGN_START);
    _removePhoto->set_margin_top(6);
    _removePhoto->set_margin_end(6);
    _removePhoto->signal_clicked().connect([this] { _model.setPicture(std::nullopt); });
    overlay->add_overlay(*_removePhoto);
    column->pack_start(*overlay, Gtk::PACK_SHRINK);
  }

  // 3. The answers.
  auto* heading = leftLabel(tr("Réponses"), "title-small");
  heading->set_margin_top(16);
  heading->set_margin_bottom(8);
  column->pack_start(*heading, Gtk::PACK_SHRINK);
  auto* list = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
  column->pack_start(*list, Gtk::PACK_SHRINK);
  for (std::size_t i = 0; i < _model.answers().size(); ++i) {
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
    auto* field = Gtk::manage(new Gtk::Entry());
    field->set_text(_model.answers()[i]);
    field->set_placeholder_text(PollCreateModel::hint(i));
    field->set_input_hints(Gtk::INPUT_HINT_UPPERCASE_SENTENCES);
    field->set_sensitive(!sending);
    // The captured index stays right because any change in the number of answers rebuilds the rows
    // with new handlers.
    field->signal_changed().connect([this, i, field] {
      if (!_building) _model.setAnswer(i, field->get_text());
    });
    // The keyboard's action key goes to the next answer; on the last it ends the input.
    field->signal_activate().connect([this, i] {
      // `_fields` is read when the key is pressed, not when the row is made, so a row can reach
      // the ones added after it.
      if (i + 1 < _fields.size()) _fields[i + 1]->grab_focus();
      else if (_send) _send->grab_focus();
    });
    row->pack_start(*field, Gtk::PACK_EXPAND_WIDGET);
    _fields.push_back(field);
    // The model allows removal from three answers up, so with two left no row has this button.
    if (_model.canRemove()) {
      auto* remove = Gtk::manage(new Gtk::Button());
      remove->set_image_from_icon_name("list-remove-symbolic", Gtk::ICON_SIZE_BUTTON);
      remove->set_tooltip_text(tr("Retirer"));
      remove->get_style_context()->add_class("text");
      remove->set_sensitive(!sending);
      remove->signal_clicked().connect([this, i] { _model.removeAnswer(i); });
      row->pack_start(*remove, Gtk::PACK_SHRINK);
      _removes.push_back(remove);
    }
    list->pack_start(*row, Gtk::PACK_SHRINK);
  }
  if (_model.canAdd()) {
    _add = Gtk::manage(new Gtk::Button());
    auto* inner = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
    inner->pack_start(*Gtk::manage(new Gtk::Image("list-add-symbolic", Gtk::ICON_SIZE_BUTTON)), Gtk::PACK_SHRINK);
    inner->pack_start(*Gtk::manage(new Gtk::Label(_model.addLabel())), Gtk::PACK_SHRINK);
    _add->add(*inner);
    _add->get_style_context()->add_class("text");
    _add->set_halign(Gtk::ALIGN_START);
    _add->set_margin_top(8);
    _add->set_sensitive(!sending);
    _add->signal_clicked().connect([this] { _model.addAnswer(); });
    column->pack_start(*_add, Gtk::PACK_SHRINK);
  }

  // 4. The switches; they stay usable while sending.
  auto* divider = Gtk::manage(new Gtk::Separator());
  divider->set_margin_top(12);
  divider->set_margin_bottom(8);
  column->pack_start(*divider, Gtk::PACK_SHRINK);
  _anonymous = switchRow(*column, tr("Vote anonyme"), tr("Personne ne voit qui a voté quoi"), _model.anonymous(),
                         &PollCreateModel::setAnonymous);
  _hidden = switchRow(*column, tr("Résultats cachés"), tr("Visibles seulement après avoir voté"), _model.hideResults(),
                      &PollCreateModel::setHideResults);
  // The subtitle label is handed back because its wording depends on the switch, and the listener
  // rewrites it in place.
  _change = switchRow(*column, tr("On peut changer son vote"), _model.allowChangeSubtitle(), _model.allowChange(),
                      &PollCreateModel::setAllowChange, &_changeSubtitle);
  _multiple = switchRow(*column, tr("Choix multiples"), tr("Plusieurs réponses possibles"), _model.multiple(),
                        &PollCreateModel::setMultiple);
  // Switching multiple choice on or off triggers a rebuild, which is how this row appears and
  // goes. The model keeps the weighted setting meanwhile, so the row comes back as it was left.
  if (_model.multiple())
    _points = switchRow(*column, tr("Vote pondéré"), tr("Chacun distribue 100 points entre les réponses"),
                        _model.points(), &PollCreateModel::setPoints, nullptr, 24);

  // 5. The error and the send button.
  _error = leftLabel(_model.error().value_or(""), "field-error");
  _error->set_margin_top(8);
  column->pack_start(*_error, Gtk::PACK_SHRINK);
  _send = Gtk::manage(new Gtk::Button());
  auto* sendInner = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  if (sending)
    sendInner->pack_start(*Gtk::manage(new PelsotLoader(24, ActiveTheme::scheme().primary)), Gtk::PACK_SHRINK);
  else
    sendInner->pack_start(*Gtk::manage(new PelsotIcon(PelsotPose::send, 28)), Gtk::PACK_SHRINK);
  sendInner->pack_start(*Gtk::manage(new Gtk::Label(tr("Lâcher le sondage"))), Gtk::PACK_SHRINK);
  sendInner->set_halign(Gtk::ALIGN_CENTER);
  _send->add(*sendInner);
  _send->get_style_context()->add_class("filled");
  _send->set_margin_top(16);
  _send->set_sensitive(!sending);
  _send->signal_clicked().connect([this] { start(sendPoll(), "sondage.lacher"); });
  column->pack_start(*_send, Gtk::PACK_SHRINK);

  page->show_all();
  // Must follow `show_all`, which would otherwise show the error label even when there is no
  // error.
  _error->set_visible(_model.error().has_value());
  // Cleared last, so that the handlers connected above pass changes on to the model only once the
  // page is complete.
  _building = false;
  return page;
}

// Lets the member choose a picture, then gives the model its bytes and name. Cancelling, a file
// without a local path or a failed read leaves the form as it was.
kit::Task<void> PollCreateScreen::pickImage() {
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  auto chooser = Gtk::FileChooserNative::create(tr("Ajouter une photo (facultatif)"), Gtk::FILE_CHOOSER_ACTION_OPEN);
  if (window) chooser->set_transient_for(*window);
  auto filter = Gtk::FileFilter::create();
  filter->add_pixbuf_formats();
  chooser->add_filter(filter);
  // Bridges the dialog's signal to the coroutine: the response handler completes it, and the await
  // below resumes with the response code. `chooser` is a local of the coroutine, which keeps the
  // dialog alive during the wait.
  kit::Completer<int> answer;
  chooser->signal_response().connect([answer](int response) mutable { answer.complete(response); });
  chooser->show();
  const int response = co_await answer.wait();
  if (response != Gtk::RESPONSE_ACCEPT) co_return;
  const std::string path = chooser->get_filename();
  if (path.empty()) co_return;
  // The bytes are read, and the preview decoded, away from the screen's thread.
  struct Read {
    std::string bytes;
    Glib::RefPtr<Gdk::Pixbuf> preview;
  };
  auto read = co_await kit::attempt(kit::onWorker([path] {
    Read out;
    // Outside the inner `try` on purpose: without the bytes there is nothing to send, so a read
    // error fails the whole step, whereas a decoding error only costs the preview.
    out.bytes = Glib::file_get_contents(path);
    try {
      auto loader = Gdk::PixbufLoader::create();
      // Called once the size is known and before the pixels are decoded, so a large photo is never
      // held at full size for the preview. A 4000 by 3000 picture is decoded at 426 by 320, and
      // `max` keeps a very narrow one at least a pixel wide. The bytes to send are not touched.
      // The loader is captured by reference, since a copy would make it hold a reference to
      // itself.
      loader->signal_size_prepared().connect([&loader](int w, int h) {
        if (h > 2 * kPictureHeight) loader->set_size(std::max(1, w * 2 * kPictureHeight / h), 2 * kPictureHeight);
      });
      loader->write(reinterpret_cast<const guint8*>(out.bytes.data()), out.bytes.size());
      // Data cut short is reported here as an error. The preview is assigned only afterwards, so
      // it stays null in that case.
      loader->close();
      out.preview = loader->get_pixbuf();
    } catch (const Glib::Error&) {
      // Not a picture this machine reads: the poll still carries it; the server's client scales it.
    }
    return out;
  }));
  if (!read) co_return;
  // Stored before `setPicture`, whose notification rebuilds the page with the area that draws it.
  _preview = read->preview;
  const auto slash = path.rfind('/');
  _model.setPicture(PollPicture{std::move(read->bytes), slash == std::string::npos ? path : path.substr(slash + 1)});
}

// On a refusal or failure the page stays open, and the model's own notification has already shown
// the error.
kit::Task<void> PollCreateScreen::sendPoll() {
  const bool sent = co_await _model.send();
  if (sent)
    if (auto* nav = navigator()) nav->pop();
}

}  // namespace brelo::poll
