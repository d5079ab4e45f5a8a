/*
 * Pins down the container catalogue, its JSON form, updates from JSON and the numbering of
 * container lists. Containers come from create_container, go into a ContainerList that gives them
 * an id and a name, and are then read back through the list or through JSON. Expected JSON and
 * error texts are compared literally, so a changed key order or wording fails here. The tests
 * build their own lists and share none between them.
 */
#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "orv_containers/catalogue.hpp"
#include "orv_containers/filters.hpp"
#include "orv_containers/glassware.hpp"
#include "orv_containers/json.hpp"
#include "orv_containers/unions.hpp"

namespace catalogue_test {

namespace {
namespace json = common::json;
using namespace orv_containers;
using orv_types::container::ContainerList;
using orv_types::container::ContainerObj;
using orv_types::container::error::Error;

TEST(Catalogue, EntriesExactlyAsListed) {
  // One row for a kind name with its dimensions; the material "glass" and an empty fml are common
  // to all rows and are filled in at the comparison.
  struct Row {
    const char* kind;
    float h, od, id, open, flr;
  } rows[] = {
      {"4 mL vial", 50, 30, 28, 24, 2.0f},
      {"8 mL vial", 60, 42, 38, 38, 2.5f},
      {"10 mL vial", 80, 50, 46, 46, 2.5f},
      {"20 mL vial", 60, 42, 38, 38, 2.5f},
      {"30 mL vial", 80, 50, 46, 46, 2.5f},
      {"20 mL beaker", 50, 30, 28, 24, 2.0f},
      {"50 mL beaker", 60, 42, 38, 38, 2.5f},
      {"100 mL beaker", 80, 50, 46, 46, 2.5f},
      {"100 mL bottle", 80, 50, 46, 46, 2.5f},
      {"500 mL bottle", 80, 50, 46, 46, 2.5f},
      {"10 L Jacketed Vessel", 180, 150, 146, 146, 2.5f},
  };
  for (const auto& r : rows) {
    auto g = glassware::GlasswareContainer::new_from_kind(r.kind);
    ASSERT_TRUE(g) << r.kind;
    // Whole numbers and halves are exact in a float, so plain equality needs no tolerance.
    EXPECT_EQ(g->stat, (glassware::GlasswareContainerData{r.h, r.od, r.id, r.open, "glass", r.flr, {}})) << r.kind;
    // Glassware has no ports, and a fresh entry carries its kind as both name and type until a
    // list renames it.
    EXPECT_EQ(g->base_, (orv_types::container::ContainerBase{r.kind, r.kind, 0, 0}));
  }
  EXPECT_EQ(filters::FilterContainer::new_from_kind("TFF filter")->base_.number_ports, 4);
  EXPECT_EQ(unions::UnionContainer::new_from_kind("T junction")->base_.number_ports, 3);
  // Kind names match exactly: these differ from real ones in letter case or by a leading or
  // trailing space, and "F type well" is no kind at all.
  for (const char* k : {"4 ml vial", " 4 mL vial", "4 mL vial ", "F type well", "TFF Filter"})
    EXPECT_FALSE(create_container(k)) << k;
}

TEST(Catalogue, TaggedJsonRoundTrip) {
  register_types();
  auto filter = create_container("TFF filter");
  ASSERT_TRUE(filter);
  ContainerList list;
  // With neither id nor name given, an empty list hands out id 0.
  ASSERT_EQ(*list.add_container(std::nullopt, std::nullopt, std::move(*filter)), 0u);
  // Adding appended the id to the kind, giving "TFF filter 0", while the type stays "TFF filter".
  // The tag stands beside the base inside "container".
  EXPECT_EQ(json::dump(list.to_json()),
            R"({"0":{"container":{"type":"Filter","base":{"name":"TFF filter 0","type":"TFF filter",)"
            R"("container_id":0,"number_ports":4}}}})");
  // A chosen id may leave a gap, here 1 to 4, and a chosen name is kept without the id appended.
  ASSERT_EQ(*list.add_container(5, "mine", std::move(*create_container("4 mL vial"))), 5u);
  auto back = json::from_value<ContainerList>(list.to_json());
  ASSERT_TRUE(back) << back.error().text();
  const auto* vial = (*back->get(5))->container->as<glassware::GlasswareContainer>();
  ASSERT_TRUE(vial);
  EXPECT_EQ(vial->base_.name, "mine");
  EXPECT_EQ(vial->stat.open_mm, 24);
  // The tag is what gets reported, although the empty base lacks its fields too.
  auto bad = json::from_str<ContainerObj>(R"({"container": {"type": "Bucket", "base": {}}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unknown variant `Bucket`, expected one of `Filter`, `Glassware`, `Union`");
  // A known tag does not excuse an incomplete base: a missing port count is an error, not a
  // default of 0.
  auto missing = json::from_str<ContainerObj>(
      R"({"container": {"type": "Filter", "base": {"name": "a", "type": "b", "container_id": 1}}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `number_ports`");
}

TEST(Catalogue, UpdatesFromJson) {
  ContainerList list;
  ASSERT_TRUE(list.add_container(0, std::nullopt, std::move(*create_container("4 mL vial"))));
  ASSERT_TRUE(list.add_container(1, std::nullopt, std::move(*create_container("TFF filter"))));
  // Updates go in through this copy and are checked through `list`, so the test relies on copies
  // of a list sharing their containers.
  const std::optional<ContainerList> handle = list;

  auto upd = *json::parse(R"({"type": "Glassware", "base": {"name": "v", "type": "500 mL bottle", "container_id": 0,
      "number_ports": 9}, "stat": {"h_mm": 1, "od_mm": 2, "id_mm": 3, "open_mm": 4, "material": "pp", "flr_mm": 5, "fml": [1]}})");
  ASSERT_TRUE(json_to_update_data(upd, handle));
  {
    const auto* v = (*list.get(0))->container->as<glassware::GlasswareContainer>();
    EXPECT_EQ(v->base_.type, "500 mL bottle");
    // The 9 in the payload is not taken over: the port count stays that of the container, while
    // type and data are replaced.
    EXPECT_EQ(v->base_.number_ports, 0);
    EXPECT_EQ(v->stat, (glassware::GlasswareContainerData{1, 2, 3, 4, "pp", 5, {1}}));
  }
  // Id 1 holds the filter, so the same glassware payload now meets a container of another kind and
  // must be refused.
  upd["base"]["container_id"] = 1;
  auto wrong = json_to_update_data(upd, handle);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), Error::InvalidContainerUpdateData);
  EXPECT_EQ(orv_types::container::error::text(wrong.error()), "Invalid Container Update Data");

  // Without an outer "type" the kind is read from the base. Again the name is taken over and the 9
  // ports are not.
  auto filt = *json::parse(R"({"base": {"name": "f", "type": "TFF filter", "container_id": 1, "number_ports": 9}})");
  ASSERT_TRUE(json_to_update_data(filt, handle));
  EXPECT_EQ((*list.get(1))->container->base().name, "f");
  EXPECT_EQ((*list.get(1))->container->base().number_ports, 4);

  // Not a record, or not registered: skipped without error.
  EXPECT_TRUE(json_to_update_data(
      *json::parse(R"({"type": "Glassware", "base": {"name": "v", "type": "x", "container_id": 0, "number_ports": 0}})"),
      handle));
  // "T junction" is a known kind, but the list holds ids 0 and 1, so 77 finds nothing to update.
  EXPECT_TRUE(json_to_update_data(
      *json::parse(R"({"base": {"name": "v", "type": "T junction", "container_id": 77, "number_ports": 0}})"), handle));
  // None of these yields a known kind: the first type is not a string, the second is not in the
  // catalogue, and the last payload has no type.
  for (const char* p : {R"({"type": 5})", R"({"type": "F type well"})", "{}"}) {
    auto r = json_to_update_data(*json::parse(p), handle);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), Error::ContainerAdditionError);
  }
}

