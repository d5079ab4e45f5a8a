/*
 * Reads JSON text event by event and reports values to a StreamVisitor without building a
 * document. The parser drives Reader, which keeps one frame per open container and works out the
 * path of each value from those frames. When the visitor asks for a container as it opens, its
 * text is rebuilt with object keys in ascending order and handed over as it closes. A handler that
 * fails stores an error and returns false, which stops the parser, and read_stream turns that into
 * the Status.
 */
#include "common/json/stream.hpp"

#include <algorithm>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

namespace common::json {
namespace {

// Objects of up to this many members are searched in turn for a repeated key;
// larger ones keep their keys in a hash set.
constexpr std::size_t kListedKeys = 8;
// Marks that no text is being built; no frame index can reach it.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// members_ and keys_ are stacks shared by all open objects. A frame remembers their sizes from
// when it opened, and closing it cuts them back, so the innermost object's keys are at the end.
class Reader final : public nlohmann::json_sax<Json> {
 public:
  explicit Reader(StreamVisitor& visitor) : visitor_(visitor) {}
  // The key sets hold a pointer to their Reader, so a copy would look keys up in the wrong object.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Set before a handler returns false; the parser itself passes on no reason.
  std::optional<Error> failure;

  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool v) override { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
  bool string(string_t& v) override { return scalar(Json(std::move(v))); }
  bool binary(binary_t&) override { return scalar(Json(nullptr)); }  // never in JSON text
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override;
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string m = e.what();
    if (auto p = m.find("] "); m.starts_with("[json.exception.") && p != std::string::npos) m.erase(0, p + 2);
    failure = Error{std::move(m)};
    return false;
  }

 private:
  // A key of an open object: its bytes in keys_; where its member's text
  // starts in out_.
  struct Member {
    std::size_t text_begin = 0;
    // 32 bits are enough because read_stream refuses text of 4 GiB or more, and a decoded key is
    // never longer than its source text.
    std::uint32_t key_at = 0;
    std::uint32_t key_size = 0;
  };

  // Member positions in members_, hashed and compared by their keys.
  struct KeyHash {
    using is_transparent = void;
    const Reader* r;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
    // An index hashes as the key it stands for, so a lookup by text finds it without the new key
    // being stored first.
    std::size_t operator()(std::uint32_t m) const { return (*this)(r->key_of(m)); }
  };
  struct KeyEq {
    using is_transparent = void;
    const Reader* r;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a) == view(b);
    }
    std::string_view view(std::string_view k) const { return k; }
    std::string_view view(std::uint32_t m) const { return r->key_of(m); }
  };
  using KeySet = boost::unordered_flat_set<std::uint32_t, KeyHash, KeyEq>;

  struct Frame {
    bool object = false;
    std::size_t count = 0;  // members or elements so far
    std::size_t first_member = 0;
    std::size_t keys_start = 0;
    // Created only once an object has more than kListedKeys members.
    std::optional<KeySet> keys;
  };

  // The view points into keys_ and must not be used after keys_ has grown or been cut back.
  std::string_view key_of(std::size_t m) const {
    const Member& x = members_[m];
    return std::string_view(keys_).substr(x.key_at, x.key_size);
  }
  bool writing() const { return writing_ != kNone; }

  // Where the value being read lies: a parent object's member is its last one.
  const std::vector<Step>& path() {
    path_.clear();
    // Each frame must have counted its current value already, since count - 1 is the position.
    // With first_member 5 and count 3, the current member is members_[7] at position 2.
    for (const auto& f : frames_) {
      if (f.object)
        path_.push_back({true, key_of(f.first_member + f.count - 1), f.count - 1});
      else
        path_.push_back({false, {}, f.count - 1});
    }
    return path_;
  }
  // A value starts in the innermost container: an array's separator and count.
  void next_value() {
    // For an object, key() has already written the comma and raised the count.
    if (frames_.empty() || frames_.back().object) return;
    Frame& f = frames_.back();
    if (writing() && f.count > 0) out_ += ',';
    ++f.count;
  }

  bool scalar(Json v) {
    next_value();
    if (writing()) out_ += dump(v);
    visitor_.scalar(path(), v);
    return true;
  }

  // next_value comes first so that the parent's count is right for path(). The new frame is pushed
  // after the visitor call, so the path names the container itself and not something inside it.
  bool open(bool object) {
    if (frames_.size() + 1 >= static_cast<std::size_t>(max_depth)) {
      failure = Error::recursion_limit();
      return false;
    }
    next_value();
    const bool asked = visitor_.open(path(), object);
    Frame f;
    f.object = object;
    f.first_member = members_.size();
    f.keys_start = keys_.size();
    frames_.push_back(std::move(f));
    // Only the outermost requested container starts a text. One requested inside it becomes part
    // of that text, and its own close passes an empty string.
    if (!writing() && asked) writing_ = frames_.size() - 1;
    if (writing()) out_ += object ? '{' : '[';
    return true;
  }

  bool close() {
    const Frame& f = frames_.back();
    // Copied because f refers into frames_ and dies with pop_back, while the visitor call after it
    // still needs both values.
    const bool object = f.object;
    const std::size_t count = f.count;
    std::string text;
    if (writing()) {
      // Must run before the closing brace is added, because the last member's text is taken to
      // reach the end of out_.
      if (object) order_members(f);
      out_ += object ? '}' : ']';
      if (writing_ == frames_.size() - 1) {
        text = std::move(out_);
        out_ = std::string();
        writing_ = kNone;
      }
    }
    members_.resize(f.first_member);
    keys_.resize(f.keys_start);
    // Popped before path() is called, so the visitor sees the same path as when the container
    // opened.
    frames_.pop_back();
    visitor_.close(path(), object, count, text);
    return true;
  }

  // Puts the members of the closing object `f` in ascending key order.
  void order_members(const Frame& f) {
    const std::size_t n = f.count;
    if (n < 2) return;
    const std::size_t first = f.first_member;
    bool ordered = true;
    // Keys are unique here, so a strict comparison is enough, and members already in order cost no
    // copying.
    for (std::size_t i = 1; i < n && ordered; ++i) ordered = key_of(first + i - 1) < key_of(first + i);
    if (ordered) return;
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return key_of(first + a) < key_of(first + b); });
    const std::size_t begin = members_[first].text_begin;
    // For {"b":1,"a":2 the copy is "b":1,"a":2 with members at 0 and 6. The order is 1, 0:
    // characters 6 to 11 are written first, then a comma, then 0 to 5, which leaves out the old
    // comma.
    const std::string texts = out_.substr(begin);
    out_.resize(begin);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t m = order[i];
      const std::size_t from = members_[first + m].text_begin - begin;
      // A member's text ends at the comma before the next one.
      const std::size_t to = m + 1 < n ? members_[first + m + 1].text_begin - begin - 1 : texts.size();
      if (i > 0) out_ += ',';
      out_.append(texts, from, to - from);
    }
  }

  StreamVisitor& visitor_;
  std::vector<Frame> frames_;
  std::vector<Member> members_;
  std::string keys_;
  std::string out_;
  std::size_t writing_ = kNone;  // the frame whose text is built
  std::vector<Step> path_;
};

