#include "probe/tabular.h"
