#pragma once
// CSV uploads answering a recipe's input request.

#include <string_view>

#include "common/json/json.hpp"
#include "orv_app_lib/error.hpp"
#include "orv_types/recipe/prompt.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::state::recipe::csv {

// Comma-separated, double-quoted fields, UTF-8. The first record is the header;
// every other record must have as many fields. The result is an array of
// records, header first, each an array of texts. Blank lines are skipped; an
// empty upload gives one empty header record. Errors are the `Csv` variant.
// The table holds the fields' text and one offset per field, nothing more.
orv_util::Result<orv_types::recipe::CsvTable, error::Error> parse_csv_bytes(std::string_view bytes);
// The same table as a JSON tree.
orv_util::Result<common::json::Json, error::Error> parse_csv_bytes_to_json(std::string_view bytes);

}  // namespace orv_app_lib::state::recipe::csv
