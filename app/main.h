#pragma once

#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace brelo {

// The entry point of the application code: fills the root VIEW. ARGS are the entry-point arguments
// (every command-line argument but the program path), which the application does not read.
void appMain(GtkWidget* view, std::vector<std::string> args);

}  // namespace brelo
