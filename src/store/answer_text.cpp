// The store's refusal text as error messages quote it: its first bytes, white space trimmed.
#include "store/answer_text.hpp"

#include "base/utf8.hpp"

namespace quellhaven::store {

std::string_view answerExcerpt(std::string_view body, std::size_t maxBytes) {
  return base::trimUnicodeSpace(body.substr(0, maxBytes));
}

}  // namespace quellhaven::store
