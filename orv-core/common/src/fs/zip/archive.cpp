/*
 * Reads zip archives through libzip, from a path or from memory, and adds its own decoding for
 * zstd entries. Callers open an Archive, walk indexes from 0 up to size(), look at an entry's
 * metadata and stream its content to a callback. Reading goes through entry() first, because the
 * recorded size, CRC and method decide how the data is decoded and checked. The libzip handle
 * lives in Impl and is shared by all the methods, which report libzip's error text on failure.
 */
#include "common/fs/zip/archive.hpp"

#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <vector>

namespace common::fs::zip {

namespace {

constexpr std::uint16_t kZstd = 93;
constexpr std::size_t kChunk = 64 * 1024;

error::Error zip_error(const std::string& what, zip_error_t* ze) {
  return error::Error::zip(what + ": " + zip_error_strerror(ze));
}

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using File = std::unique_ptr<zip_file_t, FileCloser>;

}  // namespace

// Without a recorded Unix mode there is no file type to test, so such an entry counts as not a
// symlink.
bool EntryInfo::is_symlink() const { return unix_mode && S_ISLNK(*unix_mode); }

// Sole owner of the libzip handle. zip_discard closes it without writing anything back, which
// suits the read-only opens below.
struct Archive::Impl {
  zip_t* za = nullptr;
  ~Impl() {
    if (za) zip_discard(za);
  }
};

Archive::Archive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete Impl to
// delete it. A moved-from Archive holds no Impl, so it may only be assigned to or destroyed.
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

orv_util::Result<Archive, error::Error> Archive::open(const std::filesystem::path& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!za) {
    zip_error_t ze;
    // zip_open reports a bare integer code, which has to be wrapped in a zip_error_t before it can
    // be turned into text.
    zip_error_init_with_code(&ze, code);
    auto e = zip_error("Cannot open archive", &ze);
    zip_error_fini(&ze);
    return orv_util::err(std::move(e));
  }
  auto impl = std::make_unique<Impl>();
  impl->za = za;
  return Archive(std::move(impl));
}

// Opens an archive over the caller's bytes. The buffer source is created with freep 0, so libzip
// neither copies nor frees them; data must stay alive and unchanged as long as the Archive is
// used.
orv_util::Result<Archive, error::Error> Archive::from_memory(std::string_view data) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &ze);
  if (!src) {
    auto e = zip_error("Cannot read archive", &ze);
    zip_error_fini(&ze);
    return orv_util::err(std::move(e));
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (!za) {
    // libzip takes over the source only when the open succeeds, so on failure it must be freed
    // here.
    zip_source_free(src);
    auto e = zip_error("Cannot open archive", &ze);
    zip_error_fini(&ze);
    return orv_util::err(std::move(e));
  }
  zip_error_fini(&ze);
  auto impl = std::make_unique<Impl>();
  impl->za = za;
  return Archive(std::move(impl));
}

std::string Archive::comment() const {
  int len = 0;
  // The raw flag returns the comment's bytes unconverted, with the length given separately.
  const char* c = zip_get_archive_comment(impl_->za, &len, ZIP_FL_ENC_RAW);
  if (!c || len <= 0) return {};
  return std::string(c, static_cast<std::size_t>(len));
}

