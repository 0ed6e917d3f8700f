#pragma once
// The error value every service operation returns: the user-facing text, and
// what kind of failure it is so the portal can pick the HTTP status in one place.
#include <expected>
#include <string>

namespace korvel {

enum class ErrorKind {
  Invalid,    // bad input from the caller
  Forbidden,  // not allowed to do this
  Conflict,   // clashes with what is stored (ownership)
  NotFound,
  Internal,   // our side failed (disk, random source, ...)
  Unavailable,  // a peer or the network did not answer as needed
  Timeout,      // a time limit passed before an answer came
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Invalid;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Invalid) {
  return std::unexpected(Error{std::move(message), kind});
}

}  // namespace korvel
