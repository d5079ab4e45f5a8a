#pragma once
// A table of texts given to one reader, each read or refused with its error.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orv_test {

// A text and the error text its reading gives; none when it reads.
struct ReadCase {
  std::string body;
  std::optional<std::string> error;
};

// Gives every case's body to `read` (which returns a value or an error with `text()`) and checks that it reads,
// or fails with exactly the error given. Every case is checked; a failure names its body.
template <class Read>
void expect_reads(Read&& read, const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read(c.body);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().text();
    } else if (r) {
      ADD_FAILURE() << "read, expected the error " << *c.error;
    } else {
      EXPECT_EQ(r.error().text(), *c.error);
    }
  }
}

}  // namespace orv_test
