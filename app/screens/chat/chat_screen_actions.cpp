// The message actions of the conversation screen: the sheet of a missive and what its keys run
// (reply, edit, resend, abandon, copy, tear). What the sheet offers is decided by
// views/message_actions.h; the sheet itself is views/action_sheet.h.
#include <gtkmm/clipboard.h>

#include <vector>

#include "kit/completer.h"
#include "kit/errors.h"
#include "kit/navigator.h"
#include "kit/reversed_list.h"
#include "kit/widget_tree.h"
#include "l10n/tr.h"
#include "matrix/client.h"
#include "matrix/room.h"
#include "screens/chat/chat_screen.h"
#include "services/calls/call_service.h"
#include "services/local_store/local_store.h"
#include "views/action_sheet.h"
#include "views/choice_dialog.h"
#include "views/message_actions.h"
#include "screens/chat/message_bubble.h"
#include "views/reaction_views.h"
#include "views/reactions.h"

namespace brelo {
namespace {

// Awaits `work` and tells its failure text ("" when it succeeded); a cancelled work tells nothing.
template <class T>
kit::Task<void> finish(kit::Task<T> work, kit::Completer<std::string> done) {
  std::string failure;
  try {
    co_await work;
  } catch (const kit::Cancelled&) {
    co_return;  // the client ended; the waiter, if any, stops silently
  } catch (const std::exception& e) {
    failure = e.what();
  }
  done.complete(std::move(failure));
}

// Runs `work` to its end whatever becomes of the screen (an action past its dialog completes);
// only the screen's wait for its outcome goes with the screen.
template <class T>
kit::Task<std::string> runToEnd(kit::Task<T> work, const char* origin) {
  kit::Completer<std::string> done;
  kit::spawn(finish(std::move(work), done), origin);
  co_return co_await done.wait();
}

// Tears an attachment's missive for everyone, then drops its kept copy.
kit::Task<void> removeForEveryone(matrix::Client& client, std::string roomId, std::string eventId, std::string reason) {
  co_await client.redact(roomId, eventId, reason);
  co_await LocalStore::instance().remove(eventId);
}

std::string transactionOf(const matrix::Event& event) {
  return event.transactionId().empty() ? event.eventId() : event.transactionId();
}

}  // namespace

std::string ChatScreen::selection() const {
  // Only the rows in view exist, and a label gives up its selection when another one takes it:
  // at most one bubble holds a selection.
  std::vector<MessageBubble*> bubbles;
  kit::collect(static_cast<Gtk::Widget*>(_list.get()), bubbles);
  for (MessageBubble* bubble : bubbles) {
    std::string selected = bubble->selectedText();
    if (!selected.empty()) return selected;
  }
  return {};
}

void ChatScreen::openActions(const matrix::Event& source, const matrix::Event& display, std::string selection) {
  if (_actionsOpen) return;
  start(_showActions(source, display, std::move(selection)), "actions de la missive");
}

kit::Task<void> ChatScreen::_showActions(matrix::Event source, matrix::Event display, std::string selection) {
  kit::Navigator* nav = navigator();
  if (!nav || _actionsOpen) co_return;
  // The flags, once, as the sheet opens.
  MissiveFacts facts;
  facts.myUserId = _model.myUserId();
  const matrix::Room* r = room();
  facts.mayRedact = r && r->mayRedact(_model.myUserId(), source);
  facts.timelineLoaded = _model.loaded();
  if (r && _model.loaded()) facts.myReactionKeys = myReactionKeys(reactionsOf(source, *r));
  const MissiveFlags flags = missiveFlags(source, display, facts);
  // Forwarding, pins and the attachment views join the sheet when they exist; until then their
  // items are not offered.
  ActionSupport support;
  support.reactions = true;
  support.keptAttachments = true;
  std::vector<ActionItem> items = actionItems(flags, selection, support);
  const bool quickBar = offersQuickReactions(flags, support);
  if (items.empty() && !quickBar) co_return;  // nothing to offer: no sheet
  auto sheet = std::make_unique<ActionSheet>(items);
  if (quickBar) {
    ActionSheet* raw = sheet.get();
    auto* bar = Gtk::manage(new QuickReactionBar([raw](std::string key) { raw->choose("react:" + key); }, flags.myKeys));
    sheet->setHead(*bar);
  }

  _actionsOpen = true;
  std::optional<std::string> key;
  try {
    key = co_await showActionSheet(*nav, std::move(sheet));
  } catch (...) {
    _actionsOpen = false;
    throw;
  }
  _actionsOpen = false;
  if (!key) co_return;  // dismissed

  ActionHandlers handlers;
  handlers.pickReaction = [this]() { return pickReaction(*this); };
  handlers.toggleReaction = [this](matrix::Event e, std::string emoji) -> kit::Task<void> {
    co_await runToEnd(toggleReaction(client(), std::move(e), std::move(emoji)), "réaction");
  };
  handlers.timelineLoaded = [this] { return _model.loaded(); };
  handlers.startReply = [this](const matrix::Event& e) { _startReply(e); };
  handlers.startEdit = [this](const matrix::Event& d, const matrix::Event& s) { _startEdit(d, s); };
  handlers.retry = [this](matrix::Event e) { return _retry(std::move(e)); };
  handlers.cancel = [this](const matrix::Event& e) { _cancel(e); };
  handlers.copyText = [](const std::string& text) { Gtk::Clipboard::get()->set_text(text); };
  handlers.tear = [this](matrix::Event e) { return _delete(std::move(e)); };
  handlers.deleteAttachment = [this](matrix::Event e) { return _deleteAttachment(std::move(e)); };
  co_await dispatchAction(*key, std::move(source), std::move(display), std::move(selection), std::move(handlers));
}

void ChatScreen::_startReply(const matrix::Event& event) {
  // The composer follows the reply target (and ends its edit); then it takes the focus.
  setReplyTo(event);
  if (_composer.focus) _composer.focus();
}

void ChatScreen::_startEdit(const matrix::Event& display, const matrix::Event& source) {
  // The composer rewrites the source event and shows the text of its display event (a caption
  // for images, videos and files), the cursor at the end; the reply target stays.
  (void)display;
  if (_composer.startEdit) _composer.startEdit(source);
}

void ChatScreen::_call(bool video) {
  start(
      [this, video]() -> kit::Task<void> {
        const std::string failure = co_await runToEnd(
            CallService::instance().startCall(_roomId, video ? matrix::voip::CallKind::Video : matrix::voip::CallKind::Voice),
            "appel");
        if (!failure.empty())
          if (auto* nav = navigator()) nav->showSnack(tr("L’appel n’a pas pu partir : {e}", {{"e", failure}}));
      },
      "appel");
}

kit::Task<void> ChatScreen::_retry(matrix::Event event) {
  const std::string failure = co_await runToEnd(client().resend(_roomId, transactionOf(event)), "renvoi");
  if (!failure.empty())
    if (auto* nav = navigator()) nav->showSnack(tr("Nouvel échec : {e}", {{"e", failure}}));
}

void ChatScreen::_cancel(const matrix::Event& event) {
  client().cancelSend(_roomId, transactionOf(event));
  scheduleUpdate();
}

kit::Task<void> ChatScreen::_delete(matrix::Event event) {
  kit::Navigator* nav = navigator();
  if (!nav) co_return;
  std::vector<DialogChoice> choices;
  choices.push_back(DialogChoice{tr("Annuler"), std::string("non"), false});
  choices.push_back(DialogChoice{tr("Déchirer"), std::string("oui"), true});
  std::optional<std::string> answer =
      co_await askChoice(*nav, tr("Déchirer cette missive ?"), tr("Elle disparaîtra pour tout le monde."), choices);
  if (answer != "oui") co_return;  // "Annuler" or dismissed
  const std::string failure = co_await runToEnd(client().redact(_roomId, event.eventId()), "déchirure");
  if (!failure.empty())
    if (auto* n = navigator()) n->showSnack(tr("Impossible de déchirer la missive : {e}", {{"e", failure}}));
}

kit::Task<void> ChatScreen::_deleteAttachment(matrix::Event event) {
  kit::Navigator* nav = navigator();
  if (!nav) co_return;
  const matrix::Room* r = room();
  const bool mayRedact = r && r->mayRedact(_model.myUserId(), event);
  std::vector<DialogChoice> choices;
  choices.push_back(DialogChoice{tr("Annuler"), std::nullopt, false});
  choices.push_back(DialogChoice{tr("Pour moi"), std::string("moi"), false});
  if (mayRedact) choices.push_back(DialogChoice{tr("Pour tout le monde"), std::string("tous"), true});
  const std::string text = mayRedact ? tr("Pour toi seulement, elle disparaît de ce téléphone. Pour tout le monde, elle "
                                          "est effacée de la conversation chez chacun.")
                                     : tr("Elle disparaît de ce téléphone ; les autres la gardent.");
  std::optional<std::string> answer = co_await askChoice(*nav, tr("Supprimer la pièce jointe ?"), text, choices);
  // "Annuler" and a dismissed dialog answer nothing: nothing is deleted.
  if (!answer) co_return;
  const std::string eventId = event.eventId();
  std::string failure;
  if (*answer == "tous") {
    failure = co_await runToEnd(removeForEveryone(client(), _roomId, eventId, tr("Pièce jointe supprimée")),
                                "pièce jointe supprimée");
  } else {
    failure = co_await runToEnd(LocalStore::instance().hideForMe(eventId), "pièce jointe masquée");
  }
  if (!failure.empty()) {
    if (auto* n = navigator()) n->showSnack(tr("Suppression impossible : {e}", {{"e", failure}}));
  }
  scheduleUpdate();
}

}  // namespace brelo
