/*
 * Converts errors of the lower libraries into the application's Error by copying their display and
 * debug texts, and a cause where one is passed on, so the result does not depend on the life of
 * the original.
 */
#include "orv_app_lib/error_from.hpp"

namespace orv_app_lib::error {

Error to_error(const common::error::Error& e) { return Error(Error::Kind::Common, text_source(e.text(), e.debug())); }

// The cause is flattened to its text; causes further down the chain are not followed.
Error to_error(const orv_events::error::Error& e) {
  std::optional<std::string> cause;
  if (auto c = e.cause()) cause = c->text();
  return Error(Error::Kind::OrvEvents, text_source(e.text(), e.debug(), std::move(cause)));
}

Error to_error(orv_types::container::error::Error e) {
  return Error(Error::Kind::OrvContainers,
               text_source(orv_types::container::error::text(e), orv_types::container::error::debug(e)));
}

// Connection errors share the OrvTypes kind with the general type errors below, whereas container
// errors have a kind of their own, for which Error::source() reports no cause.
Error to_error(orv_types::connection::error::Error e) {
  return Error(Error::Kind::OrvTypes,
               text_source(orv_types::connection::error::text(e), orv_types::connection::error::debug(e)));
}

Error to_error(const orv_types::error::Error& e) {
  return Error(Error::Kind::OrvTypes, text_source(e.text(), debug_quote(e.text())));
}

Error to_error(const common::json::Error& e) { return Error::json(e.text()); }

Error to_error(const orv_util::unescape::UnescapeError& e) {
  std::optional<std::string> cause;
  if (const auto* c = e.cause()) cause = c->text();
  return Error(Error::Kind::Unescape, text_source(e.text(), e.debug(), std::move(cause)));
}

}  // namespace orv_app_lib::error
