// The desktop's dialogs on GTK 3: alerts as modal message dialogs, the open
// panel as a file chooser, the progress dialog as a message dialog with a
// bar and a label. GTK is set up once per process, on the main thread; the
// window uses the same session.
#pragma once

#include "host/ui.h"

#include <memory>

// Initialises GTK on the main thread: whether a display opened (X11 through
// DISPLAY or Wayland through WAYLAND_DISPLAY, one that accepts the
// connection). Later calls give the first answer; another thread gets false.
bool host_gtk_init();

// The GTK backend; host_gtk_init must have answered true.
std::unique_ptr<host_ui_backend> host_ui_gtk_backend();

// host_gtk_init, then the GTK backend in use; false, and the backend left
// as it was, without a display.
bool host_ui_use_gtk();
