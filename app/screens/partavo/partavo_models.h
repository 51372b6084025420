#pragma once
// Shared expense groups on screen, without widgets: the creation form, the expense editor, the
// group page's stored versions with everything derived from them, and the card's texts.
//
// Money is exact: an amount typed by the user is read (either decimal mark) and kept to the
// cent; values in the main currency, balances, the total and the settlement are counted in
// integer cents (services/tools/partavo_money.h). Share percentages are not money: their total
// is checked as typed, within 0.01 of 100.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/alive.h"
#include "kit/notifier.h"
#include "kit/task.h"
#include "matrix/event.h"
#include "services/tools/partavo_money.h"
#include "services/tools/partavo_service.h"

namespace brelo::partavo {

// --- Creation form ---------------------------------------------------------------------------

struct RoomMember {
  std::string userId;
  std::string name;
};

class PartavoCreateModel : public kit::ChangeNotifier, public kit::Owner {
 public:
  using Send = std::function<kit::Task<void>(tools::Partavo)>;
  PartavoCreateModel(Send send, std::string me) : _send(std::move(send)), _me(std::move(me)) {}

  const std::string& title() const { return _title; }
  const std::string& currency() const { return _currency; }
  bool editableByAll() const { return _editableByAll; }
  const std::vector<RoomMember>& members() const { return _members; }
  bool isSelected(const std::string& userId) const { return _selected.count(userId) > 0; }
  const std::vector<std::string>& extras() const { return _extras; }
  bool sending() const { return _sending; }
  const std::optional<std::string>& error() const { return _error; }

  // The member's row: the name, or "{name} (toi)" for the local user.
  std::string memberLabel(const RoomMember& member) const;
  std::string editSubtitle() const;

  void setTitle(std::string text);
  void setCurrency(std::string code);
  void setEditableByAll(bool on);
  // The joined members, in the order received; every one is selected.
  void setMembers(std::vector<RoomMember> members);
  void setSelected(const std::string& userId, bool on);
  // Adds the trimmed name unless it is empty or already there; true when added.
  bool addExtra(const std::string& text);
  void removeExtra(const std::string& name);

  // The participants: the selected members in list order, then the extra names; "p0", "p1"…
  std::vector<tools::PartavoParticipant> participants() const;
  // Validates and sends; true once sent (the page then closes).
  kit::Task<bool> send();

 private:
  void changed() { notifyListeners(); }
  Send _send;
  std::string _me;
  std::string _title;
  std::string _currency = "EUR";
  bool _editableByAll = true;
  std::vector<RoomMember> _members;
  std::set<std::string> _selected;
  std::vector<std::string> _extras;
  bool _sending = false;
  std::optional<std::string> _error;
};

// --- Expense editor --------------------------------------------------------------------------

// A percentage with two decimals, then ".00" or a final "0" dropped, "." written ",": 50,
// 12,5, 33,34, 16,7.
std::string percentText(double value);
// An amount as the editor shows it: two decimals, "," as decimal mark (12,50).
std::string amountText(double value);
// A rate as the editor shows it: the shortest decimal form that reads back the same, "," as
// decimal mark (1,08).
std::string rateText(double value);
// day/month/year, day and month on two digits (07/03/2026).
std::string dayText(const std::chrono::year_month_day& day);

class ExpenseEditModel : public kit::ChangeNotifier {
 public:
  ExpenseEditModel(tools::Partavo group, std::optional<tools::Expense> initial, std::optional<std::string> myParticipant,
                   bool mayEdit, std::chrono::year_month_day today);

  const tools::Partavo& group() const { return _group; }
  bool mayEdit() const { return _mayEdit; }
  bool isNew() const { return !_initial; }
  const std::string& title() const { return _title; }
  const std::string& amount() const { return _amount; }
  const std::string& rate() const { return _rate; }
  const std::string& currency() const { return _currency; }
  const std::chrono::year_month_day& date() const { return _date; }
  const std::string& payer() const { return _payer; }
  std::string share(const std::string& id) const;
  bool included(const std::string& id) const { return _included.count(id) > 0; }
  bool sharesTouched() const { return _sharesTouched; }
  const std::optional<std::string>& error() const { return _error; }

