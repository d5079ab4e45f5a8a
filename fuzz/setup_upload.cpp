// An uploaded setup file read in one streaming pass must answer and store
// exactly as the record reader over a tree; the streamed text of any JSON
// value is the tree's text with keys sorted, and every refusal parse()'s.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json/stream.hpp"
#include "orv_app_lib/state/activate.hpp"
#include "orv_app_lib/state/setup_upload.hpp"
#include "orv_entity/json_forms.hpp"

namespace {

using common::json::Json;

// Answers true for the root container alone, so close() takes over the text of the whole document.
// A root that is a bare scalar leaves `text` empty, which is why the caller compares it for
// structured trees only.
struct Top : common::json::StreamVisitor {
  std::string text;
  void scalar(common::json::Path, const Json&) override {}
  bool open(common::json::Path at, bool) override { return at.empty(); }
  void close(common::json::Path at, bool, std::size_t, std::string& t) override {
    if (at.empty()) text = std::move(t);
  }
};

// Passes when both are absent; when both are present, the streamed text must equal the database
// text of the tree.
void same(const std::optional<std::string>& a, const std::optional<Json>& tree) {
  if (a.has_value() != tree.has_value()) std::abort();
  if (a && *a != orv_entity::json_db_text(*tree)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Top top;
  const auto streamed = common::json::read_stream(text, top);
  const auto tree = common::json::parse(text);
  if (streamed.has_value() != tree.has_value()) std::abort();
  if (!tree && streamed.error() != tree.error()) std::abort();
  // The streamed text has its keys sorted, so the tree is sorted before it is dumped:
  // {"b":1,"a":2} is compared as {"a":2,"b":1}.
  if (tree && tree->is_structured() && top.text != common::json::dump(common::json::sort_keys(*tree))) std::abort();

  auto upload = orv_app_lib::state::read_uploaded_setup(text);
  auto model = orv_entity::model_from_json<orv_entity::setup::Model>(text);
  std::optional<std::string> refusal;
  if (!model)
    refusal = "invalid setup: " + model.error().message;
  else
    refusal = orv_app_lib::state::setup_channel_error(model->setup);
  // Exactly one of the two may be set. From here on a refusal implies that upload.error() exists,
  // and no refusal implies that both `upload` and `model` hold values.
  if (upload.has_value() == refusal.has_value()) std::abort();
  if (refusal) {
    if (upload.error() != *refusal) std::abort();
    return 0;
  }
  const auto& m = upload->model;
  if (m.id != model->id || m.name != model->name || m.description != model->description ||
      m.timestamp != model->timestamp || m.public_ != model->public_ || m.user_id != model->user_id)
    std::abort();
  same(upload->setup, model->setup);
  same(upload->sandbox_data, model->sandbox_data);
  return 0;
}
