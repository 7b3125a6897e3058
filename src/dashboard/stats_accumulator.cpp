// Counting the dashboard statistics one record at a time, and ranking what was counted.
#include "dashboard/stats_accumulator.hpp"

#include <algorithm>
#include <utility>

namespace quellhaven::dashboard {

namespace {

constexpr std::string_view kSuccess = "sucess";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kInstalling = "installing";

// Distinct error texts whose label is remembered; past that the memory starts over (labelling
// again costs time, never a different result). Longer texts than the service writes (120
// bytes) come only from other writers and are labelled each time they occur.
constexpr std::size_t kRememberedErrors = 4096;
// Together with kRememberedErrors this bounds the text held by labelByError_: at most 4096 texts
// of 256 bytes, 1 MiB. A text of exactly 256 bytes is remembered, one of 257 is not.
constexpr std::size_t kRememberedErrorBytes = 256;

// The first kTopRows keys of `tally` by count (`countOf` its counts), largest first, equal counts
// by key; its overflow entry, when it has one, takes its place among them by count, after the
// keys of the same count (the same order aggregate.hpp's topN gives over an ordered tally).
template <class Row, class Counts, class CountOf>
std::vector<Row> topRows(const CappedTally<Counts>& tally, CountOf countOf) {
  // The keys are views into `tally`, so ranking many entries copies no strings; only the rows that
  // are kept get a string of their own.
  struct Ranked {
    std::string_view key;
    std::int64_t count;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(tally.size());
  for (const auto& [key, counts] : tally) ranked.push_back(Ranked{key, countOf(counts)});
  const std::size_t kept = std::min(ranked.size(), kTopRows);
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept), ranked.end(),
                    [](const Ranked& a, const Ranked& b) { return a.count != b.count ? a.count > b.count : a.key < b.key; });
  std::vector<Row> rows;
  // One place more than the kept rows, so inserting the overflow entry below needs no
  // reallocation.
  rows.reserve(kept + 1);
  for (std::size_t i = 0; i < kept; ++i) rows.push_back(Row{std::string(ranked[i].key), ranked[i].count});
  // The first row with a strictly smaller count marks the place, which puts the overflow entry
  // after its equals. With rows counting 9, 7, 5 and an overflow of 7, the search stops at 5 and
  // the result is 9, 7, overflow 7, 5. If that makes one row too many, the last is dropped, which
  // is the overflow entry itself when it ranked lowest.
  if (const auto* other = tally.overflow()) {
    const std::int64_t count = countOf(other->second);
    auto at = std::find_if(rows.begin(), rows.end(), [count](const Row& row) { return row.Count < count; });
    rows.insert(at, Row{other->first, count});
    if (rows.size() > kTopRows) rows.pop_back();
  }
  return rows;
}

}  // namespace

// Hashes the two addresses, not the texts, in keeping with LabelApp's equality. The label's
// address is multiplied before the XOR because entries lying close together share most of their
// address bits, and a plain XOR would send many pairs to the same value.
std::size_t StatsAccumulator::LabelAppHash::operator()(const LabelApp& pair) const noexcept {
  const auto label = reinterpret_cast<std::uintptr_t>(pair.label);
  const auto app = reinterpret_cast<std::uintptr_t>(pair.app);
  return std::hash<std::uintptr_t>{}(label * 0x9E3779B97F4A7C15u ^ app);
}

// An empty value means the record lacks that field, so it gets no row; the counts of such a tally
// may therefore add up to less than TotalInstalls.
void StatsAccumulator::countIfSet(CountTally& tally, std::string_view key) {
  if (!key.empty()) ++tally.entryFor(key).second;
}

// Finds the label by the raw text first and runs normalizeError only for a text not remembered.
// The remembered pointers lead into labels_, so its entries must keep their addresses while the
// tally grows.
StatsAccumulator::LabelTally::Entry& StatsAccumulator::labelOf(const std::string& error) {
  if (auto found = labelByError_.find(std::string_view(error)); found != labelByError_.end()) return *found->second;
  LabelTally::Entry& label = labels_.entryFor(normalizeError(error));
  if (error.size() <= kRememberedErrorBytes) {
    // Clearing drops only the text-to-label shortcuts; the labels and their counts live in
    // labels_. With 4096 texts remembered, the next new one empties the map and becomes its only
    // entry.
    if (labelByError_.size() >= kRememberedErrors) labelByError_.clear();
    labelByError_.emplace(error, &label);
  }
  return label;
}

