// Test title: its file reader, shared by the scenes that read the game
// folder's files whole.
#pragma once

#include "core/translated.h"
#include "generated/recomp_funcs.h"

// Opens the counted console path (FILE_OPEN, synchronous, not a folder)
// through the work area `work` (the open's area at +0x30, so its handle at
// +0x4C; the read's offset at +0x90 and its status block at +0x98) and
// reads at most `room` bytes of it to `to`: EAX the bytes read, 0 when the
// open or the read failed.
inline void title_read_file(uint32_t work, uint32_t path, uint32_t length, uint32_t to, uint32_t room) {
    constexpr uint32_t k_NtClose = 0x001C400C, k_NtReadFile = 0x001C4070;
    recomp_push32(0x60);
    recomp_push32(1);
    recomp_push32(0x80100000);
    recomp_push32(length);
    recomp_push32(path);
    recomp_push32(work + 0x30);
    recomp_call(sub_00011400, 0x00011400, 0x00012E6C);
    if (g_eax != 0) {
        g_eax = 0;
        return;
    }
    recomp_store64(work + 0x90, 0);
    recomp_store32(work + 0x9C, 0);
    recomp_push32(work + 0x90);
    recomp_push32(room);
    recomp_push32(to);
    recomp_push32(work + 0x98);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(recomp_load32(work + 0x4C));
    recomp_icall(recomp_load32(k_NtReadFile), 0x00012E90);
    g_ecx = g_eax;
    recomp_push32(g_ecx);
    recomp_push32(recomp_load32(work + 0x4C));
    recomp_icall(recomp_load32(k_NtClose), 0x00012E9A);
    g_ecx = recomp_pop32();
    g_eax = g_ecx == 0 ? recomp_load32(work + 0x9C) : 0;
}
