/*
 * Converts between bytes and hex text, so that tests can state frames as readable literals: hex
 * writes uppercase pairs with single spaces, and unhex skips spaces and reads two digits per byte.
 */
#pragma once
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

inline std::string hex(std::span<const uint8_t> b) {
  std::string s;
  char tmp[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(tmp, sizeof tmp, i ? " %02X" : "%02X", b[i]);
    s += tmp;
  }
  return s;
}

inline std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size() + 1;) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i + 1 >= s.size() + 0 && i >= s.size()) break;
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}
