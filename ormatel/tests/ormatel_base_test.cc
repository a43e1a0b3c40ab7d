// The interface: all fourteen operations are abstract, the omitted-argument
// forms dispatch to the class that carries out the call, and JSON windows are
// cut to whole numbers.
#include "ormatel/ormatel_base.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/errors.h"

namespace ormatel {
namespace {

using core::json;

// Impl<I> supplies operation I alone; Store<skip> combines all but one of them.
template <std::size_t I>
struct Impl;
// Omitted<I> takes the place of Impl<I> for the one operation a store lacks. It derives from the
// interface and overrides nothing, so that operation's pure virtual stays unimplemented.
template <std::size_t I>
struct Omitted : virtual OrmatelBase {};

// Each Impl<I> overrides exactly one operation with a trivial body. The virtual base gives every
// Impl in one store a single shared OrmatelBase subobject, so their fourteen overrides together
// can complete it.
#define ORMATEL_IMPL(I, DECL, BODY) \
  template <>                       \
  struct Impl<I> : virtual OrmatelBase { DECL override BODY };

ORMATEL_IMPL(0, std::string create_pattern(const json&), { return ""; })
ORMATEL_IMPL(1, std::optional<Record> get_pattern(const std::string&), { return std::nullopt; })
ORMATEL_IMPL(2, std::optional<Record> get_pattern_by_fingerprint(const std::string&, const std::optional<std::string>&),
             { return std::nullopt; })
ORMATEL_IMPL(3, void update_pattern(const std::string&, const json&), {})
ORMATEL_IMPL(4, void increment_pattern(const std::string&, const json&, const std::string&), {})
ORMATEL_IMPL(5,
             Records list_patterns(const std::optional<std::string>&, const std::optional<std::string>&,
                                   std::optional<std::int64_t>),
             { return {}; })
ORMATEL_IMPL(6, std::string create_knowledge(const json&), { return ""; })
ORMATEL_IMPL(7, std::optional<Record> get_knowledge(const std::string&), { return std::nullopt; })
ORMATEL_IMPL(8, std::optional<Record> get_knowledge_by_fingerprint(const std::string&, const std::string&),
             { return std::nullopt; })
ORMATEL_IMPL(9, Records list_knowledge(const std::optional<std::string>&), { return {}; })
ORMATEL_IMPL(10, Records get_pattern_signals(const std::string&), { return {}; })
ORMATEL_IMPL(11, Records get_pattern_history(const std::string&), { return {}; })
ORMATEL_IMPL(12, Records get_decayed_patterns(std::int64_t), { return {}; })
ORMATEL_IMPL(13, void expire_pattern(const std::string&), {})
#undef ORMATEL_IMPL

template <std::size_t Skip, std::size_t... I>
struct StoreOf : std::conditional_t<I == Skip, Omitted<I>, Impl<I>>... {};

// This is declared only, never defined. It is used inside decltype to turn an index_sequence into
// the StoreOf built from those indices.
template <std::size_t Skip, std::size_t... I>
StoreOf<Skip, I...> store_of(std::index_sequence<I...>);

// A Skip in 0..13 drops that one operation. 14 matches no index, so StoreWithout<14> carries all
// fourteen.
template <std::size_t Skip>
using StoreWithout = decltype(store_of<Skip>(std::make_index_sequence<14>()));

template <std::size_t... Skip>
constexpr bool each_omission_is_abstract(std::index_sequence<Skip...>) {
  // This folds over all fourteen skips. A single instantiable store, meaning one where a missing
  // operation went unnoticed, makes the whole result false.
  return (std::is_abstract_v<StoreWithout<Skip>> && ...);
}

static_assert(std::is_abstract_v<OrmatelBase>);
static_assert(each_omission_is_abstract(std::make_index_sequence<14>()),
              "a store that lacks any one of the fourteen operations must not be instantiable");
static_assert(!std::is_abstract_v<StoreWithout<14>>, "all fourteen make a complete store");

// Records what the omitted-argument forms pass on.
class RecordingStore : public StoreWithout<14> {
 public:
  // This keeps the scope it receives, so a test can see what a one-argument call passed on.
  std::optional<Record> get_pattern_by_fingerprint(const std::string& fingerprint,
                                                   const std::optional<std::string>& scope) override {
    pattern_scope = scope;
    return json{{"fingerprint", fingerprint}};
  }
  using StoreWithout<14>::get_pattern_by_fingerprint;
  std::optional<Record> get_knowledge_by_fingerprint(const std::string&, const std::string& scope) override {
    knowledge_scope = scope;
    return std::nullopt;
  }
  // This keeps the whole number that the json form of get_decayed_patterns produced before
  // dispatching here.
  Records get_decayed_patterns(std::int64_t days) override {
    window = days;
    return {};
  }
  using OrmatelBase::get_decayed_patterns;

  std::optional<std::string> pattern_scope;
  std::string knowledge_scope;
  // -1 marks that the override was never reached. The refusal loop resets it before each call and
  // checks it afterwards.
  std::int64_t window = -1;
};

// The scope is left out and the call goes through the base reference, so the base's one-argument
// forms decide the scope. Both must pass "local" on to the overriding class.
TEST(OrmatelBaseTest, InterfaceDefaultsAreLocal) {
  RecordingStore store;
  OrmatelBase& base = store;
  base.get_pattern_by_fingerprint("fp");
  EXPECT_EQ(store.pattern_scope, "local");
  base.get_knowledge_by_fingerprint("fp");
  EXPECT_EQ(store.knowledge_scope, "local");
}

TEST(OrmatelBaseTest, JsonWindowsAreCutTowardZero) {
  RecordingStore store;
  OrmatelBase& base = store;
  // Fractions are cut toward zero, not floored: -2.5 becomes -2 and 0.999 becomes 0. The int64
  // minimum is still accepted.
  const std::vector<std::pair<json, std::int64_t>> accepted = {
      {json(90), 90},   {json(90.9), 90},         {json(-2.5), -2},
      {json(7u), 7},    {json(0.999), 0},          {json(-9223372036854775807 - 1), INT64_MIN}};
  for (const auto& [value, days] : accepted) {
    base.get_decayed_patterns(value);
    EXPECT_EQ(store.window, days) << value.dump();
  }
  // Refused: values that are not numbers, NaN, infinity, 1e19 (above the int64 range), and 2^63
  // held as unsigned, which is one past the int64 maximum.
  const std::vector<json> refused = {json("90"),
                                     json(nullptr),
                                     json(true),
                                     json::array({90}),
                                     json(std::numeric_limits<double>::quiet_NaN()),
                                     json(std::numeric_limits<double>::infinity()),
                                     json(1e19),
                                     json(std::uint64_t{1} << 63)};
  for (const auto& value : refused) {
    store.window = -1;
    try {
      base.get_decayed_patterns(value);
      ADD_FAILURE() << value.dump();
    } catch (const core::TypeError& e) {
      // The TypeError names the argument as decay_window_days.
      EXPECT_NE(std::string(e.what()).find("decay_window_days"), std::string::npos);
    }
    // window is still -1, which shows the refusal came before the override was called.
    EXPECT_EQ(store.window, -1);
  }
  // whole_number does the same cutting with the caller's argument name: 12.7 gives 12, and a
  // numeric string is refused.
  EXPECT_EQ(whole_number(json(12.7), "min_occurrences"), 12);
  EXPECT_THROW(whole_number(json("12"), "min_occurrences"), core::TypeError);
}

}  // namespace
}  // namespace ormatel
