#pragma once
// Protocol errors: frame reader failures, buffer limits and payload encoding.

#include <cstdint>
#include <string>

namespace orv_protocol::error {

// Failure kinds of the frame reader, numbered from 1.
enum class ParseError : uint8_t {
  MissingId = 1,
  MissingCommand = 2,
  MissingMessageId = 3,
  MissingAll = 4,
  MissingEndMarker = 5,
  BadChecksum = 6,
};

// Failure kinds of the compact binary record encoding.
enum class EncodingError : uint8_t {
  BufferFull,     // the encoded payload does not fit 4096 bytes
  UnexpectedEnd,  // input ended early
  BadVarint,      // variable-length integer too long or out of range
  BadBool,        // bool byte other than 0 or 1
  BadUtf8,        // text is not UTF-8
  BadOption,      // presence byte other than 0 or 1
  BadEnum,        // unknown enumeration index
  BadCobs,        // bad COBS stuffing
  Rejected,       // record-specific rejection (text over its capacity)
};

const char* debug_name(ParseError e);
const char* debug_name(EncodingError e);

class Error {
 public:
  enum class Kind : uint8_t {
    BufferFull,
    FromSliceError,
    InvalidCommand,
    Parsing,
    Encoding,
    PushError,
    UnknownCommand,
    OutOfBounds,
  };

  static Error buffer_full() { return Error(Kind::BufferFull); }
  static Error from_slice_error() { return Error(Kind::FromSliceError); }
  static Error invalid_command(uint8_t c) {
    Error e(Kind::InvalidCommand);
    e.command_ = c;
    return e;
  }
  static Error parsing(ParseError p) {
    Error e(Kind::Parsing);
    e.parse_ = p;
    return e;
  }
  static Error encoding(EncodingError k) {
    Error e(Kind::Encoding);
    e.encoding_ = k;
    return e;
  }
  static Error push_error() { return Error(Kind::PushError); }
  static Error unknown_command() { return Error(Kind::UnknownCommand); }
  static Error out_of_bounds() { return Error(Kind::OutOfBounds); }

  Kind kind() const { return kind_; }
  // Meaningful only for the matching kind.
  uint8_t invalid_command_value() const { return command_; }
  ParseError parse_error() const { return parse_; }
  EncodingError encoding_error() const { return encoding_; }

  // "Parsing(BadChecksum)", "BufferFull", "InvalidCommand(3)" ...
  std::string debug_string() const;

  bool operator==(const Error& o) const {
    if (kind_ != o.kind_) return false;
    switch (kind_) {
      case Kind::InvalidCommand: return command_ == o.command_;
      case Kind::Parsing: return parse_ == o.parse_;
      case Kind::Encoding: return encoding_ == o.encoding_;
      default: return true;
    }
  }

 private:
  explicit Error(Kind k) : kind_(k) {}
  Kind kind_;
  uint8_t command_ = 0;
  ParseError parse_ = ParseError::MissingAll;
  EncodingError encoding_ = EncodingError::BufferFull;
};

}  // namespace orv_protocol::error