// Adds failures to one (label, application) pair and keeps label.second equal to the number of
// pairs the label has. It is the one place that creates pairs, so both add() and merge() get the
// same cap and the same distinct count.
void StatsAccumulator::countLabelApp(LabelTally::Entry& label, const AppTally::Entry* app, std::int64_t failures) {
  LabelApp pair{&label, app};
  auto found = labelApps_.find(pair);
  // The cap stops new pairs only: a known pair goes on counting, and a null application is let
  // through, so the map can exceed kMaxLabelApps by at most one pair per label. The lookup is
  // repeated because the pair now names the overflow application, which this label may already
  // have.
  if (found == labelApps_.end() && app != nullptr && labelApps_.size() >= kMaxLabelApps) {
    labelAppsFull_ = true;
    pair.app = nullptr;
    found = labelApps_.find(pair);
  }
  if (found == labelApps_.end()) {
    // Only a new pair raises the label's count: three failures of one application under one label
    // make one pair holding 3 and add 1 to the label.
    found = labelApps_.emplace(pair, 0).first;
    ++label.second;
  }
  found->second += failures;
}

// Raises the totals, then the keyed tallies, and keeps the record itself last. A status equal to
// none of the three constants still counts in TotalInstalls and in the tallies of application,
// system, method, version and type.
void StatsAccumulator::add(store::TelemetryRecord record) {
  ++data_.TotalInstalls;
  const bool failed = record.Status == kFailed;
  const bool succeeded = !failed && record.Status == kSuccess;
  AppTally::Entry* app = nullptr;
  if (!record.NSAPP.empty()) {
    // A failure counts under the same key as the record, so the failed counts never hold an
    // application the totals lack.
    app = &apps_.entryFor(record.NSAPP);
    ++app->second.all;
    if (failed) ++app->second.failed;
  }
  if (failed) {
    ++data_.FailedCount;
    if (!record.Error.empty()) {
      // The label gets its entry even when the record names no application; it then has no pair
      // and can rank with a count of 0. The overflow application is passed as null, the one form
      // in which pairs refer to it.
      LabelTally::Entry& label = labelOf(record.Error);
      if (app != nullptr) countLabelApp(label, apps_.isOverflow(*app) ? nullptr : app);
    }
  } else if (succeeded) {
    ++data_.SuccessCount;
  } else if (record.Status == kInstalling) {
    ++data_.InstallingCount;
  }
  countIfSet(oses_, record.OsType);
  countIfSet(methods_, record.Method);
  countIfSet(versions_, record.PveVer);
  countIfSet(types_, record.Type);
  // Records that have neither succeeded nor failed are left out of the daily series, as are those
  // without a creation time, though both are in the totals.
  if (!record.Created.empty() && (succeeded || failed)) {
    auto& day = days_.entryFor(localDays_.dateOf(record.Created)).second;
    ++(succeeded ? day.success : day.failed);
  }
  // Must stay the last step: the move empties the strings that the tallies above read.
  if (recent_.size() < kRecentRecords) recent_.push_back(std::move(record));
}

namespace {

// `tally`'s keys and overflow as plain counts, each made by `convert`.
template <class Counts, class Plain, class Convert>
void exportKeyed(const CappedTally<Counts>& tally, KeyedCounts<Plain>& out, Convert convert) {
  for (const auto& [key, counts] : tally) out.Keys.emplace(key, convert(counts));
  if (const auto* other = tally.overflow()) out.Other = convert(other->second);
}

// Adds `keyed` into `tally` with `add`; its overflow counts into the tally's overflow.
template <class Counts, class Plain, class Add>
void mergeKeyed(CappedTally<Counts>& tally, const KeyedCounts<Plain>& keyed, Add add) {
  for (const auto& [key, counts] : keyed.Keys) add(tally.entryFor(key).second, counts);
  if (keyed.Other) add(tally.overflowEntry().second, *keyed.Other);
}

void addCount(std::int64_t& into, std::int64_t count) { into += count; }
std::int64_t sameCount(std::int64_t count) { return count; }

}  // namespace

