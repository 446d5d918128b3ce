/*
 * Reads the system clock truncated to microseconds, and hands out one shared SystemClock instance
 * to every caller.
 */
#include "platform/clock.h"

namespace kg {

Instant SystemClock::now() const
{
    return std::chrono::time_point_cast<Micros>(std::chrono::system_clock::now());
}

std::shared_ptr<Clock> systemClock()
{
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

} // namespace kg