  // "Nouvelle dépense", "Modifier la dépense" or "Dépense".
  std::string pageTitle() const;
  bool foreign() const { return _currency != _group.currency; }
  std::string rateLabel() const;
  // "Soit 54,00 €", when the amount reads above 0 and the rate reads.
  std::optional<std::string> convertedLine() const;
  // What an included participant's share comes to, in the expense's currency.
  std::string shareMoney(const std::string& id) const;
  double shareOf(const std::string& id) const;
  double sharesTotal() const;
  std::string totalLine() const;
  bool totalWrong() const;

  void setTitle(std::string text);
  void setAmount(std::string text);
  void setRate(std::string text);
  void setCurrency(std::string code);
  void setDate(std::chrono::year_month_day day);
  void setPayer(std::string id);
  // Typing in a share field: the shares are then the member's own.
  void setShare(const std::string& id, std::string text);
  void setIncluded(const std::string& id, bool on);
  void splitEqually();

  // Validates; the version to send, or none with the error set.
  std::optional<tools::Expense> save();
  // The expense as it was opened, deleted (only for an existing expense).
  std::optional<tools::Expense> deletion() const;

 private:
  void changed() { notifyListeners(); }
  tools::Partavo _group;
  std::optional<tools::Expense> _initial;
  bool _mayEdit;
  std::string _title;
  std::string _amount;
  std::string _rate;
  std::string _currency;
  std::chrono::year_month_day _date;
  std::string _payer;
  std::map<std::string, std::string> _shares;
  std::set<std::string> _included;
  bool _sharesTouched = false;
  std::optional<std::string> _error;
};

// --- Group page ------------------------------------------------------------------------------

// The short month name of the list's date badge ("janv.", "Jan").
std::string shortMonth(unsigned month);

class PartavoPageModel : public kit::ChangeNotifier {
 public:
  PartavoPageModel(matrix::Event root, tools::Partavo group, std::string me)
      : _root(std::move(root)), _group(std::move(group)), _me(std::move(me)) {}

  const matrix::Event& root() const { return _root; }
  const tools::Partavo& group() const { return _group; }
  bool loading() const { return _loading; }
  const std::optional<std::string>& error() const { return _error; }
  std::size_t eventCount() const { return _events.size(); }

  // Every version ever seen, once per event id (a later copy replaces the earlier one).
  void store(const matrix::Event& event);
  // Whether this very version is stored (same event id, same content and sending state).
  bool holds(const matrix::Event& event) const;
  void startLoad();
  void loaded(const std::vector<matrix::Event>& events);
  void loadFailed(const std::string& text);

  // Derived from the stored versions on each call.
  std::vector<tools::Expense> expenses() const;
  tools::Balances balances() const;
  tools::Cents total() const;
  std::vector<tools::Transfer> transfers() const;

  // "Toi" for the local user's participant, the participant's name, "?" for an unknown id.
  std::string who(const std::string& id) const;
  std::optional<std::string> myParticipant() const;
  bool canEdit(const tools::Expense& expense) const;

 private:
  void changed() { notifyListeners(); }
  matrix::Event _root;
  tools::Partavo _group;
  std::string _me;
  std::vector<matrix::Event> _events;
  std::map<std::string, std::size_t> _index;
  bool _loading = true;
  std::optional<std::string> _error;
};

// --- Card ------------------------------------------------------------------------------------

struct PartavoCardLook {
  std::string header;  // "💶 Partavo · EUR"
  std::string title;
  std::string names;   // the participants joined by ", "
  bool openEnabled = false;
};
PartavoCardLook partavoCardLook(const matrix::Event& root, const tools::Partavo& group);

}  // namespace brelo::partavo
