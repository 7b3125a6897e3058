// StoreUnderTest: building and rebuilding the store client of the store's tests.
#include "support/store_under_test.hpp"

namespace quellhaven::testing {

store::PBSettings StoreUnderTest::settingsFor(std::string baseURL) {
  return store::PBSettings{std::move(baseURL), "_superusers", "svc@example.com", "pw", "telemetry"};
}

store::PBSettings StoreUnderTest::settingsFor(const PocketBaseServer& pb) {
  return store::PBSettings{pb.baseURL(), PocketBaseServer::kAuthCollection, PocketBaseServer::kServiceIdentity,
                           PocketBaseServer::kServicePassword, PocketBaseServer::kCollection};
}

// The returned reference holds until the next connect() or disconnect(), both of which destroy the
// client.
store::PBClient& StoreUnderTest::connect(store::PBSettings settings, std::chrono::nanoseconds requestTimeout,
                                         store::PBClient::Clock clock) {
  disconnect();
  // BaseURL has to be read here, before the next line moves settings away.
  http_.emplace(io_.get_executor(), tls_, store::trimTrailingSlashes(settings.BaseURL), requestTimeout);
  pb_.emplace(std::move(settings), *http_, std::move(clock));
  return *pb_;
}

// Undoes connect() in reverse: pb_ was built on *http_, so it goes first. Calling this with
// nothing connected does nothing.
void StoreUnderTest::disconnect() {
  pb_.reset();
  http_.reset();
}

}  // namespace quellhaven::testing
