#pragma once
// The check of an application-update package: its archive comment names the
// maker and the target, and carries an Ed25519 signature over the manifest of
// the package's file entries.

#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "common/fs/app/update_error.hpp"
#include "common/fs/zip/archive.hpp"
#include "common/json/record.hpp"
#include "orv_util/result.hpp"

namespace common::fs::zip {

// The maker's signer name that every package names.
inline constexpr std::string_view kUpdateSigner = "orvane-update-packager";

struct ApplicationUpdateZipComment {
  std::string signer;
  std::string triple;
  std::optional<std::string> signature;  // hex of the 64-byte Ed25519 signature

  bool operator==(const ApplicationUpdateZipComment&) const = default;
};

// One line per file entry in central-directory order: name, tab, lower-case
// hex SHA-256 of the content, line feed. Directory entries are skipped.
orv_util::Result<std::string, error::Error> update_manifest(const Archive& archive);

// true, InvalidSignature (comment, signer or signature) or InvalidArchitecture.
orv_util::Result<bool, fs::app::AppUpdateError> is_valid_application_update(
    const Archive& archive, std::string triple, const std::optional<std::string>& public_key_hex);

}  // namespace common::fs::zip

template <>
struct common::json::Record<common::fs::zip::ApplicationUpdateZipComment> {
  using C = common::fs::zip::ApplicationUpdateZipComment;
  static constexpr std::string_view name = "ApplicationUpdateZipComment";
  static constexpr auto fields = std::make_tuple(field("signer", &C::signer), field("triple", &C::triple),
                                                 optional("signature", &C::signature));
};
