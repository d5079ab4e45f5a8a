/*
 * Creates labware containers from kind names and writes edited container JSON back into a list.
 * Both paths choose a concrete class by name and leave the rest to that class or to templates over
 * it. An update decodes the payload as the chosen class, finds the registered container by id and
 * copies the editable fields over. The readers for the three tags sit in the global registry,
 * filled during static initialisation.
 */
#include "orv_containers/catalogue.hpp"

#include <memory>

#include "common/json/json.hpp"
#include "orv_containers/filters.hpp"
#include "orv_containers/glassware.hpp"
#include "orv_containers/json.hpp"
#include "orv_containers/unions.hpp"

namespace orv_containers {
namespace {

using orv_types::container::Container;
using orv_types::container::ContainerList;
using orv_types::container::ContainerObj;
using orv_types::container::Registry;
namespace error = orv_types::container::error;

// Moves the decoded value to the heap behind the base class, so readers of all three classes share
// the one signature the registry takes.
template <class K>
common::json::Result<std::unique_ptr<Container>> read_kind(const common::json::Json& v) {
  auto r = common::json::from_value<K>(v);
  if (!r) return orv_util::err(std::move(r).error());
  return std::unique_ptr<Container>(std::make_unique<K>(std::move(r).value()));
}

// Copies the editable fields of `from` into the registered container.
void apply(glassware::GlasswareContainer& to, const glassware::GlasswareContainer& from) {
  // The id is left alone, so an edit cannot renumber the registered container.
  to.base_.name = from.base_.name;
  to.base_.type = from.base_.type;
  to.stat = from.stat;
}
// Serves filters and unions; for glassware the plain overload above wins, being an equally good
// match that is not a template.
template <class K>
void apply(K& to, const K& from) {
  to.base_.name = from.base_.name;
  to.base_.type = from.base_.type;
}

template <class K>
orv_util::Status<error::Error> update(const common::json::Json& payload, std::optional<ContainerList> containers) {
  auto record = common::json::from_value<K>(payload);
  if (!record || !containers) return orv_util::Ok{};
  auto entry = containers->get_mut(record->base_.container_id);
  if (!entry) return orv_util::Ok{};
  // The id may belong to a container of another class or to an empty entry. Both give null, and
  // the update is refused before anything is written.
  auto* target = (*entry)->container ? (*entry)->container->template as_mut<K>() : nullptr;
  if (!target) return orv_util::err(error::Error::InvalidContainerUpdateData);
  apply(*target, *record);
  return orv_util::Ok{};
}

// The comma expression runs the registration while this constant is initialised, so no caller has
// to do it.
[[maybe_unused]] const bool kRegistered = (register_types(), true);

}  // namespace

void register_types() {
  auto& r = Registry::global();
  r.add("Glassware", read_kind<glassware::GlasswareContainer>);
  r.add("Filter", read_kind<filters::FilterContainer>);
  r.add("Union", read_kind<unions::UnionContainer>);
}

std::optional<ContainerObj> create_container(std::string_view kind) {
  if (auto g = glassware::GlasswareContainer::new_from_kind(kind))
    return ContainerObj{std::make_unique<glassware::GlasswareContainer>(std::move(*g))};
  if (auto f = filters::FilterContainer::new_from_kind(kind))
    return ContainerObj{std::make_unique<filters::FilterContainer>(std::move(*f))};
  if (auto u = unions::UnionContainer::new_from_kind(kind))
    return ContainerObj{std::make_unique<unions::UnionContainer>(std::move(*u))};
  return std::nullopt;
}

orv_util::Status<error::Error> json_to_update_data(const common::json::Json& payload,
                                                   std::optional<ContainerList> containers) {
  const auto kind = get_container_type_from_payload(payload);
  if (!kind) return orv_util::err(error::Error::ContainerAdditionError);
  // The type may be the tag or a kind name, so "Glassware" and "4 mL vial" both lead here.
  if (*kind == "Glassware" || glassware::GlasswareContainer::is_kind_name(*kind))
    return update<glassware::GlasswareContainer>(payload, std::move(containers));
  if (*kind == "Filter" || *kind == "TFF filter")
    return update<filters::FilterContainer>(payload, std::move(containers));
  if (*kind == "Union" || *kind == "T junction") return update<unions::UnionContainer>(payload, std::move(containers));
  return orv_util::err(error::Error::ContainerAdditionError);
}

}  // namespace orv_containers