// Copies the counts into plain keyed values. The label pairs are rewritten from entry addresses to
// application names, since an address in this accumulator means nothing to the one that merges the
// tally.
DayTally StatsAccumulator::tally() const {
  DayTally out;
  out.Total = data_.TotalInstalls;
  out.Success = data_.SuccessCount;
  out.Failed = data_.FailedCount;
  out.Installing = data_.InstallingCount;
  exportKeyed(apps_, out.Apps, [](const AppCounts& c) { return DayTally::AppCounts{c.all, c.failed}; });
  exportKeyed(oses_, out.Oses, sameCount);
  exportKeyed(methods_, out.Methods, sameCount);
  exportKeyed(versions_, out.Versions, sameCount);
  exportKeyed(types_, out.Types, sameCount);
  exportKeyed(days_, out.Days, [](const DayCounts& c) { return DayTally::DayCounts{c.success, c.failed}; });
  // Each label with the failures of its applications, from the (label, application) pairs.
  std::unordered_map<const LabelTally::Entry*, DayTally::LabelCounts*> byLabel;
  // Each label gets an entry here even if no pair refers to it, so a label whose failures named no
  // application survives the merge. It also guarantees that the at() below finds the label of
  // every pair.
  for (const auto& entry : labels_) byLabel.emplace(&entry, &out.Labels.Keys[entry.first]);
  if (const auto* other = labels_.overflow()) byLabel.emplace(other, &out.Labels.Other.emplace());
  for (const auto& [pair, failures] : labelApps_) {
    DayTally::LabelCounts& label = *byLabel.at(pair.label);
    if (pair.app == nullptr) {
      label.OtherApps = label.OtherApps.value_or(0) + failures;
    } else {
      label.Apps.emplace(pair.app->first, failures);
    }
  }
  out.LabelAppsFull = labelAppsFull_;
  return out;
}

// The label's number of applications is rebuilt from the pairs, not summed over days. If an
// application fails with one label twice on one day and three times on the next, the merged pair
// holds 5 and the label counts one application.
void StatsAccumulator::mergeLabel(LabelTally::Entry& label, const DayTally::LabelCounts& counts) {
  for (const auto& [app, failures] : counts.Apps) {
    // An application this accumulator turned away counts under the overflow application, as
    // countLabelApp does for a record.
    countLabelApp(label, apps_.find(app), failures);
  }
  if (counts.OtherApps) countLabelApp(label, nullptr, *counts.OtherApps);
}

void StatsAccumulator::merge(const DayTally& day) {
  data_.TotalInstalls += day.Total;
  data_.SuccessCount += day.Success;
  data_.FailedCount += day.Failed;
  data_.InstallingCount += day.Installing;
  // Applications first: the labels' pairs refer to their entries.
  mergeKeyed(apps_, day.Apps, [](AppCounts& into, const DayTally::AppCounts& c) {
    into.all += c.All;
    into.failed += c.Failed;
  });
  mergeKeyed(oses_, day.Oses, addCount);
  mergeKeyed(methods_, day.Methods, addCount);
  mergeKeyed(versions_, day.Versions, addCount);
  mergeKeyed(types_, day.Types, addCount);
  mergeKeyed(days_, day.Days, [](DayCounts& into, const DayTally::DayCounts& c) {
    into.success += c.Success;
    into.failed += c.Failed;
  });
  for (const auto& [label, counts] : day.Labels.Keys) mergeLabel(labels_.entryFor(label), counts);
  // The day's overflow label has its applications merged like those of a named label, into this
  // accumulator's overflow label.
  if (day.Labels.Other) mergeLabel(labels_.overflowEntry(), *day.Labels.Other);
  // The flag is carried over because a day may have turned pairs away while this accumulator's own
  // map is still below the cap.
  labelAppsFull_ = labelAppsFull_ || day.LabelAppsFull;
}

