// Test title, geometry scene: five frames of every kind of batch into a
// 640 x 480 surface of the title's own. It reads its scene file from the
// disc (D:\MEDIA\GEOMETRY\GEOMETRY.PBS) into a pool block and loads it with
// the ring scene's loader into the room the ring scene left after its ring,
// at the next 4 KB boundary past the batches scene's last word, where the
// GPU stopped. The batches scene leaves the ring allocated when it passed;
// this scene frees it at its end.
//
// The surface and its depth buffer come from MmAllocateContiguousMemory
// (the scene's first method holds their offsets in its last two words,
// which the title fills), so that the frames written back after each flip
// land in memory the title owns. The colours of one quad come from a pool
// block in the heap: the frame part's first method (the frame part is the
// scene's seventh label) holds its offset, which the title fills too.
//
// The title publishes the scene a frame at a time: DMA_PUT to its labels
// step1 .. step4 and done (the second to sixth), each time waiting up to
// 20 s for the frame's value (0x5EA00011 + its number) in the third of the
// ring scene's semaphore words, then up to 3 s for DMA_GET to reach the put
// (the walk of the frame has ended). Between the third and fourth frames it
// rewrites the colours of the indexed batch's array in place (the scene's
// first block: six quads of four vertices, 8 bytes apart, an s16 position
// pair and then a D3DCOLOR), each colour's red, green and blue inverted.
//
// The block (G = 0x278000): +0x00 the open's area (string, attributes,
// status block, handle), +0x20 the path, +0x40 the read's offset, +0x48 its
// status block, +0x50 a 1 ms interval, +0x60 the word the GPU stopped at,
// +0x64 the ring scene's semaphore words, +0x68 the scene's image, +0x6C
// the frames done, +0x70 the scene's result (1 when it held), +0x74 the
// surfaces, +0x78 the heap block, +0x7C the indexed batch's array, +0x80
// the value each frame released (five words). The loader's own fields are
// the ring scene's (P = 0x255000).
#include "core/translated.h"
#include "generated/recomp_funcs.h"

namespace {

constexpr uint32_t G = 0x00278000, P = 0x00255000, V = 0x00254000, B = 0x00259000;
constexpr uint32_t k_NtClose = 0x001C400C, k_KeDelayExecutionThread = 0x001C4068, k_NtReadFile = 0x001C4070,
                   k_ExAllocatePoolWithTag = 0x001C408C, k_ExFreePool = 0x001C4090,
                   k_MmAllocateContiguousMemory = 0x001C4094, k_MmFreeContiguousMemory = 0x001C4098;
constexpr uint32_t k_dma_put = 0xFD800040, k_dma_get = 0xFD800044;
constexpr uint32_t k_file_max = 0x4000, k_value = 0x5EA00011, k_wait_ms = 20000, k_frames = 5;
// A 640 x 480 surface of 4 bytes a pixel, and its depth buffer after it.
constexpr uint32_t k_surface_bytes = 640 * 480 * 4;
// The ring's block: the room after the ring image, with the 256 bytes
// before the image, at least.
constexpr uint32_t k_ring_room = 0x20100;
// The indexed batch's array: 24 vertices of 8 bytes.
constexpr uint32_t k_indexed_vertices = 24;
constexpr uint32_t k_heap_colour = 0xFF00FFFF;
constexpr uint32_t k_text_geometry = 0x001CBB00, k_text_geometry_not = 0x001CBB80;
// The scene's word among the verdict's results.
constexpr uint32_t k_result = V + 4 * 19;

}  // namespace

