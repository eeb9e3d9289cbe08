// The build of the guest address space: one 4 GB host reservation with
// guest RAM and its mirrors, the contiguous window, the tiled alias and the
// apertures, laid out from the executable at start-up. What the build
// leaves behind (the host pointers, the sizes, the code range) is in
// core/guest_space.h for everything else to read.
#pragma once

#include "core/guest_space.h"
#include "platform/win32.h"

#include <cstddef>
#include <cstdint>

// The RAM object behind every RAM view.
extern HANDLE g_mapping_handle;

void xbox_SetTotalRam(uint64_t bytes);
void xbox_SetMapSize(uint64_t bytes);

// Whether a RAM size keeps every mirror clear of the contiguous window, the
// kernel thunk addresses and the apertures, and leaves room for the fixed
// places of guest RAM. When not, why (for the user) goes into the buffer.
bool xbox_RamSizeValid(uint64_t bytes, char* why, size_t why_size);

// Builds the whole space from the executable image: 1 on success, 0 on
// failure (already built, no RAM object, no view of RAM, RAM that cannot be
// backed end to end).
int xbox_MemoryLayoutInit(const uint8_t* image, size_t size);
void xbox_MemoryLayoutShutdown();

void xbox_ProtectMirrorsForDebug();
