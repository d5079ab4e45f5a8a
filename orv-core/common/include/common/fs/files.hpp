#pragma once
// Small blocking file operations shared across the system.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fs/error.hpp"
#include "common/fs/file_info.hpp"

namespace common::fs {

// Write end of a file with an 8192-byte buffer. The destructor flushes and
// closes, dropping errors; call close() to see them.
class BufferedWriter {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  explicit BufferedWriter(int fd);
  BufferedWriter(BufferedWriter&& other) noexcept;
  BufferedWriter& operator=(BufferedWriter&& other) noexcept;
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;
  ~BufferedWriter();

  IoStatus write(std::string_view bytes);
  IoStatus flush();
  IoStatus close();

 private:
  int fd_ = -1;
  std::unique_ptr<char[]> buf_;
  std::size_t len_ = 0;
};

// Creates missing parent directories, then creates or truncates the file.
IoResult<BufferedWriter> create_file(const std::filesystem::path& path);

// Creates the destination's missing parents; replaces an existing destination.
IoStatus copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates or truncates the file (parents are not created) and writes all bytes.
IoStatus write_to_file(const std::filesystem::path& path, std::string_view bytes);

// Makes the folder `dir` owner-only (0700 whatever the umask), its missing
// parents as `create_directories` does; a folder already there is left as it is.
IoStatus create_private_dir(const std::filesystem::path& dir);

// Replaces `target` whole: an owner-only (0600) temporary file beside it,
// flushed to disk, then renamed over it. On failure the old file stays.
IoStatus replace_file(const std::filesystem::path& target, std::string_view bytes);

// A path that cannot be examined is success; a non-file is NotAFile.
IoStatus delete_file(const std::filesystem::path& path);

// A path that cannot be examined is success; a non-directory is NotADirectory.
// Removes the directory with everything below it.
IoStatus delete_dir(const std::filesystem::path& path);

// Copies the subdirectories named "static" of `from` into `to`, merging into
// existing trees. An existing `to` is refused (file_exists) unless `overwrite`.
IoStatus copy_dir(const std::filesystem::path& from, const std::filesystem::path& to, bool overwrite);

using EntryMetadata = std::pair<std::filesystem::directory_entry, struct stat>;

// The entry with the latest modification time; the first of equal ones.
std::optional<EntryMetadata> find_newest_file(std::vector<EntryMetadata> entries);

// UTF-8 text from `offset` bytes to the end; empty at or past the end.
// Invalid UTF-8 fails with std::errc::illegal_byte_sequence.
IoResult<std::string> read_file_from_seek(const std::filesystem::path& path, std::uint64_t offset);

// Regular files of `dir` (no directories, links or other kinds), in directory order.
IoResult<std::vector<FileInfo>> find_files_in_directory(const std::filesystem::path& dir,
                                                        const std::optional<std::string>& user_id);

// The whole tree below `dir`; only folders and regular files are kept.
IoResult<DirectoryInfo> get_directory_hierarchy(const std::filesystem::path& dir);

// Drops, at every depth, children whose extension (".pyc") or whole name is
// listed, with everything below them. Case-sensitive.
DirectoryInfo filter_directory_info(DirectoryInfo node, const std::vector<std::string>& extensions,
                                    const std::vector<std::string>& names);

// Removes each file in order after confining it lexically to `base`
// (permission_denied outside it); no link below `base` is followed (see
// beneath.hpp). Stops at the first failure. Returns the paths as given.
IoResult<std::vector<std::string>> delete_files(const std::filesystem::path& base,
                                                const std::vector<std::string>& paths);

// (content, file name) of a regular file confined to `base` as `delete_files`
// confines it, read whole up to beneath::kMaxWholeRead.
IoResult<std::pair<std::string, std::string>> read_file_content_and_filename(const std::filesystem::path& base,
                                                                             const std::filesystem::path& path);

}  // namespace common::fs
