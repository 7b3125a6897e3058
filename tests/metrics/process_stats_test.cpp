/*
 * Tests the two text parsers for process and boot data on fixed input, then readProcessStats on
 * the running test process. Live values vary, so that last test checks only bounds and relations
 * between them.
 */
#include "metrics/process_stats.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quellhaven::metrics {
namespace {

// A /proc/<pid>/stat line whose command holds blanks and a parenthesis; fields 14, 15, 22, 23
// and 24 (user, system, start, virtual bytes, resident pages) are 11, 12, 99, 4096000, 250.
constexpr const char* kStatLine =
    "4242 (odd) name) S 1 4242 4242 0 -1 4194560 100 0 0 0 11 12 0 0 20 0 3 0 99 4096000 250 "
    "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 2 0 0 0 0 0\n";

TEST(ProcessStatsTest, ReadsTheFieldsAfterTheCommandName) {
  // The name must end at the last parenthesis. Ending it at the first would shift the fields by
  // one, and the user ticks would read 0 instead of 11.
  auto stat = parseProcStat(kStatLine);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->UserTicks, 11u);
  EXPECT_EQ(stat->SystemTicks, 12u);
  EXPECT_EQ(stat->StartTicks, 99u);
  EXPECT_EQ(stat->VirtualBytes, 4096000u);
  EXPECT_EQ(stat->ResidentPages, 250u);
}

TEST(ProcessStatsTest, RefusesCutOrMalformedLines) {
  // The last line reaches field 24 but has x for the user ticks, so it must fail on the digits,
  // not on its length.
  for (const char* line : {"", "4242 no parenthesis S 1", "4242 (x) S 1 2 3", "4242 (x) S 1 4242 4242 0 -1 4194560 100 0 0 0 x 12 0 0 20 0 3 0 99 4096000 250"}) {
    EXPECT_FALSE(parseProcStat(line)) << line;
  }
}

TEST(ProcessStatsTest, BootTimeComesFromTheBtimeLine) {
  EXPECT_EQ(parseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000u);
  EXPECT_FALSE(parseBootTime("cpu  1 2 3\n"));
}

TEST(ProcessStatsTest, ThisProcessHasMemoryDescriptorsAndAStart) {
  ProcessStats stats = readProcessStats();
  EXPECT_GT(stats.ResidentBytes, 0);
  EXPECT_GE(stats.VirtualBytes, stats.ResidentBytes);
  EXPECT_GE(stats.OpenFds, 3);  // standard input, output and error at least
  EXPECT_GE(stats.MaxFds, stats.OpenFds);
  // Holds for seconds since 1970; a start counted from boot would be far smaller.
  EXPECT_GT(stats.StartTimeSeconds, 1e9);
}

}  // namespace
}  // namespace quellhaven::metrics
