// The launcher's process entry. The dialogs are the desktop's when a
// display opens; without one they speak through the terminal, which takes
// its copies of standard input and standard error first, before the
// hand-over puts the log on them, so an alert after a failed hand-over
// still reaches the user.
#include "host/ui.h"
#include "host/ui_gtk.h"
#include "launcher/launcher.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (!host_ui_use_gtk()) {
        host_ui_use_terminal();
        fputs("[LAUNCHER] No display could be opened: the dialogs speak through the terminal.\n", stderr);
    }
    return launcher_main(argc, argv);
}
