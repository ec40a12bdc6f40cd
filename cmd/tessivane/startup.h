// The start-up and shutdown of the desktop program, in the order its parts depend on each other.
#pragma once

#include "internal/base/system.h"

namespace tessivane::app {

// Starts every part that exists, reports each step on the log and shuts down again in reverse
// order. Returns false when a step the program cannot run without failed.
bool Run(const base::System& sys);

}  // namespace tessivane::app
