/*
 * Gives protocol errors their text form. An Error has a kind and, for some kinds, a detail: a
 * command number, a ParseError or an EncodingError. Its debug_string prints the detail in
 * brackets, using the debug_name overloads for the two enums.
 */
#include "orv_protocol/error.hpp"

#include <string>

namespace orv_protocol::error {

const char* debug_name(ParseError e) {
  switch (e) {
    case ParseError::MissingId: return "MissingId";
    case ParseError::MissingCommand: return "MissingCommand";
    case ParseError::MissingMessageId: return "MissingMessageId";
    case ParseError::MissingAll: return "MissingAll";
    case ParseError::MissingEndMarker: return "MissingEndMarker";
    case ParseError::BadChecksum: return "BadChecksum";
  }
  // Reached only by a value outside the enumerators. Without a default label, compilers can warn
  // when a new enumerator has no case.
  return "Unknown";
}

const char* debug_name(EncodingError e) {
  switch (e) {
    case EncodingError::BufferFull: return "BufferFull";
    case EncodingError::UnexpectedEnd: return "UnexpectedEnd";
    case EncodingError::BadVarint: return "BadVarint";
    case EncodingError::BadBool: return "BadBool";
    case EncodingError::BadUtf8: return "BadUtf8";
    case EncodingError::BadOption: return "BadOption";
    case EncodingError::BadEnum: return "BadEnum";
    case EncodingError::BadCobs: return "BadCobs";
    case EncodingError::Rejected: return "Rejected";
  }
  return "Unknown";
}

std::string Error::debug_string() const {
  switch (kind_) {
    case Kind::BufferFull: return "BufferFull";
    case Kind::FromSliceError: return "FromSliceError";
    case Kind::InvalidCommand: return "InvalidCommand(" + std::to_string(command_) + ")";
    // The std::string is needed because two C strings cannot be joined with +.
    case Kind::Parsing: return std::string("Parsing(") + debug_name(parse_) + ")";
    case Kind::Encoding: return std::string("Encoding(") + debug_name(encoding_) + ")";
    case Kind::PushError: return "PushError";
    case Kind::UnknownCommand: return "UnknownCommand";
    case Kind::OutOfBounds: return "OutOfBounds";
  }
  return "Unknown";
}

}  // namespace orv_protocol::error
