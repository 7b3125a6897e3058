// One list request of the records collection and its decoded page: what the listing and the
// window reads (record_queries.cpp, window_read.cpp) share.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "store/list_page.hpp"
#include "store/pb_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace quellhaven::store {

// Sends GET <records path>?<query> (signing in when needed) and decodes the page, keeping at
// most the `perPage` items it asked for whatever the store sends. Fails with the sign-in error,
// the HTTP client's error, "pocketbase fetch failed: <status>" for an answer outside 2xx,
// "pocketbase fetch failed: answer over <bytes> bytes for a page of <perPage> records" for one
// larger than such a page can be (refused as soon as that shows, not read to its end), or the
// decoder's error. Safe from any number of coroutines.
boost::asio::awaitable<base::Result<ListPage>> listPage(PBClient& client, const base::Context& context,
                                                        std::string query, std::int64_t perPage);

}  // namespace quellhaven::store
