// Test title, textures scene: three frames of textured quads into a 640 x
// 480 surface of the title's own, every texture one texel a pixel. It reads
// its scene file from the disc (D:\MEDIA\TEXTURES\TEXTURES.PBS) into a pool
// block and loads it with the ring scene's loader.
//
// It runs after the flat scene, which leaves the GPU at its last word (the
// loader's image and third label are that scene's) and frees the block
// that held it. The title asks for a block of that block's size, which the
// arena hands out where that one was: the word the GPU stopped at lies in
// it (the scene fails when the arena placed it otherwise). The image goes
// to the next 4 KB boundary past that word, in the same block; the words
// between are zeroed, so that the GPU walks on from where it stands. The
// ring scene's semaphore handle is pointed at the scene's own semaphore
// words (its first block).
//
// The surface and its depth buffer, a 256 x 256 DXT5 level of 64 KB and a
// 16 x 16 texture of 1 KB are contiguous memory of the title's own: their
// offsets go into the scene's surface set-up (label surface, its fifth and
// sixth parameters) and into the offset words of two texture stages
// (labels fresh and sheet, their first parameters). The title fills the
// DXT5 level word by word from a hash of the word's index, and the small
// texture with the first round of its texels.
//
// The title publishes the scene a frame at a time: DMA_PUT to the labels
// step1, step2 and done, each time waiting up to 20 s for the frame's value
// (0x5EA00020 + its number) in the semaphore word, then up to 3 s for
// DMA_GET to reach the put. After the first frame it frees the small
// texture's block and allocates another, filled with the second round of
// texels, whose offset it writes into the stage; and it rewrites the
// scene's own texture at label rewrite_at in place: every texel whose
// index is not a multiple of 16 has its colour inverted, so that the 64
// bytes apart that a sampled hash reads stay as they were.
//
// The scene file is the ring scene's format; its labels are step1, step2,
// done, frame, surface, fresh, rewrite_at, sheet (in that order).
//
// The block (X = 0x2B0000): +0x00 the open's area (string, attributes,
// status block, handle), +0x20 the path, +0x40 the read's offset, +0x48 its
// status block, +0x50 a 1 ms interval, +0x60 the word the GPU stopped at,
// +0x64 the block the image lies in, +0x68 the image, +0x6C the frames
// done, +0x70 the scene's result (1 when it held), +0x74 the surface, +0x78
// the DXT5 level's block, +0x7C the small texture's block now, +0x80 and
// +0x84 its block in each round (each texture 4 KB into its block), +0x88
// the value each frame released (three words), +0x94 the size of the block
// the image lies in. The loader's own fields
// are the ring scene's (P = 0x255000).
#include "core/translated.h"
#include "generated/recomp_funcs.h"

namespace {

constexpr uint32_t X = 0x002B0000, P = 0x00255000, V = 0x00254000;
constexpr uint32_t k_NtClose = 0x001C400C, k_KeDelayExecutionThread = 0x001C4068, k_NtReadFile = 0x001C4070,
                   k_ExAllocatePoolWithTag = 0x001C408C, k_ExFreePool = 0x001C4090,
                   k_MmAllocateContiguousMemory = 0x001C4094, k_MmFreeContiguousMemory = 0x001C4098;
constexpr uint32_t k_dma_put = 0xFD800040, k_dma_get = 0xFD800044, k_pramin = 0xFD700000;
// The DMA object behind the ring scene's semaphore handle.
constexpr uint32_t k_sem_object = 0x100;
constexpr uint32_t k_file_max = 0x10000, k_value = 0x5EA00020, k_wait_ms = 20000, k_frames = 3;
// The room the loader leaves after an image in a block of its own, and
// where in the block the image lies: the flat scene's block was that big.
constexpr uint32_t k_room = 0x20000, k_image_at = 0x100;
constexpr uint32_t k_surface_bytes = 640 * 480 * 4, k_sheet_bytes = 256 * 256, k_texture_at = 0x1000,
                   k_fresh_texels = 256;
// The flat scene's result: the GPU stands at its end only when it held.
constexpr uint32_t k_flat_result = 0x0027C070;
constexpr uint32_t k_text_textures = 0x001CD600, k_text_textures_not = 0x001CD680;
// The scene's word among the verdict's results.
constexpr uint32_t k_result = V + 4 * 22;

// The labels' offsets as the loader noted them.
constexpr uint32_t k_label_surface = P + 0x90, k_label_fresh = P + 0x94, k_label_rewrite = P + 0x98,
                   k_label_sheet = P + 0x9C;

}  // namespace

