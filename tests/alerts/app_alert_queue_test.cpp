#include "alerts/app_alert_queue.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quellhaven::alerts {
namespace {

using namespace std::chrono_literals;

const WallTime kStart = WallTime(std::chrono::seconds(1736841900));

FailingApp app(std::string name, double rate) { return FailingApp{std::move(name), 0, 0, rate, ""}; }

std::vector<std::string> names(const std::vector<FailingApp>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) out.push_back(a.App);
  return out;
}

// Checks in order on one queue; every pick is mailed.
struct Round {
  std::chrono::minutes at;
  std::vector<FailingApp> failing;
  std::vector<std::string> picked;  // in the mail's order: highest rate first, ties by name
  std::size_t waiting;
};

void play(AppAlertQueue& queue, const std::vector<Round>& rounds, std::chrono::nanoseconds cooldown,
          std::size_t limit) {
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    const Round& r = rounds[i];
    auto pick = queue.next(r.failing, kStart + r.at, cooldown, limit);
    EXPECT_EQ(names(pick.apps), r.picked) << "round " << i;
    EXPECT_EQ(pick.waiting, r.waiting) << "round " << i;
    queue.mailed(pick.apps, kStart + r.at);
  }
}

TEST(AppAlertQueueTest, NeverMailedFirstThenLongestSinceTheLastMail) {
  AppAlertQueue queue;
  const std::vector<FailingApp> abc = {app("a", 90), app("b", 80), app("c", 70)};
  std::vector<FailingApp> abcd = abc;
  abcd.push_back(app("d", 95));
  play(queue,
       {
           // All new: by rate.
           {0min, abc, {"a", "b"}, 1},
           // a and b in their cool-down: only c is due.
           {15min, abc, {"c"}, 0},
           // a and b due again, d new: d has never been mailed, so it goes before them.
           {60min, abcd, {"d", "a"}, 1},
           // b has waited longest since its mail (0 min), c next (15 min).
           {120min, abcd, {"b", "c"}, 2},
           // Ties of the last mail go by rate, then by name.
           {180min, abcd, {"d", "a"}, 2},
       },
       60min, 2);
}

// Names made up after a real application was found do not overtake it, even at higher rates:
// of those never mailed, the ones found at an earlier check go first.
TEST(AppAlertQueueTest, NamesFoundLaterDoNotOvertakeAWaitingApp) {
  AppAlertQueue queue;
  play(queue,
       {
           {0min, {app("realapp", 80), app("f0", 100), app("f1", 100), app("f2", 100)}, {"f0", "f1"}, 2},
           {15min,
            {app("realapp", 80), app("f0", 100), app("f1", 100), app("f2", 100), app("f3", 100), app("f4", 100)},
            {"f2", "realapp"},
            4},
       },
       0min, 2);
}

TEST(AppAlertQueueTest, RecoveredAppsAreForgottenUnlessInTheirCooldown) {
  AppAlertQueue queue;
  play(queue, {{0min, {app("a", 90), app("b", 80)}, {"a"}, 1}}, 60min, 1);
  EXPECT_EQ(queue.size(), 2u);
  // Both recover: b, never mailed, is forgotten; a stays while its cool-down runs.
  EXPECT_TRUE(queue.next({}, kStart + 15min, 60min, 1).apps.empty());
  EXPECT_EQ(queue.size(), 1u);
  // a fails again inside its cool-down: held back.
  auto pick = queue.next({app("a", 90)}, kStart + 30min, 60min, 1);
  EXPECT_TRUE(pick.apps.empty());
  EXPECT_EQ(pick.waiting, 0u);
  // Once the cool-down has fully run, it is due again, and when it recovers it is forgotten.
  pick = queue.next({app("a", 90)}, kStart + 60min, 60min, 1);
  EXPECT_EQ(names(pick.apps), std::vector<std::string>{"a"});
  EXPECT_TRUE(queue.next({}, kStart + 60min, 60min, 1).apps.empty());
  EXPECT_EQ(queue.size(), 0u);
}

TEST(AppAlertQueueTest, MemoryStaysWithinItsBound) {
  AppAlertQueue queue;
  std::vector<FailingApp> crowd;
  for (int i = 0; i < 25000; ++i) crowd.push_back(app(fmt::format("app{:05d}", i), 100));
  auto pick = queue.next(crowd, kStart, 60min, 50);
  EXPECT_EQ(pick.apps.size(), 50u);
  EXPECT_EQ(pick.waiting, crowd.size() - 50);
  EXPECT_EQ(queue.size(), kMaxRememberedApps);
  queue.mailed(pick.apps, kStart);
  EXPECT_EQ(queue.size(), kMaxRememberedApps);
}

// Past its bound the queue forgets waiting applications found last, then those mailed longest
// ago; one forgotten that way counts as never mailed and may be mailed inside its cool-down.
TEST(AppAlertQueueTest, PastItsBoundTheAppMailedLongestAgoIsForgotten) {
  AppAlertQueue queue(2);
  const std::vector<FailingApp> abc = {app("a", 90), app("b", 80), app("c", 70)};
  play(queue,
       {
           {0min, abc, {"a"}, 2},
           {15min, abc, {"b"}, 1},  // a in its cool-down
           {30min, abc, {"c"}, 0},  // then c; a, mailed longest ago, is forgotten
           {45min, abc, {"a"}, 0},  // so a is mailed again inside its 60-minute cool-down
       },
       60min, 1);
  EXPECT_LE(queue.size(), 2u);
}

}  // namespace
}  // namespace quellhaven::alerts
