/*
 * Reads an uploaded setup from JSON text in one streaming pass. The visitor builds a small record
 * of the known top-level fields, sets the texts of the two documents, setup and sandbox_data,
 * aside, and gathers for each device the few facts the channel rule needs. The record is then
 * decoded into the model, and errors are reported in a fixed order: unreadable text, a bad record,
 * too many array elements, a refused channel. On success the two texts are returned beside a model
 * whose own document fields are empty.
 */
#include "orv_app_lib/state/setup_upload.hpp"

#include <algorithm>
#include <vector>

#include "common/json/stream.hpp"
#include "orv_app_lib/state/activate.hpp"
#include "orv_entity/json_forms.hpp"

namespace orv_app_lib::state {
namespace {

using common::json::Json;
using common::json::Path;
using Model = orv_entity::setup::Model;

// What the channel rule reads of a stored device node.
struct NodeFacts {
  bool base = false;                     // "base" present
  std::optional<std::string> base_type;  // "base"."type", base an object
  std::optional<std::string> type;
  // Number of elements when "live" is an array, otherwise unset.
  std::optional<std::size_t> live;
  bool config_none = false;

  utils::NodeSummary summary() const {
    utils::NodeSummary s;
    s.live = live;
    // Once a base is present just its type counts, even when it has none: a node with an empty
    // base and the type "x" is summed up without a type.
    const auto& t = base ? base_type : type;
    if (t) s.type = std::string_view(*t);
    return s;
  }
};

// One event of the stream: a scalar, or a container opening or closing.
struct Event {
  // Null for container events. It points at the value passed to the visitor, so an event must not
  // outlive that call.
  const Json* scalar = nullptr;
  bool opens = false;
  bool closes = false;
  bool object = false;
  std::size_t size = 0;
};

// Keeps a node's facts from the events at `rel`, its path below the node.
void note(NodeFacts& n, Path rel, const Event& e) {
  if (rel.empty() || !rel[0].member) return;
  const auto key = rel[0].key;
  const bool text = e.scalar && e.scalar->is_string();
  if (rel.size() == 1) {
    // Set on a scalar or an opening, so a null base counts as present too.
    if (key == "base" && !e.closes) n.base = true;
    if (key == "type" && text) n.type = e.scalar->get<std::string>();
    // The element count is known only when the array closes, so the opening event is of no use
    // here.
    if (key == "live" && e.closes && !e.object) n.live = e.size;
    if (key == "config" && text) n.config_none = e.scalar->get_ref<const std::string&>() == "None";
  } else if (rel.size() == 2 && key == "base" && rel[1].member && rel[1].key == "type" && text) {
    n.base_type = e.scalar->get<std::string>();
  }
}

class UploadReader final : public common::json::StreamVisitor {
 public:
  UploadReader() : keys_(common::json::detail::record_keys<Model>()) {
    setup_field_ = field_index("setup");
    sandbox_field_ = field_index("sandbox_data");
  }

  Json record;  // the top value; documents and unknown keys left out
  bool top_array = false;
  std::size_t top_size = 0;
  std::optional<std::string> texts[2];                         // setup, sandbox_data
  std::optional<std::pair<std::string, std::string>> channel;  // first device key, its refusal

  void scalar(Path at, const Json& v) override {
    if (at.empty()) {
      record = v;
      return;
    }
    if (at.size() == 1) {
      if (auto f = field(at[0])) {
        if (auto* t = document(*f)) {
          // A null document leaves its text unset, just as an absent one does. The record gets a
          // null either way, which keeps later array elements at their right positions.
          if (!v.is_null()) *t = common::json::dump(v);
          put(at[0], Json(nullptr));
        } else {
          put(at[0], v);
        }
      }
    }
    device_event(at, Event{&v});
  }

  bool open(Path at, bool object) override {
    if (at.empty()) {
      record = object ? Json::object() : Json::array();
      top_array = !object;
      return false;
    }
    device_event(at, Event{nullptr, true, false, object});
    // Deeper containers only feed the channel rule; nothing below the top level is copied into the
    // record.
    if (at.size() != 1) return false;
    const auto f = field(at[0]);
    if (!f) return false;
    // Codecs of scalar fields refuse any container by its kind alone.
    const bool doc = document(*f) != nullptr;
    // True is returned for the two documents alone, whose text close() then moves into its slot.
    put(at[0], doc ? Json(nullptr) : object ? Json::object() : Json::array());
    return doc;
  }

