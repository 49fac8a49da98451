// The monotonic clock, for deadlines and quiet times that a change of the
// wall clock cannot move.
#pragma once

#include <cstdint>
#include <ctime>

namespace shelfd {

// Milliseconds of the monotonic clock (from an arbitrary start).
inline int64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace shelfd
