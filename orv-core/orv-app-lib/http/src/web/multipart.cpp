/*
 * Parses multipart/form-data bodies piece by piece, so a large body never has to be in memory at
 * once. Chunks enter through feed, which appends them to a buffer and runs a state machine:
 * preamble, then for each part its headers and body, until the closing delimiter. Text parts
 * collect in memory and parts with a filename go to temporary files, each under its own limit.
 * finish hands over the form and must come after the last feed. A failed feed ends the parse:
 * don't feed that reader again.
 */
#include "orv_app_lib/web/multipart.hpp"

#include "orv_app_lib/web/multipart_capped.hpp"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "orv_app_lib/web/codec.hpp"

namespace orv_app_lib::web::multipart {
namespace {

using orv_util::err;
using K = MultipartError::Kind;

MultipartError fail(K kind) {
  switch (kind) {
    case K::NoContentDisposition: return {kind, "No Content-Disposition `form-data` header"};
    case K::NoContentType: return {kind, "No Content-Type header found"};
    case K::ParseContentType: return {kind, "Can not parse Content-Type header"};
    case K::Boundary: return {kind, "Multipart boundary is not found"};
    case K::Nested: return {kind, "Nested multipart is not supported"};
    case K::Incomplete: return {kind, "Multipart stream is incomplete"};
    case K::NotConsumed: return {kind, "Multipart stream is not consumed"};
    case K::TooLarge: return {kind, "Multipart body is larger than its limit"};
    case K::Io: return {kind, "Multipart file could not be written"};
  }
  return {kind, ""};
}

// The length is checked first because strncasecmp knows nothing of the view's end and could read
// past it.
bool istarts(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && strncasecmp(s.data(), p.data(), p.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parameters of a header value "type; a=b; c="d"". Returns the leading token.
std::string_view parse_params(std::string_view v, std::vector<std::pair<std::string, std::string>>& out) {
  size_t semi = v.find(';');
  auto head = trim(v.substr(0, semi));
  size_t i = semi == std::string_view::npos ? v.size() : semi + 1;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ';')) ++i;
    size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(trim(v.substr(i, eq - i)));
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    i = eq + 1;
    std::string val;
    // Inside quotes a semicolon is plain text and a backslash takes the next character as it is:
    // name="a;b" gives a;b. A value without its closing quote runs to the end.
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        val.push_back(v[i++]);
      }
      if (i < v.size()) ++i;
    } else {
      size_t end = v.find(';', i);
      if (end == std::string_view::npos) end = v.size();
      val = std::string(trim(v.substr(i, end - i)));
      i = end;
    }
    out.emplace_back(std::move(key), std::move(val));
  }
  return head;
}

}  // namespace

