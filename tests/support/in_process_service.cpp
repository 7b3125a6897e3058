// InProcessService: the assembly's start and orderly stop for the in-process tests.
#include "support/in_process_service.hpp"

#include "support/trusted_tls.hpp"

namespace quellhaven::testing {

// A name not in `env` is reported as unset, whereas one mapped to an empty string counts as set.
config::Config configFrom(const std::map<std::string, std::string>& env) {
  auto loaded = config::loadConfigFrom([&env](std::string_view name) -> std::optional<std::string> {
    auto found = env.find(std::string(name));
    return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
  });
  if (auto* missing = std::get_if<config::MissingEnv>(&loaded)) {
    throw std::runtime_error("test configuration lacks " + missing->name);
  }
  return std::get<config::Config>(std::move(loaded));
}

// The work guard has to exist before the thread starts, or run() would find nothing to do and
// return. Members are initialised in declaration order, so keep clientIo_, work_ and clientThread_
// in that sequence.
InProcessService::InProcessService()
    : work_(boost::asio::make_work_guard(clientIo_)),
      clientThread_([this] { clientIo_.run(); }),
      tls_(boost::asio::ssl::context::tls_client) {}

InProcessService::InProcessService(const TestCertificate& trusted)
    : work_(boost::asio::make_work_guard(clientIo_)),
      clientThread_([this] { clientIo_.run(); }),
      tls_(clientContextTrusting(trusted)) {}

InProcessService::~InProcessService() {
  stop();
  work_.reset();
  clientIo_.stop();
  clientThread_.join();
}

// The server goes first because it serves the handler obtained from the service. Calling this with
// nothing started does no harm.
void InProcessService::stop() {
  server_.reset();
  service_.reset();
}

bool InProcessService::start(config::Config config) {
  stop();
  config_ = std::move(config);
  auto built = assembly::Service::build(config_, log_.logger(), clientIo_.get_executor(), tls_);
  if (!built) {
    // Both service_ and server_ are empty here, so service() and endpoint() must not be used after
    // a false return.
    ADD_FAILURE() << "the assembly refused the configuration: " << built.error().message;
    return false;
  }
  service_ = std::move(*built);
  startupLines_ = log_.lines();
  log_.clear();
  // Serving begins after the log is cleared, so no line from a request is lost.
  server_.emplace(service_->handler());
  return true;
}

}  // namespace quellhaven::testing
