// The trap pages, a debugging aid (VLYN_PROTECT_DATA): two pages of the
// game's data made read-only in every alias of guest RAM, so that the first
// write through each alias faults, is reported with its writer by the
// fault handler, and is then let through. The table here names exactly the
// host pages that were made read-only; the handler opens a page only when
// the fault lies in one of them, and sends every other fault to the crash
// report.
#pragma once

#include <atomic>
#include <cstdint>

// Arms the pages once, when VLYN_PROTECT_DATA is set (any value); without
// it nothing happens and a later call may still arm. The game-specific
// file-open hook calls it at a chosen point of the game (VLYN_PROTECT_AT).
void vlyn_protect_data_arm(void* ignored);

// For the fault handler; all async-signal-safe.
bool recomp_trap_pages_armed();
// The index of the trapping alias page that holds the host address, or -1
// (not a trap page, or one already opened).
int recomp_trap_alias_of(const void* host_address);
// The guest address of an alias page.
uint32_t recomp_trap_alias_guest(int alias);
// Makes the host page of the alias writable, so the faulting write can go
// again; false when the system refuses (the fault is then a crash).
bool recomp_trap_open(int alias);
// The trap writes reported so far, counted by the handler (reports stop at
// 40; the writes themselves always go through).
extern std::atomic<int> g_trap_reports;
