#pragma once
// The local clock: instants paired with the zone offset the system has for them.
#include "base/time.h"

namespace zundra {
LocalTime localNow();
LocalTime localTimeAt(const UtcTime& t);
}  // namespace zundra
