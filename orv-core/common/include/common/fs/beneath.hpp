#pragma once
// Files below a root folder, reached without following any symbolic link.
// A relative path holding ".." or a control character is refused with
// std::errc::permission_denied before anything is opened.
//
// A root is a folder of the application tree (the library, the logs, the
// temporary folder, the web files). Links in the root's own path are allowed:
// its real path is taken the first time it is used and kept. Below it every
// component is opened relative to its parent with O_NOFOLLOW.
//
// Errors: a link (or, for writing, anything but a regular file) in the way
// fails with std::errc::too_many_symbolic_link_levels; reading anything but a
// regular file fails with std::errc::no_such_file_or_directory, as a missing
// file does; a file above the read limit fails with std::errc::file_too_large.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs/error.hpp"
#include "common/fs/file_info.hpp"
#include "common/system/command.hpp"

namespace common::fs::beneath {

using Fd = ::common::system::command::OwnedFd;

// The most a file read whole for a reply may hold.
inline constexpr std::uint64_t kMaxWholeRead = 8ull << 20;

// The real path of `root`, kept from its first successful resolution.
IoResult<std::filesystem::path> real_root(const std::filesystem::path& root);

// `path` relative to `root` when, with "." and ".." worked out lexically, it
// lies inside it: an absolute path must begin with the root as given or with
// its real path; a relative one must begin with the root as given. The root
// itself gives ".". A path holding a control character (U+0000 to U+001F,
// U+007F) lies nowhere. Nothing on the file system is examined but the root.
std::optional<std::filesystem::path> lexically_below(const std::filesystem::path& root,
                                                     const std::filesystem::path& path);

// The folder `rel` below `root` ("." or empty: the root). With `make`,
// missing folders (the root too) are made, and a link met on the way is
// replaced by a real folder.
IoResult<Fd> open_dir(const std::filesystem::path& root, const std::filesystem::path& rel, bool make = false);

// A regular file below `root` for reading; the open never blocks.
IoResult<Fd> open_read(const std::filesystem::path& root, const std::filesystem::path& rel);

enum class Write : std::uint8_t {
  Append,    // extends the file, creating it and its folders when missing
  Continue,  // extends the file, creating only the file: its folder must be there
  Fresh,     // replaces whatever non-folder is at the name with an empty file
  Reuse,     // the regular file at the name as it is; whatever else is there is
             // replaced, and a missing one made (empty)
};

// A regular file below `root` for writing. Where folders are made, it is as
// `open_dir` with `make` makes them.
IoResult<Fd> open_write(const std::filesystem::path& root, const std::filesystem::path& rel, Write mode,
                        mode_t perms = 0644);

// Text of the whole file, refused above `limit` bytes; invalid UTF-8 fails
// with std::errc::illegal_byte_sequence.
IoResult<std::string> read_whole(const std::filesystem::path& root, const std::filesystem::path& rel,
                                 std::uint64_t limit = kMaxWholeRead);

// Text from `offset` bytes to the end (empty at or past it) of an open file.
// Invalid UTF-8 fails with std::errc::illegal_byte_sequence.
IoResult<std::string> read_from(int fd, std::uint64_t offset);

enum class Remove : std::uint8_t {
  File,  // a folder is refused with NotAFile
  Any,   // a folder goes with everything below it
};

// Removes what is at `rel` (not the root). A link at the name is removed as
// a link, and links below a removed folder likewise; a link above the name
// fails. A missing name is success, as `delete_file` has it.
IoStatus remove(const std::filesystem::path& root, const std::filesystem::path& rel, Remove what);

// Removes everything inside the folder `rel`, keeping the folder.
IoStatus clear_dir(const std::filesystem::path& root, const std::filesystem::path& rel);

// Metadata of `rel` without following a link at its name.
IoResult<struct stat> stat_of(const std::filesystem::path& root, const std::filesystem::path& rel);

// Regular files of the folder `rel` (links and other kinds left out), each
// with its real path, in directory order.
IoResult<std::vector<FileInfo>> list_files(const std::filesystem::path& root, const std::filesystem::path& rel,
                                           const std::optional<std::string>& user_id);

}  // namespace common::fs::beneath