// Replaces what add() kept. The cut takes records off the end, so `newest` has to arrive newest
// first.
void StatsAccumulator::setRecent(std::vector<store::TelemetryRecord> newest) {
  if (newest.size() > kRecentRecords) newest.resize(kRecentRecords);
  recent_ = std::move(newest);
}

std::vector<AppFailureCount> StatsAccumulator::appFailures() const {
  // Each failing application's most frequent label, from the (label, application) pairs.
  struct Top {
    const LabelTally::Entry* label = nullptr;
    std::int64_t count = 0;
  };
  std::unordered_map<const AppTally::Entry*, Top> tops;
  if (countAppFailures_ == AppFailures::counted) {
    // Labels are visited in hash order, so ties need a fixed rule: with 3 failures each under "a"
    // and "b", "a" wins whichever comes first, and the overflow label loses to any named one.
    auto ranksBefore = [this](const LabelTally::Entry* a, const LabelTally::Entry* b) {
      const bool aOther = labels_.isOverflow(*a), bOther = labels_.isOverflow(*b);
      return aOther != bOther ? bOther : a->first < b->first;
    };
    for (const auto& [pair, count] : labelApps_) {
      if (pair.app == nullptr) continue;
      Top& top = tops[pair.app];
      // A fresh Top has count 0 and no label. A pair holding at least one failure wins on count
      // alone, so ranksBefore is not called with the null label.
      if (count > top.count || (count == top.count && ranksBefore(pair.label, top.label))) top = Top{pair.label, count};
    }
  }
  std::vector<AppFailureCount> out;
  for (const auto& entry : apps_) {
    if (entry.second.failed == 0) continue;
    AppFailureCount row{entry.first, entry.second.all, entry.second.failed, {}};
    // An application without an entry in `tops` keeps an empty TopPattern: its failures had no
    // error text, or the labels were not asked for.
    if (auto top = tops.find(&entry); top != tops.end()) row.TopPattern = top->second.label->first;
    out.push_back(std::move(row));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.App < b.App; });
  return out;
}

std::vector<FullTally> StatsAccumulator::fullTallies() const {
  std::vector<FullTally> full;
  auto note = [&full](std::string_view what, const auto& tally) {
    // An overflow entry is the sign that a tally turned values away; one that merely reached its
    // cap is not reported. The names passed in are literals, so the views in the result outlive
    // the accumulator.
    if (tally.overflow() != nullptr) full.push_back(FullTally{what, tally.size()});
  };
  note("applications", apps_);
  note("operating systems", oses_);
  note("methods", methods_);
  note("versions", versions_);
  note("types", types_);
  note("days", days_);
  note("error labels", labels_);
  if (labelAppsFull_) full.push_back(FullTally{"error labels per application", kMaxLabelApps});
  return full;
}

std::vector<AppFailure> StatsAccumulator::failedApps() const {
  struct Ranked {
    std::string_view app;
    std::int64_t all;
    std::int64_t failed;
    double rate;
  };
  std::vector<Ranked> ranked;
  for (const auto& [app, counts] : apps_) {
    // A failure raises both counts of its application, so `all` is at least 1 here and the rate
    // never divides by zero.
    if (counts.failed > 0) ranked.push_back(Ranked{app, counts.all, counts.failed, percent(counts.failed, counts.all)});
  }
  // Highest rate first, then more failures, then by name: buildFailedApps' order.
  const std::size_t kept = std::min(ranked.size(), kTopRows);
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept), ranked.end(),
                    [](const Ranked& a, const Ranked& b) {
                      // With equal rates the larger number of failures decides: 5 failed of 10
                      // comes before 1 failed of 2.
                      if (a.rate != b.rate) return a.rate > b.rate;
                      if (a.failed != b.failed) return a.failed > b.failed;
                      return a.app < b.app;
                    });
  std::vector<AppFailure> rows;
  rows.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    rows.push_back(AppFailure{std::string(ranked[i].app), ranked[i].all, ranked[i].failed, ranked[i].rate});
  }
  return rows;
}

