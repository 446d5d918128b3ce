#pragma once

#include <chrono>
#include <memory>

namespace kg {

// An instant in UTC with the microsecond resolution the records carry.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;
using Micros = std::chrono::microseconds;

// The time source. Handed in wherever "now" is needed, so tests can set it.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

class SystemClock final : public Clock {
public:
    Instant now() const override;
};

// A clock that only moves when told to.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Instant start) : current_(start) {}
    Instant now() const override { return current_; }
    void set(Instant t) { current_ = t; }
    void advance(Micros d) { current_ += d; }

private:
    Instant current_;
};

std::shared_ptr<Clock> systemClock();

} // namespace kg
