/*
 * Builds the text of error messages: the one for a missing key, and a copy of a stored exception
 * whose message has a context put before it while the exception keeps its type.
 */
#include "core/errors.h"

namespace core {

namespace {
// Key "id" with context "config" gives "missing key 'id' in config"; with an empty context the
// message is just "missing key 'id'".
std::string key_message(const std::string& key, const std::string& context) {
  std::string m = "missing key '" + key + "'";
  if (!context.empty()) m += " in " + context;
  return m;
}
}  // namespace

KeyError::KeyError(const std::string& key, const std::string& context)
    : Error(key_message(key, context)), key_(key) {}

// The Whole tag selects this constructor, which takes the message exactly as given instead of
// building it from the key and a context.
KeyError::KeyError(Whole, const std::string& key, const std::string& message) : Error(message), key_(key) {}

KeyError KeyError::with_message(const std::string& key, const std::string& message) {
  return KeyError(Whole{}, key, message);
}

std::exception_ptr with_context(const std::exception_ptr& error, const std::string& context) {
  // Context "row 3" and the message "bad value" give "row 3: bad value".
  auto message = [&](const std::exception& e) { return context + ": " + e.what(); };
  try {
    std::rethrow_exception(error);
  } catch (const KeyError& e) {
    return std::make_exception_ptr(KeyError::with_message(e.key(), message(e)));
  } catch (const TypeError& e) {
    return std::make_exception_ptr(TypeError(message(e)));
  } catch (const NotFoundError& e) {
    return std::make_exception_ptr(NotFoundError(message(e)));
  } catch (const EncodingError& e) {
    return std::make_exception_ptr(EncodingError(message(e)));
  } catch (const ParseError& e) {
    return std::make_exception_ptr(ParseError(message(e)));
  } catch (const DatabaseError& e) {
    return std::make_exception_ptr(DatabaseError(e.code(), message(e)));
  } catch (const Error& e) {
    return std::make_exception_ptr(Error(message(e)));
  } catch (...) {
    // An exception of none of these types comes back unchanged, with no context added.
    return error;
  }
}

}  // namespace core
