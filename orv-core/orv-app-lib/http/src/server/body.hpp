#pragma once
// A request body as the HTTP server reads it: held in memory or spilled to a
// temporary file, within the server's totals, at a pace it must keep; and
// the allocator's memory given back after large ones.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "orv_app_lib/web/budget.hpp"
#include "orv_app_lib/web/http.hpp"

namespace orv_app_lib::server::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Clock = std::chrono::steady_clock;
// Bodies up to this size (by Content-Length) only have the time-out of a short body.
inline constexpr uint64_t kShortBody = 65'536;
inline constexpr std::string_view kBodyPrefix = "orv-body-";

struct FileClose {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};

// A request body held in memory, spilling to a temporary file beyond a size.
// It grows as it arrives; its memory and its file count against the
// server's totals.
struct SpillBody {
  struct value_type {
    std::string mem;
    web::Budget::Share mem_share;  // the capacity of `mem`
    std::shared_ptr<web::BodyFile> file;
    std::unique_ptr<FILE, FileClose> fp;
    uint64_t size = 0;
    uint64_t spill_at = UINT64_MAX;
    std::filesystem::path dir;
    std::shared_ptr<web::Budget> disk;
    // The error of a spill that could not be written (a full disk), answered
    // as the request's error.
    std::error_code spill_failure;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& v) : v_(v) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        const char* p = static_cast<const char*>(b.data());
        ec = append(p, b.size());
        if (ec) return n;
        n += b.size();
      }
      return n;
    }

    void finish(beast::error_code& ec);

   private:
    beast::error_code append(const char* p, size_t n);
    value_type& v_;
  };
};

// The allocator keeps in its arenas what large bodies (and what their
// handlers built from them) leave behind. After such a request it goes back
// to the system, at most every half second: the last of a burst is followed
// by one more.
class Trimmer {
 public:
  static constexpr uint64_t kLargeBody = 1u << 20;
  static constexpr std::chrono::milliseconds kEvery{500};

  void after_large_body(const asio::any_io_executor& ex);

 private:
  static void trim();
  std::mutex mu_;
  Clock::time_point last_{};
  bool pending_ = false;
};

// Hands a large body's request to the trimmer once everything of it is gone.
struct GiveBack {
  Trimmer& trimmer;
  asio::any_io_executor ex;
  uint64_t body = 0;
  GiveBack(Trimmer& t, asio::any_io_executor e) : trimmer(t), ex(std::move(e)) {}
  GiveBack(const GiveBack&) = delete;
  GiveBack& operator=(const GiveBack&) = delete;
  ~GiveBack() {
    if (body >= Trimmer::kLargeBody) trimmer.after_large_body(ex);
  }
};

// The pace a body keeps from the end of its headers: a short one (a
// Content-Length up to 64 KiB, or chunked until more than that arrived)
// completes within `grace`; past `grace`, a longer one must have averaged
// `rate` bytes a second since the headers.
struct BodyPace {
  Clock::time_point start;
  std::chrono::milliseconds grace;
  uint64_t rate = 1;
  bool chunked = false;
  bool long_body = false;
  uint64_t received = 0;

  void add(uint64_t n) {
    received += n;
    if (chunked && received > kShortBody) long_body = true;
  }
  Clock::time_point deadline() const {
    if (!long_body) return start + grace;
    const std::chrono::duration<double> earned(static_cast<double>(received) / static_cast<double>(rate));
    return start + std::max<Clock::duration>(grace, std::chrono::duration_cast<Clock::duration>(earned));
  }
};

// Cancels the connection's pending read once its body falls behind its pace,
// leaving the socket open for the 408 (the stream's own expiry would close
// it). Lives on the connection's loop.
class BodyTimer {
 public:
  BodyTimer(tcp::socket& socket, const BodyPace& pace) : st_(std::make_shared<State>(socket, pace)) { arm(st_); }
  ~BodyTimer() {
    st_->socket = nullptr;
    st_->timer.cancel();
  }
  BodyTimer(const BodyTimer&) = delete;
  BodyTimer& operator=(const BodyTimer&) = delete;

  // After a read of `n` bytes: false when the body is late.
  bool progress(uint64_t n);
  // The pending read was cancelled because the body is late.
  bool late() const { return st_->late; }

 private:
  struct State {
    State(tcp::socket& s, const BodyPace& p) : socket(&s), pace(p), timer(s.get_executor()) {}
    tcp::socket* socket;
    BodyPace pace;
    bool late = false;
    asio::steady_timer timer;
  };
  static void arm(const std::shared_ptr<State>& st);
  std::shared_ptr<State> st_;
};

// Spilled files left by a process that ended while its requests ran.
void remove_stale_spills(const std::filesystem::path& dir);

}  // namespace orv_app_lib::server::server