std::uint64_t Archive::size() const {
  const zip_int64_t n = zip_get_num_entries(impl_->za, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

orv_util::Result<EntryInfo, error::Error> Archive::entry(std::uint64_t index) const {
  zip_stat_t st;
  // Clears st.valid; each field below is copied only if libzip marks it as present, otherwise
  // EntryInfo's default stays.
  zip_stat_init(&st);
  if (zip_stat_index(impl_->za, index, ZIP_FL_ENC_RAW, &st) != 0)
    return orv_util::err(zip_error("Cannot read entry", zip_get_error(impl_->za)));
  EntryInfo info;
  if (st.valid & ZIP_STAT_NAME) info.name = st.name;
  if (st.valid & ZIP_STAT_COMP_METHOD) info.method = st.comp_method;
  if (st.valid & ZIP_STAT_SIZE) info.size = st.size;
  if (st.valid & ZIP_STAT_CRC) info.crc = st.crc;
  info.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  // For Unix-made entries the upper 16 bits of the external attributes hold st_mode. For example
  // 0xA1FF0000 >> 16 is 0xA1FF, a symlink with permissions 0777. A zero mode counts as absent.
  if (zip_file_get_external_attributes(impl_->za, index, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX &&
      (attr >> 16) != 0)
    info.unix_mode = attr >> 16;
  return info;
}

// Streams one entry to sink in pieces, checking size and CRC along the way. The final checks come
// after the last piece, so the sink must treat what it received as provisional until this returns
// Ok. Returning false from the sink ends the read with an error. A piece may be empty when the
// zstd decoder consumes input without producing output.
orv_util::Status<error::Error> Archive::read(std::uint64_t index,
                                             const std::function<bool(std::string_view)>& sink) const {
  auto info = entry(index);
  if (!info) return orv_util::err(std::move(info).error());
  if (info->encrypted) return orv_util::err(error::Error::zip("Encrypted entries are not supported"));
  const bool zstd = info->method == kZstd;
  // For zstd the compressed bytes are requested and decoded below; for other methods libzip
  // decompresses during zip_fread.
  File f(zip_fopen_index(impl_->za, index, zstd ? ZIP_FL_COMPRESSED : 0));
  if (!f) return orv_util::err(zip_error("Cannot open entry", zip_get_error(impl_->za)));

  std::uint32_t crc = 0;
  std::uint64_t total = 0;
  auto deliver = [&](std::string_view piece) -> orv_util::Status<error::Error> {
    total += piece.size();
    // Checked before the sink is called, so it never receives bytes beyond the recorded size,
    // however far the data would expand.
    if (total > info->size) return orv_util::err(error::Error::zip("Entry larger than recorded"));
    crc = static_cast<std::uint32_t>(::crc32_z(crc, reinterpret_cast<const Bytef*>(piece.data()), piece.size()));
    if (!sink(piece)) return orv_util::err(error::Error::zip("Entry read stopped"));
    return orv_util::Ok{};
  };

  std::vector<char> in(kChunk);
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> ds(nullptr, &ZSTD_freeDStream);
  std::vector<char> out;
  if (zstd) {
    ds.reset(ZSTD_createDStream());
    if (!ds) return orv_util::err(error::Error::zip("Cannot create zstd stream"));
    out.resize(ZSTD_DStreamOutSize());
  }
  std::size_t last = 0;  // zstd: 0 once a frame has ended
  bool fed = false;
  for (;;) {
    const zip_int64_t n = zip_fread(f.get(), in.data(), in.size());
    if (n < 0) return orv_util::err(zip_error("Cannot read entry", zip_file_get_error(f.get())));
    if (n == 0) break;
    if (!zstd) {
      ORV_TRY(deliver(std::string_view(in.data(), static_cast<std::size_t>(n))));
      continue;
    }
    fed = true;
    ZSTD_inBuffer ib{in.data(), static_cast<std::size_t>(n), 0};
    // One input chunk can expand to several output buffers, so decoding repeats until the chunk is
    // used up.
    while (ib.pos < ib.size) {
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      // The result is 0 when a frame is fully decoded and flushed, and otherwise a hint that more
      // is to come; last carries this past the loop to detect truncation.
      last = ZSTD_decompressStream(ds.get(), &ob, &ib);
      if (ZSTD_isError(last)) return orv_util::err(error::Error::zip(std::string("zstd: ") + ZSTD_getErrorName(last)));
      ORV_TRY(deliver(std::string_view(out.data(), ob.pos)));
    }
  }
  if (zstd && fed) {
    // Drain what the decoder still holds while the frame is unfinished.
    while (last != 0) {
      ZSTD_inBuffer ib{nullptr, 0, 0};
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      last = ZSTD_decompressStream(ds.get(), &ob, &ib);
      if (ZSTD_isError(last)) return orv_util::err(error::Error::zip(std::string("zstd: ") + ZSTD_getErrorName(last)));
      // No output without new input means the decoder is waiting for bytes that the entry does not
      // have; last stays non-zero and is reported as truncation.
      if (ob.pos == 0) break;
      ORV_TRY(deliver(std::string_view(out.data(), ob.pos)));
    }
    if (last != 0) return orv_util::err(error::Error::zip("zstd: truncated frame"));
  }
  if (total != info->size) return orv_util::err(error::Error::zip("Entry shorter than recorded"));
  if (crc != info->crc) return orv_util::err(error::Error::zip("CRC error"));
  return orv_util::Ok{};
}

}  // namespace common::fs::zip
