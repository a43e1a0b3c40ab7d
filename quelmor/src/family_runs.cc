// The nine family runs other than git. Each reads events/ on a pass of its own
// that keeps only its family, so a single run costs one parse of every file
// and holds only its own family's digests.

#include "quelmor/quelmor.h"

namespace quelmor {

std::vector<Signal> Quelmor::run_ci() { return _run_single(1); }
std::vector<Signal> Quelmor::run_testing() { return _run_single(2); }
std::vector<Signal> Quelmor::run_coverage() { return _run_single(3); }
std::vector<Signal> Quelmor::run_dependency() { return _run_single(4); }
std::vector<Signal> Quelmor::run_schema() { return _run_single(5); }
std::vector<Signal> Quelmor::run_deployment() { return _run_single(6); }
std::vector<Signal> Quelmor::run_config() { return _run_single(7); }
std::vector<Signal> Quelmor::run_security() { return _run_single(8); }
std::vector<Signal> Quelmor::run_error_tracking() { return _run_single(9); }

}  // namespace quelmor
