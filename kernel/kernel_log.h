// The kernel log: levelled, time-stamped lines of the host-side kernel
// functions, in xbox_kernel.log in the save folder. Everything else the
// kernel reports goes to standard error as tagged lines.
#pragma once

enum xbox_log_level {
    XBOX_LOG_ERROR = 0,
    XBOX_LOG_WARN = 1,
    XBOX_LOG_INFO = 2,
    XBOX_LOG_DEBUG = 3,
    XBOX_LOG_TRACE = 4
};

// Writes "[hh:mm:ss.mmm] LEVEL [tag   ] message" when the level is at most
// XBOX_LOG_LEVEL (default 2, taken into 0 to 4).
void xbox_log(int level, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The kernel's start: the lock and the level. The save folder is not known
// yet, so lines are kept until xbox_log_open_in names it.
void xbox_log_init();
// Opens (truncating) xbox_kernel.log in the folder, creating the folder
// when it is missing, and writes the kept lines first. When the file cannot
// be opened the lines go to standard error.
void xbox_log_open_in(const char* save_folder);
// The kernel's end: closes the file; later lines go to standard error.
void xbox_log_close();

// The level in force.
int xbox_log_level();
