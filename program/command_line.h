// The command-line modes of the main program: checks of game folders and
// disc images, and the unpacking of an image, for the launcher and for
// people at a terminal. The answer is a line protocol on standard output
// ("ok", "progress DONE TOTAL", one-line reasons) and the exit status.
#pragma once

inline constexpr char k_vlyn_version[] = "0.6.10";

// Printed after a refusal of another build.
extern const char k_build_notice[];

// Serves the mode that argv selects and returns 1 with its exit status in
// *status; returns 0 when argv selects the run mode. Only the first argument
// can select a mode, and a mode with too few arguments is the run mode.
int recomp_command_line(int argc, char** argv, int* status);
