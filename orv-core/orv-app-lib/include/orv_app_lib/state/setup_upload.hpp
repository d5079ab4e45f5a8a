#pragma once
// Reading an uploaded setup file in one streaming pass: its documents are
// never held as a tree, only as their stored text.

#include <optional>
#include <string>
#include <string_view>

#include "orv_entity/setup_table.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::state {

// The record of an uploaded setup file; `model` holds no documents, `setup`
// and `sandbox_data` their stored text (compact, keys sorted; none when null
// or absent).
struct UploadedSetup {
  orv_entity::setup::Model model;
  std::optional<std::string> setup;
  std::optional<std::string> sandbox_data;
};

// Reads the file as the record reader, then setup_channel_error, read its
// tree, with their answers: "invalid setup: " and the reader's text, or the
// channel text.
orv_util::Result<UploadedSetup, std::string> read_uploaded_setup(std::string_view text);

}  // namespace orv_app_lib::state
