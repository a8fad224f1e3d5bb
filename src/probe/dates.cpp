#include "probe/dates.h"
