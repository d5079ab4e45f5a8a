#pragma once
// Recording policy and per-quantity recording state.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orv_types::recordable {

// Which offered values of a quantity are recorded.
class RecordableType {
 public:
  struct Everytime {
    bool operator==(const Everytime&) const = default;
  };
  struct EveryN {
    std::uint64_t n = 0;
    bool operator==(const EveryN&) const = default;
  };
  // Records a value when more than `t` ms have passed since the last recorded one.
  struct Interval {
    std::int64_t t = 0;
    bool operator==(const Interval&) const = default;
  };
  struct OnChange {
    bool operator==(const OnChange&) const = default;
  };
  using Variant = std::variant<Everytime, EveryN, Interval, OnChange>;

  RecordableType() : v_(OnChange{}) {}
  RecordableType(Variant v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  static RecordableType everytime() { return Variant{Everytime{}}; }
  static RecordableType every_n(std::uint64_t n) { return Variant{EveryN{n}}; }
  static RecordableType interval(std::int64_t t) { return Variant{Interval{t}}; }
  static RecordableType on_change() { return Variant{OnChange{}}; }

  const Variant& variant() const { return v_; }
  // 0 Everytime, 1 EveryN, 2 Interval, 3 OnChange.
  std::size_t code() const { return v_.index(); }
  std::string debug() const;
  bool operator==(const RecordableType&) const = default;

 private:
  Variant v_;
};

// One recorded value: (ms since the Unix epoch, value).
template <class T>
struct Sample {
  std::int64_t time = 0;
  T value{};
  bool operator==(const Sample&) const = default;
};

template <class T>
struct Recordable {
  static_assert(std::is_arithmetic_v<T>);

  bool record = false;
  RecordableType kind;
  std::int64_t last_time = 0;
  std::optional<T> last_value;
  std::uint64_t counter = 0;

  // Offers one value at `now`; returns the sample when the policy records it.
  std::optional<Sample<T>> update(std::int64_t now, T value) {
    if (!record) return std::nullopt;
    bool take = false;
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, RecordableType::Everytime>) {
            take = true;
          } else if constexpr (std::is_same_v<K, RecordableType::EveryN>) {
            ++counter;
            if (counter >= k.n) {
              counter = 0;
              take = true;
            }
          } else if constexpr (std::is_same_v<K, RecordableType::Interval>) {
            // Counted from the last recorded sample, so a fast stream is still
            // recorded every `t` ms.
            std::int64_t gap = 0;
            const bool over = __builtin_sub_overflow(now, last_time, &gap);
            if (over ? now > last_time : gap > k.t) {
              last_time = now;
              take = true;
            }
          } else {
            take = !last_value.has_value() || *last_value != value;
            last_value = value;
          }
        },
        kind.variant());
    if (!take) return std::nullopt;
    return Sample<T>{now, value};
  }

  std::string debug() const;
  bool operator==(const Recordable&) const = default;
};

namespace detail {
std::string type_name(std::uint8_t);
std::string type_name(std::uint16_t);
std::string type_name(std::uint32_t);
std::string type_name(float);
std::string type_name(double);
std::string value_debug(std::uint64_t v);
std::string value_debug(double v);
}  // namespace detail

template <class T>
std::string Recordable<T>::debug() const {
  std::string s = "Recordable<" + detail::type_name(T{}) + "> { record: ";
  s += record ? "true" : "false";
  s += ", kind: " + kind.debug() + ", last_time: " + std::to_string(last_time) + ", last_value: ";
  if (last_value) {
    if constexpr (std::is_floating_point_v<T>) {
      s += "Some(" + detail::value_debug(static_cast<double>(*last_value)) + ")";
    } else {
      s += "Some(" + detail::value_debug(static_cast<std::uint64_t>(*last_value)) + ")";
    }
  } else {
    s += "None";
  }
  s += ", counter: " + std::to_string(counter) + " }";
  return s;
}

}  // namespace orv_types::recordable
