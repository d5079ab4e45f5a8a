/*
 * Writes a ZIP archive front to back: add sends a local header and the content through append, and
 * collects the matching directory record in central_. close puts the directory and end record
 * after the last entry. append keeps bytes in body_ until the limit is passed, then moves them to
 * a temporary file; size() spans both, so offsets do not depend on where the bytes are. A spill
 * error is kept in failure_ and only reported by close.
 */
#include "zip_writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <ctime>

namespace orv_app_lib::state::app {

namespace {

// Low byte first, as ZIP requires whatever the machine's own byte order.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

bool ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

ZipWriter::ZipWriter(std::chrono::system_clock::time_point modified, std::filesystem::path spill_dir)
    : spill_dir_(std::move(spill_dir)) {
  const std::time_t t = std::chrono::system_clock::to_time_t(modified);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The year field counts from 1980, so an earlier year is raised to that instead of going
  // negative.
  const int year = tm.tm_year + 1900 < 1980 ? 1980 : tm.tm_year + 1900;
  // Seconds are stored in steps of two: 13:45:30 UTC packs as 13, 45 and 15, giving 0x6DAF.
  dos_time_ = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  dos_date_ = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

ZipWriter::~ZipWriter() {
  // Covers a writer dropped before close() or after a failed one; a successful close() sets fd_ to
  // -1, so it is not closed twice.
  if (fd_ >= 0) ::close(fd_);
}

namespace {
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    // write may accept only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}
}  // namespace

void ZipWriter::append(std::string_view bytes) {
  body_ += bytes;
  // Exactly kMemoryLimit bytes still stay in memory. Once past it, size() never falls back, so
  // each later append is written out straight away.
  if (failure_ || spill_dir_.empty() || size() <= kMemoryLimit) return;
  if (fd_ < 0) {
    // mkostemp fills in the final name within this string, which is why the path is taken from it
    // afterwards.
    auto tmpl = (spill_dir_ / "orv-zip-XXXXXX").string();
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ < 0) {
      failure_ = {errno, std::system_category()};
      return;
    }
    file_ = std::make_shared<web::BodyFile>();
    file_->path = tmpl;
  }
  if (auto ec = write_all(fd_, body_)) {
    failure_ = ec;
    return;
  }
  // Must be added before body_ is emptied, or size() and the offsets of later entries would come
  // out too small.
  spilled_ += body_.size();
  std::string().swap(body_);
}

void ZipWriter::add(std::string_view name, std::string_view content) {
  const auto crc = static_cast<std::uint32_t>(
      ::crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
  const std::uint32_t size = static_cast<std::uint32_t>(content.size());
  // Taken before anything is appended, because the directory must point at the start of this
  // entry's local header.
  const std::uint32_t offset = static_cast<std::uint32_t>(this->size());
  const std::uint16_t flags = ascii(name) ? 0 : 0x0800;  // UTF-8 name
  // Fields that both headers hold in the same order. The size appears twice because stored content
  // has equal compressed and uncompressed lengths.
  auto common = [&](std::string& out) {
    put16(out, 20);  // version needed
    put16(out, flags);
    put16(out, 0);  // stored
    put16(out, dos_time_);
    put16(out, dos_date_);
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(name.size()));
    put16(out, 0);  // extra field length
  };
  std::string head;
  put32(head, 0x04034b50);
  common(head);
  head += name;
  append(head);
  append(content);

  put32(central_, 0x02014b50);
  put16(central_, 20);  // made by: MS-DOS, so no permission bits
  common(central_);
  put16(central_, 0);  // comment length
  put16(central_, 0);  // disk
  put16(central_, 0);  // internal attributes
  put32(central_, 0);  // external attributes
  put32(central_, offset);
  central_ += name;
  ++count_;
}

// Suits a writer without a spill_dir: an archive that moved to a file has no bytes to return here.
std::string ZipWriter::finish() {
  auto a = close();
  return a ? std::move(a->bytes) : std::string();
}

orv_util::Result<ZipWriter::Archive, std::error_code> ZipWriter::close() {
  // Read before the tail is added, since the directory starts where the last entry ends.
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(size());
  const auto cd_size = static_cast<std::uint32_t>(central_.size());
  std::string tail = std::move(central_);
  put32(tail, 0x06054b50);
  put16(tail, 0);
  put16(tail, 0);
  put16(tail, count_);
  put16(tail, count_);
  put32(tail, cd_size);
  put32(tail, cd_offset);
  put16(tail, 0);
  central_.clear();
  count_ = 0;
  if (failure_) return orv_util::err(failure_);
  if (fd_ < 0) {
    Archive a;
    a.bytes = std::move(body_);
    a.bytes += tail;
    return a;
  }
  body_ += tail;
  if (auto ec = write_all(fd_, body_)) return orv_util::err(ec);
  std::string().swap(body_);
  ::close(fd_);
  fd_ = -1;
  return Archive{std::string(), std::move(file_)};
}

}  // namespace orv_app_lib::state::app
