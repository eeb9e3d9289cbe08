// The trap pages, a debugging aid (VLYN_PROTECT_DATA): two pages of the
// game's data made read-only in every alias of guest RAM, so that the first
// write through each alias faults, is reported with its writer by the
// fault handler, and is then let through. The table here names exactly the
// host pages that were made read-only; the handler opens a page only when
// the fault lies in one of them, and sends every other fault to the crash
// report.
//
// Guest threads run while the pages are armed and opened: several may
// write to one alias page at once, and every one of those writes faults.
// The first fault of each alias is the one that is reported and opens the
// page; the others wait until it is open and write again.
#pragma once

#include <atomic>
#include <cstdint>

// Arms the pages once, when VLYN_PROTECT_DATA is set (any value); without
// it nothing happens and a later call may still arm. Start-up calls it, or
// installs the file-open hook below when VLYN_PROTECT_AT names the point of
// the game to arm at.
void vlyn_protect_data_arm(void* ignored);

// The file-open hook of VLYN_PROTECT_AT (the kernel's file open calls it
// with the console path of each file it opened): arms the pages when the
// path contains the switch's text. Always 0, and the open is not changed.
int vlyn_protect_at_file_open(const char* console_path);

// For the fault handler; all async-signal-safe.
bool recomp_trap_pages_armed();
// The index of the trapping alias page that holds the host address, or -1
// (not a trap page).
int recomp_trap_alias_of(const void* host_address);
// The guest address of an alias page.
uint32_t recomp_trap_alias_guest(int alias);

// What the handler does with a write fault on an alias page.
enum class recomp_trap_turn {
    first,  // the alias's first fault: report it, then recomp_trap_open
    retry,  // the page is open now: return, so the write goes again
    crash,  // the page could not be opened, or the write failed again on the open page
};
// Decides once and atomically per alias which fault is the first; any
// other fault on the alias waits here until the first has opened the page.
recomp_trap_turn recomp_trap_claim(int alias);
// The first fault's: makes the host page of the alias writable and lets
// the waiting faults go; false when the system refuses (the fault is then
// a crash, and so are the others).
bool recomp_trap_open(int alias);

// The trap writes reported so far, counted by the handler (reports stop at
// 40; the writes themselves always go through).
extern std::atomic<int> g_trap_reports;
