#pragma once
// Awaiting GIO-style asynchronous calls (any `*_async` function with a GAsyncReadyCallback).
//
//   kit::AsyncResult result = co_await kit::gioAsync([&](GAsyncReadyCallback cb, gpointer data) {
//     g_file_load_contents_async(file, cancel.gobj(), cb, data);
//   });
//   GError* error = nullptr;
//   g_file_load_contents_finish(file, result.get(), &contents, &length, nullptr, &error);
//   kit::throwIfError(error);
//
// The starter runs at once, inside the `co_await`; it may capture by reference. The task
// resumes on the main context when GIO calls back. If the awaiting frame is destroyed first,
// the late callback is dropped (pass a Cancellation to stop the operation itself).

#include <coroutine>
#include <memory>
#include <utility>

#include <gio/gio.h>

namespace brelo::kit {

// An owned reference to a GAsyncResult.
class AsyncResult {
 public:
  AsyncResult() = default;
  explicit AsyncResult(GAsyncResult* adopted) : _result(adopted) {}
  AsyncResult(AsyncResult&& other) noexcept : _result(std::exchange(other._result, nullptr)) {}
  AsyncResult& operator=(AsyncResult&& other) noexcept {
    if (this != &other) {
      if (_result) g_object_unref(_result);
      _result = std::exchange(other._result, nullptr);
    }
    return *this;
  }
  AsyncResult(const AsyncResult&) = delete;
  AsyncResult& operator=(const AsyncResult&) = delete;
  ~AsyncResult() {
    if (_result) g_object_unref(_result);
  }
  GAsyncResult* get() const noexcept { return _result; }

 private:
  GAsyncResult* _result = nullptr;
};

namespace detail {
struct GioState {
  std::coroutine_handle<> waiter;
  GAsyncResult* result = nullptr;
  bool abandoned = false;
  ~GioState() {
    if (result) g_object_unref(result);
  }
};
void gioReady(GObject* source, GAsyncResult* result, gpointer data);
}  // namespace detail

template <class Start>
class GioAwaiter {
 public:
  explicit GioAwaiter(Start start) : _start(std::move(start)) {}
  GioAwaiter(const GioAwaiter&) = delete;
  GioAwaiter& operator=(const GioAwaiter&) = delete;
  ~GioAwaiter() {
    if (_state) _state->abandoned = true;
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    _state = std::make_shared<detail::GioState>();
    _state->waiter = h;
    // The callback owns one reference to the state until it runs.
    _start(&detail::gioReady, new std::shared_ptr<detail::GioState>(_state));
  }
  AsyncResult await_resume() noexcept { return AsyncResult{std::exchange(_state->result, nullptr)}; }

 private:
  Start _start;
  std::shared_ptr<detail::GioState> _state;
};

template <class Start>
GioAwaiter<Start> gioAsync(Start start) {
  return GioAwaiter<Start>{std::move(start)};
}

}  // namespace brelo::kit
