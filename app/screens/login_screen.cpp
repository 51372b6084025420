/*
 * Builds the login form once, then redraws it from the model at each notification. Key presses and
 * clicks go to the model or move the focus; the submit path copies the fields into a form, and the
 * answer comes back through the same redraw. The column of widgets is a member of the screen but
 * sits inside a container that limits its width, so the two must be parted before the screen is
 * destroyed.
 */
#include "screens/login_screen.h"

#include <algorithm>

#include "l10n/tr.h"
#include "services/session/invite_service.h"
#include "services/session/matrix_service.h"
#include "theme/pelsot_theme.h"

namespace brelo {

// Stacks label, entry, helper and error in one box, so that hiding the box hides the whole field.
// The helper shows only when it has text; the error starts hidden.
LoginField::LoginField(const std::string& labelText, const char* icon, const std::string& helperText) {
  label.set_text(labelText);
  label.set_halign(Gtk::ALIGN_START);
  label.get_style_context()->add_class("field-label");
  // The label names its field for assistive technologies too (its relation and its name).
  label.set_mnemonic_widget(entry);
  atk_object_set_name(gtk_widget_get_accessible(GTK_WIDGET(entry.gobj())), labelText.c_str());
  entry.set_icon_from_icon_name(icon, Gtk::ENTRY_ICON_PRIMARY);
  entry.set_hexpand(true);
  helper.set_text(helperText);
  helper.set_halign(Gtk::ALIGN_START);
  helper.set_line_wrap(true);
  helper.get_style_context()->add_class("field-helper");
  error.set_halign(Gtk::ALIGN_START);
  error.set_line_wrap(true);
  error.get_style_context()->add_class("field-error");
  box.pack_start(label, Gtk::PACK_SHRINK);
  box.pack_start(entry, Gtk::PACK_SHRINK);
  box.pack_start(helper, Gtk::PACK_SHRINK);
  box.pack_start(error, Gtk::PACK_SHRINK);
  box.show_all();
  helper.set_visible(!helperText.empty());
  error.hide();
  // Shown and hidden by the screen alone, whatever shows the window.
  helper.set_no_show_all(true);
  error.set_no_show_all(true);
  box.set_no_show_all(true);
}

// The style class is taken off first and put back only with a message, so an empty message
// restores the field's normal look.
void LoginField::showError(const std::optional<std::string>& message) {
  error.set_text(message.value_or(""));
  error.set_visible(message.has_value());
  entry.get_style_context()->remove_class("error");
  if (message) entry.get_style_context()->add_class("error");
}

namespace {

// Holds the form's column: 420 wide at most, narrower when the window is, centred. The column
// belongs to the screen, which releases it before it goes.
class WidthLimit : public Gtk::Container {
 public:
  // Having no window of its own, the container draws in its parent's. It takes the child as parent
  // but doesn't own it.
  WidthLimit(Gtk::Widget& child, int maxWidth) : _child(&child), _maxWidth(maxWidth) {
    set_has_window(false);
    _child->set_parent(*this);
  }
  ~WidthLimit() override { release(); }

  // The pointer is cleared before the child is unparented, so a second call, or one made from the
  // destructor after the screen's, does nothing.
  void release() {
    if (!_child) return;
    Gtk::Widget* child = _child;
    _child = nullptr;
    child->unparent();
  }

 protected:
  // The form holds wrapping labels, whose height depends on the width they get.
  Gtk::SizeRequestMode get_request_mode_vfunc() const override { return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH; }
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    minimum = natural = 0;
    if (!_child) return;
    _child->get_preferred_width(minimum, natural);
    // Asks for the full limit even when the child would be content with less. A child with a
    // minimum of 300 gives a natural width of 420; one with a minimum of 500 gives 500.
    natural = std::max(minimum, _maxWidth);
  }
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override {
    minimum = natural = 0;
    // Measured at the width the child will really get, not at the one offered: for 1000 offered,
    // the height is that of a 420 wide column. With the offered width, wrapped text would be
    // counted too short.
    if (_child) _child->get_preferred_height_for_width(_width(width), minimum, natural);
  }
  void get_preferred_height_vfunc(int& minimum, int& natural) const override {
    get_preferred_height_for_width_vfunc(_maxWidth, minimum, natural);
  }
  void get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const override {
    get_preferred_width_vfunc(minimum, natural);
  }
  void on_size_allocate(Gtk::Allocation& allocation) override {
    set_allocation(allocation);
    if (!_child) return;
    // Gives the child the limited width and splits the rest on both sides. An allocation 1000 wide
    // gives a column of 420 starting 290 from the left; one of 360 gives 360 with no offset, if
    // the child's minimum allows it.
    const int width = _width(allocation.get_width());
    Gtk::Allocation inner(allocation.get_x() + (allocation.get_width() - width) / 2, allocation.get_y(), width,
                          allocation.get_height());
    _child->size_allocate(inner);
  }
  void forall_vfunc(gboolean, GtkCallback callback, gpointer data) override {
    // GTK reaches a container's children through this call, for drawing and showing among others,
    // so the child must be reported for as long as it is held.
    if (_child) callback(_child->gobj(), data);
  }
  void on_remove(Gtk::Widget* widget) override {
    if (widget == _child) release();
  }

