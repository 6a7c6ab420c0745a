// Floating-point traps for a test's scope, as the programs set them for the whole run.
#pragma once

#include <fenv.h>

namespace tarvo::testing {

// For its lifetime, invalid operations, divisions by zero and overflows trap, as in the
// programs; the traps that were on before come back after.
class FloatingPointTraps {
 public:
  FloatingPointTraps() : previous_(fegetexcept()) {
    feclearexcept(FE_ALL_EXCEPT);
    feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
  }
  ~FloatingPointTraps() {
    fedisableexcept(FE_ALL_EXCEPT);
    feenableexcept(previous_);
  }
  FloatingPointTraps(const FloatingPointTraps&) = delete;
  FloatingPointTraps& operator=(const FloatingPointTraps&) = delete;

 private:
  int previous_;
};

}  // namespace tarvo::testing
