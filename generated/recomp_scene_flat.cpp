// Test title, flat scene: two frames of pre-transformed flat-colour
// triangles in pixel coordinates over colour clears, into a 640 x 480
// surface of 32 bits a pixel. It reads its scene file from the disc
// (D:\MEDIA\FLAT\FLAT.PBS) into a pool block and loads it with the ring
// scene's loader into a contiguous block of its own, and allocates the
// surface (with a depth buffer of its size after it) as contiguous memory
// of its own, whose offsets it writes into the scene's surface set-up.
//
// It runs after the geometry scene, which leaves the GPU at its last word
// (the loader's image and third label are that scene's) and frees the ring
// scene's block that held it. The block the loader makes now lies where
// that one was: the scene's image starts below the word the GPU stopped
// at, and that word lies in the block's room after the image (the scene
// fails when the arena placed it otherwise). The title writes a jump to
// the image's start there and moves DMA_PUT back to the image's end: the
// GPU takes it for a wrap of its buffer, follows the jump and walks the
// image. The ring scene's semaphore handle is pointed at the
// scene's own semaphore words (its first block), since the ring's are
// gone. The scene ends by releasing a value into its first semaphore word;
// the title waits for it up to 20 s. Both blocks are freed after; the GPU
// then stands at the scene's last word, the loader's image and third label
// still the scene's.
//
// The scene file is the ring scene's format; its labels are start, surface
// (the surface set-up's header: the colour offset is its fifth parameter,
// the depth buffer's its sixth), done (in that order).
//
// The block (L = 0x27C000): +0x00 the open's area (string, attributes,
// status block, handle), +0x20 the path, +0x40 the read's offset, +0x48 its
// status block, +0x50 a 1 ms interval, +0x60 the word the GPU stopped at,
// +0x64 the scene's block, +0x68 the scene's image, +0x6C the milliseconds
// waited for the release, +0x70 the scene's result (1 when it held), +0x74
// the surface. The loader's own fields are the ring scene's (P = 0x255000).
#include "core/translated.h"
#include "generated/recomp_funcs.h"

namespace {

constexpr uint32_t L = 0x0027C000, P = 0x00255000, V = 0x00254000;
constexpr uint32_t k_NtClose = 0x001C400C, k_KeDelayExecutionThread = 0x001C4068, k_NtReadFile = 0x001C4070,
                   k_ExAllocatePoolWithTag = 0x001C408C, k_ExFreePool = 0x001C4090,
                   k_MmAllocateContiguousMemory = 0x001C4094, k_MmFreeContiguousMemory = 0x001C4098;
constexpr uint32_t k_dma_put = 0xFD800040, k_dma_get = 0xFD800044, k_pramin = 0xFD700000;
// The DMA object behind the ring scene's semaphore handle.
constexpr uint32_t k_sem_object = 0x100;
constexpr uint32_t k_file_max = 0x4000, k_value = 0x5EA0000E, k_wait_ms = 20000;
// The room the loader leaves after an image in a block of its own, and
// where in the block the image lies.
constexpr uint32_t k_room = 0x20000, k_image_at = 0x100;
// The surface: 640 x 480 pixels of 4 bytes, then the depth buffer.
constexpr uint32_t k_surface_bytes = 640 * 480 * 4;
// The geometry scene's result: the GPU stands at its end only when it held.
constexpr uint32_t k_geometry_result = 0x00278070;
constexpr uint32_t k_text_flat = 0x001CBA00, k_text_flat_not = 0x001CBA80;
// The scene's word among the verdict's results.
constexpr uint32_t k_result = V + 4 * 18;

}  // namespace

