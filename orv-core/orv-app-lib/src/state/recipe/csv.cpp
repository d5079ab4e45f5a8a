#include "orv_app_lib/state/recipe/csv.hpp"

#include <string>
#include <vector>

#include "orv_util/utf8.hpp"

namespace orv_app_lib::state::recipe::csv {
namespace {

error::Error csv_error(std::string text) {
  auto debug = error::debug_quote(text);
  return error::Error(error::Error::Kind::Csv,
                      error::text_source("CSV error: " + text, std::move(debug)));
}

// Splits the text into records of fields. A quoted field runs to its closing
// quote (a doubled quote inside is one quote) and may hold separators and line
// breaks; text after the closing quote joins the field.
std::vector<std::pair<std::size_t, std::vector<std::string>>> records(std::string_view s) {
  std::vector<std::pair<std::size_t, std::vector<std::string>>> out;
  std::vector<std::string> rec;
  std::string field;
  bool quoted = false, any = false;
  std::size_t line = 1, rec_line = 1;
  auto end_record = [&] {
    if (any || !field.empty() || !rec.empty()) {
      rec.push_back(std::move(field));
      out.emplace_back(rec_line, std::move(rec));
    }
    rec.clear();
    field.clear();
    any = false;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < s.size() && s[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        if (c == '\n') ++line;
        field += c;
      }
      continue;
    }
    switch (c) {
      case '"':
        quoted = true;
        any = true;
        break;
      case ',':
        rec.push_back(std::move(field));
        field.clear();
        any = true;
        break;
      case '\r':
      case '\n':
        if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
        end_record();
        rec_line = ++line;
        break;
      default:
        field += c;
    }
  }
  end_record();
  return out;
}

}  // namespace

orv_util::Result<common::json::Json, error::Error> parse_csv_bytes_to_json(std::string_view bytes) {
  auto recs = records(bytes);
  common::json::Json out = common::json::Json::array();
  if (recs.empty()) {
    out.push_back(common::json::Json::array());
    return out;
  }
  const std::size_t width = recs.front().second.size();
  for (std::size_t r = 0; r < recs.size(); ++r) {
    const auto& [line, fields] = recs[r];
    if (fields.size() != width) {
      return orv_util::err(csv_error("record " + std::to_string(r + 1) + " (line " +
                                     std::to_string(line) + ") has " +
                                     std::to_string(fields.size()) + " fields, the header has " +
                                     std::to_string(width)));
    }
    common::json::Json row = common::json::Json::array();
    for (const auto& f : fields) {
      if (!orv_util::utf8::is_valid(f)) {
        return orv_util::err(csv_error("invalid UTF-8 in record " + std::to_string(r + 1) +
                                       " (line " + std::to_string(line) + ")"));
      }
      row.push_back(f);
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace orv_app_lib::state::recipe::csv
