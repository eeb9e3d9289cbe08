// Test title, picture scene: the game's 640 x 480 screen as the wide picture
// has to keep it right, a full-screen fill, a 3D object, a clipped HUD window
// and HUD pieces from the HUD's sheet at the left, the centre and the right.
// It reads its scene file from the disc (D:\MEDIA\PICTURE\PICTURE.PBS) into a
// pool block and loads it with the ring scene's loader.
//
// It runs after the textures scene, which leaves the GPU at its last word
// (the loader's image and third label are that scene's) and frees the block
// that held it. The title asks for a block of that block's size, which the
// arena hands out where that one was: the word the GPU stopped at lies in it
// (the scene fails when the arena placed it otherwise). The image goes to
// the next 4 KB boundary past that word, in the same block; the words
// between are zeroed, so that the GPU walks on from where it stands. The
// ring scene's semaphore handle is pointed at the scene's own semaphore
// word (its first block).
//
// The surface and its depth buffer are contiguous memory of the title's
// own: their offsets go into the scene's surface set-up (label surface, its
// fifth and sixth parameters). The HUD's sheet, a 256 x 256 DXT3 texture
// whose quarters are each one colour, is pinned at physical 03800000h
// (MmAllocateContiguousMemoryEx with a range just its size), so that a run
// names it by that offset; the title fills it block by block and writes
// the offset into the stage set-up at label sheet_at.
//
// The title publishes its two frames, DMA_PUT to the labels step1 and
// again, each time waiting up to 20 s for the frame's value (5EA00030h + its
// number) in the semaphore word, then up to 3 s for DMA_GET to reach the
// put. A scene that held keeps its image, its surface and its sheet: the GPU
// rests at again, and the frame between again and done is drawn once more
// by 00015B00, which the play scene calls once a frame. The loader's third
// label becomes again, where a scene that goes on from here finds the GPU.
//
// The block (X = 0x2B8000): +0x00 the open's area (string, attributes,
// status block, handle), +0x20 the path, +0x40 the read's offset, +0x48 its
// status block, +0x50 a 1 ms interval, +0x60 the word the GPU stopped at,
// +0x64 the block the image lies in, +0x68 the image, +0x6C the frames
// done, +0x70 the scene's result (1 when it held), +0x74 the surface,
// +0x78 the sheet, +0x7C 1 while the frame may be drawn again, +0x80 the
// frames drawn again, +0x84 the value each frame released (two words),
// +0x8C the size of the block the image lies in, +0x90 the semaphore word,
// +0x94 and +0x98 the offsets of the labels done and again. The loader's
// own fields are the ring scene's (P = 0x255000).
#include "core/translated.h"
#include "generated/recomp_funcs.h"

namespace {

constexpr uint32_t X = 0x002B8000, P = 0x00255000, V = 0x00254000;
constexpr uint32_t k_NtClose = 0x001C400C, k_KeDelayExecutionThread = 0x001C4068, k_NtReadFile = 0x001C4070,
                   k_ExAllocatePoolWithTag = 0x001C408C, k_ExFreePool = 0x001C4090,
                   k_MmAllocateContiguousMemory = 0x001C4094, k_MmFreeContiguousMemory = 0x001C4098,
                   k_MmAllocateContiguousMemoryEx = 0x001C40A0;
constexpr uint32_t k_dma_put = 0xFD800040, k_dma_get = 0xFD800044, k_pramin = 0xFD700000;
// The DMA object behind the ring scene's semaphore handle.
constexpr uint32_t k_sem_object = 0x100;
constexpr uint32_t k_file_max = 0x10000, k_value = 0x5EA00030, k_wait_ms = 20000, k_frames = 2;
constexpr uint32_t k_surface_bytes = 640 * 480 * 4, k_sheet_bytes = 256 * 256, k_sheet_at = 0x03800000,
                   k_page_readwrite = 4;
// The sheet's quarters (RGB565): top left, top right, bottom left, bottom
// right.
constexpr uint16_t k_quarters[4] = {0xF800, 0x001F, 0x07E0, 0xFFE0};
// The textures scene's result and the size of the block its image lay in.
constexpr uint32_t k_textures_result = 0x002B0070, k_textures_block_size = 0x002B0094;
constexpr uint32_t k_text_picture = 0x001CD700, k_text_picture_not = 0x001CD780;
// The scene's word among the verdict's results.
constexpr uint32_t k_result = V + 4 * 23;

// The labels' offsets as the loader noted them.
constexpr uint32_t k_label_done = P + 0x88, k_label_again = P + 0x84, k_label_surface = P + 0x90,
                   k_label_sheet = P + 0x94;

}  // namespace

