// Reading back the file phase 3 writes, for tools that read it through phase
// 3: the work directory's reader of phase3/explanations.json.
#pragma once

#include "workdir/explanations.h"

namespace dravik {

using workdir::load_explanations;

}  // namespace dravik
