#pragma once
// Per-user in-memory recorded values: device rows and user-parameter rows,
// each an append-only list under its own read-write lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/types/user.hpp"
#include "orv_entity/recordable.hpp"
#include "orv_util/concurrent_map.hpp"
#include "orv_util/guarded.hpp"

namespace orv_app_lib::state::recordable {

using Row = orv_entity::recordable::ModelSmallNamed;
using Rows = std::vector<Row>;

// Room kept free in each list, and the threshold below which it is topped up.
inline constexpr std::size_t kReservedRows = 10'000;
inline constexpr std::size_t kLowWater = 1'000;

// One list under its lock, with room reserved; copies share the list.
class RowList : public orv_util::Locked<Rows> {
 public:
  RowList();
};

// One user's two lists; copies share both.
class UserRecordableStateInner {
 public:
  UserRecordableStateInner() = default;
  static UserRecordableStateInner make() { return {}; }

  RowList::ReadGuard device() const { return device_.read(); }
  RowList::ReadGuard user() const { return user_.read(); }
  RowList::WriteGuard device_mut() const { return device_.write(); }
  RowList::WriteGuard user_mut() const { return user_.write(); }

  // Appends the device rows, then the user rows, then tops up the room.
  void insert(Rows device_rows, Rows user_rows) const;
  void resize() const;
  // Keeps the newest n rows; the number removed.
  std::size_t limit_device(std::size_t n) const;
  std::size_t limit_user(std::size_t n) const;
  // Rows of that device; rows without a device id stay; none given removes nothing.
  std::size_t delete_by_device_id(std::optional<std::uint8_t> device_id) const;
  // Rows of those devices (a row without a device id counts as id 0); no list
  // given removes every row.
  std::size_t delete_by_device_ids(const std::optional<std::vector<std::uint8_t>>& device_ids) const;
  std::size_t clear_user() const;
  // User rows whose name equals one of the names exactly.
  std::size_t delete_by_user_params(std::vector<std::string> names) const;

 private:
  RowList device_;
  RowList user_;
};

class UserRecordableState {
 public:
  UserRecordableState() = default;
  static UserRecordableState make() { return {}; }
  UserRecordableStateInner recordables() const { return inner_; }

 private:
  UserRecordableStateInner inner_;
};

using RecorableAppState = orv_util::ConcurrentMap<common::types::user::UserId, UserRecordableState>;

}  // namespace orv_app_lib::state::recordable