// 00015B00: the picture scene's frame drawn once more, when the scene left
// it: DMA_PUT to done, up to 5 s for the frame's value, then DMA_PUT to
// again, where the jump after done takes the GPU back, and up to 3 s for
// DMA_GET to reach it. EAX is 1 when the frame came back; a frame that did
// not leaves the scene's frame undrawn for the rest of the run.
void sub_00015B00() {
    recomp_push32(g_esi);
    recomp_push32(g_ebx);
    g_eax = 0;
    if (recomp_load32(X + 0x7C) != 1) goto out;
    recomp_store32(X + 0x7C, 0);
    // The semaphore handle may name another scene's word by now.
    g_ebx = recomp_load32(X + 0x90);
    g_ecx = g_ebx & 0x7FFFFFFFu;
    recomp_store32(k_pramin + k_sem_object * 16, (g_ecx & 0xFFF) << 20);
    recomp_store32(k_pramin + k_sem_object * 16 + 8, g_ecx & 0xFFFFF000u);
    recomp_store32(g_ebx, 0);
    g_esi = recomp_load32(X + 0x68) & 0x7FFFFFFFu;
    recomp_store32(k_dma_put, g_esi + recomp_load32(X + 0x94));
    for (g_ecx = 0; g_ecx < 5000 && recomp_load32(g_ebx) == 0; g_ecx++) {
        recomp_push32(g_ecx);
        recomp_push32(X + 0x50);
        recomp_push32(0);
        recomp_push32(0);
        recomp_icall(recomp_load32(k_KeDelayExecutionThread), 0x00015B3C);
        g_ecx = recomp_pop32();
    }
    g_eax = 0;
    if (recomp_load32(g_ebx) != k_value + k_frames) goto out;
    g_edx = g_esi + recomp_load32(X + 0x98);
    recomp_store32(k_dma_put, g_edx);
    g_ecx = k_dma_get;
    recomp_call(sub_00012780, 0x00012780, 0x00015B5C);
    if (g_eax != 1) goto out;
    recomp_store32(X + 0x80, recomp_load32(X + 0x80) + 1);
    recomp_store32(X + 0x7C, 1);
out:
    g_ebx = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}

