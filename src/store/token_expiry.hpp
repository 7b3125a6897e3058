// Reading when a sign-in token runs out: the store's tokens are JWTs whose payload carries
// "exp". Used by the store client to renew its token before the store stops honouring it.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace quellhaven::store {

// The "exp" claim (seconds since the epoch) of a JWT, read from its base64url payload without
// checking the signature; nothing when `token` is not three dot-separated parts, the payload
// is not base64url of a JSON object, or "exp" is absent or not a number within range.
std::optional<std::chrono::system_clock::time_point> tokenExpiry(std::string_view token);

}  // namespace quellhaven::store
