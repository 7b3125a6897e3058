// Handlers of the embedded dashboard page: "/", the "/dashboard" redirect and the chart library
// the page loads. The assembly (assembly/service.cpp) registers them; they hold no state and are
// safe on any thread.
#pragma once

#include "http/message.hpp"

#include <string_view>

namespace quellhaven::dashboard {

// Cache-Control of the page: browsers must fetch it anew each time, so a new build shows at once.
inline constexpr std::string_view kPageCacheControl = "no-cache, no-store, must-revalidate";

// Cache-Control of the chart library: its path changes with its content, so it never goes stale.
inline constexpr std::string_view kChartCacheControl = "public, max-age=31536000, immutable";

// "/" and every path that no other route claims. Any method: for exactly "/" answers 200 with
// the page (Content-Type "text/html; charset=utf-8"); any other path 404 "404 page not found".
http::Handler pageHandler();

// "/dashboard", any method: 301 to "/".
http::Handler dashboardRedirectHandler();

// chartLibraryPath(), any method: 200 with Chart.js as JavaScript, cacheable for a year.
http::Handler chartLibraryHandler();

}  // namespace quellhaven::dashboard
