#pragma once
// The new-device welcome: the one screen both devices of the user show while they verify each
// other (QR code or emoji) so that the old one hands the keys over to the new one.
//
// - On the old device it opens by itself: `DeviceWelcomeScreen::listen` pushes it for every
//   verification request that comes from another device of the user (requests of other users
//   are left alone).
// - On the new device the security screen opens it through `askWelcome`, which asks every
//   other device of the user and answers the screen's result.
// The screen closes with true from "Terminé" and with false from "Annuler", "Fermer" and
// "Ce n’est pas moi, refuser"; closed while the verification runs, it cancels it ("m.user").

#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/screen.h"
#include "kit/task.h"
#include "matrix/stream.h"
#include "screens/device_welcome_model.h"

namespace brelo {

class MatrixService;
namespace kit {
class Navigator;
}

// The QR code of a verification: dark modules on a white square with a 12-point margin and
// 12-point rounded corners.
class QrCodeView : public Gtk::DrawingArea {
 public:
  QrCodeView(std::vector<std::vector<bool>> modules, int size);
  const std::vector<std::vector<bool>>& modules() const { return _modules; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  std::vector<std::vector<bool>> _modules;
};

class DeviceWelcomeScreen : public kit::Screen {
 public:
  // Opens the scanner page and answers the bytes of the other device's code, or none.
  using Scanner = std::function<kit::Task<std::optional<std::string>>(kit::Navigator&)>;

  DeviceWelcomeScreen(std::shared_ptr<WelcomeVerification> verification, WelcomeServices services,
                      Scanner scanner = {});
  ~DeviceWelcomeScreen() override;

  // What the welcome needs of the session.
  static WelcomeServices servicesFor(MatrixService& session);

  // Pushes the screen for each incoming request from another device of the user, on the
  // navigator that `navigator` answers (when there is one), for as long as the answer lives.
  // Follows the session across logins.
  class Listener {
   public:
    virtual ~Listener() = default;
  };
  static std::unique_ptr<Listener> listen(MatrixService& session, std::function<kit::Navigator*()> navigator);

  // On the new device: asks the user's other devices and shows the screen; answers its result
  // (false when it closes without one, when the device list is not known or holds no other
  // device, or when `caller` is no longer shown). Other failures pass on.
  static kit::Task<bool> askWelcome(Gtk::Widget& caller, MatrixService& session);

  DeviceWelcomeModel& model() { return _model; }
  // The buttons of the current content, by their text (tests).
  Gtk::Button* button(const std::string& text) const;
  QrCodeView* qrView() const { return _qrView; }

 protected:
  std::unique_ptr<Gtk::Widget> build() override;

 private:
  std::unique_ptr<Gtk::Widget> _content();
  std::unique_ptr<Gtk::Widget> _doneView();
  std::unique_ptr<Gtk::Widget> _waitingView(const std::string& text);
  Gtk::Button* _action(Gtk::Box& box, const std::string& text, std::function<void()> onClick, bool suggested = false);
  void _close(std::optional<bool> result);
  kit::Task<void> _scan();

  DeviceWelcomeModel _model;
  Scanner _scanner;
  std::vector<Gtk::Button*> _buttons;
  QrCodeView* _qrView = nullptr;
  kit::ListenerHandle _modelListener;
};

}  // namespace brelo
