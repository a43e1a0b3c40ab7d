// Discovery of candidate patterns across signal families.
#include "sondrel/sondrel.h"

namespace sondrel {

// Candidates need the commit and time indexes over the event files, which
// this engine does not build yet: until then the discovery road finds none.
std::vector<core::json> Sondrel::_discover_cooccurrences(const core::json& /*signals*/) { return {}; }

std::vector<core::json> Sondrel::_discover_presence_patterns(const core::json& /*signals*/) { return {}; }

}  // namespace sondrel
