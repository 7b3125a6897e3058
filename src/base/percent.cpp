// Percent-decoding through Boost.URL: one pass checks every escape and counts the decoded
// size, a second writes the result into a string allocated once at that size.
#include "base/percent.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

namespace quellhaven::base {

std::optional<std::string> percentDecode(std::string_view text, PercentOptions options) {
  auto escaped = boost::urls::make_pct_string_view(text);
  if (!escaped) return std::nullopt;
  return escaped->decode(boost::urls::encoding_opts(options.plusAsBlank));
}

}  // namespace quellhaven::base
