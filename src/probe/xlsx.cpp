#include "probe/xlsx.h"
