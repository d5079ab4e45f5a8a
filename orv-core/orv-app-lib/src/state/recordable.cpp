/*
 * Appends, trims and deletes a user's recorded rows, kept in one list for devices and one for the
 * user, each with its own lock. An insert moves rows into both lists one after the other and then
 * tops up their spare capacity. Limits and deletions return how many rows went. No method here
 * holds both locks at once, so a reader can see an insert's device rows before its user rows.
 */
#include "orv_app_lib/state/recordable.hpp"

#include <algorithm>

namespace orv_app_lib::state::recordable {

namespace {

void top_up(const RowList& list) {
  {
    // The common case needs just the read lock, which this scope releases before the write lock is
    // requested. Capacity is tested again afterwards, because another thread may have grown the
    // list in between.
    auto r = list.read();
    if (r->capacity() >= r->size() + kLowWater) return;
  }
  auto w = list.write();
  if (w->capacity() < w->size() + kReservedRows) w->reserve(w->size() + kReservedRows);
}

std::size_t keep_newest(const RowList& list, std::size_t n) {
  auto w = list.write();
  if (w->size() <= n) return 0;
  // Rows are appended at the end, so the oldest sit in front: 10 rows with n = 3 erase the first 7
  // and return 7.
  const std::size_t removed = w->size() - n;
  w->erase(w->begin(), w->begin() + static_cast<std::ptrdiff_t>(removed));
  return removed;
}

template <class P>
std::size_t remove_rows(const RowList& list, P&& pred) {
  auto w = list.write();
  const auto before = w->size();
  w->erase(std::remove_if(w->begin(), w->end(), std::forward<P>(pred)), w->end());
  return before - w->size();
}

}  // namespace

RowList::RowList() { write()->reserve(kReservedRows); }

void UserRecordableStateInner::insert(Rows device_rows, Rows user_rows) const {
  {
    auto w = device_.write();
    w->insert(w->end(), std::make_move_iterator(device_rows.begin()), std::make_move_iterator(device_rows.end()));
  }
  {
    auto w = user_.write();
    w->insert(w->end(), std::make_move_iterator(user_rows.begin()), std::make_move_iterator(user_rows.end()));
  }
  resize();
}

void UserRecordableStateInner::resize() const {
  top_up(device_);
  top_up(user_);
}

std::size_t UserRecordableStateInner::limit_device(std::size_t n) const { return keep_newest(device_, n); }
std::size_t UserRecordableStateInner::limit_user(std::size_t n) const { return keep_newest(user_, n); }

std::size_t UserRecordableStateInner::delete_by_device_id(std::optional<std::uint8_t> device_id) const {
  // Without this return an empty id would compare equal to rows that have no device id and delete
  // those.
  if (!device_id) return 0;
  return remove_rows(device_, [&](const Row& r) { return r.device_id == device_id; });
}

std::size_t UserRecordableStateInner::delete_by_device_ids(
    const std::optional<std::vector<std::uint8_t>>& device_ids) const {
  // A missing list means all rows, while an empty list matches none.
  if (!device_ids) return remove_rows(device_, [](const Row&) { return true; });
  return remove_rows(device_, [&](const Row& r) {
    // A row without a device id is looked up as 0, so a list holding 0 removes it too.
    return std::find(device_ids->begin(), device_ids->end(), r.device_id.value_or(0)) != device_ids->end();
  });
}

std::size_t UserRecordableStateInner::clear_user() const {
  auto w = user_.write();
  const auto n = w->size();
  w->clear();
  return n;
}

std::size_t UserRecordableStateInner::delete_by_user_params(std::vector<std::string> names) const {
  return remove_rows(
      user_, [&](const Row& r) { return r.name && std::find(names.begin(), names.end(), *r.name) != names.end(); });
}

}  // namespace orv_app_lib::state::recordable
