/*
 * Checks how inheritedListener turns LISTEN_PID and LISTEN_FDS into a descriptor, using a lookup
 * over a map and a made-up process id, so neither the real environment nor an open socket matters.
 * One test covers settings that give 3 or, without an error, no descriptor; the other covers
 * counts that must be reported as errors.
 */
#include "http/socket_activation.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quellhaven::http {
namespace {

// The lambda owns the moved map, so the lookup outlives this call. An absent name gives nullopt, a
// name set to "" an empty string.
config::EnvLookup envOf(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(InheritedListener, TakesDescriptor3OnlyWhenPassedToThisProcess) {
  constexpr pid_t kSelf = 4242;
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"LISTEN_PID", "4242"}, {"LISTEN_FDS", "1"}}, 3},
      {{{"LISTEN_PID", "4242"}, {"LISTEN_FDS", "2"}}, 3},  // the first of several
      {{{"LISTEN_PID", "4243"}, {"LISTEN_FDS", "1"}}, std::nullopt},  // meant for another process
      {{{"LISTEN_FDS", "1"}}, std::nullopt},
      {{{"LISTEN_PID", "4242"}}, std::nullopt},
      {{{"LISTEN_PID", ""}, {"LISTEN_FDS", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = inheritedListener(envOf(c.env), kSelf);
    // Having nothing to inherit is a success that holds nullopt, not an error.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(InheritedListener, RefusesACountThatIsNotAPositiveNumber) {
  // "1x" fails a parser that stops after the leading digit.
  for (const char* count : {"0", "-1", "x", "1x"}) {
    auto got = inheritedListener(envOf({{"LISTEN_PID", "7"}, {"LISTEN_FDS", count}}), 7);
    ASSERT_FALSE(got) << count;
    EXPECT_NE(got.error().message.find(count), std::string::npos) << got.error().message;
  }
}

}  // namespace
}  // namespace quellhaven::http
