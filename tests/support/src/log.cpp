#include "orv_test/log.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include "orv_util/log.hpp"

namespace orv_test {

namespace {

// One sink shared by every logger, made before any test runs: loggers are
// created with the default logger's sinks, so each carries it. A capture
// joins and leaves it under its lock while other threads write through it.
std::shared_ptr<spdlog::sinks::dist_sink_mt> make_hub() {
  auto hub = std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::default_logger()->sinks().push_back(hub);
  return hub;
}

const std::shared_ptr<spdlog::sinks::dist_sink_mt>& hub() {
  static const auto h = make_hub();
  return h;
}

[[maybe_unused]] const bool hub_installed = (hub(), true);

}  // namespace

// The lines of one logger, in its own pattern whatever the program sets.
class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  Sink(std::string name, const std::string& pattern) : name_(std::move(name)) {
    formatter_ = std::make_unique<spdlog::pattern_formatter>(pattern);
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.logger_name.data(), msg.logger_name.size()) != name_) return;
    spdlog::memory_buf_t out;
    formatter_->format(msg, out);
    text_.append(out.data(), out.size());
  }
  void flush_() override {}
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

 private:
  const std::string name_;
  std::string text_;
};

LogCapture::LogCapture(std::string_view target, spdlog::level::level_enum level, const std::string& pattern)
    : logger_(orv_util::log::logger(target)),
      sink_(std::make_shared<Sink>(logger_->name(), pattern)),
      saved_level_(logger_->level()) {
  // A logger made while another default logger stood lacks the hub.
  auto& sinks = logger_->sinks();
  if (std::find(sinks.begin(), sinks.end(), hub()) == sinks.end()) sinks.push_back(hub());
  hub()->add_sink(sink_);
  logger_->set_level(level);
}

LogCapture::~LogCapture() {
  logger_->set_level(saved_level_);
  hub()->remove_sink(sink_);
}

std::string LogCapture::text() const { return sink_->text(); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  const std::string all = text();
  std::size_t at = 0;
  for (auto nl = all.find('\n'); nl != std::string::npos; at = nl + 1, nl = all.find('\n', at))
    out.push_back(all.substr(at, nl - at));
  return out;
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace orv_test
