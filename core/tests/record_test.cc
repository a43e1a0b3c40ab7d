#include "core/record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace core {
namespace {

// The message of the core::TypeError that `check` throws, or a note that it
// threw none.
std::string type_error_of(const std::function<void()>& check) {
  try {
    check();
  } catch (const TypeError& e) {
    return e.what();
  }
  return "(no TypeError)";
}

// Every kind a value can have, under both wordings: the JSON type name where
// a value must be something, the kind in words where it is something else.
TEST(RecordKinds, RefusalsNameTheKindFound) {
  struct Case {
    json value;
    const char* type_name;
    const char* in_words;
  };
  const Case cases[] = {
      {nullptr, "null", "null"},
      {true, "boolean", "a boolean"},
      {"x", "string", "a text"},
      {json::array(), "array", "a list"},
      {json::object(), "object", "a map"},
      {-3, "number", "an integer"},
      {18446744073709551615ull, "number", "an integer"},
      {2.5, "number", "a floating-point number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in_words);
    EXPECT_STREQ(kind_words(c.value), c.in_words);
    EXPECT_STREQ(wrong_kind("payload.timing", "a map", c.value).what(),
                 (std::string("payload.timing must be a map, not ") + c.type_name).c_str());
    EXPECT_STREQ(wrong_kind("payload.timing", "a map", c.value, Wording::kIsNot).what(),
                 (std::string("payload.timing is ") + c.in_words + ", not a map").c_str());
  }
  EXPECT_STREQ(wrong_kind("element 3", "a map", json::array().type_name()).what(),
               "element 3 must be a map, not array");
}

// Each check passes the kind it asks for and refuses every other, a boolean
// included where a number is asked for.
TEST(RecordKinds, ChecksAcceptTheirKindOnly) {
  const json map = {{"a", 1}};
  const json list = {1, 2};
  const json text = "t";
  EXPECT_EQ(&as_map(map, "m"), &map);
  EXPECT_EQ(&as_list(list, "l"), &list);
  EXPECT_EQ(&as_text(text, "t"), &text.get_ref<const std::string&>());
  EXPECT_EQ(as_number(json(7), "n"), 7.0);
  EXPECT_EQ(as_number(json(0.25), "n"), 0.25);
  EXPECT_EQ(as_number(json(18446744073709551615ull), "n"), 18446744073709551615.0);

  EXPECT_EQ(type_error_of([&] { as_map(list, "signal"); }), "signal must be a map, not array");
  EXPECT_EQ(type_error_of([&] { as_list(map, "signals"); }), "signals must be a list, not object");
  EXPECT_EQ(type_error_of([&] { as_text(json(1), "observed_at"); }), "observed_at must be a text, not number");
  EXPECT_EQ(type_error_of([&] { as_number(json(true), "value"); }), "value must be a number, not boolean");
  EXPECT_EQ(type_error_of([&] { as_number(json("1"), "value"); }), "value must be a number, not string");
  EXPECT_EQ(type_error_of([&] { as_list(json(nullptr), "payload.findings", Wording::kIsNot); }),
            "payload.findings is null, not a list");
}

// A name given as a function is put together only for a refusal.
TEST(RecordKinds, NameFunctionsRunOnlyForARefusal) {
  int built = 0;
  auto name = [&built] {
    ++built;
    return std::string("signal ") + std::to_string(4);
  };
  const json signal = {{"metric", "files_touched"}, {"deviation", {{"measure", 2.0}}}};
  as_map(signal, name);
  required_text(signal, "metric", name);
  map_or_empty(signal, "deviation", name);
  as_text(signal["metric"], name_of_key(name, "metric"));
  EXPECT_EQ(built, 0);

  EXPECT_EQ(type_error_of([&] { required_number(signal, "metric", name); }),
            "signal 4: 'metric' must be a number, not string");
  EXPECT_EQ(type_error_of([&] { as_list(signal, name_of_key(name, "deviation")); }),
            "signal 4: 'deviation' must be a list, not object");
  EXPECT_EQ(built, 2);
}

TEST(RecordKeys, RequiredKeysAndFallbacks) {
  const json record = {{"scope", nullptr}, {"count", 3}};
  static const json kLocal = "local";
  // The fallback stands only for a missing key: a null that is there stays.
  EXPECT_TRUE(value_or(record, "scope", kLocal).is_null());
  EXPECT_EQ(&value_or(record, "tier", kLocal), &kLocal);
  EXPECT_EQ(lookup(record, "count"), &record["count"]);
  EXPECT_EQ(lookup(record, "tier"), nullptr);
  EXPECT_EQ(&required(record, "count", "the pattern"), &record["count"]);

  try {
    required(record, "fingerprint", "the pattern to promote");
    ADD_FAILURE() << "a missing key was accepted";
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "fingerprint");
    EXPECT_STREQ(e.what(), "missing key 'fingerprint' in the pattern to promote");
  }
  // Without a name the message names the key alone.
  try {
    required(record, "payload", "");
    ADD_FAILURE() << "a missing key was accepted";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "missing key 'payload'");
  }
  // A value that is no map has no keys: each read answers as for a missing key.
  const json list = {1};
  EXPECT_EQ(lookup(list, "a"), nullptr);
  EXPECT_EQ(&value_or(list, "a", kLocal), &kLocal);
  EXPECT_THROW(required(list, "a", "x"), KeyError);
  EXPECT_TRUE(map_or_empty(list, "a", "x").empty());
}

// The keyed reads that check a kind: which absent or null values they let
// through, and how they word the rest.
TEST(RecordKeys, KeyedReadsOfAKind) {
  const json record = {{"changes", {1}}, {"none", nullptr}, {"period", {{"from", "a"}}}, {"count", "2"}};
  EXPECT_EQ(&required_list(record, "changes", "the advisory"), &record["changes"]);
  EXPECT_EQ(list_or_none(record, "changes", "the advisory"), &record["changes"]);
  EXPECT_EQ(list_or_none(record, "none", "the advisory"), nullptr);
  EXPECT_EQ(list_or_none(record, "absent", "the advisory"), nullptr);
  EXPECT_EQ(&map_or_empty(record, "period", "the advisory"), &record["period"]);
  EXPECT_TRUE(map_or_empty(record, "absent", "the advisory").is_object());
  EXPECT_EQ(required_text(record["period"], "from", "the advisory period"), "a");

  EXPECT_EQ(type_error_of([&] { list_or_none(record, "period", "the advisory"); }),
            "the advisory: 'period' must be a list, not object");
  EXPECT_EQ(type_error_of([&] { map_or_empty(record, "none", "signal 0"); }),
            "signal 0: 'none' must be a map, not null");
  EXPECT_EQ(type_error_of([&] { required_number(record, "count", "the summary"); }),
            "the summary: 'count' must be a number, not string");
  EXPECT_EQ(type_error_of([&] { required_list(record, "none", "the group"); }),
            "the group: 'none' must be a list, not null");
  EXPECT_THROW(required_text(record, "absent", "x"), KeyError);
  EXPECT_EQ(key_name("create_pattern", "scope"), "create_pattern: 'scope'");
}

}  // namespace
}  // namespace core
