#pragma once
// The HTTP server's listener: what its workers share, the event loop its
// I/O threads run together, each worker's application and job queue, and
// the loop that accepts its connections.

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>

#include "app.hpp"
#include "body.hpp"
#include "orv_app_lib/jobs/queue.hpp"
#include "orv_app_lib/server/accept.hpp"
#include "orv_app_lib/server/handler_pool.hpp"
#include "orv_app_lib/server/server.hpp"
#include "orv_app_lib/web/budget.hpp"

namespace orv_app_lib::server::server {

inline constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct Shared {
  std::vector<ServiceFn> services;
  std::vector<JobsFn> jobs;
  std::vector<OnStartFn> on_start;
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<orv_entity::DatabaseConnection> db;
  std::shared_ptr<const session::Sessions> sessions;
  std::shared_ptr<const cors::AllowList> cors;
  // Log lines of refused origins, at most one a second per origin.
  std::shared_ptr<orv_util::RateLimit> refused_origins = std::make_shared<orv_util::RateLimit>(1,
                                                                                               std::chrono::seconds(1));
  ServerSettings settings;
  std::filesystem::path temp_dir;
  std::shared_ptr<web::Budget> body_memory;
  std::shared_ptr<web::Budget> spill;
  std::shared_ptr<Trimmer> trimmer = std::make_shared<Trimmer>();
  std::shared_ptr<accept::ConnectionCap> connections = accept::ConnectionCap::make();
  std::shared_ptr<accept::Backoff> backoff;
  // Password computations of requests; stopped once the workers have.
  std::shared_ptr<HashPool> hashes = std::make_shared<HashPool>();
  // Lengthy handlers, and the budget of replies in flight; stopped once the
  // workers have.
  std::shared_ptr<HandlerPool> handlers;
  std::shared_ptr<web::Budget> replies;
};

// One application instance and its job queue. Each is built on an I/O
// thread of its own; connections are handed to them in turn.
struct Worker {
  std::unique_ptr<App> app;
  jobs::QueueHandle queue;
};

// The event loop every I/O thread runs: one listening socket, each
// connection on a strand of its own, so a free thread serves whichever
// connection is ready. Members are destroyed bottom-up: the event loop (and
// the connection coroutines it owns) goes before the applications and the
// connection list.
struct Loop {
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<Worker*> serving;      // those whose application was built
  std::atomic<std::size_t> turn{0};  // the worker of the next connection
  // Open connections, owned by their coroutines.
  std::mutex mu;
  std::unordered_map<std::uint64_t, beast::tcp_stream*> streams;
  std::uint64_t last_stream = 0;
  asio::io_context ioc;
  // The threads run the loop from their start until the server stops.
  asio::executor_work_guard<asio::io_context::executor_type> running{ioc.get_executor()};
  std::optional<tcp::acceptor> acceptor;  // on a strand of its own
  std::vector<std::thread> threads;

  explicit Loop(unsigned threads) : ioc(static_cast<int>(threads)) {}
  Worker& next_worker() { return *serving[turn.fetch_add(1) % serving.size()]; }
};

// Accepts connections until the acceptor closes.
asio::awaitable<void> accept_loop(Loop& l, const Shared& sh);

// Serves one connection's requests, one after the other (connection.cpp),
// on the socket's strand.
asio::awaitable<void> serve(tcp::socket sock, accept::ConnectionCap::Slot slot, Worker& w, Loop& l, const Shared& sh);

}  // namespace orv_app_lib::server::server
