// kvscan's exit status after a scan: aborted, failed, found, and with
// --clean what is left after cleaning.
#include "tools/kvscan/exit_status.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The table fixes an order of precedence. An abort gives 130 whatever was found; lost output, an
// unwritten log or stopped cleaning gives 2 even with threats; then a threat gives 1, ahead of
// examination errors, which give 2.
TEST(KindScanExitStatus, EachWayAScanEndsHasItsStatus) {
  using kvscan::KindScanEnd;
  auto found = [](size_t threats, uint64_t errors = 0) {
    KindScanEnd e;
    e.threats = threats;
    e.errors = errors;
    return e;
  };
  // With clean set, the remaining count decides instead of the threats: cleaned(2, 1) gives 1,
  // while cleaned(1, 0, 1) has nothing left and falls through to the errors, giving 2.
  auto cleaned = [](size_t threats, size_t remaining, uint64_t errors = 0) {
    KindScanEnd e;
    e.clean = true;
    e.threats = threats;
    e.remaining = remaining;
    e.errors = errors;
    return e;
  };
  // Takes the end by value and a pointer to the member to raise, so one helper serves the four
  // failure flags.
  auto with = [](KindScanEnd e, bool KindScanEnd::*flag) {
    e.*flag = true;
    return e;
  };
  struct Case {
    std::string what;
    KindScanEnd end;
    int status;
  };
  const Case cases[] = {
      {"nothing found", found(0), 0},
      {"found", found(2), 1},
      {"not everything examined", found(0, 3), 2},
      {"found, and not everything examined", found(1, 3), 1},
      {"aborted after finding", with(found(2), &KindScanEnd::aborted), 130},
      {"output lost", with(found(0), &KindScanEnd::output_failed), 2},
      {"the log not written", with(found(1), &KindScanEnd::log_failed), 2},
      {"--clean: nothing found", cleaned(0, 0), 0},
      {"--clean: everything removed", cleaned(2, 0), 0},
      {"--clean: found and nothing removed", cleaned(2, 2), 1},
      {"--clean: one of two left", cleaned(2, 1), 1},
      {"--clean: everything removed, not everything examined", cleaned(1, 0, 1), 2},
      {"--clean: something left, not everything examined", cleaned(1, 1, 1), 1},
      {"--clean: no quarantine to clean into", with(cleaned(1, 1), &KindScanEnd::cleaning_stopped), 2},
      {"--clean: aborted", with(cleaned(1, 0), &KindScanEnd::aborted), 130},
  };
  for (const auto& c : cases) EXPECT_EQ(kvscan::KindScanExitStatus(c.end), c.status) << c.what;
}

}  // namespace
