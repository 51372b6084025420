#pragma once
// The page of one shared expense group: the current expenses with their total, and the balances
// with the payments that settle them. It reads every expense version related to the group's root
// through the relations endpoint, then follows the client's live events while it is open; every
// build derives the expenses, balances, total and transfers from the versions it holds. It opens
// the expense editor to add, correct, delete or look at an expense, and sends what the editor
// returns.

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/screen.h"
#include "matrix/stream.h"
#include "screens/partavo/partavo_models.h"

namespace brelo::matrix {
class Client;
}

namespace brelo::partavo {

class PartavoScreen : public kit::Screen {
 public:
  PartavoScreen(matrix::Client& client, matrix::Event root, tools::Partavo group);
  ~PartavoScreen() override;

  PartavoPageModel& model() { return _model; }
  // For tests: what is on screen.
  Gtk::Button* addButton() const { return _add; }
  Gtk::Notebook* tabs() const { return _tabs; }
  Gtk::Label* totalLabel() const { return _total; }
  const std::vector<Gtk::Widget*>& expenseRows() const { return _expenseRows; }  // in list order
  const std::vector<Gtk::Label*>& balanceAmounts() const { return _balanceAmounts; }
  const std::vector<Gtk::Label*>& transferLines() const { return _transferLines; }
  Gtk::Label* squareLabel() const { return _square; }
  Gtk::Button* retryButton() const { return _retry; }

 protected:
  std::unique_ptr<Gtk::Widget> build() override;

 private:
  kit::Task<void> load();
  // The versions the room's loaded timeline holds, opened there when the room is encrypted.
  void takeFromTimeline();
  kit::Task<void> edit(std::optional<tools::Expense> expense);
  std::unique_ptr<Gtk::Widget> expensesPage(const std::vector<tools::Expense>& expenses);
  std::unique_ptr<Gtk::Widget> balancesPage();

  matrix::Client& _client;
  PartavoPageModel _model;
  kit::ListenerHandle _listen;
  matrix::Subscription _live;
  matrix::Subscription _changed;
  int _tab = 0;
  Gtk::Button* _add = nullptr;
  Gtk::Notebook* _tabs = nullptr;
  Gtk::Label* _total = nullptr;
  std::vector<Gtk::Widget*> _expenseRows;
  std::vector<Gtk::Label*> _balanceAmounts;
  std::vector<Gtk::Label*> _transferLines;
  Gtk::Label* _square = nullptr;
  Gtk::Button* _retry = nullptr;
};

}  // namespace brelo::partavo
