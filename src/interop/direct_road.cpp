// The direct road to the JSON scanner and to record validators (being moved here).
#include "interop/object.h"
