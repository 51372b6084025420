/*
 * Clears the replacement marker first, then builds and runs the application object.
 */
#include "my_application.h"
#include "replacement.h"

int main(int argc, char** argv) {
  brelo::runner::take_replacement_marker();
  g_autoptr(MyApplication) app = my_application_new();
  return g_application_run(G_APPLICATION(app), argc, argv);
}
