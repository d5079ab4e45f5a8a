/*
 * Divides a fixed number of places among outer principals, and each one's part among its inner
 * principals. admit() inserts a holder, if need be in the place of one from a principal that holds
 * more, and hands that one back for the caller to end; remove() frees a place, and next() picks
 * which waiting holder runs. Refusals and turns are stamped from one counter, `clock_`, and
 * outlive the principals' entries in two bounded memories. Nothing here locks, so the caller must
 * serialise the calls; only the ranks are atomics that may change meanwhile.
 */
#include "orv_app_lib/server/admission.hpp"

#include <utility>

namespace orv_app_lib::server::admission {

namespace {
// Principals remembered, in each of the two halves.
constexpr std::size_t kMemory = 4096;

// The leading letter keeps outer and inner keys apart in one memory.
std::string outer_key(const std::string& outer) { return "o" + outer; }
std::string inner_key(const std::string& outer, const std::string& inner) {
  std::string k = "i" + outer;
  // The separator keeps pairs distinct: without it "ab" with "c" and "a" with "bc" would share a
  // key.
  k.push_back('\0');
  k += inner;
  return k;
}
}  // namespace

// A candidate to give a place: how many its principal holds, when it was
// last refused or gave way, and its holder of highest rank.
struct Shares::Choice {
  std::size_t held = 0;
  std::uint64_t struck = 0;
  std::shared_ptr<Holder> top;
  std::int64_t rank = kKept;

