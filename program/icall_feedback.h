// Feedback of the indirect calls of a run, for the translator's next pass:
// "icall_targets.dump", every target an indirect call or jump reached
// (resolved, unresolved or both, from g_icall_seen), and, when call sites
// were recorded, "icall_sites.dump" with the targets of each site. Both go
// to the save folder, each written to a temporary file that is renamed
// over the old one once whole, opened without following links. The text
// is made with async-signal-safe calls only, so the crash report and the
// SIGTERM handler write it too.
#pragma once

#include <cstdint>

inline constexpr const char k_icall_feedback_name[] = "icall_targets.dump";

// Called once the run's save folder is set: from now on the dump is
// written at the end of the run: at exit, and on the game's own ways out,
// which end the process without exit (the host layer's write hooks,
// host/exit_hooks.h). Before it the run's end writes nothing: the save
// folder is not known yet.
void recomp_icall_feedback_init();
// Whether the init has been made (the crash report writes the dump only
// then). Async-signal-safe.
bool recomp_icall_feedback_ready();

// The dump of the run's end, once per process: the first call after the
// init writes it (the plain run's end, SIGTERM and SIGINT, exit, the exit
// hooks), later ones return at once. Async-signal-safe.
void recomp_icall_feedback_end();

// Writes both files under the name (a file name in the save folder) and
// reports on standard error. Async-signal-safe.
void recomp_icall_feedback_dump(const char* name);

// What one dump did, for its report.
struct recomp_feedback_result {
    char targets_path[1024];
    bool targets_written;
    uint64_t resolved, unresolved;
    bool sites_written;
    char sites_path[1024];
    uint64_t sites, saturated;
};
// The dump's two halves, for a caller that writes first and reports later
// (the crash report). Both async-signal-safe.
void recomp_icall_feedback_write(const char* name, recomp_feedback_result* result);
void recomp_icall_feedback_say(const recomp_feedback_result& result);
