// The launcher's process entry. The terminal's dialogs take their copies of
// standard input and standard error first, before the hand-over puts the
// log on them, so an alert after a failed hand-over still reaches the user.
#include "host/ui.h"
#include "launcher/launcher.h"

int main(int argc, char** argv) {
    host_ui_use_terminal();
    return launcher_main(argc, argv);
}
