// Percent-decoding through Boost.URL: one pass checks every escape and counts the decoded
// size, a second writes the result into a string allocated once at that size.
#include "base/percent.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

namespace quellhaven::base {

std::optional<std::string> percentDecode(std::string_view text, PercentOptions options) {
  // Most request paths hold no escape: one scan and a copy, on the path of every request.
  bool plain = text.find('%') == std::string_view::npos &&
               (!options.plusAsBlank || text.find('+') == std::string_view::npos);
  if (plain) return std::string(text);
  auto escaped = boost::urls::make_pct_string_view(text);
  if (!escaped) return std::nullopt;
  return escaped->decode(boost::urls::encoding_opts(options.plusAsBlank));
}

}  // namespace quellhaven::base
