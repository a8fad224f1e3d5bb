#include "probe/sheet_profiler.h"
