#pragma once
// The base of the shared tools' GUI flows: three users of the in-process homeserver in one
// encrypted room, Alice in the program's root view, Bob in a window of his own whose first page
// the test chooses (a card, a screen), and Carol acting through the client operations alone.
// Review shots go to <build>/tool-shots, each checked for what it must show.

#include <gtest/gtest.h>

#include <cairomm/context.h>
#include <cairomm/surface.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <memory>
#include <string>

#include "../devserver_flow.h"
#include "kit/frame.h"
#include "kit/window_layers.h"
#include "matrix/timeline.h"
#include "views/choice_dialog.h"

namespace brelo::testing {

inline std::filesystem::path toolShots() {
  const char* build = g_getenv("BRELO_BUILD_DIR");
  return std::filesystem::path(build ? build : ".") / "tool-shots";
}

struct Rgb8 {
  int r, g, b;
  int distance(Rgb8 o) const { return std::abs(r - o.r) + std::abs(g - o.g) + std::abs(b - o.b); }
};

inline Cairo::RefPtr<Cairo::ImageSurface> drawn(Gtk::Widget& widget) {
  const int w = std::max(widget.get_allocated_width(), 1), h = std::max(widget.get_allocated_height(), 1);
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
  auto cr = Cairo::Context::create(surface);
  // The page's own background, as the window paints it under the widget.
  const Rgb b = ActiveTheme::scheme().surface;
  cr->set_source_rgb(b.red(), b.green(), b.blue());
  cr->paint();
  gtk_widget_draw(widget.gobj(), cr->cobj());
  surface->flush();
  return surface;
}

// Draws `widget` as it is on screen into <build>/tool-shots/<name>.png and answers the picture,
// once two frames in a row draw it alike (the style's own transitions, after a theme change or a
// hover, have ended).
inline Cairo::RefPtr<Cairo::ImageSurface> shoot(Gtk::Widget& widget, const std::string& name) {
  std::filesystem::create_directories(toolShots());
  auto same = [](const Cairo::RefPtr<Cairo::ImageSurface>& a, const Cairo::RefPtr<Cairo::ImageSurface>& b) {
    return a->get_width() == b->get_width() && a->get_height() == b->get_height() &&
           std::equal(a->get_data(), a->get_data() + a->get_stride() * a->get_height(), b->get_data());
  };
  auto surface = drawn(widget);
  for (int i = 0; i < 100; ++i) {
    if (auto* top = dynamic_cast<Gtk::Window*>(widget.get_toplevel())) {
      top->queue_draw();
      kit::runUntilDone(kit::afterNextFrame(*top));
    }
    auto next = drawn(widget);
    const bool settled = same(surface, next);
    surface = next;
    if (settled) break;
  }
  surface->write_to_png((toolShots() / (name + ".png")).string());
  return surface;
}

// The colour of the picture at (x, y) of `widget` drawn into `shot` from `top`.
inline Rgb8 pixelAt(const Cairo::RefPtr<Cairo::ImageSurface>& shot, Gtk::Widget& top, Gtk::Widget& widget, int x,
                    int y) {
  int sx = 0, sy = 0;
  widget.translate_coordinates(top, x, y, sx, sy);
  sx = std::clamp(sx, 0, shot->get_width() - 1);
  sy = std::clamp(sy, 0, shot->get_height() - 1);
  const unsigned char* p = shot->get_data() + sy * shot->get_stride() + sx * 4;
  return {p[2], p[1], p[0]};
}
inline Rgb8 rgb8(Rgb c) { return {c.r, c.g, c.b}; }

// How many pixels of `widget`'s area in `shot` stand out from `background` (the ink drawn there).
inline int inkIn(const Cairo::RefPtr<Cairo::ImageSurface>& shot, Gtk::Widget& top, Gtk::Widget& widget, Rgb8 background) {
  int count = 0;
  for (int y = 0; y < widget.get_allocated_height(); ++y)
    for (int x = 0; x < widget.get_allocated_width(); ++x)
      if (pixelAt(shot, top, widget, x, y).distance(background) > 150) ++count;
  return count;
}

// The first widget under `top` whose name is `name`, or null.
inline Gtk::Widget* findNamed(Gtk::Widget* top, const std::string& name) {
  std::vector<Gtk::Widget*> all;
  collect(top, all);
  for (auto* w : all)
    if (w->get_name() == name) return w;
  return nullptr;
}

class ToolFlow : public DevserverFlow {
 protected:
  void SetUp() override {
    DevserverFlow::SetUp();
    alice = &user("alice", "Alice");
    bob = &user("bob", "Bob");
    carol = &user("carol", "Carol");
    runUntilDone(alice->createRecoveryKey());
    nlohmann::json body = {
        {"preset", "private_chat"},
        {"name", roomName()},
        {"invite", {bob->client().userId(), carol->client().userId()}},
        {"initial_state", nlohmann::json::array({{{"type", "m.room.encryption"},
                                                  {"state_key", ""},
                                                  {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}})}};
    room = runUntilDone(alice->client().createRoom(body));
    for (MatrixService* s : {bob, carol}) {
      ASSERT_TRUE(until([&] { return s->client().room(room) != nullptr; }));
      runUntilDone(s->client().joinRoom(room));
    }
    ASSERT_TRUE(until([&] {
      const matrix::Room* r = alice->client().room(room);
      return r && r->memberMembership(bob->client().userId()) == matrix::Membership::Join &&
             r->memberMembership(carol->client().userId()) == matrix::Membership::Join;
    }));
  }
  void TearDown() override {
    ActiveTheme::apply(Brightness::light);
    bobLayers.reset();
    bobWindow.reset();
    DevserverFlow::TearDown();
  }
  virtual std::string roomName() const = 0;

  // The theme of `brightness`, once its animated change has ended and every window has painted it.
  void theme(Brightness brightness) {
    // The pointer away from the windows, so no button is drawn hovered.
    auto display = Gdk::Display::get_default();
    display->get_default_seat()->get_pointer()->warp(display->get_default_screen(), 1900, 1060);
    gdk_display_sync(display->gobj());
    ActiveTheme::apply(brightness);
    ASSERT_TRUE(until([&] { return ActiveTheme::scheme() == pelsotScheme(brightness); }));
    if (input) input->frame();
    if (bobInput) bobInput->frame();
  }

  // The event `id` of the room as `session` holds it, once it reads with `read`.
  template <class Read>
  matrix::Event eventOf(MatrixService& session, const std::string& id, Read read) {
    const matrix::Event* e = nullptr;
    EXPECT_TRUE(until([&] {
      const matrix::Room* r = session.client().room(room);
      e = r ? r->timeline().find(id) : nullptr;
      return e && read(*e);
    })) << id;
    if (!e) throw std::runtime_error("the event " + id + " never came");
    return *e;
  }
  const matrix::Timeline& timelineOf(MatrixService& session) { return session.client().room(room)->timeline(); }
  // The id of the newest event on the server that `read` accepts, as `session` sees it ("" until
  // there is one).
  template <class Read>
  std::string newestId(MatrixService& session, Read read) {
    const matrix::Event* e = timelineOf(session).newest([&](const matrix::Event& x) { return !x.isLocalEcho() && read(x); });
    return e ? e->eventId() : std::string();
  }

  // Bob's window beside Alice's, whose first page is `page`.
  void openBobsWindow(std::unique_ptr<Gtk::Widget> page) {
    bobLayers = std::make_unique<kit::WindowLayers>(std::move(page));
    bobWindow = std::make_unique<Gtk::Window>();
    bobWindow->set_default_size(600, 900);
    bobLayers->attachTo(*bobWindow);
    bobWindow->move(640, 0);
    bobWindow->show_all();
    bobInput = std::make_unique<RealInput>(*bobWindow);
  }

  // Answers the dialog on top of `layers` with its button `label`, by a real click.
  void answerDialog(kit::WindowLayers& layers, RealInput& in, const std::string& label) {
    ChoiceDialog* dialog = nullptr;
    ASSERT_TRUE(until([&] {
      dialog = find<ChoiceDialog>(layers.navigator().topRoute());
      return dialog && dialog->button(label) && dialog->button(label)->get_mapped();
    }));
    in.click(*dialog->button(label));
  }

  MatrixService* alice = nullptr;
  MatrixService* bob = nullptr;
  MatrixService* carol = nullptr;
  std::string room;
  std::unique_ptr<Gtk::Window> bobWindow;
  std::unique_ptr<kit::WindowLayers> bobLayers;
  std::unique_ptr<RealInput> bobInput;
};

}  // namespace brelo::testing
