#pragma once
// The small drawn icons of the conversation: the closed and opened envelopes of the delivery
// mark, the error outline of a failed missive, the double down arrow of "back to the latest"
// and the reply arrow of the swipe. Drawn with Cairo in the widget's CSS colour.

#include <gtkmm/drawingarea.h>

namespace brelo {

enum class ChatIconKind { envelopeClosed, envelopeOpen, errorOutline, doubleDown, reply };

class ChatIcon : public Gtk::DrawingArea {
 public:
  ChatIcon(ChatIconKind kind, int size);
  ChatIconKind kind() const { return _kind; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  ChatIconKind _kind;
  int _size;
};

// The painter alone, in a square of `size` at the origin (testable on an image surface).
void paintChatIcon(const Cairo::RefPtr<Cairo::Context>& cr, ChatIconKind kind, double size);

}  // namespace brelo
