#pragma once
// Lines limited per key: the first of each key in a second is said at once,
// the others are counted and said together once that second has passed, or
// with the next one said. The caller writes the texts; not locked.
//
//   orv_util::CountedLines<int> lines;
//   if (auto said = lines.add(7, now)) log("...", said->before);   // before: counted since the last
//   for (auto [key, n] : lines.flush(now)) log("{} more", n);

#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace orv_util {

template <class Key>
class CountedLines {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  struct Said {
    unsigned before = 0;  // counted since the last said, said with this one
  };

  // Said now, or counted.
  std::optional<Said> add(const Key& key, Instant now) {
    auto [it, fresh] = slots_.try_emplace(key);
    Slot& s = it->second;
    if (!fresh && now - s.said_at < std::chrono::seconds(1)) {
      ++s.counted;
      return std::nullopt;
    }
    const Said said{s.counted};
    s = Slot{now, 0};
    return said;
  }
  // The counts whose second has passed, each with its key.
  std::vector<std::pair<Key, unsigned>> flush(Instant now) {
    std::vector<std::pair<Key, unsigned>> out;
    for (auto it = slots_.begin(); it != slots_.end();) {
      Slot& s = it->second;
      if (now - s.said_at < std::chrono::seconds(1)) {
        ++it;
        continue;
      }
      if (s.counted == 0) {
        it = slots_.erase(it);
        continue;
      }
      out.emplace_back(it->first, s.counted);
      s = Slot{now, 0};
      ++it;
    }
    return out;
  }
  // Every count still held; nothing is held after.
  std::vector<std::pair<Key, unsigned>> flush_all() {
    std::vector<std::pair<Key, unsigned>> out;
    for (const auto& [key, s] : slots_)
      if (s.counted > 0) out.emplace_back(key, s.counted);
    slots_.clear();
    return out;
  }

 private:
  struct Slot {
    Instant said_at;
    unsigned counted = 0;
  };
  std::map<Key, Slot> slots_;
};

}  // namespace orv_util
