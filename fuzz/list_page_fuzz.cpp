// A record list page from the store through the streaming page decoder and, for the same text
// parsed as a JSON document, the single-record decoder on the page and on each of its items.
// (The two are not compared: with a repeated key the document keeps the last value, even a
// null, while the stream lets a null leave the field as it is.)
#include "fuzz_support.hpp"

#include "store/json_answer.hpp"
#include "store/list_page.hpp"

using namespace quellhaven;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = fuzz::asText(data, size);
  auto page = store::decodeListPage(body);
  if (!page) fuzz::require(!page.error().message.empty(), "a decoding failure without a reason");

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
