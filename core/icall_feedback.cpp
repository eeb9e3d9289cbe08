#include "core/icall_feedback.h"

// Indirect calls are not recorded yet, so there is nothing to write.
void recomp_icall_feedback_init() {}
void recomp_icall_feedback_dump() {}
