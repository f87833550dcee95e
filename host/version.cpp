#include "host/version.h"
