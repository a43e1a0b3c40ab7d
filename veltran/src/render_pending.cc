// Stand-ins for the three renderers until they land; this file goes when they
// do.
#include "veltran/veltran.h"

namespace veltran {

std::string Veltran::_format_human_summary(const core::json&) const { return ""; }
std::string Veltran::_format_chat(const core::json&) const { return ""; }
std::string Veltran::_format_investigation_prompt(const core::json&) const { return ""; }

}  // namespace veltran
