#include "orv_app_lib/db/error.hpp"

#include "orv_util/time.hpp"

namespace orv_app_lib::db {

std::string OpError::debug() const {
  auto quoted = [](const std::string& t) {
    std::string out = "\"";
    for (char c : t) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  switch (kind) {
    case Kind::Database: return "Database(" + database->debug() + ")";
    case Kind::ResponseError: return "ResponseError(" + std::to_string(code) + ")";
    case Kind::PasswordHasher: return "PasswordHasher(" + text + ")";
    case Kind::Json: return "Json(" + quoted(text) + ")";
    case Kind::Csv: return "Csv(" + quoted(text) + ")";
    case Kind::Io: return "Io(" + quoted(text) + ")";
    case Kind::Generic: return "Generic(" + quoted(text) + ")";
  }
  return text;
}

orv_entity::Timestamp timestamp() {
  return orv_util::time::now();
}

}  // namespace orv_app_lib::db
