/*
 * Turns a GError into a C++ exception and extracts text from a caught one.
 */
#include "kit/errors.h"

#include <gio/gio.h>

namespace brelo::kit {

void throwIfError(GError* error) {
  if (!error) return;
  const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  GlibError failure(error->domain, error->code, error->message ? error->message : "");
  // Frees the error before either throw, but after its fields have been read.
  g_error_free(error);
  if (cancelled) throw Cancelled();
  throw failure;
}

std::string errorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "erreur inconnue";
  }
}

}  // namespace brelo::kit
