#include "program/command_line.h"

#include "gamefiles/xbe_check.h"
#include "gamefiles/xiso.h"

#include <csignal>
#include <cstdio>
#include <cstring>

const char k_build_notice[] =
    "Vlyn Zentrel is translated from one build of the game, address for address: the standalone "
    "US disc of Harbor Nights (NTSC, 2002). It runs only that disc's files. The European and "
    "Japanese releases and the Pitwall 2002 + Vlyn combo discs are built differently, and the "
    "game would crash a few seconds in. Use the files of a standalone US disc.";

namespace {

constexpr size_t k_check_message = 640;
constexpr size_t k_extract_error = 512;

// The launcher reads these lines as they come, so each is flushed at once;
// it never cancels from here (it ends the process instead).
int unpack_progress(void*, uint64_t done, uint64_t total) {
    printf("progress %llu %llu\n", static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
    fflush(stdout);
    return 0;
}

// The answer of a check: "ok", the refusal with the build notice, or the
// reason alone.
int report_check(int r, const char* message) {
    if (r == k_check_supported)
        printf("ok\n");
    else if (r == k_check_other_build)
        printf("%s\n\n%s\n", message, k_build_notice);
    else
        printf("%s\n", message);
    return r;
}

int unpack_mode(const char* image, const char* folder) {
    char message[k_check_message];
    int r = vlyn_xbe_check_iso(image, message, sizeof message);
    if (r != k_check_supported) return report_check(r, message);

    setvbuf(stdout, nullptr, _IOLBF, 0);
    char error[k_extract_error];
    if (xiso_extract(image, folder, unpack_progress, nullptr, error, sizeof error) != k_xiso_ok) {
        printf("%s\n", error);
        return 1;
    }
    // The unpacked files are checked again; a refusal now is the reason alone.
    r = vlyn_xbe_check_folder(folder, message, sizeof message);
    printf("%s\n", r == k_check_supported ? "ok" : message);
    return r;
}

}  // namespace

int recomp_command_line(int argc, char** argv, int* status) {
    if (argc < 2) return 0;
    const char* mode = argv[1];
    const bool version = strcmp(mode, "--version") == 0;
    const bool check_game = strcmp(mode, "--check-game") == 0 && argc >= 3;
    const bool check_iso = strcmp(mode, "--check-iso") == 0 && argc >= 3;
    const bool unpack = strcmp(mode, "--unpack-iso") == 0 && argc >= 4;
    if (!version && !check_game && !check_iso && !unpack) return 0;
    // A file-size limit must fail the write that meets it, with its message
    // and status 1, instead of ending the process by a signal without a word.
    signal(SIGXFSZ, SIG_IGN);
    char message[k_check_message];
    if (version) {
        printf("%s\n", k_vlyn_version);
        *status = 0;
    } else if (check_game) {
        *status = report_check(vlyn_xbe_check_folder(argv[2], message, sizeof message), message);
    } else if (check_iso) {
        *status = report_check(vlyn_xbe_check_iso(argv[2], message, sizeof message), message);
    } else {
        *status = unpack_mode(argv[2], argv[3]);
    }
    fflush(stdout);
    return 1;
}
