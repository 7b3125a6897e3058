// Runs SQLite work on threads of its own so that no I/O thread ever waits on the database.
// A file database gets one writer thread and a few reader threads, each with its own
// connection (WAL mode lets readers run beside the writer); ":memory:" gets one thread and one
// connection, so every request sees the same data. The writer runs the jobs that queued up
// while it was busy in one transaction (group commit) and reports them after the commit.
// Coroutines submit jobs and resume on their own executor when the job is done.
#pragma once

#include "base/error.hpp"
#include "sqlite_db.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace quellhaven::devstore {

struct WorkerOptions {
  // Reader threads (and connections) for a file database; ":memory:" ignores it.
  int readers = 2;
  // How long a connection waits for another one's lock before failing with "database is locked".
  std::chrono::milliseconds busyTimeout{5000};
};

class SqliteWorker {
 public:
  // Opens the connections and runs `setup` on the writer's connection before any reader opens
  // (create tables there). Starts the threads. Fails when a connection cannot be opened or
  // `setup` fails.
  static base::Result<std::unique_ptr<SqliteWorker>> open(const std::string& path, WorkerOptions options,
                                                           const std::function<base::Result<void>(Database&)>& setup);

  // Stops the threads after the jobs they are running; jobs still queued are dropped, and
  // their waiting coroutines never resume (their executors must be stopped first).
  ~SqliteWorker();

  SqliteWorker(const SqliteWorker&) = delete;
  SqliteWorker& operator=(const SqliteWorker&) = delete;

  // Runs `job(Database&)` on a reader (read) or on the writer (write) and returns its result
  // on the calling coroutine's executor. `job` returns an base::Result<T>; an exception it
  // throws becomes an Error. A job may share its transaction with other jobs, so it must not
  // BEGIN or COMMIT itself (use SAVEPOINT). Safe from any thread.
  template <class Job>
  auto read(Job job) { return submit(reads_ ? *reads_ : writes_, std::move(job)); }

  template <class Job>
  auto write(Job job) { return submit(writes_, std::move(job)); }

 private:
  struct Task {
    virtual ~Task() = default;
    // Runs the job and keeps its result.
    virtual void run(Database& db) = 0;
    // Replaces the kept result with `error` (the transaction it ran in was lost).
    virtual void fail(const base::Error& error) = 0;
    // Hands the kept result to the waiting coroutine.
    virtual void finish() = 0;
  };

  struct Queue {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<std::unique_ptr<Task>> tasks;
    bool stopping = false;

    void push(std::unique_ptr<Task> task);
    // Blocks until tasks are there and takes up to `max` of them; empty when the queue stops.
    std::vector<std::unique_ptr<Task>> pop(std::size_t max);
    void stop();
  };

  SqliteWorker() = default;
  // `batch`: run what has queued up in one transaction (the writer); otherwise one at a time.
  void startThread(Queue& queue, std::unique_ptr<Database> db, bool batch);

  // A job together with the completion handler of the coroutine waiting for it.
  template <class Job, class Handler>
  struct Bound final : Task {
    using Result = std::invoke_result_t<Job&, Database&>;
    using Executor = boost::asio::associated_executor_t<Handler>;

    Bound(Job j, Handler h)
        : job(std::move(j)),
          guard(boost::asio::make_work_guard(boost::asio::get_associated_executor(h))),
          handler(std::move(h)) {}

    void run(Database& db) override {
      try {
        result.emplace(job(db));
      } catch (const std::exception& e) {
        result.emplace(base::Error{std::string("database job failed: ") + e.what()});
      }
    }

    void fail(const base::Error& error) override { result.emplace(error); }

    void finish() override {
      Executor target = guard.get_executor();
      boost::asio::post(target,
                        [h = std::move(handler), r = std::move(*result)]() mutable { std::move(h)(std::move(r)); });
      guard.reset();
    }

    Job job;
    std::optional<Result> result;
    boost::asio::executor_work_guard<Executor> guard;
    Handler handler;
  };

  template <class Job>
  auto submit(Queue& queue, Job job) -> boost::asio::awaitable<std::invoke_result_t<Job&, Database&>> {
    using R = std::invoke_result_t<Job&, Database&>;
    namespace asio = boost::asio;
    auto initiate = [&queue, job = std::move(job)](auto handler) mutable {
      queue.push(std::make_unique<Bound<Job, decltype(handler)>>(std::move(job), std::move(handler)));
    };
    // The initiation is a named local: GCC 12 mishandles lambdas with non-trivial captures
    // that are temporaries of a co_await expression.
    R result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(std::move(initiate),
                                                                                     asio::use_awaitable);
    co_return result;
  }

  Queue writes_;
  std::unique_ptr<Queue> reads_;  // null for ":memory:"
  std::vector<std::thread> threads_;
};

}  // namespace quellhaven::devstore
