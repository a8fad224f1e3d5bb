#include "probe/csv.h"
