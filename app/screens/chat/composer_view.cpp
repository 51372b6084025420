/*
 * Builds the composer's widgets and keeps them in step with a ComposerModel. Edits, cursor moves
 * and clicks go to the model, and its listener calls _refresh, which sets text, sensitivity, bars
 * and suggestion rows from the model's state. _applying breaks the loop between the two: while the
 * model's text is written into the buffer, the buffer's own signals are ignored. GTK counts
 * characters and the model counts bytes, so offsets are converted at this border.
 */
#include "screens/chat/composer_view.h"

#include <glib.h>

#include "kit/navigator.h"
#include "l10n/tr.h"
#include "matrix/client.h"
#include "matrix/room.h"
#include "theme/pelsot_pose.h"
#include "views/missive_preview.h"
#include "views/mxc_avatar.h"
#include "views/pelsot_icon.h"

namespace brelo {
namespace {

// The composer's look: the field a rounded filled box, the bars a tinted strip.
void installComposerStyle() {
  // The provider applies to the whole screen, so one is enough for all composers; without the flag
  // each new view would add another copy.
  static bool done = false;
  if (done) return;
  done = true;
  auto css = Gtk::CssProvider::create();
  css->load_from_data(R"(
.composer-field-box { background-color: mix(@surface, @on_surface, 0.06); border-radius: 24px; padding: 4px 4px 4px 16px; }
.composer-field-box textview, .composer-field-box textview text { background-color: transparent; }
.composer-bar { background-color: mix(@surface, @primary, 0.08); border-radius: 12px; padding: 6px 8px 6px 12px; }
.composer-bar-title { font-weight: bold; }
.composer-suggestion { padding: 4px 12px; }
button.composer-send { padding: 0; border: none; background-image: none; background-color: transparent; box-shadow: none; }
)");
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// GTK's character offset as a byte offset in UTF-8: for "é!" character 1 is byte 2. `chars` must
// not exceed the number of characters in `text`, as g_utf8_offset_to_pointer does not check for
// the end.
std::size_t byteOffset(const std::string& text, int chars) {
  if (chars <= 0) return 0;
  const char* end = g_utf8_offset_to_pointer(text.c_str(), chars);
  return std::min<std::size_t>(static_cast<std::size_t>(end - text.c_str()), text.size());
}

// The way back, from the model's bytes to GTK's characters; an offset past the end is brought back
// to the end.
int charOffset(const std::string& text, std::size_t bytes) {
  return static_cast<int>(g_utf8_pointer_to_offset(text.c_str(), text.c_str() + std::min(bytes, text.size())));
}

void styleClose(Gtk::Button& button) {
  button.set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
  button.set_relief(Gtk::RELIEF_NONE);
  button.set_tooltip_text(tr("Annuler"));
  button.set_valign(Gtk::ALIGN_CENTER);
}

}  // namespace

ComposerView::ComposerView(ComposerModel& model) : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6), _model(model) {
  installComposerStyle();
  set_name("brelo-composer");
  set_margin_start(8);
  set_margin_end(8);
  set_margin_bottom(8);
  _buildBars();
  _buildRow();
  // The navigator is looked up when a failure arrives, not here, because the view has no parent
  // yet while it is being constructed.
  _model.onFailure = [this](const std::string& message) {
    if (auto* navigator = kit::Navigator::of(*this)) navigator->showSnack(message);
  };
  _listening = _model.addListener([this] { _refresh(); });
  // show_all makes every child visible, the bars included, so it must come before _refresh, which
  // hides those the model's state does not call for.
  show_all();
  // The largest value stands for "nothing applied yet", so the first _refresh takes the model's
  // text and cursor even when its revision is 0.
  _appliedRevision = ~std::uint64_t(0);
  _refresh();
}

// The model is only referenced and may outlive the view; its callback captures `this` and must not
// remain.
ComposerView::~ComposerView() { _model.onFailure = nullptr; }

void ComposerView::_buildBars() {
  _editIcon.set_from_icon_name("document-edit-symbolic", Gtk::ICON_SIZE_BUTTON);
  _editLabel.set_text(tr("Réécriture de la missive"));
  _editLabel.set_xalign(0);
  _editLabel.get_style_context()->add_class("composer-bar-title");
  styleClose(_editClose);
  // The handler changes the model and the focus only; whether the banner shows is decided in
  // _refresh. The reply bar's close button works the same way.
  _editClose.signal_clicked().connect([this] {
    _model.cancelEdit();
    focusField();
  });
  _editBanner.get_style_context()->add_class("composer-bar");
  _editBanner.pack_start(_editIcon, Gtk::PACK_SHRINK);
  _editBanner.pack_start(_editLabel, Gtk::PACK_EXPAND_WIDGET);
  _editBanner.pack_start(_editClose, Gtk::PACK_SHRINK);
  pack_start(_editBanner, Gtk::PACK_SHRINK);

  _replyIcon.set_from_icon_name("mail-reply-sender-symbolic", Gtk::ICON_SIZE_BUTTON);
  _replyTitle.set_xalign(0);
  _replyTitle.set_ellipsize(Pango::ELLIPSIZE_END);
  _replyTitle.get_style_context()->add_class("composer-bar-title");
  _replySubtitle.set_xalign(0);
  _replySubtitle.set_ellipsize(Pango::ELLIPSIZE_END);
  _replySubtitle.set_single_line_mode(true);
  _replySubtitle.get_style_context()->add_class("on-surface-variant");
  _replyTexts.pack_start(_replyTitle, Gtk::PACK_SHRINK);
  _replyTexts.pack_start(_replySubtitle, Gtk::PACK_SHRINK);
  styleClose(_replyClose);
  _replyClose.signal_clicked().connect([this] {
    _model.cancelReply();
    focusField();
  });
  _replyBar.get_style_context()->add_class("composer-bar");
  _replyBar.pack_start(_replyIcon, Gtk::PACK_SHRINK);
  _replyBar.pack_start(_replyTexts, Gtk::PACK_EXPAND_WIDGET);
  _replyBar.pack_start(_replyClose, Gtk::PACK_SHRINK);
  pack_start(_replyBar, Gtk::PACK_SHRINK);

  pack_start(_suggestions, Gtk::PACK_SHRINK);
}

void ComposerView::_buildRow() {
  _field.set_name("brelo-composer-field");
  _field.set_wrap_mode(Gtk::WRAP_WORD_CHAR);
  // Tab moves the focus on instead of being typed into the text.
  _field.set_accepts_tab(false);
  _field.set_top_margin(8);
  _field.set_bottom_margin(8);
  _field.set_input_hints(Gtk::INPUT_HINT_UPPERCASE_SENTENCES | Gtk::INPUT_HINT_SPELLCHECK);
  _field.set_hexpand(true);
  // One line at least, six at most; beyond, the field scrolls.
  int lineHeight = 0, width = 0;
  // The line height is measured in the field's own font. The 16 added below is the field's top and
  // bottom margin of 8 each: a line of 20 pixels gives a height from 36 to 136.
  _field.create_pango_layout("Xg")->get_pixel_size(width, lineHeight);
  _scroll.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  _scroll.set_propagate_natural_height(true);
  _scroll.set_min_content_height(lineHeight + 16);
  _scroll.set_max_content_height(6 * lineHeight + 16);
  _scroll.add(_field);
  _hint.set_xalign(0);
  _hint.set_valign(Gtk::ALIGN_CENTER);
  _hint.set_margin_start(2);
  _hint.get_style_context()->add_class("on-surface-variant");
  _fieldOverlay.add(_scroll);
  _fieldOverlay.add_overlay(_hint);
  // The hint lies over the field, so pointer events have to pass through it for a click there to
  // reach the text.
  _fieldOverlay.set_overlay_pass_through(_hint, true);
  _emoji.set_image_from_icon_name("face-smile-symbolic", Gtk::ICON_SIZE_BUTTON);
  _emoji.set_relief(Gtk::RELIEF_NONE);
  _emoji.set_tooltip_text(tr("Émojis"));
  _emoji.set_valign(Gtk::ALIGN_END);
  // The toolkit's own emoji chooser, bound to the field: a pick lands at the cursor, then the
  // field has the focus again.
  _emoji.signal_clicked().connect([this] {
    _field.grab_focus();
    g_signal_emit_by_name(_field.gobj(), "insert-emoji");
  });
  _fieldBox.get_style_context()->add_class("composer-field-box");
  _fieldBox.pack_start(_fieldOverlay, Gtk::PACK_EXPAND_WIDGET);
  _fieldBox.pack_start(_emoji, Gtk::PACK_SHRINK);

  _sendIcon = std::make_unique<PelsotIcon>(PelsotPose::send, 44);
  _sendButton.set_name("brelo-composer-send");
  _sendButton.add(*_sendIcon);
  _sendButton.get_style_context()->add_class("composer-send");
  _sendButton.set_relief(Gtk::RELIEF_NONE);
  _sendButton.set_valign(Gtk::ALIGN_END);
  // A click sends and leaves the focus in the field, so the next missive is typed at once.
  _sendButton.set_focus_on_click(false);
  _sendButton.signal_clicked().connect([this] { _send(); });
  _longPress = Gtk::GestureLongPress::create(_sendButton);
  // In the capture phase the gesture sees the press before the button's own handling, so claiming
  // the sequence can still cancel the click.
  _longPress->set_propagation_phase(Gtk::PHASE_CAPTURE);
  _longPress->signal_pressed().connect([this](double, double) {
    if (!onLongPress || !_model.canSend()) return;
    // The press became a long press: the release that follows sends nothing.
    _longPress->set_state(Gtk::EVENT_SEQUENCE_CLAIMED);
    // The press is already claimed here, so when the choice is not available a long press neither
    // sends nor opens anything.
    if (_model.canChooseEphemeral()) onLongPress();
  });

  _attach.set_name("brelo-composer-attach");
  _attach.set_image_from_icon_name("mail-attachment-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
  _attach.set_relief(Gtk::RELIEF_NONE);
  _attach.set_tooltip_text(tr("Joindre une pièce jointe"));
  _attach.set_valign(Gtk::ALIGN_END);
  _attach.set_focus_on_click(false);
  _attach.signal_clicked().connect([this] {
    if (onAttach && _model.canWrite()) onAttach();
  });

  _row.pack_start(_attach, Gtk::PACK_SHRINK);
  _row.pack_start(_fieldBox, Gtk::PACK_EXPAND_WIDGET);
  _row.pack_start(_sendButton, Gtk::PACK_SHRINK);
  pack_start(_row, Gtk::PACK_SHRINK);

  auto buffer = _field.get_buffer();
  buffer->signal_changed().connect([this] { _onBufferChanged(); });
  // Moving the cursor or selecting text changes no character and so emits no "changed"; the marks
  // tell the model about it.
  buffer->signal_mark_set().connect([this](const Gtk::TextIter&, const Glib::RefPtr<Gtk::TextMark>& mark) {
    if (_applying || !mark) return;
    auto name = mark->get_name();
    // A buffer sets other marks too. Only these two define the cursor and the selection.
    if (name != "insert" && name != "selection_bound") return;
    auto b = _field.get_buffer();
    _model.setCursor(_cursorBytes(), !b->get_has_selection());
  });
  // `false` connects the handler before the text view's own, so Enter can be taken before it
  // becomes a line break.
  _field.signal_key_press_event().connect([this](GdkEventKey* event) { return _onKey(event); }, false);
}

std::size_t ComposerView::_cursorBytes() const {
  // The cast only gives access to the non-const buffer; nothing is changed through it.
  auto buffer = const_cast<Gtk::TextView&>(_field).get_buffer();
  return byteOffset(buffer->get_text(true), buffer->get_insert()->get_iter().get_offset());
}

void ComposerView::_onBufferChanged() {
  // Without this guard, set_text in _applyModelText would come back to the model as if the user
  // had typed it.
  if (_applying) return;
  auto buffer = _field.get_buffer();
  std::string text = buffer->get_text(true);
  // The last argument is true when nothing is selected, as in the mark handler.
  _model.setText(text, byteOffset(text, buffer->get_insert()->get_iter().get_offset()), !buffer->get_has_selection());
}

bool ComposerView::_onKey(GdkEventKey* event) {
  bool enter = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter;
  // Only these four modifiers count, so Enter still sends with Caps Lock or Num Lock on.
  auto modifiers = event->state & (GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK);
  if (!enter || modifiers != 0) return false;  // Shift+Enter: a line break, as the field does
  _send();
  // The key is consumed even when _send finds nothing to send, so a plain Enter never adds a line
  // break.
  return true;
}

void ComposerView::_send() {
  // The button is insensitive when sending is not possible, but Enter arrives here without passing
  // through it.
  if (!_model.canSend()) return;
  // The task belongs to the view's scope, which is declared last and so is destroyed before the
  // widgets.
  _tasks.spawn(_model.send(), "composer.send");
}

bool ComposerView::focusField() {
  if (!_field.is_sensitive()) return false;
  _field.grab_focus();
  return _field.is_focus();
}

void ComposerView::_applyModelText() {
  // _refresh runs on every notification of the model. With an unchanged revision the field is left
  // alone, so its cursor and selection stay as they are.
  if (_model.textRevision() == _appliedRevision) return;
  _appliedRevision = _model.textRevision();
  auto buffer = _field.get_buffer();
  // The flag covers both calls below: set_text emits "changed", and place_cursor emits "mark-set".
  // Equal text is not set again, and then just the cursor moves.
  _applying = true;
  if (buffer->get_text(true) != _model.text()) buffer->set_text(_model.text());
  buffer->place_cursor(buffer->get_iter_at_offset(charOffset(_model.text(), _model.cursor())));
  _applying = false;
}

std::vector<Gtk::Button*> ComposerView::suggestionRows() {
  std::vector<Gtk::Button*> out;
  for (auto& row : _rows) out.push_back(row.get());
  return out;
}

void ComposerView::_refresh() {
  _applyModelText();
  bool write = _model.canWrite();
  bool canSend = _model.canSend();
  _field.set_editable(write);
  _field.set_cursor_visible(write);
  _field.set_sensitive(write);
  _emoji.set_sensitive(write);
  _attach.set_sensitive(write);
  _sendButton.set_sensitive(canSend);
  _sendIcon->set_opacity(canSend ? 1.0 : 0.4);
  _hint.set_text(write ? tr("Écrire une missive…") : tr("Perche-toi d'abord sur ce perchoir"));
  // The hint serves as a placeholder and would otherwise lie over the typed text.
  _hint.set_visible(_model.text().empty());

  _editBanner.set_visible(_model.editing().has_value());

  // The room can be null; the reply bar then shows the sender's raw id and the quoted event as it
  // stands.
  const matrix::Room* room = _model.client().room(_model.roomId());
  if (const auto& target = _model.replyTo()) {
    std::string name = room ? room->userDisplayName(target->sender()) : target->sender();
    _replyTitle.set_text(tr("Réponse à {v0}", {{"v0", name}}));
    matrix::Event newest = room ? room->timeline().displayEvent(*target) : *target;
    _replySubtitle.set_text(missivePreview(newest));
    _replyBar.show();
  } else {
    _replyBar.hide();
  }

  auto members = _model.suggestions();
  std::vector<std::string> ids;
  // Each key joins the id and the name, so a renamed member or a new order rebuilds the rows.
  // Equal keys keep the existing buttons.
  for (const auto& m : members) ids.push_back(m.userId + "\n" + m.displayName);
  if (ids != _shownSuggestions) {
    _shownSuggestions = ids;
    // A row may be the one whose click is running: the old rows go on the next change.
    _retiredRows.clear();
    for (auto& row : _rows) {
      // The box lets go of the button before its ownership moves to _retiredRows. The moved-from
      // pointers left in _rows are null and are cleared after the loop.
      _suggestions.remove(*row);
      _retiredRows.push_back(std::move(row));
    }
    _rows.clear();
    for (const auto& member : members) {
      // The row itself is owned by _rows, while the box, avatar and label in it are managed and go
      // when the row does.
      auto row = std::make_unique<Gtk::Button>();
      auto* line = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
      std::optional<std::string> mxc;
      if (!member.avatarUrl.empty()) mxc = member.avatarUrl;
      line->pack_start(*Gtk::manage(new MxcAvatar(_model.client(), mxc, member.displayName, 16.0, false, false)),
                       Gtk::PACK_SHRINK);
      auto* label = Gtk::manage(new Gtk::Label("@" + member.displayName));
      label->set_name("brelo-suggestion-name");
      label->set_xalign(0);
      label->set_ellipsize(Pango::ELLIPSIZE_END);
      line->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
      row->add(*line);
      row->set_relief(Gtk::RELIEF_NONE);
      row->get_style_context()->add_class("composer-suggestion");
      // `member` is captured by copy, because the local list is gone by the time of the click.
      row->signal_clicked().connect([this, member] {
        _model.insertMention(member);
        focusField();
      });
      _suggestions.pack_start(*row, Gtk::PACK_SHRINK);
      _rows.push_back(std::move(row));
    }
    // New widgets start hidden. show_all shows the box as well, so its final visibility is set
    // after it.
    _suggestions.show_all();
  }
  _suggestions.set_visible(!members.empty());
}

}  // namespace brelo
