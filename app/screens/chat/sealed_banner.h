#pragma once
// The banner of messages whose keys have not reached this device: how many, and two buttons.
// "Plus tard" hides it for the rest of the screen's life; "Redemander les clés" asks the user's
// other devices and the key backup again. The screen gives it the count at each build, so it
// leaves by itself once the keys have arrived.

#include <gtkmm.h>

#include <cstdint>
#include <functional>


namespace brelo {

class SealedBanner : public Gtk::Box {
 public:
  // `request` asks again for the missing keys (forced); it reports no failure.
  explicit SealedBanner(std::function<void()> request);

  // The number of loaded messages without their key; 0 hides the banner.
  void setCount(std::int64_t count);
  bool closed() const { return _closed; }

  Gtk::Label& text() { return _text; }
  Gtk::Button& laterButton() { return _later; }
  Gtk::Button& requestButton() { return _request; }

 private:
  void _update();

  std::function<void()> _requestKeys;
  std::int64_t _count = 0;
  bool _closed = false;
  Gtk::Image _icon;
  Gtk::Box _column{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Label _text;
  Gtk::Box _buttons{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button _later;
  Gtk::Button _request;
};

}  // namespace brelo
