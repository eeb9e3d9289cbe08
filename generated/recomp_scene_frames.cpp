// Test title, frames scene: the title's push buffer of whole frames, the
// first one that draws. It reads its scene file from the disc
// (D:\MEDIA\FRAMES\FRAMES.PBS) into a pool block and loads it with the ring
// scene's loader into the room the ring scene left after its ring, at the
// next 4 KB boundary past the ring's last word, where the GPU stopped (the
// ring's jump back to its start). The title clears that word and the words
// up to the scene's start (zero words are no-operations), so that the GPU
// goes on straight into the scene when DMA_PUT moves to the scene's end.
// The scene's frames come before any other flip stall of the run: its first
// frames end at colour clears, as in a game that never flip-stalls. It ends
// by releasing a value into the third of the ring scene's semaphore words;
// the title waits for it up to 20 s (the scene's first surface brings the
// render back end up). The batches scene then goes on from the scene's end:
// the loader's image and third label are the scene's, as they were the
// ring's, and the semaphore words are put back.
//
// The scene file is the ring scene's format; its labels are start, flips
// (the first flip stall), done (in that order).
//
// The block (F = 0x270000): +0x00 the open's area (string, attributes,
// status block, handle), +0x20 the path, +0x40 the read's offset, +0x48 its
// status block, +0x50 a 1 ms interval, +0x60 the word the GPU stopped at,
// +0x64 the ring scene's semaphore words, +0x68 the scene's image, +0x6C the
// milliseconds waited for the release, +0x70 the scene's result (1 when it
// held), +0x74 and +0x78 the ring's image and last word's offset as the
// loader left them. The loader's own fields are the ring scene's (P =
// 0x255000).
#include "core/translated.h"
#include "generated/recomp_funcs.h"

namespace {

constexpr uint32_t F = 0x00270000, P = 0x00255000, V = 0x00254000;
constexpr uint32_t k_NtClose = 0x001C400C, k_KeDelayExecutionThread = 0x001C4068, k_NtReadFile = 0x001C4070,
                   k_ExAllocatePoolWithTag = 0x001C408C, k_ExFreePool = 0x001C4090;
constexpr uint32_t k_dma_put = 0xFD800040, k_dma_get = 0xFD800044;
constexpr uint32_t k_file_max = 0x4000, k_value = 0x5EA0000D, k_wait_ms = 20000;
// The room the loader leaves after a ring.
constexpr uint32_t k_room = 0x20000;
constexpr uint32_t k_text_frames = 0x001CB900, k_text_frames_not = 0x001CB980;
// The scene's word among the verdict's results.
constexpr uint32_t k_result = V + 4 * 17;

}  // namespace

