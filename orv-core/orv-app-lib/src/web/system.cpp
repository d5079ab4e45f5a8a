/*
 * Reads system requests and builds the upload progress reply; the query form accepts exactly one
 * `path`, and the wifi request goes through the shared JSON body reader.
 */
#include "orv_app_lib/web/system.hpp"

#include "orv_app_lib/web/json_body.hpp"

namespace orv_app_lib::web::system {

orv_util::Result<GetLibraryPathQuery, std::string> GetLibraryPathQuery::from_query(const QueryPairs& q) {
  bool repeated = false;
  auto v = query_value(q, "path", &repeated);
  // Tested before the missing case, so path=a&path=b is refused and neither value is picked.
  if (repeated) return orv_util::err(std::string("duplicate field `path`"));
  if (!v) return orv_util::err(std::string("missing field `path`"));
  return GetLibraryPathQuery{*v};
}

ChunkUploadResponsePayload ChunkUploadResponsePayload::make(std::int64_t chunk, std::int64_t chunks,
                                                            std::int64_t file_size) {
  // 0 of 0 is not a number and is written as null.
  const float pct = static_cast<float>(chunk) / static_cast<float>(chunks);
  // The last value is a fraction, not a percentage: chunk 1 of 4 gives 0.25.
  return ChunkUploadResponsePayload{chunk, chunks, file_size, pct};
}

}  // namespace orv_app_lib::web::system

namespace orv_app_lib::web::system {

orv_util::Result<ConnectToWifiNetworkRequestPayload, std::string> ConnectToWifiNetworkRequestPayload::from_json(
    std::string_view text) {
  return web::read_json_body<ConnectToWifiNetworkRequestPayload>(text);
}

}  // namespace orv_app_lib::web::system
