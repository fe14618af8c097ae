// The threads benchmark's probe XLL: one thread-safe (`$`) worksheet
// function that does about a microsecond of arithmetic and touches nothing
// shared, so that a recalculation of many calls of it shows what the host's
// pool gains, not what the function waits for.
#include "tests/host/capi/support/probe_support.h"
#include "xlapi/xlcall.h"

namespace {

// Steps of WORK's dependent multiply-add chain: about a microsecond on a
// current x86-64 core (the benchmark prints the time it measures).
constexpr int kWorkSteps = 500;

}  // namespace

// WORK(x): the end of a chain of kWorkSteps multiply-adds from x; each step
// waits for the one before, so the compiler cannot shorten it.
XLEXPORT double XLSTDCALL WORK(double x) {
  double y = x;
  for (int i = 0; i < kWorkSteps; i++) y = y * 0.999 + 1.0;
  return y;
}

// Finds the host's MdCallBack12 and registers WORK; 0 when there is no
// such callback.
XLEXPORT int XLSTDCALL xlAutoOpen() {
  probe::FindHost();
  if (probe::Host12 == nullptr) return 0;
  probe::FindModule();
  probe::Register("WORK", "BB$", "WORK", 1);
  return 1;
}

XLEXPORT int XLSTDCALL xlAutoClose() { return 1; }