// 00013C00: the flat scene.
void sub_00013C00() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    recomp_push32(g_ebx);
    recomp_store32(L + 0x70, 0);
    recomp_store32(L + 0x64, 0);
    recomp_store32(L + 0x68, 0);
    recomp_store32(L + 0x6C, 0);
    recomp_store32(L + 0x74, 0);
    // Only after a ring and a geometry scene that the GPU walked to their
    // ends, the ring's block handed on and freed.
    if (recomp_load32(P + 0x74) != 1 || recomp_load32(k_geometry_result) != 1 || recomp_load32(P + 0x60) != 0)
        goto done;
    recomp_store32(L + 0x60, recomp_load32(P + 0x78) + recomp_load32(P + 0x88));
    recomp_store32(L + 0x20, 0x4D5C3A44);  // "D:\MEDIA\FLAT\FLAT.PBS"
    recomp_store32(L + 0x24, 0x41494445);
    recomp_store32(L + 0x28, 0x414C465C);
    recomp_store32(L + 0x2C, 0x4C465C54);
    recomp_store32(L + 0x30, 0x502E5441);
    recomp_store32(L + 0x34, 0x00005342);
    recomp_store32(L + 0x38, 0);
    recomp_store32(L + 0x3C, 0);
    recomp_store64(L + 0x40, 0);
    recomp_store64(L + 0x50, uint64_t(-10000LL));
    // ExAllocatePoolWithTag(4000h, 'Flat')
    recomp_push32(0x74616C46);
    recomp_push32(k_file_max);
    recomp_icall(recomp_load32(k_ExAllocatePoolWithTag), 0x00013C47);
    recomp_store32(P + 0x58, g_eax);
    if (g_eax == 0) goto done;
    // The open (FILE_OPEN, synchronous, not a folder) and the read.
    recomp_push32(0x60);
    recomp_push32(1);
    recomp_push32(0x80100000);
    recomp_push32(22);
    recomp_push32(L + 0x20);
    recomp_push32(L);
    recomp_call(sub_00011400, 0x00011400, 0x00013C64);
    if (g_eax != 0) goto free_pool;
    recomp_push32(L + 0x40);
    recomp_push32(k_file_max);
    recomp_push32(recomp_load32(P + 0x58));
    recomp_push32(L + 0x48);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(recomp_load32(L + 0x1C));
    recomp_icall(recomp_load32(k_NtReadFile), 0x00013C88);
    g_esi = g_eax;
    recomp_store32(P + 0x5C, recomp_load32(L + 0x4C));
    recomp_push32(recomp_load32(L + 0x1C));
    recomp_icall(recomp_load32(k_NtClose), 0x00013C96);
    if (g_esi != 0) goto free_pool;
    // The image in a block of its own, which the scene takes over.
    recomp_store32(P + 0x7C, 0);
    recomp_call(sub_00012800, 0x00012800, 0x00013CA0);
    recomp_store32(L + 0x64, recomp_load32(P + 0x60));
    recomp_store32(P + 0x60, 0);
    if (g_eax != 1) goto free_block;
    g_edi = recomp_load32(P + 0x78);
    recomp_store32(L + 0x68, g_edi);
    // The wrap: the image ends below the word the GPU stopped at, and that
    // word lies in the block's room after the image.
    g_ebx = recomp_load32(L + 0x60);
    g_eax = recomp_load32(L + 0x64) + k_image_at + recomp_load32(P + 0x64) + k_room;
    if (g_ebx < g_edi + recomp_load32(P + 0x64) || g_ebx + 4 > g_eax) goto free_block;
    // MmAllocateContiguousMemory(258000h): the surface and its depth buffer.
    recomp_push32(2 * k_surface_bytes);
    recomp_icall(recomp_load32(k_MmAllocateContiguousMemory), 0x00013CC4);
    recomp_store32(L + 0x74, g_eax);
    if (g_eax == 0) goto free_block;
    g_ecx = g_edi + recomp_load32(P + 0x84);
    recomp_store32(g_ecx + 20, g_eax & 0x7FFFFFFFu);
    recomp_store32(g_ecx + 24, (g_eax + k_surface_bytes) & 0x7FFFFFFFu);
    // The semaphore handle's DMA object now names the scene's semaphore
    // words, the first of which is cleared.
    g_edx = recomp_load32(P + 0x68);
    recomp_store32(g_edx, 0);
    g_ecx = g_edx & 0x7FFFFFFFu;
    recomp_store32(k_pramin + k_sem_object * 16, (g_ecx & 0xFFF) << 20);
    recomp_store32(k_pramin + k_sem_object * 16 + 8, g_ecx & 0xFFFFF000u);
    // The jump at the word the GPU stopped at, and the scene published to
    // its end.
    recomp_store32(g_ebx, 0x20000000u | (g_edi & 0x1FFFFFFCu));
    g_edx = (g_edi & 0x7FFFFFFFu) + recomp_load32(P + 0x88);
    recomp_store32(k_dma_put, g_edx);
    g_ecx = k_dma_get;
    recomp_call(sub_00012780, 0x00012780, 0x00013CF8);
    if (g_eax != 1) goto free_surface;
    g_ebx = recomp_load32(P + 0x68);
    for (g_esi = 0; g_esi < k_wait_ms && recomp_load32(g_ebx) == 0; g_esi++) {
        recomp_push32(L + 0x50);
        recomp_push32(0);
        recomp_push32(0);
        recomp_icall(recomp_load32(k_KeDelayExecutionThread), 0x00013D12);
    }
    recomp_store32(L + 0x6C, g_esi);
    if (recomp_load32(g_ebx) == k_value) recomp_store32(L + 0x70, 1);
free_surface:
    recomp_push32(recomp_load32(L + 0x74));
    recomp_icall(recomp_load32(k_MmFreeContiguousMemory), 0x00013D24);
free_block:
    if (recomp_load32(L + 0x64) != 0) {
        recomp_push32(recomp_load32(L + 0x64));
        recomp_icall(recomp_load32(k_MmFreeContiguousMemory), 0x00013D30);
    }
free_pool:
    recomp_push32(recomp_load32(P + 0x58));
    recomp_icall(recomp_load32(k_ExFreePool), 0x00013D3C);
done:
    g_ecx = k_text_flat_not;
    if (recomp_load32(L + 0x70) == 1) {
        g_ecx = k_text_flat;
        recomp_store32(k_result, 1);
    }
    recomp_call(sub_00012380, 0x00012380, 0x00013D50);
    g_ebx = recomp_pop32();
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}
