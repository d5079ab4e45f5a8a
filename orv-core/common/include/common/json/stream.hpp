#pragma once
// Streaming read of JSON text with parse()'s rules and error texts (a repeated
// key, 128 levels of nesting, the parser's syntax texts), without a tree. A
// visitor sees each value where it lies; for a container it asks for, it gets
// the compact text with the keys of every object sorted, byte for byte what
// dump(sort_keys(v)) writes of the same value.
//
//   struct Names : common::json::StreamVisitor {
//     void scalar(Path at, const Json& v) override { ... }
//     bool open(Path at, bool object) override { return at.size() == 1; }
//     void close(Path at, bool, std::size_t, std::string& text) override { keep(std::move(text)); }
//   };
//   Names names;
//   auto read = common::json::read_stream(text, names);   // Status
//
// Memory: the text asked for, the keys of the open objects and a few words per
// member of each open object; an object's members are put in order when it
// closes, through one copy of its text.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/json/json.hpp"

namespace common::json {

// One step from the top to a value: a member of an object (its key) or an
// element of an array (its position).
struct Step {
  bool member = false;
  std::string_view key;  // members only
  std::size_t index = 0;
};
using Path = std::span<const Step>;

class StreamVisitor {
 public:
  virtual ~StreamVisitor() = default;
  // A string, number, boolean or null at `at` (empty for the top value).
  virtual void scalar(Path at, const Json& value) = 0;
  // An object or array starts; true asks for its text when it closes.
  // Inside a container whose text is built, the answer is not used.
  virtual bool open(Path at, bool object) = 0;
  // It closes with `size` members or elements; `text` holds its text when
  // open() asked for it (the visitor may move it away), else it is empty.
  virtual void close(Path at, bool object, std::size_t size, std::string& text) = 0;
};

// Reads the whole text, or up to the first repeated key, nesting limit or
// syntax error, which is the answer (parse()'s text). Text of 4 GiB or more
// is refused.
Status read_stream(std::string_view text, StreamVisitor& visitor);

}  // namespace common::json
