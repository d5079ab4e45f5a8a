#include "orv_test/log.hpp"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "orv_util/log.hpp"

namespace orv_test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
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
    spdlog::memory_buf_t out;
    formatter_->format(msg, out);
    text_.append(out.data(), out.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

LogCapture::LogCapture(std::string_view target, spdlog::level::level_enum level, const std::string& pattern)
    : logger_(orv_util::log::logger(target)), sink_(std::make_shared<Sink>()), saved_level_(logger_->level()) {
  sink_->set_pattern(pattern);
  logger_->sinks().push_back(sink_);
  logger_->set_level(level);
}

LogCapture::~LogCapture() {
  logger_->set_level(saved_level_);
  // Other threads may still be writing through the logger: the sink stays in
  // its list (the list is not locked), switched off, and the logger keeps it.
  sink_->set_level(spdlog::level::off);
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
