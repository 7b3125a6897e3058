// Start-up and shutdown of a development store.
#include "devstore.hpp"

#include "seed.hpp"

#include "account.hpp"
#include "api.hpp"
#include "collections.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "record_table.hpp"
#include "schema.hpp"
#include "sqlite_worker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <exception>
#include <optional>
#include <thread>
#include <vector>

#ifndef QH_DEVSTORE_COLLECTIONS
// Used unless the build defines its own path. It is relative, so it is looked up from the
// directory the process runs in.
#define QH_DEVSTORE_COLLECTIONS "deploy/pocketbase/collections.json"
#endif

namespace quellhaven::devstore {
namespace asio = boost::asio;
using base::Error;

namespace {

// start() refuses a collection of this name, so the records can never share a table with the
// secret.
constexpr std::string_view kMetaTable = "_devstore_meta";

// The store's persistent secret (32 random bytes in hex): made on first start, kept in the
// database from then on.
base::Result<std::string> loadSecret(Database& db) {
  std::string table = fmt::format("\"{}\"", kMetaTable);
  if (auto r = db.exec("CREATE TABLE IF NOT EXISTS " + table + " (\"key\" TEXT PRIMARY KEY NOT NULL, \"value\" TEXT NOT NULL)");
      !r) {
    return r.error();
  }
  {
    // The enclosing block destroys this statement before the insert below is prepared, so the read
    // is finished before the write.
    auto select = db.prepare("SELECT \"value\" FROM " + table + " WHERE \"key\"='token_secret'");
    if (!select) return select.error();
    auto row = select->step();
    if (!row) return row.error();
    if (*row) {
      std::string secret = select->columnText(0);
      // 32 bytes make 64 hex characters. A shorter stored value is not used; a new secret replaces
      // it.
      if (secret.size() >= 64) return base::Result<std::string>(boost::system::in_place_value, std::move(secret));
    }
  }
  std::string secret;
  // Two digits per byte keep leading zeros: 10 becomes "0a", not "a". Without them the secret
  // could fall short of 64 characters and be replaced at the next start.
  for (unsigned char byte : randomBytes(32)) secret += fmt::format("{:02x}", byte);
  // OR REPLACE matters when a row with too short a secret exists, as its primary key would make a
  // plain INSERT fail.
  auto insert = db.prepare("INSERT OR REPLACE INTO " + table + " (\"key\",\"value\") VALUES ('token_secret', ?)");
  if (!insert) return insert.error();
  insert->bindText(1, secret);
  if (auto r = insert->step(); !r) return r.error();
  return base::Result<std::string>(boost::system::in_place_value, std::move(secret));
}

}  // namespace

std::string defaultCollectionsPath() { return QH_DEVSTORE_COLLECTIONS; }

// Everything that exists only while the store runs, in construction order; stop() takes it
// apart in the order that keeps every reference valid.
struct DevStore::Running {
  std::unique_ptr<RecordTable> table;
  std::unique_ptr<SqliteWorker> database;
  std::unique_ptr<Account> account;
  std::unique_ptr<Account> superuser;  // null without a superuser password
  std::unique_ptr<Api> api;
  std::unique_ptr<http::Router> router;
  std::vector<std::unique_ptr<asio::io_context>> loops;  // one thread each
  // Without these guards run() would return, and its thread end, as soon as a loop had nothing to
  // do.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  // Declared after the loops because a failed start() simply destroys Running, in reverse order,
  // and the acceptor has to go before its io_context.
  std::unique_ptr<http::Server> server;
  // Threads must be joined before they are destroyed, or the program terminates. start() therefore
  // creates them only after its last error return.
  std::vector<std::thread> threads;
};

DevStore::DevStore(DevStoreOptions options, base::Logger& log)
    : options_(std::move(options)), log_(log), faults_(options_.faults) {}

DevStore::~DevStore() { stop(); }

// Everything is built in the local `running` and moved into `running_` at the very end, so an
// error return frees the parts made so far and leaves the store not started.
base::Result<asio::ip::tcp::endpoint> DevStore::start() {
  if (running_) return Error{"devstore: already started"};
  if (options_.password.empty()) return Error{"devstore: a password for the account is required"};
  if (options_.identity.empty()) return Error{"devstore: an identity for the account is required"};
  // The auth collection signs in by email, as PocketBase's default password sign-in does.
  for (const std::string* email : {&options_.identity, &options_.superuserIdentity}) {
    std::size_t at = email->find('@');
    // Needs text on both sides of the first "@": "a@b" passes, "@b" and "a@" do not. The
    // superuser's identity is checked even when its password is empty.
    if (at == 0 || at == std::string::npos || at + 1 == email->size()) {
      return Error{"devstore: \"" + *email + "\" is not an email address (accounts sign in by email)"};
    }
  }
  for (const std::string* name : {&options_.authCollection, &options_.collection}) {
    if (!isPlainIdentifier(*name) || *name == kMetaTable) return Error{"devstore: invalid collection name \"" + *name + "\""};
  }
  if (options_.authCollection == options_.collection) return Error{"devstore: the two collections need different names"};
  if (options_.tokenTtl && options_.tokenTtl->count() <= 0) return Error{"devstore: the token lifetime must be positive"};

  auto collections = loadCollections(options_.collectionsPath, options_.collection, options_.authCollection);
  if (!collections) return collections.error().wrapped("devstore");

  auto running = std::make_unique<Running>();
  // Made before the database opens because the setup function below uses it. Only the records part
  // is moved out; `collections->auth` is still read for the account.
  running->table = std::make_unique<RecordTable>(options_.collection, std::move(collections->records));
  std::string secret;
  WorkerOptions workerOptions;
  workerOptions.readers = options_.databaseReaders;
  // The setup function creates the table before seeding writes to it, and fills `secret`, which
  // the accounts below need. An error in any step makes the whole start fail.
  auto database = SqliteWorker::open(options_.database, workerOptions, [&](Database& db) -> base::Result<void> {
    if (auto r = running->table->ensure(db); !r) return r;
    if (options_.seedRecords > 0) {
      auto seeded = seedRecords(db, *running->table, options_.seedRecords, options_.seedSpan,
                                std::chrono::system_clock::now());
      if (!seeded) return seeded.error().wrapped("seeding");
    }
    auto loaded = loadSecret(db);
    if (!loaded) return loaded.error();
    secret = std::move(*loaded);
    return {};
  });
  if (!database) return database.error().wrapped("devstore");
  running->database = std::move(*database);

  // A token lifetime from the options wins over the collection's own.
  running->account = std::make_unique<Account>(
      AccountOptions{options_.authCollection, collections->auth.id, options_.identity, options_.password,
                     options_.tokenTtl.value_or(collections->auth.tokenDuration)},
      secret);
  // With no password `superuser` stays null, and the Api is handed that null pointer. Both
  // accounts use the same secret.
  if (!options_.superuserPassword.empty()) {
    // PocketBase's own id of its superusers' collection.
    running->superuser = std::make_unique<Account>(
        AccountOptions{std::string(kSuperusersCollection), "pbc_3142635823", options_.superuserIdentity,
                       options_.superuserPassword, kSuperuserTokenTtl},
        secret);
  }
  running->api = std::make_unique<Api>(*running->table, *running->database,
                                       Accounts{*running->account, running->superuser.get()}, faults_, log_,
                                       ApiOptions{options_.batch, options_.batchMaxRequests, options_.rateLimits,
                                                  options_.listThrottle});
  running->router = std::make_unique<http::Router>();
  Api& api = *running->api;
  // Captures the Api object itself, not `running`, which is moved from at the end of this
  // function. The Api is on the heap, so its address does not change with that move.
  running->router->add("/", [&api](http::Request& request) { return api.handle(request); });
  std::vector<asio::any_io_executor> executors;
  // Zero or a negative thread count still gives one loop, which loops.front() below relies on.
  // Three threads give three separate io_contexts, each run by a single thread.
  for (int i = 0; i < std::max(1, options_.ioThreads); ++i) {
    running->loops.push_back(std::make_unique<asio::io_context>(1));
    executors.push_back(running->loops.back()->get_executor());
    running->keepRunning.push_back(asio::make_work_guard(*running->loops.back()));
  }
  running->server = std::make_unique<http::Server>(std::move(executors), running->router->asHandler(), log_);

  // Binding happens before any thread starts, so a port in use is an ordinary error return. The
  // result carries the real port when 0 was asked for.
  auto bound = running->server->listen(options_.listen);
  if (!bound) return bound.error().wrapped("devstore");
  endpoint_ = *bound;

  base::Logger& log = log_;
  // This only queues the accept loop; it first runs when a thread below enters run(). The handler
  // reports why serving ended, and captures the logger alone, not the store.
  asio::co_spawn(*running->loops.front(), running->server->serve(), [&log](std::exception_ptr e, Error error) {
    if (e) {
      log.print("ERROR: devstore stopped serving: unexpected exception");
    } else {
      log.print("ERROR: devstore stopped serving: {}", error.message);
    }
  });
  // The raw pointer is copied into the thread because `loop` is a reference that changes with each
  // round.
  for (auto& loop : running->loops) running->threads.emplace_back([io = loop.get()] { io->run(); });
  running_ = std::move(running);
  return endpoint_;
}

void DevStore::stop() {
  if (!running_) return;
  Running& r = *running_;
  // Each run() returns after the handler it is in, leaving queued work undone. All loops are told
  // to stop before the first join, so they wind down together.
  for (auto& loop : r.loops) loop->stop();
  // This is why a request handler must not call stop(): its thread would join itself. After the
  // joins no loop thread touches these objects any more.
  for (auto& thread : r.threads) thread.join();
  // Database jobs still queued or running hold work on the io_context: end them first. Then
  // the server closes the listening socket, and the io_context frees every connection's
  // coroutine, closing its socket (the acceptor must go before the io_context it lives on).
  r.database.reset();
  r.server.reset();
  // A guard reports to its io_context when destroyed, so the guards go first.
  r.keepRunning.clear();
  // Suspended connection coroutines are destroyed here, while the router, Api and accounts still
  // exist; those go with `running_` below.
  r.loops.clear();
  running_.reset();
}

std::string DevStore::baseUrl() const {
  if (endpoint_.address().is_v6()) return fmt::format("http://[{}]:{}", endpoint_.address().to_string(), endpoint_.port());
  return fmt::format("http://{}:{}", endpoint_.address().to_string(), endpoint_.port());
}

// stop() does not clear this, so it still gives the last bound address afterwards.
asio::ip::tcp::endpoint DevStore::endpoint() const { return endpoint_; }

Faults& DevStore::faults() { return faults_; }

const DevStoreOptions& DevStore::options() const { return options_; }

}  // namespace quellhaven::devstore
