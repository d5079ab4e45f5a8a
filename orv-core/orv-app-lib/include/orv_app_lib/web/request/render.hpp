#pragma once
// Reply builders on the incoming request.

#include <cstdint>
#include <string>

#include "orv_app_lib/error.hpp"
#include "orv_app_lib/web/http.hpp"
#include "orv_app_lib/web/response.hpp"

namespace orv_app_lib::web::request::render {

// 400 and 404 keep their status; every other status gives 200.
uint16_t reply_status(uint16_t status);

template <class D, class M, class E>
orv_util::Result<Response, error::Error> json(const Request&, const JSONResponse<D, M, E>& envelope, uint16_t status) {
  std::string body;
  body.reserve(128);
  auto w = envelope.write(body);
  if (!w) return orv_util::err(error::Error::json(w.error()));
  return Response::with_body(reply_status(status), "application/json", std::move(body));
}

Response text(const Request&, std::string body, uint16_t status);
Response redirect(const Request&, std::string location);

}  // namespace orv_app_lib::web::request::render

namespace orv_app_lib::error {
// The reply for an error a handler returned.
web::Response error_response(const Error& e);
}  // namespace orv_app_lib::error
