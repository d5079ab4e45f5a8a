#pragma once
// Trimming of Unicode white space (ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at both ends of a
// UTF-8 text.

#include <string_view>

namespace orv_util {

std::string_view trim_white_space(std::string_view s);

}  // namespace orv_util
