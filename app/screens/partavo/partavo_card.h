#pragma once
// The timeline card of a shared expense group, in place of its root message's text: the main
// currency, the title, the participants and "Ouvrir le partavo", which opens the group's page
// once the root is on the server.

#include <gtkmm.h>

#include "matrix/event.h"
#include "screens/partavo/partavo_models.h"

namespace brelo::matrix {
class Client;
}

namespace brelo::partavo {

class PartavoCard : public Gtk::Box {
 public:
  PartavoCard(matrix::Client& client, matrix::Event event, tools::Partavo group);

  const PartavoCardLook& look() const { return _look; }
  Gtk::Button* openButton() const { return _open; }

 private:
  matrix::Client& _client;
  matrix::Event _event;
  tools::Partavo _group;
  PartavoCardLook _look;
  Gtk::Button* _open = nullptr;
};

}  // namespace brelo::partavo