// 00015A00: the picture scene.
void sub_00015A00() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    recomp_push32(g_ebx);
    recomp_push32(g_ebp);
    for (g_ecx = 0x60; g_ecx < 0x9C; g_ecx += 4) recomp_store32(X + g_ecx, 0);
    // Only after a textures scene that the GPU walked to its end, the ring's
    // block handed on and freed.
    if (recomp_load32(k_textures_result) != 1 || recomp_load32(P + 0x60) != 0) goto done;
    recomp_store32(X + 0x60, recomp_load32(P + 0x78) + recomp_load32(P + 0x88));
    recomp_store32(X + 0x8C, recomp_load32(k_textures_block_size));
    recomp_store32(X + 0x20, 0x4D5C3A44);  // "D:\MEDIA\PICTURE\PICTURE.PBS"
    recomp_store32(X + 0x24, 0x41494445);
    recomp_store32(X + 0x28, 0x4349505C);
    recomp_store32(X + 0x2C, 0x45525554);
    recomp_store32(X + 0x30, 0x4349505C);
    recomp_store32(X + 0x34, 0x45525554);
    recomp_store32(X + 0x38, 0x5342502E);
    recomp_store32(X + 0x3C, 0);
    recomp_store64(X + 0x40, 0);
    recomp_store64(X + 0x50, uint64_t(-10000LL));
    // ExAllocatePoolWithTag(10000h, 'Pics')
    recomp_push32(0x73636950);
    recomp_push32(k_file_max);
    recomp_icall(recomp_load32(k_ExAllocatePoolWithTag), 0x00015A10);
    recomp_store32(P + 0x58, g_eax);
    if (g_eax == 0) goto done;
    // The open (FILE_OPEN, synchronous, not a folder) and the read.
    recomp_push32(0x60);
    recomp_push32(1);
    recomp_push32(0x80100000);
    recomp_push32(30);
    recomp_push32(X + 0x20);
    recomp_push32(X);
    recomp_call(sub_00011400, 0x00011400, 0x00015A1C);
    if (g_eax != 0) goto free_pool;
    recomp_push32(X + 0x40);
    recomp_push32(k_file_max);
    recomp_push32(recomp_load32(P + 0x58));
    recomp_push32(X + 0x48);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(recomp_load32(X + 0x1C));
    recomp_icall(recomp_load32(k_NtReadFile), 0x00015A28);
    g_esi = g_eax;
    recomp_store32(P + 0x5C, recomp_load32(X + 0x4C));
    recomp_push32(recomp_load32(X + 0x1C));
    recomp_icall(recomp_load32(k_NtClose), 0x00015A34);
    if (g_esi != 0) goto free_pool;
    // The block of the textures scene's size, which holds the word the GPU
    // stopped at; the image at the 4 KB boundary after that word, inside it.
    recomp_push32(recomp_load32(X + 0x8C));
    recomp_icall(recomp_load32(k_MmAllocateContiguousMemory), 0x00015A40);
    recomp_store32(X + 0x64, g_eax);
    if (g_eax == 0) goto free_pool;
    g_ebx = recomp_load32(X + 0x60);
    g_edi = (g_ebx + 4 + 0xFFF) & 0xFFFFF000u;
    g_ecx = g_eax + recomp_load32(X + 0x8C);
    if (recomp_load32(P + 0x5C) < 16 || g_ebx < g_eax || g_edi >= g_ecx ||
        recomp_load32(recomp_load32(P + 0x58) + 12) > g_ecx - g_edi)
        goto free_block;
    recomp_store32(X + 0x68, g_edi);
    recomp_store32(P + 0x7C, g_edi);
    recomp_call(sub_00012800, 0x00012800, 0x00015A4C);
    recomp_store32(P + 0x7C, 0);
    if (g_eax != 1) goto free_block;
    recomp_store32(X + 0x90, recomp_load32(P + 0x68));
    recomp_store32(X + 0x94, recomp_load32(k_label_done));
    recomp_store32(X + 0x98, recomp_load32(k_label_again));
    // The surface and its depth buffer, their offsets into the set-up.
    recomp_push32(2 * k_surface_bytes);
    recomp_icall(recomp_load32(k_MmAllocateContiguousMemory), 0x00015A58);
    recomp_store32(X + 0x74, g_eax);
    if (g_eax == 0) goto free_block;
    g_ecx = g_edi + recomp_load32(k_label_surface);
    recomp_store32(g_ecx + 20, g_eax & 0x7FFFFFFFu);
    recomp_store32(g_ecx + 24, (g_eax + k_surface_bytes) & 0x7FFFFFFFu);
    // MmAllocateContiguousMemoryEx(10000h, 03800000h, 0380FFFFh, 0,
    // PAGE_READWRITE): the sheet at its place, filled block by block.
    recomp_push32(k_page_readwrite);
    recomp_push32(0);
    recomp_push32(k_sheet_at + k_sheet_bytes - 1);
    recomp_push32(k_sheet_at);
    recomp_push32(k_sheet_bytes);
    recomp_icall(recomp_load32(k_MmAllocateContiguousMemoryEx), 0x00015A64);
    recomp_store32(X + 0x78, g_eax);
    if (g_eax == 0) goto free_surface;
    for (g_ecx = 0; g_ecx < k_sheet_bytes / 16; g_ecx++) {
        g_edx = k_quarters[((g_ecx >> 6) >= 32 ? 2 : 0) + ((g_ecx & 63) >= 32 ? 1 : 0)];
        recomp_store32(g_eax + 16 * g_ecx, 0xFFFFFFFFu);
        recomp_store32(g_eax + 16 * g_ecx + 4, 0xFFFFFFFFu);
        recomp_store32(g_eax + 16 * g_ecx + 8, g_edx | g_edx << 16);
        recomp_store32(g_eax + 16 * g_ecx + 12, 0);
    }
    recomp_store32(g_edi + recomp_load32(k_label_sheet) + 4, g_eax & 0x7FFFFFFFu);
    // The semaphore handle's DMA object now names the scene's semaphore
    // word, which is cleared.
    g_edx = recomp_load32(X + 0x90);
    recomp_store32(g_edx, 0);
    g_ecx = g_edx & 0x7FFFFFFFu;
    recomp_store32(k_pramin + k_sem_object * 16, (g_ecx & 0xFFF) << 20);
    recomp_store32(k_pramin + k_sem_object * 16 + 8, g_ecx & 0xFFFFF000u);
    // The textures scene's last word and the gap after it zeroed.
    for (g_ecx = g_ebx; g_ecx < g_edi; g_ecx += 4) recomp_store32(g_ecx, 0);
    g_ebx = recomp_load32(X + 0x90);
    for (g_esi = 0; g_esi < k_frames; g_esi++) {
        recomp_store32(g_ebx, 0);
        g_edx = (g_edi & 0x7FFFFFFFu) + recomp_load32(P + 0x80 + 4 * g_esi);
        recomp_store32(k_dma_put, g_edx);
        for (g_ecx = 0; g_ecx < k_wait_ms && recomp_load32(g_ebx) == 0; g_ecx++) {
            recomp_push32(g_ecx);
            recomp_push32(X + 0x50);
            recomp_push32(0);
            recomp_push32(0);
            recomp_icall(recomp_load32(k_KeDelayExecutionThread), 0x00015A88);
            g_ecx = recomp_pop32();
        }
        recomp_store32(X + 0x84 + 4 * g_esi, recomp_load32(g_ebx));
        if (recomp_load32(g_ebx) != k_value + g_esi) break;
        g_edx = (g_edi & 0x7FFFFFFFu) + recomp_load32(P + 0x80 + 4 * g_esi);
        g_ecx = k_dma_get;
        recomp_call(sub_00012780, 0x00012780, 0x00015A94);
        if (g_eax != 1) break;
        recomp_store32(X + 0x6C, g_esi + 1);
    }
    if (recomp_load32(X + 0x6C) == k_frames) {
        // The GPU rests at again: a scene that goes on from here finds it
        // there, and the frame after it may be drawn again.
        recomp_store32(P + 0x88, recomp_load32(X + 0x98));
        recomp_store32(X + 0x70, 1);
        recomp_store32(X + 0x7C, 1);
        goto free_pool;
    }
    recomp_push32(recomp_load32(X + 0x78));
    recomp_icall(recomp_load32(k_MmFreeContiguousMemory), 0x00015AC4);
free_surface:
    recomp_push32(recomp_load32(X + 0x74));
    recomp_icall(recomp_load32(k_MmFreeContiguousMemory), 0x00015AD0);
free_block:
    recomp_push32(recomp_load32(X + 0x64));
    recomp_icall(recomp_load32(k_MmFreeContiguousMemory), 0x00015ADC);
free_pool:
    recomp_push32(recomp_load32(P + 0x58));
    recomp_icall(recomp_load32(k_ExFreePool), 0x00015AE8);
done:
    g_ecx = k_text_picture_not;
    if (recomp_load32(X + 0x70) == 1) {
        g_ecx = k_text_picture;
        recomp_store32(k_result, 1);
    }
    recomp_call(sub_00012380, 0x00012380, 0x00015AF4);
    g_ebp = recomp_pop32();
    g_ebx = recomp_pop32();
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}
