/*
 * Lets the command line do the work and returns its status; when it declines, prints a notice and
 * returns 1.
 */
#include "core/command_line.h"

#include <cstdio>

int main(int argc, char** argv) {
    int status = 0;
    if (recomp_command_line(argc, argv, &status)) return status;
    fprintf(stderr,
            "This build of vlyn_recomp only checks and unpacks game files (--check-game, "
            "--check-iso, --unpack-iso); it cannot run the game yet.\n");
    return 1;
}
