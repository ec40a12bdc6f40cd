// The scratch folder of a loop run; it lives with the shared agent context.
#pragma once

#include "services/run_tmp.h"
