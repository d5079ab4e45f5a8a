/*
 * Reads and writes a RecordableType and a Recordable<T> as JSON by specialising the common::json
 * templates. A policy goes through the codec of its inner std::variant, where the two alternatives
 * without data are marked as units and the two holding a number share one payload codec. A
 * recording state is given as a table of fields, so its policy member passes through the policy
 * codec in turn.
 */
#pragma once
// JSON forms of the recording policy and the recording state.

#include "common/json/json.hpp"
#include "orv_types/recordable/recordable.hpp"

namespace orv_types::recordable::detail {
// {"EveryN": n} and {"Interval": t} carry the bare number.
template <class P, class N, N P::*M>
struct NumberPayloadCodec {
  static common::json::Result<P> read(const common::json::Json& v) {
    auto n = common::json::Codec<N>::read(v);
    if (!n) return orv_util::err(std::move(n).error());
    // M picks the one member that holds the number, so the same code fills EveryN::n and
    // Interval::t.
    P p;
    p.*M = *n;
    return p;
  }
  static common::json::Json write(const P& p) { return common::json::Json(p.*M); }
};
}  // namespace orv_types::recordable::detail

template <>
inline constexpr bool common::json::is_unit<orv_types::recordable::RecordableType::Everytime> = true;
template <>
inline constexpr bool common::json::is_unit<orv_types::recordable::RecordableType::OnChange> = true;

template <>
struct common::json::Codec<orv_types::recordable::RecordableType::EveryN>
    : orv_types::recordable::detail::NumberPayloadCodec<orv_types::recordable::RecordableType::EveryN, std::uint64_t,
                                                        &orv_types::recordable::RecordableType::EveryN::n> {};

template <>
struct common::json::Codec<orv_types::recordable::RecordableType::Interval>
    : orv_types::recordable::detail::NumberPayloadCodec<orv_types::recordable::RecordableType::Interval, std::int64_t,
                                                        &orv_types::recordable::RecordableType::Interval::t> {};

template <>
struct common::json::Variant<orv_types::recordable::RecordableType::Variant> {
  static constexpr std::string_view name = "RecordableType";
  // Same order as the alternatives of RecordableType::Variant, so positions agree with code(): 1
  // is EveryN, 2 is Interval. Reordering one side alone would pair a tag with the wrong
  // alternative.
  static constexpr std::array<std::string_view, 4> names = {"Everytime", "EveryN", "Interval", "OnChange"};
};

template <>
struct common::json::Codec<orv_types::recordable::RecordableType> {
  using V = orv_types::recordable::RecordableType::Variant;
  // The class adds nothing to the JSON of its variant; an error from the variant's codec is passed
  // on unchanged.
  static Result<orv_types::recordable::RecordableType> read(const Json& v) {
    auto r = Codec<V>::read(v);
    if (!r) return orv_util::err(std::move(r).error());
    return orv_types::recordable::RecordableType(std::move(r).value());
  }
  static Json write(const orv_types::recordable::RecordableType& t) { return to_value(t.variant()); }
};

template <class T>
struct common::json::Record<orv_types::recordable::Recordable<T>> {
  using R = orv_types::recordable::Recordable<T>;
  static constexpr std::string_view name = "Recordable";
  // The last time, last value and counter are kept along with the policy, so a state read back
  // continues its interval, change check or count.
  static constexpr auto fields = std::make_tuple(field("r", &R::record), field("k", &R::kind),
                                                 field("t", &R::last_time), field("v", &R::last_value),
                                                 field("c", &R::counter));
};
