// listPage: the records collection's list request, its size bound and its answer.
#include "store/list_request.hpp"

#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

namespace quellhaven::store {

namespace asio = boost::asio;

namespace {

HttpRequest listRequest(const PBClient& client, std::string_view query) {
  HttpRequest request;
  request.target = client.recordsPath() + "?";
  request.target += query;
  return request;
}

}  // namespace

// Sends one list request and decodes the page, keeping at most the `perPage` items it asked
// for whatever the store sends; an answer outside 2xx is a failure, and so is one larger than
// such a page can be, refused as soon as that shows rather than read to its end.
asio::awaitable<base::Result<ListPage>> listPage(PBClient& client, const base::Context& context, std::string query,
                                                std::int64_t perPage) {
  const auto items = static_cast<std::size_t>(std::max<std::int64_t>(0, perPage));
  HttpRequest request = listRequest(client, query);
  request.maxAnswerBytes = maxListPageBytes(items);
  auto answer = co_await client.sendAuthorized(context, std::move(request));
  if (!answer) {
    if (answer.error().code == boost::beast::http::error::body_limit) {
      co_return base::Error{fmt::format("pocketbase fetch failed: answer over {} bytes for a page of {} records",
                                        maxListPageBytes(items), items),
                            answer.error().code};
    }
    co_return answer.error();
  }
  if (!answer->ok()) co_return base::Error{fmt::format("pocketbase fetch failed: {}", answer->statusText()), {}};
  co_return decodeListPage(answer->body, items);
}

}  // namespace quellhaven::store
