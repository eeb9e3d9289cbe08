// Feedback of the indirect calls seen during a run, written when the run
// ends, for the next translation.
#pragma once

void recomp_icall_feedback_init();
// Writes the feedback; safe to call from a signal handler.
void recomp_icall_feedback_dump();
