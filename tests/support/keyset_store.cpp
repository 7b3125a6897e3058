// The scripted store's list answers by key: its query parameters decoded, its id conditions applied.
#include "support/keyset_store.hpp"

#include "base/percent.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <regex>

namespace quellhaven::testing {

namespace {

// Nullopt when the parameter is absent, an empty string when its value cannot be decoded. The
// leading [?&] keeps a name from matching the tail of a longer one.
std::optional<std::string> parameter(const std::string& target, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(target, m, std::regex("[?&]" + name + "=([^&]*)"))) return std::nullopt;
  return base::percentDecode(m[1].str(), base::PercentOptions{.plusAsBlank = true}).value_or("");
}

std::int64_t idNumber(const std::string& id) { return std::stoll(id.substr(1)); }

}  // namespace

// Newer records get higher ids, and the zero padding makes text order equal number order: of 5
// records, record 0 is k00000004 and record 4 is k00000000.
std::string keysetId(std::int64_t records, std::int64_t i) { return fmt::format("k{:08}", records - 1 - i); }

std::string keysetListBody(const std::string& target, std::int64_t records, const RecordMembers& members) {
  const std::int64_t page = std::stoll(parameter(target, "page").value_or("1"));
  const std::int64_t perPage = std::stoll(parameter(target, "perPage").value_or("30"));
  const bool skipTotal = parameter(target, "skipTotal").value_or("") == "1";
  const bool oldestFirst = parameter(target, "sort").value_or("").rfind("created", 0) == 0;
  const std::string filter = parameter(target, "filter").value_or("");
  // Records first .. last (newest first) match.
  std::int64_t first = 0, last = records - 1;
  std::smatch m;
  // With 5 records, "id < 'k00000003'" gives first = 5 - 3 = 2, whose id is k00000002.
  if (std::regex_search(filter, m, std::regex("id < '(k\\d+)'"))) first = std::max(first, records - idNumber(m[1].str()));
  // Inclusive, hence the extra 1: "id >= 'k00000001'" gives last = 5 - 1 - 1 = 3, whose id is
  // k00000001.
  if (std::regex_search(filter, m, std::regex("id >= '(k\\d+)'"))) last = std::min(last, records - 1 - idNumber(m[1].str()));
  // Bounds that exclude each other give an empty page.
  const std::int64_t matching = std::max<std::int64_t>(0, last - first + 1);
  std::string items;
  for (std::int64_t n = (page - 1) * perPage; n < std::min(matching, page * perPage); ++n) {
    // Oldest first walks the same range from its other end.
    const std::int64_t i = oldestFirst ? last - n : first + n;
    if (!items.empty()) items += ",";
    items += fmt::format(R"({{"id":"{}",{}}})", keysetId(records, i), members(i));
  }
  return fmt::format(R"({{"page":{},"perPage":{},"totalItems":{},"items":[{}]}})", page, perPage,
                     skipTotal ? -1 : matching, items);
}

}  // namespace quellhaven::testing
