// The few error kinds that cross component boundaries. Every component throws
// these (or std::system_error for file-system failures); the driver prints the
// message and exits non-zero.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace core {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A required key is missing from a record. what() is "missing key 'name'"
// (with the record's context when the thrower gives one).
class KeyError : public Error {
 public:
  explicit KeyError(const std::string& key, const std::string& context = "");
  const std::string& key() const { return key_; }

  // The error for `key` with `message` as its whole message.
  static KeyError with_message(const std::string& key, const std::string& message);

 private:
  struct Whole {};
  KeyError(Whole, const std::string& key, const std::string& message);

  std::string key_;
};

// A value or argument has the wrong kind.
class TypeError : public Error {
 public:
  using Error::Error;
};

// Something the operation needs does not exist.
class NotFoundError : public Error {
 public:
  using Error::Error;
};

// Input bytes are not the JSON (or UTF-8) they should be. The message names the
// source (file) and the byte offset.
class ParseError : public Error {
 public:
  using Error::Error;
};

// The bytes are not UTF-8 at all (not merely JSON in a bad shape): readers
// that may pass over a malformed file still stop on one that is not text.
class EncodingError : public ParseError {
 public:
  using ParseError::ParseError;
};

// A SQLite failure; code() is SQLite's primary result code (extended & 0xff).
class DatabaseError : public Error {
 public:
  DatabaseError(int code, const std::string& message) : Error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// The same error with `context` and ": " before its message, for the kinds
// above (a KeyError keeps its key, a DatabaseError its code). An error of any
// other kind comes back unchanged. Used to say where an error arose (which
// file, which event) without losing what kind of error it is.
std::exception_ptr with_context(const std::exception_ptr& error, const std::string& context);

}  // namespace core
