#pragma once
// Per-kind recordable streams: one entry per channel, one optional sample per
// recorded quantity.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "common/json/record.hpp"
#include "orv_events/recorded.hpp"

#include "orv_types/recordable/error.hpp"
#include "orv_types/recordable/recordable.hpp"
#include "orv_util/result.hpp"

namespace orv_types::recordable::types {

template <class T>
using Opt = std::optional<Sample<T>>;

// Each entry lists its quantities as (key prefix, optional sample) in field order.
namespace balance {
struct Entry {
  Opt<float> g;
  template <class F>
  void fields(F&& f) const {
    f("g", g);
  }
};
struct Stream {
  std::vector<Entry> entries;
};
}  // namespace balance

namespace mass_flow::meter {
struct Entry {
  Opt<float> v;
  template <class F>
  void fields(F&& f) const {
    f("v", v);
  }
};
struct Stream {
  std::vector<Entry> entries;
};
}  // namespace mass_flow::meter

namespace optical_density {
struct Entry {
  Opt<float> od, t, n, m;
  template <class F>
  void fields(F&& f) const {
    f("od", od);
    f("t", t);
    f("n", n);
    f("m", m);
  }
};
struct Stream {
  std::vector<Entry> entries;
};
}  // namespace optical_density

namespace pump::peristaltic {
struct Entry {
  Opt<double> md;       // ml_done
  Opt<float> mm;        // ml_min
  Opt<std::uint8_t> d;  // status
  Opt<std::uint8_t> m;  // mode
  template <class F>
  void fields(F&& f) const {
    f("md", md);
    f("mm", mm);
    f("d", d);
    f("m", m);
  }
};
struct Stream {
  std::vector<Entry> entries;
};
}  // namespace pump::peristaltic

namespace ph {
struct Entry {
  Opt<float> v;
  template <class F>
  void fields(F&& f) const {
    f("v", v);
  }
};
struct Stream {
  std::vector<Entry> entries;
};
}  // namespace ph

namespace valve::pinch {
struct Entry {
  Opt<float> p;  // pct_open
  template <class F>
  void fields(F&& f) const {
    f("p", p);
  }
};
struct Stream {
  std::vector<Entry> entries;
};
}  // namespace valve::pinch

namespace pressure::transducer {
struct Entry {
  Opt<float> v;  // torr
  template <class F>
  void fields(F&& f) const {
    f("v", v);
  }
};
struct Stream {
  std::vector<Entry> entries;
};
}  // namespace pressure::transducer

namespace valve::solenoid {
struct Entry {
  Opt<std::uint8_t> p;  // position
  template <class F>
  void fields(F&& f) const {
    f("p", p);
  }
};
struct Stream {
  std::vector<Entry> entries;
};
}  // namespace valve::solenoid

namespace pump::syringe {
struct Entry {
  Opt<std::uint8_t> s;   // status
  Opt<std::uint8_t> m;   // mode
  Opt<float> um;         // ul_min
  Opt<float> fv;         // finite_value
  Opt<float> ft;         // finite_ul_target
  Opt<float> fi;         // finite_ul_infused
  Opt<float> fw;         // finite_ul_withdrawn
  Opt<float> p;          // position
  Opt<std::uint8_t> v;   // valve_position
  Opt<std::uint8_t> pm;  // plunger_mode
  template <class F>
  void fields(F&& f) const {
    f("s", s);
    f("m", m);
    f("um", um);
    f("fv", fv);
    f("ft", ft);
    f("fi", fi);
    f("fw", fw);
    f("p", p);
    f("v", v);
    f("pm", pm);
  }
};
struct Stream {
  std::vector<Entry> entries;
};
}  // namespace pump::syringe

namespace temperature {
struct Entry {
  Opt<float> c;
  template <class F>
  void fields(F&& f) const {
    f("c", c);
  }
};
struct Stream {
  std::vector<Entry> entries;
};
}  // namespace temperature

namespace test_device {
struct Entry {
  Opt<std::uint32_t> v;  // value
  Opt<std::uint16_t> r;  // rate
  template <class F>
  void fields(F&& f) const {
    f("v", v);
    f("r", r);
  }
};
struct Stream {
  std::vector<Entry> entries;
};
}  // namespace test_device

struct EmptyStream {};

// The stream a device returns for one update: one per-kind stream, or empty.
class RecordableStream {
 public:
  using Variant =
      std::variant<balance::Stream, mass_flow::meter::Stream, optical_density::Stream, pump::peristaltic::Stream,
                   ph::Stream, valve::pinch::Stream, pressure::transducer::Stream, valve::solenoid::Stream,
                   pump::syringe::Stream, temperature::Stream, test_device::Stream, EmptyStream>;

  RecordableStream() : v_(EmptyStream{}) {}
  template <class S, class = std::enable_if_t<std::is_constructible_v<Variant, S&&>>>
  RecordableStream(S&& s) : v_(std::forward<S>(s)) {}  // NOLINT(google-explicit-constructor)

  const Variant& variant() const { return v_; }
  bool is_empty() const { return std::holds_alternative<EmptyStream>(v_); }
  // True when at least one entry holds at least one sample.
  bool has_data() const;
  // One flat object keyed prefix + channel index ("od0"), values [time, value];
  // null for the empty stream.
  orv_util::Result<common::json::Json, error::Error> to_json() const;
  // The same samples flat, keys in ascending byte order; none for the empty stream.
  std::vector<orv_events::events::messages::RecordedSample> samples() const;

 private:
  Variant v_;
};

}  // namespace orv_types::recordable::types
