/*
 * Checks which descriptors a process takes over when LISTEN_PID and LISTEN_FDS announce them. Each
 * case hands inheritedListeners a map-backed lookup and a made-up process id, so results do not
 * depend on the real environment. Variables that are missing or meant for another process give an
 * empty list, while a bad count addressed to this process is an error.
 */
#include "http/socket_activation.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quellhaven::http {
namespace {

config::EnvLookup envOf(std::map<std::string, std::string> values) {
  // The map moves into the closure, so the lookup outlives the caller's temporary. An unset name
  // gives nullopt, distinct from a variable set to an empty string.
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(InheritedListeners, TakesEveryDescriptorFrom3OnlyWhenPassedToThisProcess) {
  constexpr pid_t kSelf = 4242;
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"LISTEN_PID", "4242"}, {"LISTEN_FDS", "1"}}, {3}},
      {{{"LISTEN_PID", "4242"}, {"LISTEN_FDS", "2"}}, {3, 4}},  // an IPv4 and an IPv6 ListenStream
      {{{"LISTEN_PID", "4242"}, {"LISTEN_FDS", "5"}}, {3, 4, 5, 6, 7}},
      {{{"LISTEN_PID", "4243"}, {"LISTEN_FDS", "1"}}, {}},  // meant for another process
      {{{"LISTEN_FDS", "1"}}, {}},
      {{{"LISTEN_PID", "4242"}}, {}},
      {{{"LISTEN_PID", ""}, {"LISTEN_FDS", ""}}, {}},
  };
  for (const auto& c : cases) {
    auto got = inheritedListeners(envOf(c.env), kSelf);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(InheritedListeners, RefusesACountThatIsNotAPositiveNumberOrPastTheBound) {
  const std::string pastTheBound = std::to_string(kMaxPassedSockets + 1);
  // "1x" catches a parser that stops at the first non-digit; the twenty nines exceed what 64 bits
  // can hold.
  for (const std::string& count : {std::string("0"), std::string("-1"), std::string("x"), std::string("1x"), pastTheBound,
                                   std::string("99999999999999999999")}) {
    auto got = inheritedListeners(envOf({{"LISTEN_PID", "7"}, {"LISTEN_FDS", count}}), 7);
    ASSERT_FALSE(got) << count;
    EXPECT_NE(got.error().message.find("LISTEN_FDS"), std::string::npos) << got.error().message;
    EXPECT_NE(got.error().message.find(count), std::string::npos) << got.error().message;
  }
  // The bound itself is still accepted.
  auto most = inheritedListeners(envOf({{"LISTEN_PID", "7"}, {"LISTEN_FDS", std::to_string(kMaxPassedSockets)}}), 7);
  ASSERT_TRUE(most) << most.error().message;
  EXPECT_EQ(most->size(), kMaxPassedSockets);
}

}  // namespace
}  // namespace quellhaven::http
