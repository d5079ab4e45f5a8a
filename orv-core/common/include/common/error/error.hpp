#pragma once
// The error shared across subsystems: one variant per source of failure.

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "common/action/error.hpp"
#include "common/device/error.hpp"
#include "common/error/foreign.hpp"
#include "common/fs/app/update_error.hpp"
#include "common/interface/error.hpp"
#include "common/system/settings/recipe/error.hpp"
#include "common/types/mode.hpp"
#include "common/types/user.hpp"

namespace common::error {

// A failure carrying a free text. Text: "Error: " + message.
struct CustomError {
  std::string message;

  static CustomError make(std::string_view message) { return CustomError{std::string(message)}; }
  std::string text() const { return "Error: " + message; }
  std::string debug() const;
  bool operator==(const CustomError&) const = default;
};

// An operating-system I/O failure.
struct IoError {
  std::error_code code;
  std::string message;

  // An I/O error of kind "other" with a fixed message.
  static IoError other(std::string message) {
    return IoError{std::make_error_code(std::errc::io_error), std::move(message)};
  }
  static IoError from_errno(int err, std::string_view context = {});
  static IoError from_code(std::error_code ec) { return IoError{ec, ec.message()}; }
  std::string text() const { return message; }
  std::string debug() const;
};

// An error of a facility (JSON, TOML, binary encoding, ZIP) kept as its message,
// with the I/O error behind it when there is one.
struct FacilityError {
  std::string message;
  std::optional<IoError> io;
};

class Error {
 public:
  enum class Kind {
    Action,
    ApplicationUpdate,
    Custom,
    Device,
    Interface,
    UserId,
    Mode,
    Json,
    BinaryPayload,
    Protocol,
    ProtocolDevice,
    RecipeError,
    RpiPal,
    StdIo,
    TomlDe,
    TomlSer,
    Zip,
  };

  using Payload = std::variant<
      common::action::error::Error, common::fs::app::AppUpdateError, CustomError, common::device::error::Error,
      common::interface::error::Error, common::types::user::error::Error, common::types::mode::error::Error,
      FacilityError /*Json*/, FacilityError /*BinaryPayload*/, ForeignError /*Protocol*/,
      ForeignError /*ProtocolDevice*/, common::system::settings::recipe::error::RecipeError, ForeignError /*RpiPal*/,
      IoError, FacilityError /*TomlDe*/, FacilityError /*TomlSer*/, FacilityError /*Zip*/>;

  Error(common::action::error::Error e) : p_(std::in_place_index<0>, std::move(e)) {}
  Error(common::fs::app::AppUpdateError e) : p_(std::in_place_index<1>, e) {}
  Error(CustomError e) : p_(std::in_place_index<2>, std::move(e)) {}
  Error(common::device::error::Error e) : p_(std::in_place_index<3>, e) {}
  Error(common::interface::error::Error e) : p_(std::in_place_index<4>, std::move(e)) {}
  Error(common::types::user::error::Error e) : p_(std::in_place_index<5>, e) {}
  Error(common::types::mode::error::Error e) : p_(std::in_place_index<6>, e) {}
  Error(common::system::settings::recipe::error::RecipeError e) : p_(std::in_place_index<11>, std::move(e)) {}
  Error(IoError e) : p_(std::in_place_index<13>, std::move(e)) {}
  // File helpers report std::error_code; it becomes StdIo.
  Error(std::error_code ec) : Error(IoError::from_code(ec)) {}

  static Error custom(std::string_view message) { return Error(CustomError::make(message)); }
  static Error io_other(std::string message) { return Error(IoError::other(std::move(message))); }
  static Error json(std::string message, std::optional<IoError> io = std::nullopt) {
    return Error(std::in_place_index<7>, FacilityError{std::move(message), std::move(io)});
  }
  static Error binary_payload(std::string message) {
    return Error(std::in_place_index<8>, FacilityError{std::move(message), std::nullopt});
  }
  static Error protocol(ForeignError e) { return Error(std::in_place_index<9>, std::move(e)); }
  static Error protocol_device(ForeignError e) { return Error(std::in_place_index<10>, std::move(e)); }
  static Error rpi_pal(ForeignError e) { return Error(std::in_place_index<12>, std::move(e)); }
  static Error toml_de(std::string message) {
    return Error(std::in_place_index<14>, FacilityError{std::move(message), std::nullopt});
  }
  static Error toml_ser(std::string message) {
    return Error(std::in_place_index<15>, FacilityError{std::move(message), std::nullopt});
  }
  static Error zip(std::string message, std::optional<IoError> io = std::nullopt) {
    return Error(std::in_place_index<16>, FacilityError{std::move(message), std::move(io)});
  }

  Kind kind() const { return static_cast<Kind>(p_.index()); }
  const Payload& payload() const { return p_; }
  template <Kind K>
  const auto* get() const {
    return std::get_if<static_cast<size_t>(K)>(&p_);
  }

  // Display text.
  std::string text() const;
  // Variant name with the payload's diagnostic form in parentheses.
  std::string debug() const;
  // The I/O error behind Json and Zip errors, when they wrap one.
  std::optional<IoError> cause() const;

 private:
  template <size_t I, class T>
  Error(std::in_place_index_t<I> i, T&& v) : p_(i, std::forward<T>(v)) {}
  Payload p_;
};

std::string_view kind_name(Error::Kind k);

}  // namespace common::error
