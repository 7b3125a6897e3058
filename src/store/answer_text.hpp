// The part of a refused store answer that goes into the error text: shared by the sign-in and
// the record writes, so every "pocketbase ... failed" message shows the store's body alike.
#pragma once

#include <cstddef>
#include <string_view>

namespace quellhaven::store {

// The first `maxBytes` bytes of `body` with Unicode white space removed at both ends (the cut
// comes first, so the text never exceeds `maxBytes`). A view into `body`.
std::string_view answerExcerpt(std::string_view body, std::size_t maxBytes);

}  // namespace quellhaven::store
