// listPage: the records collection's list request, its size bound and its answer.
#include "store/list_request.hpp"

#include "store/filter_escape.hpp"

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

std::string listQuery(std::string_view filter, std::string_view sort, std::int64_t perPage, bool skipTotal,
                      std::int64_t page) {
  std::string query = fmt::format("filter={}&sort={}&page={}&perPage={}", escapeFilter(filter), sort, page, perPage);
  if (skipTotal) query += "&skipTotal=1";
  return query;
}

base::Result<RecordKey> lastRecordKey(const ListPage& listed) {
  if (listed.Items.empty() || listed.LastId.empty()) {
    return base::Error{"pocketbase fetch failed: records without id", {}};
  }
  return RecordKey{listed.Items.back().Created, listed.LastId};
}

base::Result<std::string> keyCondition(const RecordKey& key, bool after) {
  const std::string created = filterLiteral(key.created);
  const std::string id = filterLiteral(key.id);
  std::string condition = after ? fmt::format("created <= {0} && (created < {0} || id < {1})", created, id)
                                : fmt::format("created >= {0} && (created > {0} || id >= {1})", created, id);
  return base::Result<std::string>(boost::system::in_place_value, std::move(condition));
}

base::Result<std::string> afterLastRecord(const ListPage& listed) {
  auto key = lastRecordKey(listed);
  if (!key) return key.error();
  return keyCondition(*key, true);
}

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