// 00013E00: the geometry scene.
void sub_00013E00() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    recomp_push32(g_ebx);
    recomp_store32(G + 0x70, 0);
    recomp_store32(G + 0x68, 0);
    recomp_store32(G + 0x6C, 0);
    recomp_store32(G + 0x74, 0);
    recomp_store32(G + 0x78, 0);
    for (g_ecx = 0; g_ecx < k_frames; g_ecx++) recomp_store32(G + 0x80 + 4 * g_ecx, 0);
    // Only after a batches scene that passed, which left the ring to it.
    if (recomp_load32(B + 0x70) != 1 || recomp_load32(B + 0x60) == 0) goto done;
    recomp_store32(G + 0x60, recomp_load32(B + 0x74) + recomp_load32(P + 0x88));
    recomp_store32(G + 0x64, recomp_load32(B + 0x6C));
    recomp_store32(G + 0x20, 0x4D5C3A44);  // "D:\MEDIA\GEOMETRY\GEOMETRY.PBS"
    recomp_store32(G + 0x24, 0x41494445);
    recomp_store32(G + 0x28, 0x4F45475C);
    recomp_store32(G + 0x2C, 0x5254454D);
    recomp_store32(G + 0x30, 0x45475C59);
    recomp_store32(G + 0x34, 0x54454D4F);
    recomp_store32(G + 0x38, 0x502E5952);
    recomp_store32(G + 0x3C, 0x00005342);
    recomp_store64(G + 0x40, 0);
    recomp_store64(G + 0x50, uint64_t(-10000LL));
    // ExAllocatePoolWithTag(4000h, 'Geom')
    recomp_push32(0x6D6F6547);
    recomp_push32(k_file_max);
    recomp_icall(recomp_load32(k_ExAllocatePoolWithTag), 0x00013E47);
    recomp_store32(P + 0x58, g_eax);
    if (g_eax == 0) goto free_ring;
    // The open (FILE_OPEN, synchronous, not a folder) and the read.
    recomp_push32(0x60);
    recomp_push32(1);
    recomp_push32(0x80100000);
    recomp_push32(30);
    recomp_push32(G + 0x20);
    recomp_push32(G);
    recomp_call(sub_00011400, 0x00011400, 0x00013E64);
    if (g_eax != 0) goto free_pool;
    recomp_push32(G + 0x40);
    recomp_push32(k_file_max);
    recomp_push32(recomp_load32(P + 0x58));
    recomp_push32(G + 0x48);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(recomp_load32(G + 0x1C));
    recomp_icall(recomp_load32(k_NtReadFile), 0x00013E88);
    g_esi = g_eax;
    recomp_store32(P + 0x5C, recomp_load32(G + 0x4C));
    recomp_push32(recomp_load32(G + 0x1C));
    recomp_icall(recomp_load32(k_NtClose), 0x00013E96);
    if (g_esi != 0) goto free_pool;
    // The scene's place: the 4 KB boundary after the batches scene's last
    // word; the image (its size in the file's header) has to end inside
    // the ring's block.
    g_edi = (recomp_load32(G + 0x60) + 4 + 0xFFF) & 0xFFFFF000u;
    recomp_store32(G + 0x68, g_edi);
    g_eax = recomp_load32(B + 0x60) + k_ring_room;
    if (recomp_load32(P + 0x5C) < 16 || g_edi >= g_eax || recomp_load32(recomp_load32(P + 0x58) + 12) > g_eax - g_edi)
        goto free_pool;
    recomp_store32(P + 0x7C, g_edi);
    recomp_call(sub_00012800, 0x00012800, 0x00013EA0);
    recomp_store32(P + 0x7C, 0);
    // The loader names the scene's first block as the semaphore words:
    // the ring's are put back.
    recomp_store32(G + 0x7C, recomp_load32(P + 0x68));
    recomp_store32(P + 0x68, recomp_load32(G + 0x64));
    if (g_eax != 1) goto free_pool;
    // The surfaces, their offsets into the first method.
    recomp_push32(2 * k_surface_bytes);
    recomp_icall(recomp_load32(k_MmAllocateContiguousMemory), 0x00013EB4);
    recomp_store32(G + 0x74, g_eax);
    if (g_eax == 0) goto free_pool;
    recomp_store32(g_edi + 20, g_eax & 0x7FFFFFFFu);
    recomp_store32(g_edi + 24, (g_eax + k_surface_bytes) & 0x7FFFFFFFu);
    // The heap block of four colours, its offset into the frame part.
    recomp_push32(0x6D6F6547);
    recomp_push32(16);
    recomp_icall(recomp_load32(k_ExAllocatePoolWithTag), 0x00013ECA);
    recomp_store32(G + 0x78, g_eax);
    if (g_eax == 0) goto free_pool;
    for (g_ecx = 0; g_ecx < 16; g_ecx += 4) recomp_store32(g_eax + g_ecx, k_heap_colour);
    recomp_store32(g_edi + recomp_load32(P + 0x80 + 4 * 6) + 4, g_eax);
    // The batches scene's last word and the gap after it zeroed.
    for (g_ecx = recomp_load32(G + 0x60); g_ecx < g_edi; g_ecx += 4) recomp_store32(g_ecx, 0);
    g_ebx = recomp_load32(G + 0x64) + 8;
    for (g_esi = 0; g_esi < k_frames; g_esi++) {
        if (g_esi == 3) {
            g_edx = recomp_load32(G + 0x7C);
            for (g_ecx = 0; g_ecx < k_indexed_vertices; g_ecx++)
                recomp_store32(g_edx + 8 * g_ecx + 4, recomp_load32(g_edx + 8 * g_ecx + 4) ^ 0x00FFFFFFu);
        }
        recomp_store32(g_ebx, 0);
        g_edx = (g_edi & 0x7FFFFFFFu) + recomp_load32(P + 0x84 + 4 * g_esi);
        recomp_store32(k_dma_put, g_edx);
        for (g_ecx = 0; g_ecx < k_wait_ms && recomp_load32(g_ebx) == 0; g_ecx++) {
            recomp_push32(g_ecx);
            recomp_push32(G + 0x50);
            recomp_push32(0);
            recomp_push32(0);
            recomp_icall(recomp_load32(k_KeDelayExecutionThread), 0x00013F10);
            g_ecx = recomp_pop32();
        }
        recomp_store32(G + 0x80 + 4 * g_esi, recomp_load32(g_ebx));
        if (recomp_load32(g_ebx) != k_value + g_esi) break;
        // And the walk of the frame ended: DMA_GET at the put.
        g_edx = (g_edi & 0x7FFFFFFFu) + recomp_load32(P + 0x84 + 4 * g_esi);
        g_ecx = k_dma_get;
        recomp_call(sub_00012780, 0x00012780, 0x00013F2A);
        if (g_eax != 1) break;
        recomp_store32(G + 0x6C, g_esi + 1);
    }
    // A scene that held hands the GPU's place on: the loader's third label
    // is then its last word, where the GPU stopped, as the batches scene's was.
    if (recomp_load32(G + 0x6C) == k_frames) {
        recomp_store32(G + 0x70, 1);
        recomp_store32(P + 0x88, recomp_load32(P + 0x94));
    }
free_pool:
    if (recomp_load32(G + 0x78) != 0) {
        recomp_push32(recomp_load32(G + 0x78));
        recomp_icall(recomp_load32(k_ExFreePool), 0x00013F40);
    }
    recomp_push32(recomp_load32(P + 0x58));
    recomp_icall(recomp_load32(k_ExFreePool), 0x00013F4A);
free_ring:
    recomp_push32(recomp_load32(B + 0x60));
    recomp_icall(recomp_load32(k_MmFreeContiguousMemory), 0x00013F54);
done:
    g_ecx = k_text_geometry_not;
    if (recomp_load32(G + 0x70) == 1) {
        g_ecx = k_text_geometry;
        recomp_store32(k_result, 1);
    }
    recomp_call(sub_00012380, 0x00012380, 0x00013F70);
    g_ebx = recomp_pop32();
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}