// 000157C0: fills the small texture's block at ECX with round EDX of its
// texels (16 x 16 swizzled A8R8G8B8).
void sub_000157C0() {
    for (g_eax = 0; g_eax < k_fresh_texels; g_eax++) {
        if (g_edx == 0)
            recomp_store32(g_ecx + 4 * g_eax, 0xFF000040u | g_eax << 16 | (255 - g_eax) << 8);
        else
            recomp_store32(g_ecx + 4 * g_eax, 0xFF004000u | (255 - g_eax) << 16 | g_eax);
    }
    recomp_ret(0);
}

// 00015600: the textures scene.
void sub_00015600() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    recomp_push32(g_ebx);
    recomp_push32(g_ebp);
    for (g_ecx = 0x60; g_ecx < 0x98; g_ecx += 4) recomp_store32(X + g_ecx, 0);
    // Only after a ring and a flat scene that the GPU walked to their ends,
    // the ring's block handed on and freed.
    if (recomp_load32(P + 0x74) != 1 || recomp_load32(k_flat_result) != 1 || recomp_load32(P + 0x60) != 0) goto done;
    recomp_store32(X + 0x60, recomp_load32(P + 0x78) + recomp_load32(P + 0x88));
    recomp_store32(X + 0x94, (recomp_load32(P + 0x64) + k_image_at + k_room + 0xFFF) & 0xFFFFF000u);
    recomp_store32(X + 0x20, 0x4D5C3A44);  // "D:\MEDIA\TEXTURES\TEXTURES.PBS"
    recomp_store32(X + 0x24, 0x41494445);
    recomp_store32(X + 0x28, 0x5845545C);
    recomp_store32(X + 0x2C, 0x45525554);
    recomp_store32(X + 0x30, 0x45545C53);
    recomp_store32(X + 0x34, 0x52555458);
    recomp_store32(X + 0x38, 0x502E5345);
    recomp_store32(X + 0x3C, 0x00005342);
    recomp_store64(X + 0x40, 0);
    recomp_store64(X + 0x50, uint64_t(-10000LL));
    // ExAllocatePoolWithTag(10000h, 'Texs')
    recomp_push32(0x73786554);
    recomp_push32(k_file_max);
    recomp_icall(recomp_load32(k_ExAllocatePoolWithTag), 0x00015610);
    recomp_store32(P + 0x58, g_eax);
    if (g_eax == 0) goto done;
    // The open (FILE_OPEN, synchronous, not a folder) and the read.
    recomp_push32(0x60);
    recomp_push32(1);
    recomp_push32(0x80100000);
    recomp_push32(30);
    recomp_push32(X + 0x20);
    recomp_push32(X);
    recomp_call(sub_00011400, 0x00011400, 0x0001561C);
    if (g_eax != 0) goto free_pool;
    recomp_push32(X + 0x40);
    recomp_push32(k_file_max);
    recomp_push32(recomp_load32(P + 0x58));
    recomp_push32(X + 0x48);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(recomp_load32(X + 0x1C));
    recomp_icall(recomp_load32(k_NtReadFile), 0x00015628);
    g_esi = g_eax;
    recomp_store32(P + 0x5C, recomp_load32(X + 0x4C));
    recomp_push32(recomp_load32(X + 0x1C));
    recomp_icall(recomp_load32(k_NtClose), 0x00015634);
    if (g_esi != 0) goto free_pool;
    // The block of the flat scene's size, which holds the word the GPU
    // stopped at; the image at the 4 KB boundary after that word, inside it.
    recomp_push32(recomp_load32(X + 0x94));
    recomp_icall(recomp_load32(k_MmAllocateContiguousMemory), 0x00015640);
    recomp_store32(X + 0x64, g_eax);
    if (g_eax == 0) goto free_pool;
    g_ebx = recomp_load32(X + 0x60);
    g_edi = (g_ebx + 4 + 0xFFF) & 0xFFFFF000u;
    g_ecx = g_eax + recomp_load32(X + 0x94);
    if (recomp_load32(P + 0x5C) < 16 || g_ebx < g_eax || g_edi >= g_ecx ||
        recomp_load32(recomp_load32(P + 0x58) + 12) > g_ecx - g_edi)
        goto free_block;
    recomp_store32(X + 0x68, g_edi);
    recomp_store32(P + 0x7C, g_edi);
    recomp_call(sub_00012800, 0x00012800, 0x0001564C);
    recomp_store32(P + 0x7C, 0);
    if (g_eax != 1) goto free_block;
    // The surfaces, their offsets into the surface set-up.
    recomp_push32(2 * k_surface_bytes);
    recomp_icall(recomp_load32(k_MmAllocateContiguousMemory), 0x00015658);
    recomp_store32(X + 0x74, g_eax);
    if (g_eax == 0) goto free_block;
    g_ecx = g_edi + recomp_load32(k_label_surface);
    recomp_store32(g_ecx + 20, g_eax & 0x7FFFFFFFu);
    recomp_store32(g_ecx + 24, (g_eax + k_surface_bytes) & 0x7FFFFFFFu);
    // The DXT5 level, filled from a hash of each word's index. The title's
    // textures lie 4 KB into their blocks (k_texture_at): the arena's first
    // block starts at offset 0, which names no texture to the GPU.
    recomp_push32(k_texture_at + k_sheet_bytes);
    recomp_icall(recomp_load32(k_MmAllocateContiguousMemory), 0x00015664);
    recomp_store32(X + 0x78, g_eax);
    if (g_eax == 0) goto free_textures;
    g_eax = g_eax + k_texture_at;
    for (g_ecx = 0; g_ecx < k_sheet_bytes / 4; g_ecx++) {
        g_edx = g_ecx * 0x9E3779B1u;
        g_edx ^= g_edx >> 15;
        g_edx *= 0x85EBCA77u;
        g_edx ^= g_edx >> 13;
        recomp_store32(g_eax + 4 * g_ecx, g_edx);
    }
    recomp_store32(g_edi + recomp_load32(k_label_sheet) + 4, g_eax & 0x7FFFFFFFu);
    // The small texture, its first round.
    recomp_push32(k_texture_at + 4 * k_fresh_texels);
    recomp_icall(recomp_load32(k_MmAllocateContiguousMemory), 0x00015670);
    recomp_store32(X + 0x7C, g_eax);
    recomp_store32(X + 0x80, g_eax);
    if (g_eax == 0) goto free_textures;
    g_ecx = g_eax + k_texture_at;
    g_edx = 0;
    recomp_call(sub_000157C0, 0x000157C0, 0x0001567C);
    recomp_store32(g_edi + recomp_load32(k_label_fresh) + 4, (recomp_load32(X + 0x7C) + k_texture_at) & 0x7FFFFFFFu);
    // The semaphore handle's DMA object now names the scene's semaphore
    // words, the first of which is cleared.
    g_edx = recomp_load32(P + 0x68);
    recomp_store32(g_edx, 0);
    g_ecx = g_edx & 0x7FFFFFFFu;
    recomp_store32(k_pramin + k_sem_object * 16, (g_ecx & 0xFFF) << 20);
    recomp_store32(k_pramin + k_sem_object * 16 + 8, g_ecx & 0xFFFFF000u);
    // The flat scene's last word and the gap after it zeroed.
    for (g_ecx = g_ebx; g_ecx < g_edi; g_ecx += 4) recomp_store32(g_ecx, 0);
    g_ebx = recomp_load32(P + 0x68);
    for (g_esi = 0; g_esi < k_frames; g_esi++) {
        recomp_store32(g_ebx, 0);
        g_edx = (g_edi & 0x7FFFFFFFu) + recomp_load32(P + 0x80 + 4 * g_esi);
        recomp_store32(k_dma_put, g_edx);
        for (g_ecx = 0; g_ecx < k_wait_ms && recomp_load32(g_ebx) == 0; g_ecx++) {
            recomp_push32(g_ecx);
            recomp_push32(X + 0x50);
            recomp_push32(0);
            recomp_push32(0);
            recomp_icall(recomp_load32(k_KeDelayExecutionThread), 0x00015688);
            g_ecx = recomp_pop32();
        }
        recomp_store32(X + 0x88 + 4 * g_esi, recomp_load32(g_ebx));
        if (recomp_load32(g_ebx) != k_value + g_esi) break;
        g_edx = (g_edi & 0x7FFFFFFFu) + recomp_load32(P + 0x80 + 4 * g_esi);
        g_ecx = k_dma_get;
        recomp_call(sub_00012780, 0x00012780, 0x00015694);
        if (g_eax != 1) break;
        recomp_store32(X + 0x6C, g_esi + 1);
        if (g_esi != 0) continue;
        // After the first frame: the small texture in a block of its own
        // again, its second round; the scene's own texture rewritten.
        recomp_push32(recomp_load32(X + 0x7C));
        recomp_icall(recomp_load32(k_MmFreeContiguousMemory), 0x000156A0);
        recomp_store32(X + 0x7C, 0);
        recomp_push32(k_texture_at + 4 * k_fresh_texels);
        recomp_icall(recomp_load32(k_MmAllocateContiguousMemory), 0x000156AC);
        recomp_store32(X + 0x7C, g_eax);
        recomp_store32(X + 0x84, g_eax);
        if (g_eax == 0) break;
        g_ecx = g_eax + k_texture_at;
        g_edx = 1;
        recomp_call(sub_000157C0, 0x000157C0, 0x000156B8);
        recomp_store32(g_edi + recomp_load32(k_label_fresh) + 4,
                       (recomp_load32(X + 0x7C) + k_texture_at) & 0x7FFFFFFFu);
        g_ebp = recomp_load32(g_edi + recomp_load32(k_label_rewrite) + 4) | 0x80000000u;
        for (g_ecx = 0; g_ecx < k_fresh_texels; g_ecx++)
            if ((g_ecx & 15) != 0) recomp_store32(g_ebp + 4 * g_ecx, recomp_load32(g_ebp + 4 * g_ecx) ^ 0x00FFFFFFu);
    }
    // A scene that held hands the GPU's place on: the loader's third label
    // is its last word, where the GPU stopped.
    if (recomp_load32(X + 0x6C) == k_frames) recomp_store32(X + 0x70, 1);
