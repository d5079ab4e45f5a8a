#pragma once
// A fresh database in a temporary folder, with the schema and one account
// (id 1, "bench"); the bootstrap's logger is silenced.

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "orv_db/bootstrap.hpp"
#include "orv_entity/db.hpp"

namespace orv_bench {

struct BenchDb {
  std::filesystem::path dir;
  orv_entity::DatabaseConnection conn;
};

inline BenchDb open_bench_db(const std::string& name) {
  if (!spdlog::get("orv_db")) {
    auto l = std::make_shared<spdlog::logger>("orv_db");
    l->set_level(spdlog::level::off);
    spdlog::register_logger(l);
  }
  auto dir = std::filesystem::temp_directory_path() / ("orv_bench_" + name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto path = dir / "app.db";
  if (!orv_db::create_or_migrate(path)) std::abort();
  auto c = orv_entity::DatabaseConnection::connect(path.string(), 4);
  if (!c) std::abort();
  if (!c->execute("INSERT INTO user (id, username, role) VALUES (1, 'bench', 1)")) std::abort();
  return BenchDb{dir, std::move(c).value()};
}

}  // namespace orv_bench
