// Compiled as a file of the views: the start-up sits above them, so its header is not found.
#include "startup/application.h"