bool Reader::key(string_t& k) {
  Frame& f = frames_.back();
  const std::string_view key(k);
  bool repeated = false;
  if (f.keys) {
    // Searches by text, before the new key has an index.
    repeated = f.keys->contains(key);
  } else {
    for (std::size_t m = f.first_member; m < members_.size() && !repeated; ++m) repeated = key_of(m) == key;
  }
  if (repeated) {
    failure = Error::duplicate_field(key);
    return false;
  }
  Member m;
  if (writing()) {
    // The comma goes in before text_begin is taken, so a member's text never starts with a
    // separator and order_members can place its own.
    if (f.count > 0) out_ += ',';
    m.text_begin = out_.size();
    out_ += quote(key);
    out_ += ':';
  }
  // The key's bytes and its Member must be stored before its index goes into the set, because
  // hashing reads them back through key_of.
  m.key_at = static_cast<std::uint32_t>(keys_.size());
  m.key_size = static_cast<std::uint32_t>(key.size());
  keys_ += key;
  members_.push_back(m);
  ++f.count;
  const auto index = static_cast<std::uint32_t>(members_.size() - 1);
  if (f.keys) {
    f.keys->insert(index);
  } else if (f.count > kListedKeys) {
    // The ninth key gets here: the set is filled with all nine members, including the one just
    // added.
    f.keys.emplace(0, KeyHash{this}, KeyEq{this});
    for (std::size_t i = f.first_member; i < members_.size(); ++i) f.keys->insert(static_cast<std::uint32_t>(i));
  }
  return true;
}

}  // namespace

Status read_stream(std::string_view text, StreamVisitor& visitor) {
  if (text.size() >= (std::uint64_t{1} << 32)) return orv_util::err(Error{"JSON text of 4 GiB or more"});
  // Also turns a std::exception thrown during a visitor call into an error.
  try {
    Reader reader(visitor);
    const bool done = Json::sax_parse(text.begin(), text.end(), &reader);
    // Looked at before done, since it holds the actual reason for the stop.
    if (reader.failure) return orv_util::err(std::move(*reader.failure));
    if (!done) return orv_util::err(Error{"unexpected end of input"});
    return orv_util::Ok{};
  } catch (const std::exception& e) {
    return orv_util::err(Error{e.what()});
  }
}

}  // namespace common::json
