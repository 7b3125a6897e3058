// Which failing applications the next mail names, and when each was last mailed; the Alerter's.
#include "alerts/app_alert_queue.hpp"

#include <algorithm>

namespace quellhaven::alerts {

AppAlertQueue::AppAlertQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

AppAlertQueue::Pick AppAlertQueue::next(std::vector<FailingApp> failing, WallTime now,
                                        std::chrono::nanoseconds cooldown, std::size_t limit) {
  auto cooling = [&](const Memory& memory) { return memory.mailed && now - memory.since < cooldown; };

  std::vector<std::string_view> names;
  names.reserve(failing.size());
  for (const auto& app : failing) names.push_back(app.App);
  std::sort(names.begin(), names.end());
  // An application that recovered has nothing to wait for; one in its cool-down is kept, so
  // that coming back soon does not get it mailed again early.
  std::erase_if(apps_, [&](const auto& entry) {
    return !cooling(entry.second) && !std::binary_search(names.begin(), names.end(), entry.first);
  });

  struct Due {
    std::size_t index;  // into `failing`
    Memory memory;
  };
  std::vector<Due> due;
  for (std::size_t i = 0; i < failing.size(); ++i) {
    const Memory& memory = apps_.try_emplace(failing[i].App, Memory{false, now}).first->second;
    if (!cooling(memory)) due.push_back({i, memory});
  }
  const std::size_t taken = std::min(limit, due.size());
  std::partial_sort(due.begin(), due.begin() + static_cast<std::ptrdiff_t>(taken), due.end(),
                    [&](const Due& a, const Due& b) {
                      if (a.memory.mailed != b.memory.mailed) return !a.memory.mailed;
                      if (a.memory.since != b.memory.since) return a.memory.since < b.memory.since;
                      const FailingApp& x = failing[a.index];
                      const FailingApp& y = failing[b.index];
                      return x.Rate != y.Rate ? x.Rate > y.Rate : x.App < y.App;
                    });

  Pick pick;
  pick.waiting = due.size() - taken;
  pick.apps.reserve(taken);
  for (std::size_t i = 0; i < taken; ++i) pick.apps.push_back(std::move(failing[due[i].index]));
  std::sort(pick.apps.begin(), pick.apps.end(), [](const FailingApp& a, const FailingApp& b) {
    return a.Rate != b.Rate ? a.Rate > b.Rate : a.App < b.App;
  });
  trim();
  return pick;
}

void AppAlertQueue::mailed(const std::vector<FailingApp>& apps, WallTime now) {
  for (const auto& app : apps) apps_.insert_or_assign(app.App, Memory{true, now});
  trim();
}

void AppAlertQueue::trim() {
  if (apps_.size() <= capacity_) return;
  using Entry = decltype(apps_)::iterator;
  std::vector<Entry> entries;
  entries.reserve(apps_.size());
  for (auto it = apps_.begin(); it != apps_.end(); ++it) entries.push_back(it);
  // Least worth keeping first: a waiting application found last only loses its place at the
  // back of the line; one mailed longest ago is the likeliest to be past its cool-down.
  auto goesFirst = [](Entry a, Entry b) {
    const Memory& x = a->second;
    const Memory& y = b->second;
    if (x.mailed != y.mailed) return !x.mailed;
    if (x.since != y.since) return x.mailed ? x.since < y.since : x.since > y.since;
    return a->first > b->first;  // of equals, the one later in name order
  };
  const auto excess = static_cast<std::ptrdiff_t>(apps_.size() - capacity_);
  std::nth_element(entries.begin(), entries.begin() + excess - 1, entries.end(), goesFirst);
  for (auto it = entries.begin(); it != entries.begin() + excess; ++it) apps_.erase(*it);
}

}  // namespace quellhaven::alerts
