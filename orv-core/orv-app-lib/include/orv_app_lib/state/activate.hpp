#pragma once
// Loading stored setups and recipes into a user's live state, the device
// links of the lab, the mock lab setups and the peripheral-layer devices.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/json.hpp"
#include "orv_app_lib/state/links.hpp"
#include "orv_app_lib/state/mock_lab.hpp"
#include "orv_app_lib/state/state.hpp"
#include "orv_app_lib/web/setup.hpp"
#include "orv_entity/activatable.hpp"
#include "orv_events/error.hpp"
#include "rpi_hal/interface/messages.hpp"

namespace orv_app_lib::state {

using DeviceIdLinks = std::map<std::uint8_t, std::uint8_t>;  // model id -> lab id

// What is being activated: a stored recipe also sets the recipe's code and name.
enum class ModelKind { Setup, Recipe };

// The most channels a device of a stored setup may have.
inline constexpr std::size_t kMaxSetupChannels = 255;

// "invalid setup: device <key> has <n> channels, at most 255" for the first
// device entry (in key order) of a setup document that has more; none when
// every device fits.
std::optional<std::string> setup_channel_error(const std::optional<common::json::Json>& setup);

// The same text for one device entry whose node has this summary (and whose
// "config" is the text "None" or not); none when it fits or is not loaded.
std::optional<std::string> device_channel_error(std::string_view key, const utils::NodeSummary& summary,
                                                bool config_is_none);

// Nothing is loaded of a model whose setup fails setup_channel_error. Else:
// sandbox data, then the setup document, then (recipes) code and name; for
// the lab, given links renumber the stored graph to the lab's devices. Nothing
// is reported: failed entries are logged and skipped.
void activate_model(const AppState& state, const UserId& user_id, const orv_entity::ActivatableModel& model,
                    ModelKind kind, std::optional<DeviceIdLinks> links);

// Replaces the session's drawing (none when unreadable) and stamps it; an
// absent value changes nothing.
void load_sandbox_data(const AppState& state, const UserId& user_id, const std::optional<common::json::Json>& value);

// Rebuilds the graph from a stored setup document (devices for simulation
// users only). A missing or non-object document, or one that fails
// setup_channel_error, changes nothing. A parent with children is loaded as
// one block with its stored children when they follow it in order, else with
// children of its own; stored entries naming such a parent that do not fit
// are skipped and logged.
void load_setup(const AppState& state, const UserId& user_id, const std::optional<common::json::Json>& value,
                bool simulation);

// The proposed links of a stored model to the lab's devices; none while the
// lab has no state (none is made).
std::optional<web::setup::DeviceLinks> guess_device_links(const AppState& state,
                                                          const orv_entity::ActivatableModel& model);

// Clears the lab and publishes one AddDevice per mock device, last to first.
orv_util::Status<orv_events::error::Error> load_mock_lab_devices(const AppState& state, mock::MockLabSetup mock);

using PalDeviceMessages =
    std::vector<std::pair<rpi_hal::interface::messages::CreateDeviceMessage, mock::AddDeviceMessage>>;

// One pair per configured peripheral device, each with a lab id reserved by a
// placeholder; the first failure ends the list.
orv_util::Result<PalDeviceMessages, Error> create_pal_device_messages(const AppState& state);

namespace utils {

// Renumbers the devices of the session's drawing and of every connection.
void swap_mode(const UserAppState& user_state, DeviceIdLinks links);

// The links of the model's stored devices to the user's devices.
web::setup::DeviceLinks guess_device_links(const UserAppState& lab, const orv_entity::ActivatableModel& model);

}  // namespace utils

}  // namespace orv_app_lib::state
