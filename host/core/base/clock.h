// Time is injected everywhere: production code reads the monotonic and wall clocks through this
// interface, tests drive a virtual clock (see ManualQueue) so no test waits for a real timer.
#pragma once

#include <chrono>

namespace pindral {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  virtual WallTime wallNow() const = 0;
};

class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
};

// The process's clock. Code that is not handed a clock explicitly uses this one.
Clock& systemClock();

}  // namespace pindral
