/*
 * Checks one signal record against SIGNAL_RULES by passing both to check_record.
 */
#include "workdir/signal_fields.h"

#include "workdir/record_rules.h"

namespace workdir {

void check_signal(const core::json& signal) { check_record(SIGNAL_RULES, signal); }

}  // namespace workdir
