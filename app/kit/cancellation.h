#pragma once
// Cancellation: a cheap, copyable token over a GCancellable, passed to soup and GIO calls.

typedef struct _GCancellable GCancellable;

namespace brelo::kit {

class Cancellation {
 public:
  // The empty token: nothing can cancel the operation it is passed to.
  Cancellation() noexcept = default;
  // A fresh token that can be cancelled.
  static Cancellation create();

  Cancellation(const Cancellation& other) noexcept;
  Cancellation& operator=(const Cancellation& other) noexcept;
  Cancellation(Cancellation&& other) noexcept;
  Cancellation& operator=(Cancellation&& other) noexcept;
  ~Cancellation();

  // Cancels every operation given this token (or a copy); later ones fail at once.
  void cancel() const;
  bool isCancelled() const;
  // Throws `Cancelled` when cancelled.
  void check() const;

  // The GCancellable for GIO and soup calls (null for the empty token).
  GCancellable* gobj() const noexcept { return _cancellable; }
  explicit operator bool() const noexcept { return _cancellable != nullptr; }

 private:
  GCancellable* _cancellable = nullptr;
};

}  // namespace brelo::kit
