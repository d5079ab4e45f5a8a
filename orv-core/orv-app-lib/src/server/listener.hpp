#pragma once
// The HTTP server's listener: what its workers share, each worker's loop,
// application and job queue, and the loop that accepts its connections.

#include <spdlog/spdlog.h>

#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>

#include "app.hpp"
#include "body.hpp"
#include "orv_app_lib/jobs/queue.hpp"
#include "orv_app_lib/server/accept.hpp"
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
};

// Members are destroyed bottom-up: the event loop (and the connection
// coroutines it owns) goes before the application and the connection list.
struct Worker {
  std::list<beast::tcp_stream*> streams;  // open connections, owned by their coroutines
  std::unique_ptr<App> app;
  jobs::QueueHandle queue;
  asio::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
};

// Accepts the worker's connections until its acceptor closes.
asio::awaitable<void> accept_loop(Worker& w, const Shared& sh);

// Serves one connection's requests, one after the other (connection.cpp).
asio::awaitable<void> serve(tcp::socket sock, accept::ConnectionCap::Slot slot, Worker& w, const Shared& sh);

}  // namespace orv_app_lib::server::server