  // Gives its place before `o`: holds more, then struck later, then its holder ranks higher.
  bool before(const Choice& o) const {
    if (!o.top) return true;
    if (held != o.held) return held > o.held;
    if (struck != o.struck) return struck > o.struck;
    return rank > o.rank;
  }
};

namespace {
// Picks the holder of highest rank, the earlier in the list on a tie, and leaves `top` null when
// all are kKept. Each rank is read once, since it can change during the scan.
template <class Holders>
void top_of(const Holders& holders, std::shared_ptr<Holder>& top, std::int64_t& rank) {
  for (const auto& h : holders) {
    const auto r = h->rank.load(std::memory_order_relaxed);
    if (r == kKept || (top && r <= rank)) continue;
    top = h;
    rank = r;
  }
}
}  // namespace

// Forgets in bulk: the 4097th key in `newer` makes that half the older one and drops the former
// older half. The latest 4096 keys are thus still known, without any order of use being kept.
void Shares::Memory::set(std::string key, std::uint64_t when) {
  newer[std::move(key)] = when;
  if (newer.size() <= kMemory) return;
  older = std::move(newer);
  newer.clear();
}

std::uint64_t Shares::Memory::get(const std::string& key) const {
  if (auto it = newer.find(key); it != newer.end()) return it->second;
  if (auto it = older.find(key); it != older.end()) return it->second;
  // Zero stands for never struck or forgotten; real stamps start above it because the counter is
  // raised before use.
  return 0;
}

Shares::Shares(Limits limits) : limits_(limits) {}

std::uint64_t Shares::struck(const std::string& outer) const { return strikes_.get(outer_key(outer)); }
std::uint64_t Shares::struck(const std::string& outer, const std::string& inner) const {
  return strikes_.get(inner_key(outer, inner));
}

// `outer_too` is false when a place changes hands inside one outer principal, whose standing
// against the others then stays as it was.
void Shares::strike(const Principal& p, bool outer_too) {
  const auto when = ++clock_;
  if (outer_too) strikes_.set(outer_key(p.outer), when);
  strikes_.set(inner_key(p.outer, p.inner), when);
}

Shares::Choice Shares::best_inner(const std::string& outer, const Outer& o, const std::string* besides) const {
  Choice best;
  for (const auto& [key, in] : o.inner) {
    if (besides && key == *besides) continue;
    Choice c;
    top_of(in.holders, c.top, c.rank);
    // A principal whose holders are all kKept has nothing to give, however many it holds.
    if (!c.top) continue;
    c.held = in.holders.size();
    c.struck = struck(outer, key);
    if (c.before(best)) best = std::move(c);
  }
  return best;
}

Shares::Choice Shares::best_outer(const std::string* besides) const {
  Choice best;
  for (const auto& [key, o] : outers_) {
    if (besides && key == *besides) continue;
    Choice c = best_inner(key, o, nullptr);
    if (!c.top) continue;
    // best_inner() left the inner principal's numbers here; outer ones are compared by their own
    // totals. The holder and its rank stay.
    c.held = o.held;
    c.struck = struck(key);
    if (c.before(best)) best = std::move(c);
  }
  return best;
}

// Whether a principal holding `held`, struck at `when`, takes the place
// `from` offers: from one holding two more, or from one holding a single
// place when it holds none, unless it was refused or gave way after that one.
bool Shares::takes(std::size_t held, std::uint64_t when, const Choice& from) {
  if (held + 1 < from.held) return true;
  return held == 0 && from.held == 1 && when <= from.struck;
}

// Refuses at once at the inner cap. Below it, a free place is simply used; otherwise a victim is
// sought among other outer principals, then in its own outer one, then among its own holders. A
// refusal strikes the newcomer's principal, a replacement the victim's.
Shares::Decision Shares::admit(std::shared_ptr<Holder> h, Principal p, bool waiting, bool above_newcomer) {
  Decision d;
  const Outer* own = nullptr;
  const Inner* self = nullptr;
  if (auto o = outers_.find(p.outer); o != outers_.end()) {
    own = &o->second;
    if (auto i = own->inner.find(p.inner); i != own->inner.end()) self = &i->second;
  }
  const std::size_t ho = own ? own->held : 0;
  const std::size_t hi = self ? self->holders.size() : 0;
  if (hi >= limits_.per_inner) {
    strike(p, true);
    return d;
  }
  const bool full = held_ >= limits_.total;
  const bool own_full = ho >= limits_.per_outer;
  if (full || own_full) {
    std::shared_ptr<Holder> victim;
    bool across = false;
    const auto newcomer = h->rank.load(std::memory_order_relaxed);
    // Without `above_newcomer` the rank does not protect another principal's holder; the counts
    // and strikes decide alone.
    const auto may_take = [&](const Choice& c) { return c.top && (!above_newcomer || c.rank > newcomer); };
    // From another outer principal, while this one is below its own cap.
    if (!own_full) {
      auto q = best_outer(&p.outer);
      if (may_take(q) && takes(ho, struck(p.outer), q)) {
        victim = std::move(q.top);
        across = true;
      }
    }
    // From another inner principal of its own outer one.
    if (!victim && own) {
      auto s = best_inner(p.outer, *own, &p.inner);
      if (may_take(s) && takes(hi, struck(p.outer, p.inner), s)) victim = std::move(s.top);
    }
    // From its own holders, when one ranks above the newcomer.
    if (!victim && self) {
      Choice c;
      top_of(self->holders, c.top, c.rank);
      if (c.top && c.rank > newcomer) victim = std::move(c.top);
    }
    if (!victim) {
      strike(p, true);
      return d;
    }
    strike(victim->principal_, across);
    // May erase principals left empty, so `own` and `self` must not be used from here on.
    remove(*victim);
    d.taken = std::move(victim);
  }
  insert(std::move(h), std::move(p), waiting);
  d.admitted = true;
  return d;
}

void Shares::insert(std::shared_ptr<Holder> h, Principal p, bool waiting) {
  const auto now = ++clock_;
  // A principal that holds nothing comes back with its last turn.
  const auto turn = [&](const std::string& key) {
    const auto last = turns_.get(key);
    return last != 0 ? last : now;
  };
  // The keys are copied from `p` before it is moved into the holder below.
  auto [o, new_outer] = outers_.try_emplace(p.outer);
  if (new_outer) o->second.turn = turn(outer_key(p.outer));
  auto [i, new_inner] = o->second.inner.try_emplace(p.inner);
  if (new_inner) i->second.turn = turn(inner_key(p.outer, p.inner));
  auto& in = i->second;
  h->principal_ = std::move(p);
  h->held_ = true;
  h->waiting_ = waiting;
  h->admitted_ = now;
  in.holders.push_back(h);
  // The stored position lets remove() take the holder out without a search.
  h->at_ = std::prev(in.holders.end());
  ++o->second.held;
  ++held_;
  if (waiting) {
    ++in.waiting;
    ++o->second.waiting;
  }
}

void Shares::remove(Holder& h) {
  // Makes a second removal harmless, as when a holder that gave way is released later by its
  // owner.
  if (!h.held_) return;
  auto o = outers_.find(h.principal_.outer);
  auto i = o->second.inner.find(h.principal_.inner);
  if (h.waiting_) {
    --i->second.waiting;
    --o->second.waiting;
  }
  h.held_ = false;
  h.waiting_ = false;
  --o->second.held;
  --held_;
  // The list may hold the last reference: it goes once the nodes are done with.
  const auto keep = std::move(*h.at_);
  i->second.holders.erase(h.at_);
  if (i->second.holders.empty()) o->second.inner.erase(i);
  if (o->second.inner.empty()) outers_.erase(o);
}

// Keeps the place and the admission stamp but tests no limit, so the new principal can end up
// above its cap.
void Shares::move(Holder& h, Principal p) {
  if (!h.held_ || h.principal_ == p) return;
  // A copy, not a reference: remove() drops the list's pointer, which may be the last one to `h`.
  auto keep = *h.at_;
  const bool waiting = h.waiting_;
  const auto admitted = h.admitted_;
  remove(h);
  insert(keep, std::move(p), waiting);
  keep->admitted_ = admitted;
}

// Chooses the outer principal first, then the inner one within it. An outer one with 2 running
// yields to one with none, whatever their turns; the turn decides only between equals. The holder
// returned keeps its place and now counts as running.
std::shared_ptr<Holder> Shares::next() {
  // Running fewest, then the oldest turn.
  const auto earlier = [](std::size_t active, std::uint64_t turn, std::size_t best_active, std::uint64_t best_turn) {
    return active != best_active ? active < best_active : turn < best_turn;
  };
  Outer* o = nullptr;
  const std::string* o_name = nullptr;
  for (auto& [key, c] : outers_) {
    if (c.waiting == 0) continue;
    if (!o || earlier(c.held - c.waiting, c.turn, o->held - o->waiting, o->turn)) {
      o = &c;
      o_name = &key;
    }
  }
  if (!o) return nullptr;
  Inner* in = nullptr;
  const std::string* i_name = nullptr;
  for (auto& [key, c] : o->inner) {
    if (c.waiting == 0) continue;
    if (!in || earlier(c.holders.size() - c.waiting, c.turn, in->holders.size() - in->waiting, in->turn)) {
      in = &c;
      i_name = &key;
    }
  }
  // `in` is set here, because an outer principal's waiting count is the sum of its inner ones'.
  for (const auto& h : in->holders) {
    if (!h->waiting_) continue;
    h->waiting_ = false;
    --in->waiting;
    --o->waiting;
    // The newest stamp puts both behind their equals; the copies in `turns_` keep that so if they
    // leave and come back.
    in->turn = o->turn = ++clock_;
    turns_.set(outer_key(*o_name), clock_);
    turns_.set(inner_key(*o_name, *i_name), clock_);
    return h;
  }
  return nullptr;
}

// The flags are reset because others may still own the holders: a later remove() then returns
// before it uses a position in a list that is gone. Strikes and turns are kept.
void Shares::clear() {
  for (auto& [key, o] : outers_)
    for (auto& [name, in] : o.inner)
      for (auto& h : in.holders) h->held_ = h->waiting_ = false;
  outers_.clear();
  held_ = 0;
}

std::size_t Shares::held(std::string_view outer) const {
  auto o = outers_.find(std::string(outer));
  return o == outers_.end() ? 0 : o->second.held;
}

std::size_t Shares::held(const Principal& p) const {
  auto o = outers_.find(p.outer);
  if (o == outers_.end()) return 0;
  auto i = o->second.inner.find(p.inner);
  return i == o->second.inner.end() ? 0 : i->second.holders.size();
}

// Lists just the principals that hold a place, since remove() erases one with its last holder.
std::vector<std::string> Shares::outers() const {
  std::vector<std::string> out;
  out.reserve(outers_.size());
  for (const auto& [key, o] : outers_) out.push_back(key);
  return out;
}

}  // namespace orv_app_lib::server::admission
