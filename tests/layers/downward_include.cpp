// Compiled as a file of the views: the kit sits below them.
#include "kit/curves.h"
