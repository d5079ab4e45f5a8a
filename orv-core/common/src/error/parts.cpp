/*
 * Builds the printable forms of the common error types. For the classes, text() gives the wording
 * for people and debug() a constructor-like form that shows the variant. The action error holds
 * one of several part errors in payload_ and picks the matching part's function by the index of
 * the alternative. The update error works from a name table instead, which is read in both
 * directions: value to name by position, and name to value by search.
 */
#include "common/action/error.hpp"
#include "common/device/error.hpp"
#include "common/error/error.hpp"
#include "common/fs/app/update_error.hpp"
#include "common/interface/error.hpp"
#include "common/system/settings/recipe/error.hpp"

namespace common {

namespace action {
namespace pump::error {
std::string text(Error e) { return e == Error::Peristaltic ? "Peristaltic" : "Syringe"; }
}  // namespace pump::error
namespace valve::error {
std::string text(Error e) {
  switch (e) {
    case Error::Rotary: return "Rotary";
    case Error::Pinch: return "Pinch";
    case Error::Solenoid: return "Solenoid";
  }
  // A value matched by no case ends here and gives an empty text.
  return {};
}
}  // namespace valve::error
namespace pressure::error {
std::string text(Error e) { return e == Error::Rotary ? "Rotary" : "Pinch"; }
}  // namespace pressure::error
namespace balance::error {
std::string text(Error) { return "transparent"; }
}  // namespace balance::error
namespace ph::error {
std::string text(Error) { return "transparent"; }
}  // namespace ph::error

namespace error {
InvalidAction::InvalidAction(const InvalidAction&) = default;
InvalidAction::InvalidAction(InvalidAction&&) noexcept = default;
InvalidAction& InvalidAction::operator=(const InvalidAction&) = default;
InvalidAction& InvalidAction::operator=(InvalidAction&&) noexcept = default;
InvalidAction::~InvalidAction() = default;

std::string Error::text() const {
  // The case numbers are positions in the payload_ variant, so reordering its alternatives means
  // changing this switch, debug() and operator== together. Example: index 2 holding Pinch gives
  // "Pinch" here and "Valve(Pinch)" from debug().
  switch (payload_.index()) {
    case 0: return "Invalid Action: " + common::error::quoted(std::get<0>(payload_).text);
    case 1: return pump::error::text(std::get<1>(payload_));
    case 2: return valve::error::text(std::get<2>(payload_));
    case 3: return balance::error::text(std::get<3>(payload_));
    default: return pressure::error::text(std::get<4>(payload_));
  }
}

std::string Error::debug() const {
  switch (payload_.index()) {
    case 0: return "InvalidAction(" + common::error::quoted(std::get<0>(payload_).text) + ")";
    case 1: return "Pump(" + pump::error::text(std::get<1>(payload_)) + ")";
    case 2: return "Valve(" + valve::error::text(std::get<2>(payload_)) + ")";
    case 3: return "Balance(Transparent)";
    default: return "Pressure(" + pressure::error::text(std::get<4>(payload_)) + ")";
  }
}

bool Error::operator==(const Error& o) const {
  // The index has to be compared first, because texts repeat across parts: a valve error Rotary
  // and a pressure error Rotary both read "Rotary" yet are different errors.
  if (payload_.index() != o.payload_.index()) return false;
  if (payload_.index() == 0) return std::get<0>(payload_).text == std::get<0>(o.payload_).text;
  // Within one part, two errors count as equal when their texts match, so two enumerators sharing
  // a text would compare equal.
  return text() == o.text();
}
}  // namespace error
}  // namespace action

namespace device::error {
std::string Error::text() const {
  switch (kind_) {
    case Kind::AdditionError: return "Addition Error";
    case Kind::InvalidType: return "Invalid Type";
    case Kind::InvalidIndex: return "Invalid Index: " + std::to_string(value_);
    case Kind::InvalidConfig: return "Invalid Config";
    case Kind::InvalidVirtualDeviceId: return "Invalid Virtual Device Id";
  }
  return {};
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::AdditionError: return "AdditionError";
    case Kind::InvalidType: return "InvalidType";
    case Kind::InvalidIndex: return "InvalidIndex(" + std::to_string(value_) + ")";
    case Kind::InvalidConfig: return "InvalidConfig";
    // The id appears in this form only; text() leaves it out.
    case Kind::InvalidVirtualDeviceId: return "InvalidVirtualDeviceId(" + std::to_string(value_) + ")";
  }
  return {};
}
}  // namespace device::error

namespace interface::error {
std::string Error::text() const {
  switch (kind_) {
    case Kind::ProtocolError: return "ProtocolError";
    case Kind::NoMessage: return "NoMessage";
    case Kind::DataError: return "DataError";
    case Kind::VirtualDeviceError: return "VirtualDeviceError";
  }
  return {};
}

std::string Error::debug() const {
  // Without protocol details the result is "ProtocolError()". Other kinds read the same in both
  // forms.
  if (kind_ == Kind::ProtocolError) return "ProtocolError(" + (protocol_ ? protocol_->debug : std::string()) + ")";
  return text();
}
}  // namespace interface::error

namespace fs::app {
namespace {
// The order must follow the numeric values of AppUpdateError, since the position is cast to the
// enum and back. The JSON codec of this enum keeps its own list of the same names.
constexpr std::string_view kNames[] = {"InvalidSignature",     "InvalidArchitecture",  "ArchiveNotFound",
                                       "PermissionsError",     "InstallError",         "CleanUpError",
                                       "BackupBinaryCreation", "MainBinaryReplacement"};
}
std::string_view to_string(AppUpdateError e) { return kNames[static_cast<size_t>(e)]; }
// The match is exact, including case; an unknown name gives nullopt.
std::optional<AppUpdateError> app_update_error_from_string(std::string_view name) {
  for (size_t i = 0; i < std::size(kNames); ++i)
    if (kNames[i] == name) return static_cast<AppUpdateError>(i);
  return std::nullopt;
}
}  // namespace fs::app

namespace system::settings::recipe::error {
// Any code other than QueuingError is written as "Generic".
std::string to_string(RecipeErrorCode c) { return c == RecipeErrorCode::QueuingError ? "QueuingError" : "Generic"; }
std::string RecipeError::text() const { return "Recipe Error: " + to_string(code) + " - " + message; }
std::string RecipeError::debug() const {
  return "RecipeError { code: " + to_string(code) + ", message: " + common::error::quoted(message) + " }";
}
}  // namespace system::settings::recipe::error

}  // namespace common
