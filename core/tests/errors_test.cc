#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "core/errors.h"

namespace core {
namespace {

template <typename E>
std::exception_ptr ptr(E e) {
  return std::make_exception_ptr(std::move(e));
}

// The context goes before the message and the kind survives, so a caller that
// tells errors apart by kind sees no difference.
TEST(WithContext, KeepsKindKeyAndCode) {
  auto in_file = [](const std::exception_ptr& e) { return with_context(e, "events/a.json (event 'x')"); };
  try {
    std::rethrow_exception(in_file(ptr(KeyError("payload"))));
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "payload");
    EXPECT_STREQ(e.what(), "events/a.json (event 'x'): missing key 'payload'");
  }
  try {
    std::rethrow_exception(in_file(ptr(DatabaseError(5, "busy"))));
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.code(), 5);
    EXPECT_STREQ(e.what(), "events/a.json (event 'x'): busy");
  }
  EXPECT_THROW(std::rethrow_exception(in_file(ptr(TypeError("t")))), TypeError);
  EXPECT_THROW(std::rethrow_exception(in_file(ptr(ParseError("p")))), ParseError);
  EXPECT_THROW(std::rethrow_exception(in_file(ptr(EncodingError("e")))), EncodingError);
  EXPECT_THROW(std::rethrow_exception(in_file(ptr(NotFoundError("n")))), NotFoundError);
  try {
    std::rethrow_exception(in_file(ptr(Error("plain"))));
  } catch (const TypeError&) {
    ADD_FAILURE() << "became a narrower kind";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "events/a.json (event 'x'): plain");
  }
  // Other kinds already say what they need (a file-system error names its path).
  std::exception_ptr other = ptr(std::system_error(std::make_error_code(std::errc::io_error), "read x"));
  EXPECT_EQ(in_file(other), other);
}

}  // namespace
}  // namespace core
