#pragma once
// The call journal of one room: as much of its history as can be loaded, its calls newest first
// grouped by day, a filter (all, audio, video, missed) with counts, and in a direct chat a button
// to call back.

#include <gtkmm.h>

#include <string>

#include "kit/screen.h"
#include "matrix/stream.h"
#include "screens/calls/call_log_model.h"

namespace brelo::matrix {
class Client;
}

namespace brelo::calls {

class CallLogScreen : public kit::Screen {
 public:
  static constexpr int kPageSize = 100;
  static constexpr int kMaxRequests = 60;

  CallLogScreen(matrix::Client& client, std::string roomId);

  bool loading() const { return _loading; }
  CallLogFilter filter() const { return _filter; }
  void choose(CallLogFilter filter);
  // The list shown now (recomputed from the room's timeline).
  CallLogList list() const;
  int requests() const { return _requests; }

 protected:
  std::unique_ptr<Gtk::Widget> build() override;

 private:
  kit::Task<void> load();
  void callBack(bool video);

  matrix::Client& _client;
  std::string _roomId;
  bool _loading = true;
  int _requests = 0;
  CallLogFilter _filter = CallLogFilter::all;
  matrix::Subscription _changes;
};

}  // namespace brelo::calls
