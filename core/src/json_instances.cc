// The one place the sanitizer build compiles the record type's members
// (core/json.h); other builds let each file use what it needs.
#include "core/json.h"

#ifdef TAVREN_JSON_BUILT_ONCE
template class nlohmann::basic_json<nlohmann::ordered_map>;
template class nlohmann::detail::json_ref<nlohmann::ordered_json>;
template class nlohmann::detail::serializer<nlohmann::ordered_json>;
#endif
