// Query parameters of the read endpoints: the first value of a name and lenient integers.
#include "http/query.hpp"

#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"

namespace quellhaven::http {

namespace {

// HTML forms send blanks as "+".
std::optional<std::string> unescape(std::string_view text) {
  return base::percentDecode(text, base::PercentOptions{.plusAsBlank = true});
}

}  // namespace

std::string queryValue(std::string_view rawQuery, std::string_view name) {
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value = unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) continue;
    return std::move(*value);
  }
  return {};
}

std::int64_t queryInt(std::string_view rawQuery, std::string_view name, std::int64_t fallback) {
  std::string value = queryValue(rawQuery, name);
  if (value.empty()) return fallback;
  // Leading white space is the service's usual set, Unicode's (a no-break space too).
  return config::signedDecimalPrefix(base::trimLeadingUnicodeSpace(value)).value_or(fallback);
}

}  // namespace quellhaven::http
