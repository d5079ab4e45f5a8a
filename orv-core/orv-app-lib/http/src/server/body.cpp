/*
 * Stores a request body piece by piece, first in memory and past `spill_at` in a temporary file,
 * charging a budget share before the room is used. The parser calls `append` for each piece and
 * `finish` at the end; `failed` keeps the first write error for the reply. Separately, a timer
 * holds the body to its pace, and freed heap memory is returned at limited intervals.
 */
#include "body.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "orv_app_lib/web/multipart.hpp"

namespace orv_app_lib::server::server {

namespace {
// Past a total: answered as a body over its limit.
beast::error_code over() { return http::error::body_limit; }
// A spill that cannot be written: its error is kept for the reply.
beast::error_code failed(SpillBody::value_type& v) {
  if (!v.spill_failure) v.spill_failure = std::error_code(errno ? errno : EIO, std::system_category());
  return make_error_code(beast::errc::io_error);
}
}  // namespace

void SpillBody::reader::finish(beast::error_code& ec) {
  ec = {};
  if (v_.fp) {
    errno = 0;
    // Buffered bytes may reach the disk only here, so a full disk shows now; the close in the
    // deleter would drop the error.
    if (std::fflush(v_.fp.get()) != 0) ec = failed(v_);
    v_.fp.reset();
  }
}

beast::error_code SpillBody::reader::append(const char* p, size_t n) {
  v_.size += n;
  // `size` already counts this piece, so the piece that crosses the threshold goes to the file
  // whole, after what memory held.
  if (!v_.fp && v_.size > v_.spill_at) {
    auto tmpl = (v_.dir / (std::string(kBodyPrefix) + "XXXXXX")).string();
    errno = 0;
    int fd = mkstemp(tmpl.data());
    if (fd < 0) return failed(v_);
    v_.fp.reset(fdopen(fd, "wb"));
    if (!v_.fp) {
      ::close(fd);
      return failed(v_);
    }
    v_.file = std::make_shared<web::BodyFile>();
    v_.file->path = tmpl;
    v_.file->disk = web::Budget::Share(v_.disk);
    if (!v_.file->disk.grow(v_.mem.size())) return over();
    if (std::fwrite(v_.mem.data(), 1, v_.mem.size(), v_.fp.get()) != v_.mem.size()) return failed(v_);
    // Swapping frees the buffer, where clear() would keep its capacity while the share is given
    // back.
    std::string().swap(v_.mem);
    v_.mem_share.clear();
  }
  if (v_.fp) {
    if (!v_.file->disk.grow(n)) return over();
    v_.file->size = v_.size;
    errno = 0;
    return std::fwrite(p, 1, n, v_.fp.get()) == n ? beast::error_code{} : failed(v_);
  }
  if (v_.mem.size() + n > v_.mem.capacity()) {
    // Doubling keeps copies few: at capacity 1000 with 900 held, a piece of 200 asks for 2000,
    // charged before it is reserved.
    const uint64_t want = std::max<uint64_t>(v_.mem.size() + n, 2 * uint64_t(v_.mem.capacity()));
    if (want > v_.mem_share.size() && !v_.mem_share.grow(want - v_.mem_share.size())) return over();
    v_.mem.reserve(static_cast<size_t>(want));
  }
  v_.mem.append(p, n);
  return {};
}

void Trimmer::after_large_body(const asio::any_io_executor& ex) {
  Clock::time_point at;
  {
    std::lock_guard lock(mu_);
    if (pending_) return;
    const auto now = Clock::now();
    if (now - last_ >= kEvery) {
      last_ = now;
    } else {
      pending_ = true;
      at = last_ + kEvery;
    }
  }
  // An unset `at` means trim now. After a trim at 0 ms, a call at 100 ms sets a timer for 500 ms
  // and one at 200 ms returns, covered by it.
  if (at == Clock::time_point{}) return trim();
  auto timer = std::make_shared<asio::steady_timer>(ex, at);
  timer->async_wait([this, timer](const beast::error_code& ec) {
    {
      std::lock_guard lock(mu_);
      pending_ = false;
      last_ = Clock::now();
    }
    if (!ec) trim();
  });
}

void Trimmer::trim() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

bool BodyTimer::progress(uint64_t n) {
  st_->pace.add(n);
  // The timer may expire just as a read completes. If these bytes moved the deadline past now, the
  // body goes on, and the timer, which had stopped, is armed again.
  if (!st_->late) return true;
  if (Clock::now() >= st_->pace.deadline()) return false;
  st_->late = false;
  arm(st_);
  return true;
}

void BodyTimer::arm(const std::shared_ptr<State>& st) {
  st->timer.expires_at(st->pace.deadline());
  st->timer.async_wait([st](const beast::error_code& ec) {
    // A handler already queued escapes cancel(), so the destructor also nulls `socket`; the shared
    // state outlives the BodyTimer.
    if (ec || !st->socket) return;
    // Reads don't move the timer; bytes received since it was armed are credited here.
    if (Clock::now() < st->pace.deadline()) return arm(st);
    st->late = true;
    beast::error_code e;
    st->socket->cancel(e);
  });
}

void remove_stale_spills(const std::filesystem::path& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with(kBodyPrefix) && !name.starts_with(web::multipart::kPartPrefix)) continue;
    std::error_code rec;
    // is_regular_file follows links, hence the separate symlink test.
    if (it->is_regular_file(rec) && !it->is_symlink(rec)) std::filesystem::remove(it->path(), rec);
  }
}

}  // namespace orv_app_lib::server::server
