// A record list page from the store through the streaming page decoder and, for the same text
// parsed as a JSON document, the single-record decoder on the page and on each of its items.
// (The two are not compared: with a repeated key the document keeps the last value, even a
// null, while the stream lets a null leave the field as it is.) The item cap is checked at
// several sizes: never more items than asked for, and a smaller cap keeps a prefix of what a
// larger one keeps, failing no more often (excess items are skipped unread).
#include "fuzz_support.hpp"

#include "store/json_answer.hpp"
#include "store/list_page.hpp"

#include <array>

using namespace quellhaven;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = fuzz::asText(data, size);
  constexpr std::array<std::size_t, 3> kCaps{100, 2, 0};
  auto page = store::decodeListPage(body, kCaps[0]);
  if (!page) fuzz::require(!page.error().message.empty(), "a decoding failure without a reason");
  if (page) fuzz::require(page->Items.size() <= kCaps[0], "more items than asked for");
  for (std::size_t cap : {kCaps[1], kCaps[2]}) {
    auto capped = store::decodeListPage(body, cap);
    if (capped) fuzz::require(capped->Items.size() <= cap, "more items than asked for");
    if (!page) continue;
    fuzz::require(static_cast<bool>(capped), "a smaller cap failed where a larger one did not");
    for (std::size_t i = 0; i < capped->Items.size(); ++i) {
      fuzz::require(i < page->Items.size() && capped->Items[i] == page->Items[i], "a smaller cap kept other items");
    }
  }

  auto parsed = store::parseFirstJsonValue(body);
  if (!parsed) return 0;
  const auto* object = parsed->if_object();
  if (object == nullptr) return 0;
  (void)store::recordFromJson(*object);
  const auto* items = object->if_contains("items");
  if (items == nullptr || !items->is_array()) return 0;
  for (const auto& item : items->get_array()) {
    if (item.is_object()) (void)store::recordFromJson(item.get_object());
  }
  return 0;
}
