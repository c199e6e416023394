// The monotonic clock, for the host store's wait for the savers' lock and
// the tool's deadlines and timings: it never jumps with the wall clock.
#ifndef COMMON_MONOTONIC_CLOCK_H
#define COMMON_MONOTONIC_CLOCK_H

#include <time.h>

// Seconds of the monotonic clock.
inline double monotonic_seconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Whole milliseconds of the monotonic clock.
inline long long monotonic_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

#endif
