// Test title, batches scene: the title's second push buffer, with the 3D
// state and draws of two frames. It reads its scene file from the disc
// (D:\MEDIA\BATCHES\BATCHES.PBS) into a pool block and loads it with the
// ring scene's loader into the room the ring scene left after its ring, at
// the next 4 KB boundary past the ring's last word. The GPU stopped at that
// word, the ring's jump back to its start; the title clears it and the words
// up to the scene's start (zero words are no-operations), so the GPU goes on
// straight into the scene when DMA_PUT moves to the scene's end. The scene
// ends by releasing a value into the third of the ring scene's semaphore
// words; the title waits until DMA_GET has caught up and the word holds the
// value. The ring scene leaves its ring allocated when it passed; this scene
// frees it when it failed, and otherwise leaves it to the geometry scene.
// The surface (640 x 480) and its depth buffer are the title's own, from
// MmAllocateContiguousMemory, so that the frames written back land in
// memory it owns. When the frames scene ran in that room first, the loader's image
// and last word are that scene's, and "the ring's last word" below is the
// frames scene's last word, where the GPU stopped then; the room still runs
// 64 KB past it.
//
// The scene file is the ring scene's format; its labels are start, frame,
// done (in that order).
//
// The block (B = 0x259000): +0x00 the open's area (string, attributes,
// status block, handle), +0x20 the path, +0x40 the read's offset, +0x48 its
// status block, +0x60 the ring's block, +0x64 the ring's image, +0x68 the
// ring's last word's offset, +0x6C the ring's semaphore words, +0x70 the
// scene's result (1 when it held), +0x74 the scene's image, +0x78 the
// surfaces. The loader's
// own fields are the ring scene's (P = 0x255000): +0x58 the pool block,
// +0x5C the bytes read, +0x64 the image size, +0x78 the image, +0x7C where
// the image goes, +0x80 the labels' offsets.
#include "core/translated.h"
#include "generated/recomp_funcs.h"

namespace {

constexpr uint32_t B = 0x00259000, P = 0x00255000;
constexpr uint32_t k_NtClose = 0x001C400C, k_NtReadFile = 0x001C4070, k_ExAllocatePoolWithTag = 0x001C408C,
                   k_ExFreePool = 0x001C4090, k_MmAllocateContiguousMemory = 0x001C4094,
                   k_MmFreeContiguousMemory = 0x001C4098;
constexpr uint32_t k_dma_put = 0xFD800040, k_dma_get = 0xFD800044;
constexpr uint32_t k_file_max = 0x4000, k_value = 0x5EA0000C;
constexpr uint32_t k_surface_bytes = 640 * 480 * 4;
// The room the loader leaves after a ring.
constexpr uint32_t k_room = 0x10000;

}  // namespace

