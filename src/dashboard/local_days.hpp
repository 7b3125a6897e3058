// The operator's days: the store keeps creation times in UTC, the dashboard counts by the local
// date of the process's time zone (TZ). Used by the aggregation (each record's day, the window's
// start) and the statistics source (which window a request asks for).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quellhaven::dashboard {

// `date` as "YYYY-MM-DD".
std::string dateText(std::chrono::year_month_day date);

// The local calendar date of `now` in the process's time zone.
std::chrono::year_month_day localDate(std::chrono::system_clock::time_point now);

// The first moment of local date `date`, in milliseconds since the epoch: local midnight (the
// earlier one where the clocks go back across midnight and it comes twice), or the first local
// time after it where a clock change skips midnight. The same for a date whatever was converted
// before, so a day ends where the next one begins: [localMidnightMillis(D),
// localMidnightMillis(D + 1)) are the instants of D, and the days tile the time line.
std::int64_t localMidnightMillis(std::chrono::year_month_day date);

// The store time text `created` as the local time of the process's zone, "YYYY-MM-DD
// hh:mm:ss+hh:mm" (RFC 3339 with a blank, the zone's offset at that instant), or the text as it
// came when the store would not write it.
std::string localTimeText(std::string_view created);

// The IANA name of the process's time zone as a browser knows it ("America/Havana"), from TZ
// (":Area/City", a path into the zone files, or a name) or else /etc/localtime's link into the
// zone files (/etc/timezone when it is no link); "UTC" when neither is set, "" when the zone has
// no such name (a POSIX rule in TZ, a copied file). Only letters, digits and "/_+-" are ever
// returned. Reads the environment and the file system: ask once, at start.
std::string localZoneName();

// Maps store creation times to local dates ("YYYY-MM-DD"). Remembers the local days it met, one
// per UTC day in a small table, so each record costs a comparison rather than a time-zone
// conversion, in whatever order the days come. One per accumulation; not shared between threads.
class LocalDays {
 public:
  // The local date of the UTC time text `created`; text the store would not write is taken by
  // its first ten characters, as the date it begins with. Valid until the next call.
  std::string_view dateOf(std::string_view created);

 private:
  struct Day {
    std::int64_t from = 0;  // [from, until): the local day `date` names, in milliseconds
    std::int64_t until = 0;
    std::array<char, 10> date{};
  };
  std::array<Day, 64> days_{};
};

}  // namespace quellhaven::dashboard
