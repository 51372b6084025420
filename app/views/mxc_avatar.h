#pragma once
// The circular picture of a Matrix user or room: the authenticated thumbnail of its mxc://
// address at twice its diameter in pixels, fetched once per address and size for the whole run
// of the program; meanwhile, and when there is none, the name's first character on a disc (or
// the mascot flock for a group); optionally a green "online" dot.

#include <cairomm/surface.h>
#include <gdkmm/pixbuf.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/overlay.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/completer.h"
#include "kit/task.h"
#include "kit/task_scope.h"

namespace brelo {

namespace matrix {
class Client;
}
class PelsotIcon;

// One fetch of a thumbnail, shared by every avatar of its address and size: the bytes fetched,
// then decoded once, on a worker thread.
class ThumbnailFetch {
 public:
  // Finished once fetched and decoded (or failed).
  bool finished() const { return _finished; }
  // The body of a 200 answer; none when the fetch failed (also while it runs).
  const std::optional<std::string>& bytes() const { return _bytes; }
  // Completes when the fetch has finished (at once when it has).
  kit::Task<void> wait();
  // The picture at the fetch's size; null while it runs, and when the bytes are not a picture
  // this program reads.
  const Glib::RefPtr<Gdk::Pixbuf>& picture() const { return _picture; }

  void finish(std::optional<std::string> bytes, Glib::RefPtr<Gdk::Pixbuf> picture);

 private:
  bool _finished = false;
  std::optional<std::string> _bytes;
  std::vector<kit::Completer<void>> _waiters;
  Glib::RefPtr<Gdk::Pixbuf> _picture;
};

// The pending or finished fetch of the thumbnail of `mxc` at `size` × `size` pixels, through
// the process-wide memo keyed "<mxc>@<size>". A failed fetch leaves the memo when it ends, so
// the next caller asks again; a successful one stays for the run of the program.
std::shared_ptr<ThumbnailFetch> mxcThumbnail(matrix::Client& client, const std::string& mxc, int size);
// How many fetches the memo holds (for tests).
std::size_t thumbnailMemoSize();

// The thumbnail's pixel size for an avatar of `radius`: 4 × radius, halves away from zero.
int thumbnailSizeFor(double radius);
// The fallback's character: the first user-perceived character of `name` in upper case, "?"
// for an empty name.
std::string avatarInitial(std::string_view name);
// Thumbnail bytes read as a picture scaled to cover `size` × `size`: null when they are not a
// JPEG, PNG, GIF or BMP, too large (more than 8 MiB, or more than 2048 pixels on a side
// declared, refused from the file's header), truncated or corrupt (a header that does not hold
// together); an animation gives its first frame. `decodeThumbnailPixels` does the work and may
// run on any thread (its pixbuf is the caller's to unref).
Glib::RefPtr<Gdk::Pixbuf> decodeThumbnail(const std::string& bytes, int size);
GdkPixbuf* decodeThumbnailPixels(const std::string& bytes, int size);

class MxcAvatar : public Gtk::Overlay {
 public:
  MxcAvatar(matrix::Client& client, std::optional<std::string> mxc, std::string displayName, double radius,
            bool isGroup, bool online);
  ~MxcAvatar() override;

  // Shows another picture (a recycled row); the radius stays.
  void set(std::optional<std::string> mxc, std::string displayName, bool isGroup, bool online);
  double radius() const { return _radius; }
  // True once the thumbnail is drawn in place of the fallback.
  bool showsPicture() const { return bool(_picture); }
  const std::string& initial() const { return _initial; }
  // True while the mascot flock stands in for a group's missing picture.
  bool showsFlock() const;
  bool online() const { return _online; }

 private:
  kit::Task<void> load(std::shared_ptr<ThumbnailFetch> fetch);
  bool drawDisc(const Cairo::RefPtr<Cairo::Context>& cr);
  bool drawDot(const Cairo::RefPtr<Cairo::Context>& cr);
  void present();

  matrix::Client& _client;
  std::optional<std::string> _mxc;
  std::string _displayName;
  double _radius;
  bool _isGroup;
  bool _online;
  std::string _initial;
  Glib::RefPtr<Gdk::Pixbuf> _picture;
  Gtk::DrawingArea _disc;
  Gtk::DrawingArea _dot;
  std::unique_ptr<PelsotIcon> _flock;
  std::unique_ptr<kit::TaskScope> _loading;
};

}  // namespace brelo