  void close(Path at, bool object, std::size_t size, std::string& text) override {
    if (at.empty()) {
      top_size = size;
      return;
    }
    if (at.size() == 1)
      if (auto f = field(at[0]))
        if (auto* t = document(*f)) *t = std::move(text);
    device_event(at, Event{nullptr, false, true, object, size});
  }

 private:
  struct Entry {
    std::string key;
    // Facts are gathered for both candidates, because a "device" object may come after other
    // members and which of the two is the node is settled when the entry closes.
    NodeFacts entry, device;
    bool device_object = false;  // "device" is an object: it is the node
  };

  std::size_t field_index(std::string_view key) const {
    // An unknown key gives keys_.size(), which field() turns into no field.
    return static_cast<std::size_t>(std::find(keys_.begin(), keys_.end(), key) - keys_.begin());
  }
  // The record field a top-level member or element is read into.
  std::optional<std::size_t> field(const common::json::Step& s) const {
    // The upload may be an object or an array: a member is matched by name, an element by its
    // position in the model's field order.
    const std::size_t i = s.member ? field_index(s.key) : s.index;
    if (i >= keys_.size()) return std::nullopt;
    return i;
  }
  std::optional<std::string>* document(std::size_t f) {
    if (f == setup_field_) return &texts[0];
    if (f == sandbox_field_) return &texts[1];
    return nullptr;
  }
  void put(const common::json::Step& s, Json v) {
    if (record.is_object())
      record[std::string(s.key)] = std::move(v);
    else
      record.push_back(std::move(v));
  }

  // Events below setup."devices".<key>, for the channel rule.
  void device_event(Path at, const Event& e) {
    if (at.size() < 3 || field(at[0]) != setup_field_ || !at[1].member || at[1].key != "devices" || !at[2].member)
      return;
    if (at.size() == 3) {
      // An entry that is not an object starts no collection, so its later events are ignored.
      if (e.opens && e.object) entry_ = Entry{std::string(at[2].key)};
      if (e.closes && entry_) finish_entry();
      return;
    }
    if (!entry_) return;
    const Path rel = at.subspan(3);
    note(entry_->entry, rel, e);
    if (rel[0].member && rel[0].key == "device") {
      if (rel.size() == 1 && e.opens && e.object) entry_->device_object = true;
      // The "device" step is cut off first, so that note() sees the same paths for both
      // candidates: device.base.type arrives there as base.type.
      if (rel.size() > 1 && rel[1].member) note(entry_->device, rel.subspan(1), e);
    }
  }

  void finish_entry() {
    const NodeFacts& node = entry_->device_object ? entry_->device : entry_->entry;
    if (auto e = device_channel_error(entry_->key, node.summary(), node.config_none))
      if (!channel || entry_->key < channel->first) channel.emplace(std::move(entry_->key), std::move(*e));
    entry_.reset();
  }

  std::vector<std::string_view> keys_;
  std::size_t setup_field_ = 0, sandbox_field_ = 0;
  std::optional<Entry> entry_;
};

}  // namespace

orv_util::Result<UploadedSetup, std::string> read_uploaded_setup(std::string_view text) {
  UploadReader reader;
  if (auto read = common::json::read_stream(text, reader); !read)
    return orv_util::err("invalid setup: " + read.error().message);
  auto model = common::json::from_value<Model>(reader.record);
  if (!model) return orv_util::err("invalid setup: " + model.error().message);
  // Elements past the record's fields are not kept; only their number counts.
  const std::size_t fields = common::json::detail::record_keys<Model>().size();
  if (reader.top_array && reader.top_size > fields)
    return orv_util::err("invalid setup: " + common::json::detail::fewer_elements(reader.top_size).message);
  // Tested last, so a channel refusal is reported only for an upload that is otherwise readable.
  if (reader.channel) return orv_util::err(std::move(reader.channel->second));
  UploadedSetup out;
  out.model = std::move(*model);
  out.model.setup.reset();
  out.model.sandbox_data.reset();
  out.setup = std::move(reader.texts[0]);
  out.sandbox_data = std::move(reader.texts[1]);
  return out;
}

}  // namespace orv_app_lib::state
