// Parsing query strings and record list options.
#include "list_query.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include <charconv>

namespace quellhaven::devstore {
namespace {
using base::Error;

// Turns a raw query string into a ListQuery in two stages. QueryParams::parse splits and decodes
// the string into pairs, then parseListQuery looks up each option by name and returns at the first
// one that fails. Sort items and filter fields are checked against the same column list, and
// options that are absent keep the defaults of ListQuery.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Validates the escapes before decoding, so a malformed one gives nullopt; "a+b%20c" decodes to "a
// b c".
std::optional<std::string> decodeComponent(std::string_view raw) {
  auto checked = boost::urls::make_pct_string_view(raw);
  if (!checked) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return checked->decode(opts);
}

// An integer parameter as Go's strconv.Atoi reads it: optional sign, decimal digits.
base::Result<std::optional<std::int64_t>> integerParam(const QueryParams& params, std::string_view name) {
  auto raw = params.get(name);
  // An empty value, as in "page=", counts as not sent and leaves the default in place.
  if (!raw || raw->empty()) return std::optional<std::int64_t>{};
  std::string_view digits = *raw;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Checking the end pointer refuses trailing characters: "12x" parses as 12 but stops before the
  // x. Values beyond 64 bits fail through ec.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return Error{"invalid " + std::string(name) + " \"" + *raw + "\""};
  }
  return std::optional<std::int64_t>(value);
}

base::Result<std::vector<SortKey>> parseSort(std::string_view text, std::span<const std::string> columns) {
  std::vector<SortKey> keys;
  // A blank sort means no keys, but an empty item inside a list, as in "a,", matches nothing and
  // fails below.
  if (trim(text).empty()) return keys;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    SortKey key;
    // The sign is removed after trimming and the rest is not trimmed again, so " -created" sorts
    // descending by created while "- created" is refused.
    if (!item.empty() && (item.front() == '-' || item.front() == '+')) {
      key.descending = item.front() == '-';
      item.remove_prefix(1);
    }
    if (item == "@random") {
      key.expression = "RANDOM()";
    } else if (item == "@rowid") {
      key.expression = "rowid";
    } else {
      for (const std::string& column : columns) {
        // The name goes into the SQL text, where it can't be a bound parameter, so it is copied
        // from the column list after an exact match.
        if (column == item) key.expression = "\"" + column + "\"";
      }
    }
    if (key.expression.empty()) return Error{"cannot sort by \"" + std::string(item) + "\""};
    keys.push_back(std::move(key));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return keys;
}

}  // namespace

QueryParams QueryParams::parse(std::string_view raw) {
  QueryParams params;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // The semicolon test sees the undecoded pair, so a value may still carry one as %3B.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Splitting at the first "=" and decoding afterwards keeps later signs in the value:
    // "filter=a=1" gives the key "filter" and the value "a=1". Without "=", the whole pair is the
    // key and the value is empty.
    std::size_t eq = pair.find('=');
    auto key = decodeComponent(pair.substr(0, eq));
    auto value = decodeComponent(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) continue;
    params.pairs_.emplace_back(std::move(*key), std::move(*value));
  }
  return params;
}

std::optional<std::string> QueryParams::get(std::string_view name) const {
  for (const auto& [key, value] : pairs_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

bool parseBoolWord(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True";
}

base::Result<ListQuery> parseListQuery(const QueryParams& params, std::span<const std::string> columns) {
  ListQuery query;
  auto page = integerParam(params, "page");
  if (!page) return page.error();
  auto perPage = integerParam(params, "perPage");
  if (!perPage) return perPage.error();
  if (*page && **page > 0) query.page = **page;
  // A perPage of 5000 becomes 1000, while 0 or -5 leaves the default of 30.
  if (*perPage && **perPage > 0) query.perPage = std::min(**perPage, kMaxPerPage);

  if (auto sort = params.get("sort")) {
    auto keys = parseSort(*sort, columns);
    if (!keys) return keys.error();
    query.sort = std::move(*keys);
  }
  if (auto filter = params.get("filter")) {
    auto tree = parseFilter(*filter);
    if (!tree) return tree.error().wrapped("invalid filter");
    // A blank filter parses to no tree; query.filter then stays unset and the list is not
    // narrowed.
    if (*tree) {
      auto sql = filterToSql(**tree, columns);
      if (!sql) return sql.error().wrapped("invalid filter");
      query.filter = std::move(*sql);
    }
  }
  if (auto skip = params.get("skipTotal")) query.skipTotal = parseBoolWord(*skip);
  return query;
}

}  // namespace quellhaven::devstore
