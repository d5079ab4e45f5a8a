/*
 * Turns CSV bytes into a compact table in one pass, with the first record fixing the field count
 * that later records must match. Commas close fields and line breaks close records, both working
 * on the same buffers and counters, so a reader serves one text and its buffers then move into the
 * table. An error ends the pass and no table is returned. The JSON form is built from the finished
 * table.
 */
#include "orv_app_lib/state/recipe/csv.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orv_util/utf8.hpp"

namespace orv_app_lib::state::recipe::csv {
namespace {

error::Error csv_error(std::string text) {
  auto debug = error::debug_quote(text);
  return error::Error(error::Error::Kind::Csv, error::text_source("CSV error: " + text, std::move(debug)));
}

// Text made of bare commas gives a field per byte, and each end takes four bytes, so the byte
// limit alone would let the list of ends outgrow the text.
constexpr std::size_t kMaxFields = 1'000'000;

// Reads the text record by record straight into the compact table: the
// fields' text back to back and the end of each. A quoted field runs to its
// closing quote (a doubled quote inside is one quote) and may hold
// separators and line breaks; text after the closing quote joins the field.
class Reader {
 public:
  // The lines "a,b" and "1," give the text "ab1" with ends 1, 2, 3, 3, width 2 and 2 records; the
  // last field is empty because its end equals the one before.
  orv_util::Result<orv_types::recipe::CsvTable, error::Error> read(std::string_view s) {
    // Ends are stored in 32 bits, so an offset past this limit would be cut.
    if (s.size() > UINT32_MAX) return orv_util::err(csv_error("more than " + std::to_string(UINT32_MAX) + " bytes"));
    text_.reserve(s.size());  // the fields never hold more than the upload
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (quoted_) {
        if (c == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            text_ += '"';
            ++i;
          } else {
            quoted_ = false;
          }
        } else {
          if (c == '\n') ++line_;
          text_ += c;
        }
        continue;
      }
      switch (c) {
        case '"':
          quoted_ = true;
          // Without this mark a line holding only "" would look blank and give no record.
          any_ = true;
          break;
        case ',':
          ORV_TRY(end_field());
          any_ = true;
          break;
        case '\r':
        case '\n':
          // CRLF counts as one break; taken as two it would put the line numbers in errors off.
          if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
          ORV_TRY(end_record());
          rec_line_ = ++line_;
          break;
        default: text_ += c;
      }
    }
    // The last record may lack a line break; after a final break this call adds nothing.
    ORV_TRY(end_record());
    ends_.shrink_to_fit();
    // width_ is unset when no record was seen, so it must not be read here.
    if (records_ == 0) return orv_types::recipe::CsvTable({}, {}, 0, 1);
    return orv_types::recipe::CsvTable(std::move(text_), std::move(ends_), *width_, records_);
  }

 private:
  bool field_open() const { return text_.size() > field_start_; }

  orv_util::Status<error::Error> end_field() {
    if (++fields_ > kMaxFields) return orv_util::err(csv_error("more than " + std::to_string(kMaxFields) + " fields"));
    // Checked field by field, since the halves of a character split by a comma would look valid
    // once joined in text_. The error waits for end_record, which knows the record is whole and
    // checks its width first.
    if (!orv_util::utf8::is_valid(std::string_view(text_).substr(field_start_))) bad_text_ = true;
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
    field_start_ = text_.size();
    ++row_fields_;
    return orv_util::Ok{};
  }

  orv_util::Status<error::Error> end_record() {
    // A blank line meets none of these and is skipped, though it still counts in the line numbers.
    if (any_ || field_open() || row_fields_ > 0) {
      ORV_TRY(end_field());
      const std::size_t n = row_fields_;
      if (!width_) width_ = n;
      if (n != *width_) {
        return orv_util::err(csv_error("record " + std::to_string(records_ + 1) + " (line " +
                                       std::to_string(rec_line_) + ") has " + std::to_string(n) +
                                       " fields, the header has " + std::to_string(*width_)));
      }
      if (bad_text_) {
        return orv_util::err(csv_error("invalid UTF-8 in record " + std::to_string(records_ + 1) + " (line " +
                                       std::to_string(rec_line_) + ")"));
      }
      ++records_;
      row_fields_ = 0;
    }
    any_ = false;
    return orv_util::Ok{};
  }

  std::string text_;
  std::vector<std::uint32_t> ends_;
  std::size_t field_start_ = 0, row_fields_ = 0, records_ = 0;
  std::optional<std::size_t> width_;
  std::size_t fields_ = 0;
  bool quoted_ = false, any_ = false, bad_text_ = false;
  std::size_t line_ = 1, rec_line_ = 1;
};

}  // namespace

orv_util::Result<orv_types::recipe::CsvTable, error::Error> parse_csv_bytes(std::string_view bytes) {
  return Reader().read(bytes);
}

orv_util::Result<common::json::Json, error::Error> parse_csv_bytes_to_json(std::string_view bytes) {
  auto table = ORV_TRY(parse_csv_bytes(bytes));
  return table.to_json();
}

}  // namespace orv_app_lib::state::recipe::csv