// First picks the labels to show, then makes one pass over all pairs to collect the applications
// of just those labels.
std::vector<ErrorGroup> StatsAccumulator::errorAnalysis() const {
  // The labels ranked by their number of applications, as buildErrorAnalysis ranks them; the
  // overflow label after those of the same count.
  std::vector<const LabelTally::Entry*> chosen;
  chosen.reserve(labels_.size());
  for (const auto& entry : labels_) chosen.push_back(&entry);
  const std::size_t kept = std::min(chosen.size(), kTopRows);
  std::partial_sort(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(kept), chosen.end(),
                    [](const auto* a, const auto* b) { return a->second != b->second ? a->second > b->second : a->first < b->first; });
  chosen.resize(kept);
  if (const auto* other = labels_.overflow()) {
    auto at = std::find_if(chosen.begin(), chosen.end(), [other](const auto* label) { return label->second < other->second; });
    chosen.insert(at, other);
    if (chosen.size() > kTopRows) chosen.pop_back();
  }
  // Their applications, by name, the overflow application last.
  std::vector<std::vector<std::string_view>> names(chosen.size());
  std::vector<char> withOther(chosen.size(), 0);
  for (const auto& [pair, count] : labelApps_) {
    // A linear search is enough, since at most kTopRows labels were chosen; pairs of other labels
    // are skipped.
    auto at = std::find(chosen.begin(), chosen.end(), pair.label);
    if (at == chosen.end()) continue;
    const auto i = static_cast<std::size_t>(at - chosen.begin());
    if (pair.app == nullptr) {
      withOther[i] = 1;
    } else {
      names[i].push_back(pair.app->first);
    }
  }
  std::vector<ErrorGroup> groups;
  groups.reserve(chosen.size());
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    std::sort(names[i].begin(), names[i].end());
    // Added after the sort so that it ends the list instead of taking its alphabetical place.
    if (withOther[i]) names[i].push_back(kOverflowKey);
    groups.push_back(ErrorGroup{chosen[i]->first, chosen[i]->second, joinAppNames(names[i])});
  }
  return groups;
}

// Moves the totals and the newest records out, so it can be called only once. The tallies are just
// read, which is why appFailures() and fullTallies() still work afterwards.
DashboardData StatsAccumulator::finish(int days, std::chrono::year_month_day today) {
  DashboardData data = std::move(data_);
  // The rate is taken over finished records only: 3 successes, 1 failure and 6 installing give
  // percent(3, 4). With none finished it keeps its default.
  if (auto finished = data.SuccessCount + data.FailedCount; finished > 0) {
    data.SuccessRate = percent(data.SuccessCount, finished);
  }
  auto count = [](std::int64_t n) { return n; };
  data.TopApps = topRows<AppCount>(apps_, [](const AppCounts& c) { return c.all; });
  data.OsDistribution = topRows<OsCount>(oses_, count);
  data.MethodStats = topRows<MethodCount>(methods_, count);
  data.PveVersions = topRows<PveCount>(versions_, count);
  data.TypeStats = topRows<TypeCount>(types_, count);
  data.ErrorAnalysis = errorAnalysis();
  data.FailedApps = failedApps();
  // Only the dates of the series are looked up; the overflow entry matches none of them.
  Tally success, failed;
  for (const auto& [day, counts] : days_) {
    // A day enters each map only with a count above zero, so a day with failures alone has no
    // entry in `success`.
    if (counts.success > 0) success.emplace(day, counts.success);
    if (counts.failed > 0) failed.emplace(day, counts.failed);
  }
  data.DailyStats = buildDailyStats(success, failed, days, today);
  data.RecentRecords = std::move(recent_);
  return data;
}

// Consumes the list: each record is moved into the accumulator, which keeps the first ones whole
// and lets go of the rest once counted.
DashboardData aggregate(std::vector<store::TelemetryRecord> records, int days, std::chrono::year_month_day today) {
  StatsAccumulator counted;
  for (auto& record : records) counted.add(std::move(record));
  return counted.finish(days, today);
}

}  // namespace quellhaven::dashboard
