// The animation functions' diagnostics: a snapshot of the whole guest
// memory and registers before and after one chosen call of the pose
// function, the motion sampler or the motion blender; traces of the motion
// records they read and write; a census of one frame's poses; where the
// player's skeleton stands; and the camera-call counters. Off unless their
// switches are set; the snapshot files are the only files written, on the
// guest thread that made the call, so the guest stands still meanwhile.
// All of it runs on the game's guest threads under the guest lock.
#pragma once

#include <cstdint>

// Whether this call of the function at va is the one to capture (then
// snap_in.bin is written and the override must call vlyn_snap_end after
// the body). VLYN_SNAP, VLYN_SNAP_VA, VLYN_SNAP_ARG and VLYN_SNAP_DIR are
// read at the first call.
int vlyn_snap_begin(uint32_t va);
// After the captured call's body: snap_out.bin, and the snapshot is done.
void vlyn_snap_end(uint32_t va);
// Writes one snapshot file, folder/name (at most 1023 characters; a
// longer path is not written): the header with the registers, guest RAM
// page by page (a page the host cannot read written as zeros and counted)
// and the page bitmap. The file appears under its name only once it is
// whole; true when it did.
bool vlyn_snap_write(const char* folder, const char* name, uint32_t va, uint32_t phase, uint32_t flip, uint32_t calls);

// The header's size and the file's length for a RAM of S bytes.
inline constexpr uint32_t k_snap_header_bytes = 0x200;
inline constexpr uint64_t vlyn_snap_file_bytes(uint64_t ram) { return k_snap_header_bytes + ram + ram / 32768; }

// VLYN_WHERE: the bone-0 position of upright 20-bone skeletons on one
// chosen flip per period.
void vlyn_where(uint32_t flip, uint32_t object);
// A motion is folded when nodes 1 and 3 have data and their first values
// are below -4000 and -8000.
bool vlyn_motion_folded(uint32_t motion);
// " %s=%08X", with the header and the first nodes' values when the motion
// is in guest memory.
void vlyn_motion_brief(const char* tag, uint32_t motion);
// The report of a destination that became folded (at most 60 a run).
void vlyn_fold_report(const char* name, uint32_t destination, const uint32_t* words, uint32_t count);

void sub_0005F0F0();  // pose function (object, model, motion, frame)
void sub_0005E7B0();  // motion sampler (a1, destination, a3, source, frame)
void sub_0005EC20();  // motion blender (tree, destination, a3, A, frame A, B, frame B, weight)