free_textures:
    if (recomp_load32(X + 0x7C) != 0) {
        recomp_push32(recomp_load32(X + 0x7C));
        recomp_icall(recomp_load32(k_MmFreeContiguousMemory), 0x000156C4);
    }
    if (recomp_load32(X + 0x78) != 0) {
        recomp_push32(recomp_load32(X + 0x78));
        recomp_icall(recomp_load32(k_MmFreeContiguousMemory), 0x000156D0);
    }
    recomp_push32(recomp_load32(X + 0x74));
    recomp_icall(recomp_load32(k_MmFreeContiguousMemory), 0x000156DC);
free_block:
    recomp_push32(recomp_load32(X + 0x64));
    recomp_icall(recomp_load32(k_MmFreeContiguousMemory), 0x000156E8);
free_pool:
    recomp_push32(recomp_load32(P + 0x58));
    recomp_icall(recomp_load32(k_ExFreePool), 0x000156F4);
done:
    g_ecx = k_text_textures_not;
    if (recomp_load32(X + 0x70) == 1) {
        g_ecx = k_text_textures;
        recomp_store32(k_result, 1);
    }
    recomp_call(sub_00012380, 0x00012380, 0x00015700);
    g_ebp = recomp_pop32();
    g_ebx = recomp_pop32();
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}
