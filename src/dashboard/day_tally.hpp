// DayTally: every count the statistics of one local day hold (statuses, applications with their
// failures, systems, methods, versions, types, per-day counts, error labels with the
// applications that failed with them), in a form that adds up: a window's statistics are the
// merge of its days' tallies, ranked after the merge (StatsAccumulator::merge). With its JSON
// form, under which the response cache keeps closed days. Plain data; no I/O.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quellhaven::dashboard {

// Bumped whenever the JSON form, the meaning of a count or the makeup of the cache key changes,
// so that tallies cached by an older build (in a Redis shared with it) are not read as this
// one's. 2: keys name the day's instants and the store instead of the zone's name.
inline constexpr int kDayTallyVersion = 2;

// Counts per key, and the counts of the keys a full tally turned away (kOverflowKey), present
// only when some were.
template <class Counts>
struct KeyedCounts {
  std::map<std::string, Counts> Keys;
  std::optional<Counts> Other;
  bool operator==(const KeyedCounts&) const = default;
};

struct DayTally {
  struct AppCounts {
    std::int64_t All = 0;     // records of the application, any status
    std::int64_t Failed = 0;  // of them failed
    bool operator==(const AppCounts&) const = default;
  };
  struct DayCounts {
    std::int64_t Success = 0;
    std::int64_t Failed = 0;
    bool operator==(const DayCounts&) const = default;
  };
  // One error label: the failures per application that carried it, and those of applications
  // counted under kOverflowKey (present only when there were any). A label seen only on
  // records without an application has no applications at all.
  struct LabelCounts {
    std::map<std::string, std::int64_t> Apps;
    std::optional<std::int64_t> OtherApps;
    bool operator==(const LabelCounts&) const = default;
  };

  std::int64_t Total = 0;
  std::int64_t Success = 0;
  std::int64_t Failed = 0;
  std::int64_t Installing = 0;
  KeyedCounts<AppCounts> Apps;
  KeyedCounts<std::int64_t> Oses, Methods, Versions, Types;
  KeyedCounts<DayCounts> Days;  // by local date, YYYY-MM-DD
  KeyedCounts<LabelCounts> Labels;
  // The (label, application) pairs ran full while counting: later pairs went to OtherApps.
  bool LabelAppsFull = false;
  // The read stopped at its record limit with more records possibly left (STATS_MAX_RECORDS).
  bool Cut = false;

  bool operator==(const DayTally&) const = default;
};

// The JSON form the cache keeps: one object, without a line end.
std::string encodeJson(const DayTally& tally);

// Reads the form back. False (with `dest` unspecified) unless the text is one object of this
// version (kDayTallyVersion) holding every member with values of the right types.
bool decodeJson(std::string_view text, DayTally& dest);

}  // namespace quellhaven::dashboard
