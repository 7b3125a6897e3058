// The operator's days: the window starts at local midnight and each record counts on the local
// date of its UTC creation time, east and west of UTC and across daylight-saving changes; the
// days tile the time line where midnight comes twice or never. The zones are POSIX rules
// (Berlin's, New York's, Havana's), so no time-zone database is needed.
#include "dashboard/aggregation.hpp"
#include "dashboard/stats_accumulator.hpp"
#include "dashboard/local_days.hpp"
#include "store/store_time.hpp"

#include "support/time_zone.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quellhaven::dashboard {
namespace {

using namespace std::chrono;

constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
// Havana moves its clocks at midnight: forward at 00:00 on the second Sunday of March (8 March
// 2026 has no midnight), back at 01:00 to 00:00 on the first Sunday of November (1 November
// 2026 has two).
constexpr const char* kHavana = "CST5CDT,M3.2.0/0,M11.1.0/1";

using Zone = testing::ScopedTimeZone;

year_month_day date(int y, unsigned m, unsigned d) { return year_month_day{year(y), month(m), day(d)}; }

TEST(LocalDaysTest, WindowStartIsLocalMidnightInStoreTime) {
  struct Case {
    const char* zone;
    int days;
    year_month_day today;
    const char* start;
  } cases[] = {
      {"UTC0", 1, date(2025, 3, 2), "2025-03-01 00:00:00.000Z"},
      {"UTC0", 30, date(2024, 3, 8), "2024-02-07 00:00:00.000Z"},
      {kBerlin, 1, date(2025, 3, 2), "2025-02-28 23:00:00.000Z"},
      {kNewYork, 1, date(2025, 3, 2), "2025-03-01 05:00:00.000Z"},
      // Berlin moves to summer time on 30 March 2025, New York on 9 March: the window's start
      // keeps the offset of its own date.
      {kBerlin, 2, date(2025, 3, 31), "2025-03-28 23:00:00.000Z"},
      {kBerlin, 0, date(2025, 3, 31), "2025-03-30 22:00:00.000Z"},
      {kNewYork, 2, date(2025, 3, 10), "2025-03-08 05:00:00.000Z"},
      {kNewYork, 0, date(2025, 3, 10), "2025-03-10 04:00:00.000Z"},
  };
  for (const auto& c : cases) {
    Zone zone(c.zone);
    EXPECT_EQ(windowStart(c.days, c.today), c.start) << c.zone << " " << c.days;
  }
}

TEST(LocalDaysTest, EachRecordCountsOnItsLocalDate) {
  struct Case {
    const char* zone;
    const char* created;
    const char* date;
  } cases[] = {
      {"UTC0", "2025-03-01 23:59:59.999Z", "2025-03-01"},
      {kBerlin, "2025-03-01 23:20:00.000Z", "2025-03-02"},  // 00:20 the next morning
      {kBerlin, "2025-03-01 22:59:59.999Z", "2025-03-01"},
      {kBerlin, "2025-03-30 21:59:59.999Z", "2025-03-30"},  // the first summer night
      {kBerlin, "2025-03-30 22:00:00.000Z", "2025-03-31"},
      {kNewYork, "2025-03-01 04:59:59.999Z", "2025-02-28"},
      {kNewYork, "2025-03-01 05:00:00.000Z", "2025-03-01"},
      {kNewYork, "2025-03-10 03:59:59.999Z", "2025-03-09"},
      {kNewYork, "2025-03-10 04:00:00.000Z", "2025-03-10"},
      {kNewYork, "2025-11-02 04:30:00.000Z", "2025-11-02"},  // the hour New York lives twice
      {kNewYork, "2025-11-03 04:59:59.999Z", "2025-11-02"},
      {kNewYork, "not a time at all", "not a time"},
  };
  for (const auto& c : cases) {
    Zone zone(c.zone);
    LocalDays days;
    EXPECT_EQ(days.dateOf(c.created), c.date) << c.zone << " " << c.created;
  }
  // One converter over a run of records crossing two midnights remembers nothing wrong.
  Zone zone(kBerlin);
  LocalDays days;
  const char* run[][2] = {{"2025-03-29 22:59:00.000Z", "2025-03-29"}, {"2025-03-29 23:00:00.000Z", "2025-03-30"},
                          {"2025-03-30 21:59:00.000Z", "2025-03-30"}, {"2025-03-30 22:00:00.000Z", "2025-03-31"},
                          {"2025-03-29 23:30:00.000Z", "2025-03-30"}, {"2025-03-29 12:00:00.000Z", "2025-03-29"}};
  for (const auto& [created, expected] : run) EXPECT_EQ(days.dateOf(created), expected) << created;
}

// The example of the fault: in Berlin, today's 00:20 installation is today's, and a window of
// two days holds all five records of the last two local days.
TEST(LocalDaysTest, TheDailySeriesFollowsTheLocalDays) {
  Zone zone(kBerlin);
  const auto today = date(2025, 3, 2);
  const char* created[] = {"2025-03-01 23:20:00.000Z", "2025-03-01 12:00:00.000Z", "2025-02-28 23:10:00.000Z",
                           "2025-02-28 06:00:00.000Z", "2025-02-27 23:05:00.000Z"};
  const std::string start = windowStart(2, today);
  std::vector<store::TelemetryRecord> records;
  for (const char* at : created) {
    EXPECT_GE(std::string(at), start) << at << " lies inside the window";
    store::TelemetryRecord record;
    record.RandomID = at;
    record.Type = "lxc";
    record.Status = "sucess";
    record.Created = at;
    records.push_back(record);
  }
  auto data = aggregate(records, 3, today);
  EXPECT_EQ(data.DailyStats, (std::vector<DailyStat>{{"2025-02-28", 2, 0}, {"2025-03-01", 2, 0}, {"2025-03-02", 1, 0}}));
}

std::string text(year_month_day date) {
  return std::to_string(static_cast<int>(date.year())) + "-" + std::to_string(static_cast<unsigned>(date.month())) + "-" +
         std::to_string(static_cast<unsigned>(date.day()));
}

std::int64_t utcMillis(year_month_day date, int hour) {
  return duration_cast<milliseconds>(sys_days(date).time_since_epoch() + hours(hour)).count();
}

// A local time converted by mktime, as other code in the process may do between two of ours:
// glibc keeps the offset it found last and starts its next search from it.
void convertedBefore(year_month_day date, int hour) {
  std::tm local{};
  local.tm_year = static_cast<int>(date.year()) - 1900;
  local.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  local.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  local.tm_hour = hour;
  local.tm_isdst = -1;
  (void)std::mktime(&local);
}

TEST(LocalDaysTest, DaysTileTheTimeLineWhereMidnightComesTwiceOrNeverWhateverWasConvertedBefore) {
  Zone zone(kHavana);
  // Havana is five hours behind UTC in winter, four in summer.
  struct Day {
    year_month_day date;
    std::int64_t start;
    int hours;
  } const known[] = {
      {date(2026, 3, 7), utcMillis(date(2026, 3, 7), 5), 24},
      {date(2026, 3, 8), utcMillis(date(2026, 3, 8), 5), 23},   // begins at 01:00, when the clocks jump
      {date(2026, 3, 9), utcMillis(date(2026, 3, 9), 4), 24},
      {date(2026, 10, 31), utcMillis(date(2026, 10, 31), 4), 24},
      {date(2026, 11, 1), utcMillis(date(2026, 11, 1), 4), 25},  // from the first of its two midnights
      {date(2026, 11, 2), utcMillis(date(2026, 11, 2), 5), 24},
  };
  const std::pair<year_month_day, int> before[] = {
      {date(2026, 11, 1), 12}, {date(2026, 7, 1), 12}, {date(2026, 12, 1), 12}, {date(2026, 11, 1), 0}, {date(2026, 3, 8), 0}};
  for (const auto& [beforeDate, beforeHour] : before) {
    for (const auto& day : known) {
      SCOPED_TRACE(text(day.date) + " after converting " + text(beforeDate) + " " + std::to_string(beforeHour) + ":00");
      convertedBefore(beforeDate, beforeHour);
      const std::int64_t start = localMidnightMillis(day.date);
      convertedBefore(beforeDate, beforeHour);
      const std::int64_t end = localMidnightMillis(year_month_day(sys_days(day.date) + days(1)));
      EXPECT_EQ(start, day.start) << store::storeTimeText(start);
      EXPECT_EQ(end - start, day.hours * 3'600'000LL);
      // No gap, no overlap: the first and last instants are the day's, those just outside are not.
      const auto at = [](std::int64_t millis) { return text(localDate(system_clock::time_point(milliseconds(millis)))); };
      EXPECT_EQ(at(start), text(day.date));
      EXPECT_EQ(at(end - 1), text(day.date));
      EXPECT_EQ(at(start - 1), text(sys_days(day.date) - days(1)));
      EXPECT_EQ(at(end), text(sys_days(day.date) + days(1)));
    }
  }
  // Each record counts on the date whose instants hold it, the second hour past midnight too.
  LocalDays converter;
  for (const auto& [created, expected] : {std::pair{"2026-11-01 03:59:59.999Z", "2026-10-31"},
                                          std::pair{"2026-11-01 04:00:00.000Z", "2026-11-01"},
                                          std::pair{"2026-11-01 05:30:00.000Z", "2026-11-01"},
                                          std::pair{"2026-11-02 04:59:59.999Z", "2026-11-01"},
                                          std::pair{"2026-11-02 05:00:00.000Z", "2026-11-02"}}) {
    convertedBefore(date(2026, 12, 1), 12);
    EXPECT_EQ(converter.dateOf(created), expected) << created;
  }
}

TEST(StoreTimeTest, ReadAndWrittenBack) {
  EXPECT_EQ(store::storeTimeMillis("1970-01-01 00:00:01.5Z"), 1500);
  EXPECT_EQ(store::storeTimeMillis("2025-03-30 22:00:00.000Z"), 1743372000000);
  EXPECT_EQ(store::storeTimeMillis("2025-03-30T22:00:00Z"), 1743372000000);
  EXPECT_EQ(store::storeTimeMillis("2025-03-30 22:00:00"), 1743372000000);
  for (const char* bad : {"", "2025-02-30 00:00:00Z", "2025-03-30 24:00:00Z", "2025-03-30 22:00:00.Z",
                          "2025-03-30 22:00:00Zx", "2025/03/30 22:00:00"}) {
    EXPECT_FALSE(store::storeTimeMillis(bad)) << bad;
  }
  EXPECT_EQ(store::storeTimeText(1743372000123), "2025-03-30 22:00:00.123Z");
  EXPECT_EQ(store::storeTimeText(-1), "1969-12-31 23:59:59.999Z");
}

// The table and the export show a record's time in the service's zone with the offset of that
// instant, on both sides of a clock change; text the store would not write stays as it came.
TEST(LocalTimeTextTest, TheServiceZonesTimeWithItsOffsetAtThatInstant) {
  const struct {
    const char* zone;
    const char* created;
    const char* local;
  } cases[] = {
      {kBerlin, "2026-01-15 12:00:00.000Z", "2026-01-15 13:00:00+01:00"},
      {kBerlin, "2026-07-15 12:00:00.123Z", "2026-07-15 14:00:00+02:00"},
      {kBerlin, "2026-03-29 00:59:59.000Z", "2026-03-29 01:59:59+01:00"},
      {kBerlin, "2026-03-29 01:00:00.000Z", "2026-03-29 03:00:00+02:00"},
      {kNewYork, "2026-01-01 03:30:00.000Z", "2025-12-31 22:30:00-05:00"},
      {kHavana, "2026-11-01 04:30:00.000Z", "2026-11-01 00:30:00-04:00"},
      {kHavana, "2026-11-01 05:30:00.000Z", "2026-11-01 00:30:00-05:00"},
      {"IST-5:30", "2026-06-01 00:00:00.000Z", "2026-06-01 05:30:00+05:30"},
      {"UTC0", "2026-06-01 00:00:00.000Z", "2026-06-01 00:00:00+00:00"},
      {kBerlin, "yesterday", "yesterday"},
      {kBerlin, "", ""},
  };
  for (const auto& c : cases) {
    Zone zone(c.zone);
    EXPECT_EQ(localTimeText(c.created), c.local) << c.zone << " " << c.created;
  }
}

// The zone's name as a browser knows it, from TZ's forms; rules and anything that could break a
// header line give none.
TEST(LocalZoneNameTest, TheIanaNameFromTzOrNone) {
  const struct {
    const char* tz;
    const char* name;
  } cases[] = {
      {"America/Havana", "America/Havana"},
      {":Europe/Berlin", "Europe/Berlin"},
      {"/usr/share/zoneinfo/Asia/Kolkata", "Asia/Kolkata"},
      {":/usr/share/zoneinfo/posix/Etc/GMT+5", "Etc/GMT+5"},
      {"", "UTC"},
      {":", "UTC"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", ""},
      {"Europe/Berlin\r\nX-Evil: 1", ""},
      {"../../etc/passwd", ""},
      {"/tmp/qh-zone-abc/zone", ""},
  };
  for (const auto& c : cases) {
    Zone zone(c.tz);
    EXPECT_EQ(localZoneName(), c.name) << c.tz;
  }
}

}  // namespace
}  // namespace quellhaven::dashboard