// 00013200: the frames scene.
void sub_00013200() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    recomp_push32(g_ebx);
    recomp_store32(F + 0x70, 0);
    recomp_store32(F + 0x68, 0);
    recomp_store32(F + 0x6C, 0);
    // Only after a ring that the GPU walked to its end.
    if (recomp_load32(P + 0x74) != 1 || recomp_load32(P + 0x60) == 0) goto done;
    recomp_store32(F + 0x74, recomp_load32(P + 0x78));
    recomp_store32(F + 0x78, recomp_load32(P + 0x88));  // lap_end
    recomp_store32(F + 0x64, recomp_load32(P + 0x68));
    recomp_store32(F + 0x60, recomp_load32(P + 0x78) + recomp_load32(P + 0x88));
    recomp_store32(F + 0x20, 0x4D5C3A44);  // "D:\MEDIA\FRAMES\FRAMES.PBS"
    recomp_store32(F + 0x24, 0x41494445);
    recomp_store32(F + 0x28, 0x4152465C);
    recomp_store32(F + 0x2C, 0x5C53454D);
    recomp_store32(F + 0x30, 0x4D415246);
    recomp_store32(F + 0x34, 0x502E5345);
    recomp_store32(F + 0x38, 0x00005342);
    recomp_store32(F + 0x3C, 0);
    recomp_store64(F + 0x40, 0);
    recomp_store64(F + 0x50, uint64_t(-10000LL));
    // ExAllocatePoolWithTag(4000h, 'Frms')
    recomp_push32(0x736D7246);
    recomp_push32(k_file_max);
    recomp_icall(recomp_load32(k_ExAllocatePoolWithTag), 0x00013247);
    recomp_store32(P + 0x58, g_eax);
    if (g_eax == 0) goto done;
    // The open (FILE_OPEN, synchronous, not a folder) and the read.
    recomp_push32(0x60);
    recomp_push32(1);
    recomp_push32(0x80100000);
    recomp_push32(26);
    recomp_push32(F + 0x20);
    recomp_push32(F);
    recomp_call(sub_00011400, 0x00011400, 0x00013264);
    if (g_eax != 0) goto free_pool;
    recomp_push32(F + 0x40);
    recomp_push32(k_file_max);
    recomp_push32(recomp_load32(P + 0x58));
    recomp_push32(F + 0x48);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(recomp_load32(F + 0x1C));
    recomp_icall(recomp_load32(k_NtReadFile), 0x00013288);
    g_esi = g_eax;
    recomp_store32(P + 0x5C, recomp_load32(F + 0x4C));
    recomp_push32(recomp_load32(F + 0x1C));
    recomp_icall(recomp_load32(k_NtClose), 0x00013296);
    if (g_esi != 0) goto free_pool;
    // The scene's place: the 4 KB boundary after the ring's last word; the
    // image (its size in the file's header) has to fit the room.
    g_edi = (recomp_load32(F + 0x60) + 4 + 0xFFF) & 0xFFFFF000u;
    recomp_store32(F + 0x68, g_edi);
    g_eax = recomp_load32(F + 0x60) + 4 + k_room;
    if (recomp_load32(P + 0x5C) < 16 || recomp_load32(recomp_load32(P + 0x58) + 12) > g_eax - g_edi) goto free_pool;
    recomp_store32(P + 0x7C, g_edi);
    recomp_call(sub_00012800, 0x00012800, 0x000132A0);
    recomp_store32(P + 0x7C, 0);
    // The loader names the scene's first block as the semaphore words: the
    // ring's are put back.
    recomp_store32(P + 0x68, recomp_load32(F + 0x64));
    if (g_eax != 1) {
        recomp_store32(P + 0x78, recomp_load32(F + 0x74));
        recomp_store32(P + 0x88, recomp_load32(F + 0x78));
        goto free_pool;
    }
    // The third semaphore word cleared, the ring's jump and the gap after it
    // zeroed, and the scene published to its end.
    g_ebx = recomp_load32(F + 0x64) + 8;
    recomp_store32(g_ebx, 0);
    for (g_ecx = recomp_load32(F + 0x60); g_ecx < g_edi; g_ecx += 4) recomp_store32(g_ecx, 0);
    g_edx = (g_edi & 0x7FFFFFFFu) + recomp_load32(P + 0x88);
    recomp_store32(k_dma_put, g_edx);
    g_ecx = k_dma_get;
    recomp_call(sub_00012780, 0x00012780, 0x000132D8);
    if (g_eax != 1) goto free_pool;
    for (g_esi = 0; g_esi < k_wait_ms && recomp_load32(g_ebx) == 0; g_esi++) {
        recomp_push32(F + 0x50);
        recomp_push32(0);
        recomp_push32(0);
        recomp_icall(recomp_load32(k_KeDelayExecutionThread), 0x000132F2);
    }
    recomp_store32(F + 0x6C, g_esi);
    if (recomp_load32(g_ebx) == k_value) recomp_store32(F + 0x70, 1);
free_pool:
    recomp_push32(recomp_load32(P + 0x58));
    recomp_icall(recomp_load32(k_ExFreePool), 0x00013304);
done:
    g_ecx = k_text_frames_not;
    if (recomp_load32(F + 0x70) == 1) {
        g_ecx = k_text_frames;
        recomp_store32(k_result, 1);
    }
    recomp_call(sub_00012380, 0x00012380, 0x00013320);
    g_ebx = recomp_pop32();
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}
