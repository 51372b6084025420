#pragma once
// The exceptions that the kit's awaitables throw.

#include <exception>
#include <stdexcept>
#include <string>

typedef struct _GError GError;

namespace brelo::kit {

// Thrown when a step stops because its owner is gone or its operation was cancelled.
// `spawn` swallows it without a report: a stopped step is not a failure.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

// Thrown by `withTimeout` when the deadline passes before the task completes.
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError() : std::runtime_error("timed out") {}
};

// Thrown when a `Completer` is dropped without ever being completed, so its waiter would
// otherwise hang forever. Its producer is gone, so the step stops like a cancelled one.
class BrokenPromise : public Cancelled {
 public:
  const char* what() const noexcept override { return "completer dropped without a result"; }
};

// A GLib/GIO error (network, file, D-Bus...) carried as an exception.
class GlibError : public std::runtime_error {
 public:
  GlibError(unsigned domain, int code, const std::string& message)
      : std::runtime_error(message), _domain(domain), _code(code) {}

  // The GQuark of the error domain and the code within it.
  unsigned domain() const noexcept { return _domain; }
  int code() const noexcept { return _code; }

 private:
  unsigned _domain;
  int _code;
};

// Takes ownership of `error` (may be null). When set, throws `Cancelled` for
// G_IO_ERROR_CANCELLED and `GlibError` otherwise.
void throwIfError(GError* error);

// The message of a caught failure for a log line: its what(), or "erreur inconnue" when it is not
// a std::exception.
std::string errorText(std::exception_ptr error);

}  // namespace brelo::kit