 private:
  // The child's minimum wins over both the space and the limit, as GTK expects no widget to get
  // less. Callers check first that there is a child.
  int _width(int available) const {
    int minimum = 0, natural = 0;
    _child->get_preferred_width(minimum, natural);
    return std::max(minimum, std::min(available, _maxWidth));
  }

  Gtk::Widget* _child;
  int _maxWidth;
};

// The actions hold references, and a running login keeps its own copies of them, so both services
// must outlive the screen and any login still under way.
LoginActions sessionActions(MatrixService& session, InviteService& invites) {
  LoginActions actions;
  actions.login = [&session](std::string user, std::string password) {
    return session.login(std::move(user), std::move(password));
  };
  actions.registerAccount = [&session](std::string user, std::string password, std::string code) {
    return session.registerAccount(std::move(user), std::move(password), std::move(code));
  };
  actions.rememberRing = [&invites](std::string code) { return invites.rememberRing(std::move(code)); };
  return actions;
}

}  // namespace

LoginScreen::LoginScreen(MatrixService& session, InviteService& invites)
    : LoginScreen(sessionActions(session, invites), invites.pendingCode) {}

LoginScreen::LoginScreen(LoginActions actions, kit::ValueNotifier<std::optional<std::string>>& pendingCode)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      _model(std::move(actions), pendingCode),
      _user(tr("Identifiant"), "avatar-default-symbolic"),
      _password(tr("Mot de passe"), "changes-prevent-symbolic"),
      _confirmation(tr("Confirme le mot de passe"), "changes-prevent-symbolic"),
      _code(tr("Code d’invitation"), "dialog-password-symbolic", tr("Demande-la au colombophile de Brelo")) {
  set_name("brelo-login");
  get_style_context()->add_class("background");

  _column.set_halign(Gtk::ALIGN_FILL);
  _column.set_valign(Gtk::ALIGN_CENTER);
  _column.set_margin_start(24);
  _column.set_margin_end(24);
  _column.set_margin_top(24);
  _column.set_margin_bottom(24);
  // At most 420 wide, centred.
  auto* limit = Gtk::manage(new WidthLimit(_column, 420));
  _limit = limit;

  _logo.set_halign(Gtk::ALIGN_CENTER);
  _title.set_text("Brelo");
  _title.set_justify(Gtk::JUSTIFY_CENTER);
  _title.get_style_context()->add_class("headline");
  _subtitle.set_justify(Gtk::JUSTIFY_CENTER);
  _subtitle.set_line_wrap(true);
  _subtitle.get_style_context()->add_class("on-surface-variant");

  _user.entry.set_name("login-user");
  _user.entry.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK | Gtk::INPUT_HINT_LOWERCASE);
  _password.entry.set_name("login-password");
  _password.entry.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  _confirmation.entry.set_name("login-confirmation");
  _confirmation.entry.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  _code.entry.set_name("login-code");
  _code.entry.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK);
  for (Gtk::Entry* e : {&_password.entry, &_confirmation.entry}) e->set_invisible_char(U'•');

  _errorLabel.set_line_wrap(true);
  _errorLabel.set_justify(Gtk::JUSTIFY_CENTER);
  _errorLabel.get_style_context()->add_class("field-error");
  _errorLabel.set_name("login-error");
  // These two follow the model's state, so a general show from the window must not reveal them.
  _errorLabel.set_no_show_all(true);
  _mainLabel.set_no_show_all(true);

  _mainButton.set_name("login-main");
  _mainButton.set_size_request(-1, 48);
  _mainButton.get_style_context()->add_class("filled");
  _mainContent.set_halign(Gtk::ALIGN_CENTER);
  _mainContent.pack_start(_mainLabel, Gtk::PACK_SHRINK);
  _mainButton.add(_mainContent);
  _switchButton.set_name("login-switch");
  _switchButton.get_style_context()->add_class("text");

  _column.pack_start(_logo, Gtk::PACK_SHRINK);
  _column.pack_start(_title, Gtk::PACK_SHRINK);
  _column.pack_start(_subtitle, Gtk::PACK_SHRINK);
  _user.box.set_margin_top(12);
  _column.pack_start(_user.box, Gtk::PACK_SHRINK);
  _column.pack_start(_password.box, Gtk::PACK_SHRINK);
  _column.pack_start(_confirmation.box, Gtk::PACK_SHRINK);
  _column.pack_start(_code.box, Gtk::PACK_SHRINK);
  _column.pack_start(_errorLabel, Gtk::PACK_SHRINK);
  _column.pack_start(_mainButton, Gtk::PACK_SHRINK);
  _column.pack_start(_switchButton, Gtk::PACK_SHRINK);
  // No sideways scrolling: the form narrows with the window, down to its minimum. A form taller
  // than the window scrolls.
  _scroller.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  _scroller.add(*limit);
  pack_start(_scroller, Gtk::PACK_EXPAND_WIDGET);

  // Enter moves on, or submits on the form's last field.
  _user.entry.signal_activate().connect([this] { _password.entry.grab_focus(); });
  _password.entry.signal_activate().connect([this] {
    if (_model.registration())
      _confirmation.entry.grab_focus();
    else
      _submit();
  });
  _confirmation.entry.signal_activate().connect([this] { _code.entry.grab_focus(); });
  _code.entry.signal_activate().connect([this] { _submit(); });
  _password.entry.signal_icon_press().connect(
      [this](Gtk::EntryIconPosition position, const GdkEventButton*) {
        // Both icons send this signal; only the one at the end of the field switches between
        // hidden and readable text.
        if (position == Gtk::ENTRY_ICON_SECONDARY) _model.togglePasswordHidden();
      });
  _mainButton.signal_clicked().connect([this] { _submit(); });
  _switchButton.signal_clicked().connect([this] { _model.switchMode(); });
  // The model may have taken a code while it was being constructed, before this listener existed.
  // The direct redraw below picks that up, as well as the first texts.
  _listening = _model.addListener([this] { _rebuild(); });

  // Showing comes before the redraw, which then hides what the current mode doesn't use.
  show_all_children();
  _rebuild();
  // The first field has the focus when the screen opens.
  signal_map().connect([this] { _user.entry.grab_focus(); });
}

