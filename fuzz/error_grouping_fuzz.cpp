// Failure messages through the error grouping: each input line is "app<TAB>message"; every
// message gets a label and the lines together make one error analysis.
#include "fuzz_support.hpp"

#include "base/utf8.hpp"
#include "dashboard/error_grouping.hpp"

using namespace quellhaven;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::asText(data, size);
  dashboard::ErrorPatternTable table;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    std::size_t tab = line.find('\t');
    std::string_view app = tab == std::string_view::npos ? std::string_view{} : line.substr(0, tab);
    std::string_view message = tab == std::string_view::npos ? line : line.substr(tab + 1);

    std::string label = dashboard::normalizeError(message);
    fuzz::require(!label.empty(), "an empty label");
    fuzz::require(label.size() <= 43, "a label longer than 40 bytes plus \"...\"");
    fuzz::require(dashboard::normalizeError(message) == label, "labels differ between two calls");
    // The label sees the message as it is served: one U+FFFD per byte that is not valid UTF-8.
    std::string repaired(message);
    base::repairUtf8(repaired);
    fuzz::require(dashboard::normalizeError(repaired) == label, "the repaired message labelled differently");
    table[label].insert(std::string(app));
  }
  auto groups = dashboard::buildErrorAnalysis(table, 10);
  fuzz::require(groups.size() <= 10 && groups.size() <= table.size(), "more groups than asked for");
  for (std::size_t i = 0; i < groups.size(); ++i) {
    fuzz::require(groups[i].Apps.size() <= 50, "an application list longer than 50 bytes");
    fuzz::require(groups[i].Count > 0, "a group without applications");
    if (i > 0) fuzz::require(groups[i - 1].Count >= groups[i].Count, "groups out of order");
  }
  return 0;
}
