// The nine family runs other than git. Each reads events/ on a pass of its own
// that keeps only its family, so a single run costs one parse of every file
// and holds only its own family's digests.

#include "quelmor/quelmor.h"
#include "workdir/families.h"

namespace quelmor {

std::vector<Signal> Quelmor::run_ci() { return _run_single(workdir::family_index("ci")); }
std::vector<Signal> Quelmor::run_testing() { return _run_single(workdir::family_index("testing")); }
std::vector<Signal> Quelmor::run_coverage() { return _run_single(workdir::family_index("coverage")); }
std::vector<Signal> Quelmor::run_dependency() { return _run_single(workdir::family_index("dependency")); }
std::vector<Signal> Quelmor::run_schema() { return _run_single(workdir::family_index("schema")); }
std::vector<Signal> Quelmor::run_deployment() { return _run_single(workdir::family_index("deployment")); }
std::vector<Signal> Quelmor::run_config() { return _run_single(workdir::family_index("config")); }
std::vector<Signal> Quelmor::run_security() { return _run_single(workdir::family_index("security")); }
std::vector<Signal> Quelmor::run_error_tracking() { return _run_single(workdir::family_index("error_tracking")); }

}  // namespace quelmor
