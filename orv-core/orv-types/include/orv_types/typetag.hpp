#pragma once
// Type-tagged JSON of objects held behind an interface: {"type": tag, ...own
// fields}. Concrete types enter a per-interface registry of tags at start-up.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/json.hpp"

namespace orv_types::typetag {

template <class Base>
class Registry {
 public:
  // Builds the concrete type from the tagged object without its "type" key.
  using Reader = std::function<common::json::Result<std::unique_ptr<Base>>(const common::json::Json&)>;

  static Registry& global() {
    static Registry r;
    return r;
  }

  // Adds or replaces the reader of a tag.
  void add(std::string tag, Reader reader) {
    std::unique_lock l(mu_);
    readers_[std::move(tag)] = std::move(reader);
  }

  bool contains(std::string_view tag) const {
    std::shared_lock l(mu_);
    return readers_.count(std::string(tag)) != 0;
  }

  common::json::Result<std::unique_ptr<Base>> read(const common::json::Json& v) const {
    using common::json::Error;
    if (!v.is_object()) return orv_util::err(Error::invalid_type(common::json::describe(v), "a tagged object"));
    auto tag = v.find("type");
    if (tag == v.end()) return orv_util::err(Error::missing_field("type"));
    if (!tag->is_string()) return orv_util::err(Error::invalid_type(common::json::describe(*tag), "a type tag"));
    Reader reader;
    std::vector<std::string_view> known;
    {
      std::shared_lock l(mu_);
      auto it = readers_.find(tag->template get<std::string>());
      if (it != readers_.end()) {
        reader = it->second;
      } else {
        for (const auto& [name, r] : readers_) known.push_back(name);
        return orv_util::err(Error::unknown_variant(tag->template get_ref<const std::string&>(), known));
      }
    }
    common::json::Json rest = v;
    rest.erase("type");
    return reader(rest);
  }

  // {"type": tag} followed by the object's own fields.
  static common::json::Json write(std::string_view tag, const common::json::Json& fields) {
    common::json::Json out = common::json::Json::object();
    out["type"] = std::string(tag);
    for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = it.value();
    return out;
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Reader, std::less<>> readers_;
};

}  // namespace orv_types::typetag
