// The two clocks: the wall clock, which states and journals record and people read, and the
// monotonic clock, which goes on while the program is stopped and which runs and pauses are
// timed on, and the status's rounds.
#pragma once

#include <cstdint>

namespace ostrel {

/// Milliseconds since the epoch on the wall clock; -1 with errno set if it cannot be read.
std::int64_t wall_clock_ms();

/// Microseconds on the monotonic clock.
std::int64_t monotonic_us();

/// Milliseconds on the monotonic clock.
std::int64_t monotonic_ms();

}  // namespace ostrel
