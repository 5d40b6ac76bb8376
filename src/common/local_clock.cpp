/*
 * Pairs an instant with the zone offset the system reports for that very instant.
 */
#include "common/local_clock.h"

#include "platform/clock.h"

namespace zundra {

LocalTime localNow() { return localTimeAt(UtcTime::now()); }

LocalTime localTimeAt(const UtcTime& t) {
  LocalTime l;
  l.utc = t;
  l.offsetSeconds = platform::LocalUtcOffsetSeconds(t.unixSeconds);
  return l;
}

}  // namespace zundra