// With repeated names the first part wins; the others are reached through `fields`. The pointer is
// good while the form lives and `fields` is unchanged.
const Field* Form::get(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

orv_util::Result<std::string, MultipartError> boundary_of(std::string_view ct) {
  std::vector<std::pair<std::string, std::string>> params;
  auto head = parse_params(ct, params);
  if (head.empty() || head.find('/') == std::string_view::npos) return err(fail(K::ParseContentType));
  if (!istarts(head, "multipart/")) return err(fail(K::ParseContentType));
  // parse_params lowers the keys, so "Boundary=" is found too. The value keeps its case, as
  // delimiters are compared exactly.
  for (auto& [k, v] : params)
    if (k == "boundary") {
      if (v.empty() || v.size() > 200) return err(fail(K::Boundary));
      return v;
    }
  return err(fail(K::Boundary));
}

namespace {

// The parser's whole state between two chunks. `buf` holds just the bytes not yet settled, and
// `st` says what they are to be read as.
struct Reader {
  enum class St { Preamble, AfterDelim, Headers, Body, Done };
  // Includes the line break before the dashes, so that break is never taken for part of a body.
  std::string delim;
  Limits limits;
  uint64_t file_cap = UINT64_MAX;  // bytes of a file part kept on disk; the rest is dropped
  std::filesystem::path temp_dir;
  // Starts with a line break so that a first delimiter at the very start of the body, with none
  // before it, still matches `delim`.
  std::string buf = "\r\n";
  St st = St::Preamble;
  uint64_t total = 0;
  // Summed over the text parts of the form, not counted anew for each one.
  uint64_t memory = 0;
  Form form;
  Field cur;
  // Open only while a file part is being read; write and end_part tell file from text by it.
  FILE* out = nullptr;

  ~Reader() { close_file(); }

  void close_file() {
    if (out) {
      std::fclose(out);
      out = nullptr;
    }
  }

  orv_util::Status<MultipartError> start_part(std::string_view block) {
    cur = Field{};
    bool disposition = false;
    size_t pos = 0;
    while (pos < block.size()) {
      size_t eol = block.find("\r\n", pos);
      if (eol == std::string_view::npos) eol = block.size();
      auto line = block.substr(pos, eol - pos);
      pos = eol + 2;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto hname = trim(line.substr(0, colon));
      auto hval = trim(line.substr(colon + 1));
      // 19 is the length of the name. With the prefix test this makes an exact comparison that
      // ignores case; 9 and 12 below work the same way.
      if (hname.size() == 19 && istarts(hname, "content-disposition")) {
        std::vector<std::pair<std::string, std::string>> params;
        auto head = parse_params(hval, params);
        if (head.size() != 9 || !istarts(head, "form-data")) return err(fail(K::NoContentDisposition));
        for (auto& [k, v] : params) {
          if (k == "name") {
            cur.name = sanitize_utf8(v);
            disposition = true;
          } else if (k == "filename")
            cur.filename = sanitize_utf8(v);
        }
      } else if (hname.size() == 12 && istarts(hname, "content-type")) {
        if (istarts(hval, "multipart/")) return err(fail(K::Nested));
        cur.content_type = std::string(hval);
      }
    }
    // A part must have a name parameter, though an empty one is accepted.
    if (!disposition) return err(fail(K::NoContentDisposition));
    // The presence of a filename, even an empty one, makes the part a file.
    if (cur.filename) {
      auto tmpl = (temp_dir / (std::string(kPartPrefix) + "XXXXXX")).string();
      // mkstemp writes the final name over the X's in place, so `tmpl` is the real path
      // afterwards.
      int fd = mkstemp(tmpl.data());
      if (fd < 0) return err(fail(K::Io));
      out = fdopen(fd, "wb");
      if (!out) {
        ::close(fd);
        return err(fail(K::Io));
      }
      cur.file = std::make_shared<BodyFile>();
      cur.file->path = tmpl;
      cur.file->disk = Budget::Share(limits.disk);
    }
    return orv_util::Ok{};
  }

  orv_util::Status<MultipartError> write(std::string_view data) {
    if (data.empty()) return orv_util::Ok{};
    const uint64_t before = cur.size;
    cur.size += data.size();
    if (out) {
      // With a cap of 100, 90 bytes so far and 30 new ones, room is 10: ten bytes are written,
      // cur.size becomes 120 and the file's size 100. Going over the cap is no error, and cur.size
      // still tells the length sent.
      const uint64_t room = before < file_cap ? file_cap - before : 0;
      const auto kept = data.substr(0, static_cast<size_t>(std::min<uint64_t>(room, data.size())));
      // The share is taken before the bytes are written, so the disk total is never behind what is
      // on disk.
      if (!cur.file->disk.grow(kept.size())) return err(fail(K::TooLarge));
      if (!kept.empty() && std::fwrite(kept.data(), 1, kept.size(), out) != kept.size()) return err(fail(K::Io));
      cur.file->size = std::min(cur.size, file_cap);
    } else {
      memory += data.size();
      // Unlike the file cap, this limit fails the parse, and the text is not appended.
      if (memory > limits.memory) return err(fail(K::TooLarge));
      cur.text.append(data);
    }
    return orv_util::Ok{};
  }

  orv_util::Status<MultipartError> end_part() {
    if (out) {
      // Flushed apart from closing because close_file ignores the result of fclose; a late write
      // error, such as a full disk, shows here.
      bool ok = std::fflush(out) == 0;
      close_file();
      if (!ok) return err(fail(K::Io));
    }
    form.fields.push_back(std::move(cur));
    cur = Field{};
    return orv_util::Ok{};
  }

  // Loops until a state needs more bytes than `buf` holds, then returns Ok and resumes there on
  // the next feed. One chunk may thus finish several parts.
  orv_util::Status<MultipartError> process() {
    for (;;) {
      switch (st) {
        case St::Preamble: {
          auto pos = buf.find(delim);
          if (pos == std::string::npos) {
            // The end of the buffer may be the start of a delimiter cut by the chunk's edge. For
            // boundary "abc" the delimiter has 7 bytes, so the last 6 are kept.
            if (buf.size() >= delim.size()) buf.erase(0, buf.size() - (delim.size() - 1));
            return orv_util::Ok{};
          }
          buf.erase(0, pos + delim.size());
          st = St::AfterDelim;
          break;
        }
        case St::AfterDelim: {
          // Two bytes are needed to tell the closing "--" from the line end of an ordinary
          // delimiter.
          if (buf.size() < 2) return orv_util::Ok{};
          if (buf[0] == '-' && buf[1] == '-') {
            st = St::Done;
            buf.clear();
            return orv_util::Ok{};
          }
          auto eol = buf.find("\r\n");
          if (eol == std::string::npos) {
            // Blanks may follow a delimiter, but a missing line end must not let the buffer grow
            // without limit. The same holds for the header bound below.
            if (buf.size() > 256) return err(fail(K::Incomplete));
            return orv_util::Ok{};
          }
          for (size_t i = 0; i < eol; ++i)
            if (buf[i] != ' ' && buf[i] != '\t') return err(fail(K::Incomplete));
          buf.erase(0, eol + 2);
          st = St::Headers;
          break;
        }
        case St::Headers: {
          size_t end;
          size_t skip;
          // A blank line at once means no headers. The general search would miss it and run on
          // into the body; start_part then refuses the empty block for want of a name.
          if (buf.size() >= 2 && buf[0] == '\r' && buf[1] == '\n') {
            end = 0;
            skip = 2;
          } else {
            end = buf.find("\r\n\r\n");
            if (end == std::string::npos) {
              if (buf.size() > 16384) return err(fail(K::Incomplete));
              return orv_util::Ok{};
            }
            skip = end + 4;
          }
          auto r = start_part(std::string_view(buf).substr(0, end));
          if (!r) return r;
          // Erased only after start_part, whose block is a view into `buf`. The calls to write
          // below keep the same order.
          buf.erase(0, skip);
          st = St::Body;
          break;
        }
        case St::Body: {
          auto pos = buf.find(delim);
          if (pos == std::string::npos) {
            if (buf.size() >= delim.size()) {
              // As in the preamble, what could be the start of a delimiter stays behind. The rest
              // is surely body and is written at once, which keeps `buf` small.
              size_t keep = delim.size() - 1;
              auto r = write(std::string_view(buf).substr(0, buf.size() - keep));
              if (!r) return r;
              buf.erase(0, buf.size() - keep);
            }
            return orv_util::Ok{};
          }
          auto r = write(std::string_view(buf).substr(0, pos));
          if (!r) return r;
          auto e = end_part();
          if (!e) return e;
          buf.erase(0, pos + delim.size());
          st = St::AfterDelim;
          break;
        }
        case St::Done: buf.clear(); return orv_util::Ok{};
      }
    }
  }

  orv_util::Status<MultipartError> feed(std::string_view chunk) {
    // Counted before the Done test, so bytes after the closing delimiter are ignored but still
    // count towards the total.
    total += chunk.size();
    if (total > limits.total) return err(fail(K::TooLarge));
    if (st == St::Done) return orv_util::Ok{};
    buf.append(chunk);
    return process();
  }

  orv_util::Result<Form, MultipartError> finish() {
    // Without the closing delimiter the form is refused, even if its parts so far were whole.
    if (st != St::Done) return err(fail(K::Incomplete));
    return std::move(form);
  }
};

}  // namespace

// Parser is a thin shell over Reader. It sets no file cap, so file parts are kept in full, within
// the disk limit.
struct Parser::Impl : Reader {};

Parser::Parser(std::string boundary, Limits limits, std::filesystem::path temp_dir) : impl_(std::make_unique<Impl>()) {
  impl_->delim = "\r\n--" + boundary;
  impl_->limits = limits;
  impl_->temp_dir = std::move(temp_dir);
}

Parser::~Parser() = default;

orv_util::Status<MultipartError> Parser::feed(std::string_view chunk) { return impl_->feed(chunk); }

orv_util::Result<Form, MultipartError> Parser::finish() { return impl_->finish(); }

orv_util::Result<Form, MultipartError> parse(const Request& req, const Limits& limits,
                                             const std::filesystem::path& temp_dir) {
  return parse(req, limits, temp_dir, UINT64_MAX);
}

orv_util::Result<Form, MultipartError> parse(const Request& req, const Limits& limits,
                                             const std::filesystem::path& temp_dir, uint64_t file_cap) {
  auto ct = req.header("Content-Type");
  if (!ct) return err(fail(K::NoContentType));
  auto boundary = boundary_of(*ct);
  if (!boundary) return err(boundary.error());
  // boundary_of accepts any multipart type; here it must be form-data.
  if (!istarts(*ct, "multipart/form-data")) return err(fail(K::ParseContentType));
  Reader p;
  p.delim = "\r\n--" + *boundary;
  p.limits = limits;
  p.temp_dir = temp_dir;
  p.file_cap = file_cap;
  // Both sources are fed in pieces of this size, so `buf` stays near it even when the body is
  // already in memory.
  constexpr size_t kChunk = 64 * 1024;
  if (req.body_file) {
    FILE* f = std::fopen(req.body_file->path.c_str(), "rb");
    if (!f) return err(fail(K::Io));
    std::string chunk(kChunk, '\0');
    size_t n;
    // A read error ends the loop just as the end of the file does; finish then reports Incomplete
    // unless the closing delimiter was seen.
    while ((n = std::fread(chunk.data(), 1, kChunk, f)) > 0) {
      auto r = p.feed(std::string_view(chunk.data(), n));
      if (!r) {
        std::fclose(f);
        return err(r.error());
      }
    }
    std::fclose(f);
  } else {
    std::string_view body = req.body;
    for (size_t i = 0; i < body.size(); i += kChunk) {
      auto r = p.feed(body.substr(i, kChunk));
      if (!r) return err(r.error());
    }
  }
  return p.finish();
}

}  // namespace orv_app_lib::web::multipart

namespace orv_app_lib::web {

orv_util::Result<multipart::Form, Rejection> multipart_body(const Request& req) {
  return multipart_body(req, UINT64_MAX);
}

orv_util::Result<multipart::Form, Rejection> multipart_body(const Request& req, uint64_t file_cap) {
  auto cfg = req.app_data<MultipartConfig>();
  // Without a configuration in the application data, the defaults of MultipartConfig apply.
  MultipartConfig c = cfg ? *cfg : MultipartConfig{};
  std::error_code ec;
  auto dir = c.temp_dir.empty() ? std::filesystem::temp_directory_path(ec) : c.temp_dir;
  auto form = multipart::parse(req, c.limits, dir, file_cap);
  if (!form) return orv_util::err(Rejection{form.error().status(), form.error().text});
  return std::move(*form);
}

}  // namespace orv_app_lib::web