TEST(ContainerList, IdsNamesAndPayloads) {
  ContainerList list;
  EXPECT_EQ(list.get_next_available_id(), 0u);
  // Ids 0, 1 and 3 leave a hole at 2, so the next free id is 2 and not 4.
  for (std::uint64_t id : {0, 1, 3})
    ASSERT_TRUE(list.add_container(id, std::nullopt, std::move(*create_container("T junction"))));
  EXPECT_EQ(*list.add_container(std::nullopt, std::nullopt, std::move(*create_container("T junction"))), 2u);
  ASSERT_TRUE(list.delete_container(0));
  // Deleting an id that is not there succeeds as well.
  ASSERT_TRUE(list.delete_container(42));
  // The freed id 0 is handed out again, ahead of 4: the lowest free id wins.
  EXPECT_EQ(*list.add_container(std::nullopt, std::nullopt, std::move(*create_container("T junction"))), 0u);
  EXPECT_EQ((*list.get(3))->container->base().name, "T junction 3");
  // Adding under an id in use replaces its container, here the junction by a filter, instead of
  // failing.
  ASSERT_TRUE(list.add_container(3, "x", std::move(*create_container("TFF filter"))));
  EXPECT_EQ((*list.get(3))->container->tag_name(), "Filter");

  using orv_types::container::get_container_type_from_payload;
  // An outer "type" that is not a string gives no kind, even though the base has a usable one; the
  // base counts when the outer key is absent, as in the next check.
  EXPECT_FALSE(get_container_type_from_payload(*json::parse(R"({"type": 3, "base": {"type": "4 mL vial"}})")));
  EXPECT_EQ(get_container_type_from_payload(*json::parse(R"({"base": {"type": "4 mL vial"}})")), "4 mL vial");
  EXPECT_FALSE(get_container_type_from_payload(*json::parse("{}")));

  // No list and an empty list stay distinct in JSON: null for the first, {} for the second.
  orv_types::container::UpdatedContainersPayload none;
  EXPECT_EQ(json::to_string(none), R"({"containers":null})");
  orv_types::container::UpdatedContainersPayload empty{ContainerList{}};
  EXPECT_EQ(json::to_string(empty), R"({"containers":{}})");
}

}  // namespace

}  // namespace catalogue_test