// 00013000: the batches scene.
void sub_00013000() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    recomp_push32(g_ebx);
    recomp_store32(B + 0x70, 0);
    recomp_store32(B + 0x60, 0);
    recomp_store32(B + 0x74, 0);
    recomp_store32(B + 0x78, 0);
    // Only after a ring that the GPU walked to its end.
    if (recomp_load32(P + 0x74) != 1 || recomp_load32(P + 0x60) == 0) goto done;
    recomp_store32(B + 0x60, recomp_load32(P + 0x60));
    recomp_store32(B + 0x64, recomp_load32(P + 0x78));
    recomp_store32(B + 0x68, recomp_load32(P + 0x88));  // lap_end
    recomp_store32(B + 0x6C, recomp_load32(P + 0x68));
    recomp_store32(P + 0x60, 0);
    recomp_store32(B + 0x20, 0x4D5C3A44);  // "D:\MEDIA\BATCHES\BATCHES.PBS"
    recomp_store32(B + 0x24, 0x41494445);
    recomp_store32(B + 0x28, 0x5441425C);
    recomp_store32(B + 0x2C, 0x53454843);
    recomp_store32(B + 0x30, 0x5441425C);
    recomp_store32(B + 0x34, 0x53454843);
    recomp_store32(B + 0x38, 0x5342502E);
    recomp_store32(B + 0x3C, 0);
    recomp_store64(B + 0x40, 0);
    // ExAllocatePoolWithTag(4000h, 'Btch')
    recomp_push32(0x68637442);
    recomp_push32(k_file_max);
    recomp_icall(recomp_load32(k_ExAllocatePoolWithTag), 0x00013047);
    recomp_store32(P + 0x58, g_eax);
    if (g_eax == 0) goto free_ring;
    // The open (FILE_OPEN, synchronous, not a folder) and the read.
    recomp_push32(0x60);
    recomp_push32(1);
    recomp_push32(0x80100000);
    recomp_push32(28);
    recomp_push32(B + 0x20);
    recomp_push32(B);
    recomp_call(sub_00011400, 0x00011400, 0x00013064);
    if (g_eax != 0) goto free_pool;
    recomp_push32(B + 0x40);
    recomp_push32(k_file_max);
    recomp_push32(recomp_load32(P + 0x58));
    recomp_push32(B + 0x48);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(recomp_load32(B + 0x1C));
    recomp_icall(recomp_load32(k_NtReadFile), 0x00013088);
    g_esi = g_eax;
    recomp_store32(P + 0x5C, recomp_load32(B + 0x4C));
    recomp_push32(recomp_load32(B + 0x1C));
    recomp_icall(recomp_load32(k_NtClose), 0x00013096);
    if (g_esi != 0) goto free_pool;
    // The scene's place: the 4 KB boundary after the ring's last word.
    g_edi = (recomp_load32(B + 0x64) + recomp_load32(B + 0x68) + 4 + 0xFFF) & 0xFFFFF000u;
    recomp_store32(B + 0x74, g_edi);
    // The image (its size in the file's header) has to fit the room, which
    // runs at least 64 KB past the ring's last word.
    g_eax = recomp_load32(B + 0x64) + recomp_load32(B + 0x68) + 4 + k_room;
    if (recomp_load32(P + 0x5C) < 16 || recomp_load32(recomp_load32(P + 0x58) + 12) > g_eax - g_edi) goto free_pool;
    recomp_store32(P + 0x7C, g_edi);
    recomp_call(sub_00012800, 0x00012800, 0x000130A0);
    recomp_store32(P + 0x7C, 0);
    if (g_eax != 1) goto free_pool;
    // The surface and its depth buffer, 640 x 480 at 4 bytes a pixel each,
    // their offsets into the last two words of the frame part's first
    // method (the surface's). The title keeps them for the rest of its run,
    // as a game keeps its frame buffers.
    recomp_push32(2 * k_surface_bytes);
    recomp_icall(recomp_load32(k_MmAllocateContiguousMemory), 0x000130A6);
    recomp_store32(B + 0x78, g_eax);
    if (g_eax == 0) goto free_pool;
    g_ecx = g_edi + recomp_load32(P + 0x84);
    recomp_store32(g_ecx + 20, g_eax & 0x7FFFFFFFu);
    recomp_store32(g_ecx + 24, (g_eax + k_surface_bytes) & 0x7FFFFFFFu);
    // The third semaphore word cleared, the ring's jump and the gap after it
    // zeroed, and the scene published to its end.
    g_ebx = recomp_load32(B + 0x6C) + 8;
    recomp_store32(g_ebx, 0);
    for (g_ecx = recomp_load32(B + 0x64) + recomp_load32(B + 0x68); g_ecx < g_edi; g_ecx += 4) recomp_store32(g_ecx, 0);
    g_edx = (g_edi & 0x7FFFFFFFu) + recomp_load32(P + 0x88);
    recomp_store32(k_dma_put, g_edx);
    g_ecx = k_dma_get;
    recomp_call(sub_00012780, 0x00012780, 0x000130D8);
    if (g_eax != 1) goto free_pool;
    g_ecx = g_ebx;
    recomp_call(sub_000127C0, 0x000127C0, 0x000130E2);
    if (g_eax != 1) goto free_pool;
    if (recomp_load32(g_ebx) == k_value) recomp_store32(B + 0x70, 1);
free_pool:
    recomp_push32(recomp_load32(P + 0x58));
    recomp_icall(recomp_load32(k_ExFreePool), 0x00013104);
free_ring:
    // A scene that passed leaves the ring to the geometry scene, which goes
    // on from its end and frees it.
    if (recomp_load32(B + 0x70) != 1) {
        recomp_push32(recomp_load32(B + 0x60));
        recomp_icall(recomp_load32(k_MmFreeContiguousMemory), 0x0001310E);
    }
done:
    g_ebx = recomp_pop32();
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}
