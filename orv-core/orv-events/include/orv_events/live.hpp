#pragma once
// An owned value that writes itself as JSON: a device's live view.

#include <memory>
#include <utility>

#include "common/json/json.hpp"

namespace orv_events::live {

class LiveJson {
 public:
  virtual ~LiveJson() = default;
  virtual common::json::Result<common::json::Json> to_json() const = 0;
};

// A LiveJson holding a value of a type with a record form.
template <class T>
class LiveValue final : public LiveJson {
 public:
  explicit LiveValue(T v) : value(std::move(v)) {}
  common::json::Result<common::json::Json> to_json() const override { return common::json::to_value(value); }
  T value;
};

template <class T>
std::unique_ptr<LiveJson> make_live(T v) {
  return std::make_unique<LiveValue<T>>(std::move(v));
}

}  // namespace orv_events::live
