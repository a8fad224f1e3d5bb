#include "probe/value_tests.h"
