#pragma once
// The page of one expense: what was paid, how much and in which currency (with the rate to the
// group's main currency), on which day, who paid and who shares it with which percentage. It
// sends nothing: it closes with the new version (or a deleting one) for the group page to send,
// and, read-only, shows an expense the member may not change. Drawn from `ExpenseEditModel`.

#include <gtkmm.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kit/screen.h"
#include "screens/partavo/partavo_models.h"

namespace brelo::partavo {

class ExpenseEditScreen : public kit::Screen {
 public:
  ExpenseEditScreen(tools::Partavo group, std::optional<tools::Expense> expense,
                    std::optional<std::string> myParticipant, bool mayEdit);

  ExpenseEditModel& model() { return _model; }
  // For tests: what is on screen.
  Gtk::Entry* titleField() const { return _title; }
  Gtk::Entry* amountField() const { return _amount; }
  Gtk::ComboBoxText* currencyList() const { return _currency; }
  Gtk::Entry* rateField() const { return _rate; }
  Gtk::ComboBoxText* payerList() const { return _payer; }
  Gtk::CheckButton* includedBox(const std::string& id) const;
  Gtk::Entry* shareField(const std::string& id) const;
  Gtk::Button* equalButton() const { return _equal; }
  Gtk::Label* totalLabel() const { return _total; }
  Gtk::Button* saveButton() const { return _save; }
  Gtk::Button* deleteButton() const { return _delete; }
  Gtk::Label* errorLabel() const { return _error; }

 protected:
  std::unique_ptr<Gtk::Widget> build() override;

 private:
  std::string shape() const;
  void update();
  kit::Task<void> pickDate();
  kit::Task<void> confirmDelete();

  ExpenseEditModel _model;
  kit::ListenerHandle _listen;
  std::string _builtShape;
  bool _building = false;
  Gtk::Entry* _title = nullptr;
  Gtk::Entry* _amount = nullptr;
  Gtk::ComboBoxText* _currency = nullptr;
  Gtk::Entry* _rate = nullptr;
  Gtk::Label* _converted = nullptr;
  Gtk::Button* _dateButton = nullptr;
  Gtk::ComboBoxText* _payer = nullptr;
  Gtk::Button* _equal = nullptr;
  std::map<std::string, Gtk::CheckButton*> _boxes;
  std::map<std::string, Gtk::Entry*> _shares;
  std::map<std::string, Gtk::Label*> _shareMoney;
  Gtk::Label* _total = nullptr;
  Gtk::Label* _error = nullptr;
  Gtk::Button* _save = nullptr;
  Gtk::Button* _delete = nullptr;
};

}  // namespace brelo::partavo
