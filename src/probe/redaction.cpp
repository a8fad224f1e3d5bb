#include "probe/redaction.h"