LoginScreen::~LoginScreen() {
  // Must come first: the column is a member and is destroyed with the screen, and the container
  // would otherwise still point to it.
  static_cast<WidthLimit*>(_limit)->release();
  // The fields' texts, passwords included, go with the screen.
  for (LoginField* f : {&_user, &_password, &_confirmation, &_code}) f->entry.set_text("");
}

// Reads all four fields in either mode; validation ignores the confirmation and the code at login.
// The model sets its busy state before returning, so the test after the call tells whether the
// form went out.
void LoginScreen::_submit() {
  LoginForm form{_user.entry.get_text(), _password.entry.get_text(), _confirmation.entry.get_text(),
                 _code.entry.get_text()};
  // The focus leaves the fields once the form is valid and goes out.
  _model.submit(std::move(form));
  if (_model.busy()) _mainButton.grab_focus();
}

void LoginScreen::_rebuild() {
  const bool registration = _model.registration();
  const bool busy = _model.busy();
  // The code is written only when the counter has moved. Without this, each notification would
  // overwrite what the user typed: after a first code both counters are 1, and later redraws leave
  // the field alone.
  if (_model.codeFills() != _codeFillsSeen) {
    _codeFillsSeen = _model.codeFills();
    _code.entry.set_text(_model.filledCode());
  }
  _subtitle.set_text(registration ? tr("Crée ton compte Brelo") : tr("Connecte-toi à Brelo"));
  _confirmation.box.set_visible(registration);
  _code.box.set_visible(registration);

  const bool hidden = _model.passwordHidden();
  // One switch governs both password fields, though only the first carries the icon. The icon and
  // its tooltip name what a press will do, not the present state.
  for (Gtk::Entry* e : {&_password.entry, &_confirmation.entry}) e->set_visibility(!hidden);
  _password.entry.set_icon_from_icon_name(hidden ? "view-reveal-symbolic" : "view-conceal-symbolic",
                                          Gtk::ENTRY_ICON_SECONDARY);
  _password.entry.set_icon_tooltip_text(hidden ? tr("Afficher") : tr("Masquer"), Gtk::ENTRY_ICON_SECONDARY);

  const auto& errors = _model.fieldErrors();
  _user.showError(errors.user);
  _password.showError(errors.password);
  _confirmation.showError(errors.confirmation);
  _code.showError(errors.code);
  // This text is the outcome of a submission, apart from the messages under the fields, which come
  // from validation.
  _errorLabel.set_text(_model.error().value_or(""));
  _errorLabel.set_visible(_model.error().has_value());

  // Locked while a submission runs, so the fields keep showing what was sent; the next redraw
  // after the outcome opens them again.
  for (LoginField* f : {&_user, &_password, &_confirmation, &_code}) f->entry.set_sensitive(!busy);
  _mainButton.set_sensitive(!busy);
  _switchButton.set_sensitive(!busy);
  _mainLabel.set_text(registration ? tr("Faire mon nid") : tr("Entrer"));
  _mainLabel.set_visible(!busy);
  // The loader takes the label's place inside the button. It is made once per submission, as
  // further redraws while busy find it there.
  if (busy && !_loader) {
    _loader = std::make_unique<PelsotLoader>(28, ActiveTheme::scheme().primary);
    _mainContent.pack_start(*_loader, Gtk::PACK_SHRINK);
    _loader->show();
  } else if (!busy && _loader) {
    // Taken out of its parent before it is destroyed, so the button's content keeps no child that
    // is gone.
    _mainContent.remove(*_loader);
    _loader.reset();
  }
  _switchButton.set_label(registration ? tr("J'ai déjà mon nid") : tr("Pas encore de compte ? Rejoins Brelo"));
}

}  // namespace brelo
