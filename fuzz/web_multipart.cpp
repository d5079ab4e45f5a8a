// Multipart reader: arbitrary bodies in arbitrary chunks must never crash,
// and files it writes must be removed with the form, their bytes given back
// to the budget for disk.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "orv_app_lib/web/multipart.hpp"

using namespace orv_app_lib::web::multipart;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: chunk size; then the boundary up to the first newline.
  size_t chunk = static_cast<size_t>(data[0]) + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  auto nl = in.find('\n');
  std::string_view boundary = nl == std::string_view::npos ? std::string_view("b") : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? in : in.substr(nl + 1);
  if (boundary.empty() || boundary.size() > 70) boundary = "b";
  static const auto dir = std::filesystem::temp_directory_path();
  const auto disk = std::make_shared<orv_app_lib::web::Budget>(1 << 15);
  {
    Parser p(std::string(boundary), Limits{1 << 16, 1 << 12, disk}, dir);
    bool fed = true;
    for (size_t i = 0; fed && i < body.size(); i += chunk) fed = static_cast<bool>(p.feed(body.substr(i, chunk)));
    if (fed) {
      auto form = p.finish();
      if (form) {
        uint64_t on_disk = 0;
        for (const auto& f : form->fields) {
          if (f.file && f.file->size != f.size) __builtin_trap();
          if (f.file) on_disk += f.file->size;
        }
        if (disk->held() != on_disk) __builtin_trap();
      }
    }
  }
  if (disk->held() != 0) __builtin_trap();
  (void)boundary_of(in.substr(0, 200));
  return 0;
}
