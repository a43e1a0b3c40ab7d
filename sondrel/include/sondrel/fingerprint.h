// Phase 4's fingerprint operations: classify_direction, signals_to_components
// and compute_fingerprint, with the fingerprint component. They belong to the
// work directory's format, which phase 5 shares (workdir/fingerprint.h);
// phase 4 offers them under its own names.
#pragma once

#include "workdir/fingerprint.h"

namespace sondrel {

using workdir::classify_direction;
using workdir::Component;
using workdir::compute_fingerprint;
using workdir::signals_to_components;

}  // namespace sondrel
