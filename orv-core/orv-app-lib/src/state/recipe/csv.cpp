#include "orv_app_lib/state/recipe/csv.hpp"

#include <optional>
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

constexpr std::size_t kMaxFields = 1'000'000;

// Reads the text record by record straight into the JSON table, so nothing
// but the table is held. A quoted field runs to its closing quote (a doubled
// quote inside is one quote) and may hold separators and line breaks; text
// after the closing quote joins the field.
class Reader {
 public:
  orv_util::Result<common::json::Json, error::Error> read(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (quoted_) {
        if (c == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            field_ += '"';
            ++i;
          } else {
            quoted_ = false;
          }
        } else {
          if (c == '\n') ++line_;
          field_ += c;
        }
        continue;
      }
      switch (c) {
        case '"':
          quoted_ = true;
          any_ = true;
          break;
        case ',':
          ORV_TRY(end_field());
          any_ = true;
          break;
        case '\r':
        case '\n':
          if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
          ORV_TRY(end_record());
          rec_line_ = ++line_;
          break;
        default:
          field_ += c;
      }
    }
    ORV_TRY(end_record());
    if (table_.empty()) table_.push_back(common::json::Json::array());
    return std::move(table_);
  }

 private:
  orv_util::Status<error::Error> end_field() {
    if (++fields_ > kMaxFields) return orv_util::err(csv_error("more than " + std::to_string(kMaxFields) + " fields"));
    if (!orv_util::utf8::is_valid(field_)) bad_text_ = true;
    if (row_.is_null()) {
      row_ = common::json::Json::array();
      if (width_) row_.get_ref<common::json::Json::array_t&>().reserve(*width_);
    }
    row_.push_back(std::move(field_));
    field_.clear();
    return orv_util::Ok{};
  }

  orv_util::Status<error::Error> end_record() {
    if (any_ || !field_.empty() || !row_.is_null()) {
      ORV_TRY(end_field());
      const std::size_t n = row_.size();
      if (!width_) width_ = n;
      if (n != *width_) {
        return orv_util::err(csv_error("record " + std::to_string(table_.size() + 1) + " (line " +
                                       std::to_string(rec_line_) + ") has " + std::to_string(n) +
                                       " fields, the header has " + std::to_string(*width_)));
      }
      if (bad_text_) {
        return orv_util::err(csv_error("invalid UTF-8 in record " + std::to_string(table_.size() + 1) + " (line " +
                                       std::to_string(rec_line_) + ")"));
      }
      table_.push_back(std::move(row_));
      row_ = common::json::Json();
    }
    field_.clear();
    any_ = false;
    return orv_util::Ok{};
  }

  common::json::Json table_ = common::json::Json::array();
  common::json::Json row_;
  std::string field_;
  std::optional<std::size_t> width_;
  std::size_t fields_ = 0;
  bool quoted_ = false, any_ = false, bad_text_ = false;
  std::size_t line_ = 1, rec_line_ = 1;
};

}  // namespace

orv_util::Result<common::json::Json, error::Error> parse_csv_bytes_to_json(std::string_view bytes) {
  return Reader().read(bytes);
}

}  // namespace orv_app_lib::state::recipe::csv
