// Test title, window scene: a picture known to the pixel for the game's
// window. Four colour clears into the quadrants of a 640 x 480 surface of
// 32 bits a pixel: top left red, top right green, bottom left blue, bottom
// right white. Clears are exact on every back end, so whoever looks at the
// window knows what each pixel must be.
//
// The title builds the frame's push buffer itself, in a contiguous block of
// its own, and runs it last, where the picture scene left the GPU (no scene
// between them uses the GPU but the play scene, which draws the picture
// scene's frame again and leaves the GPU where that scene did): it writes a
// jump to its image (the semaphore handle's method, named once, then the
// frame) at the word the GPU stopped at (the picture scene's resting word,
// as the loader's image and third label name it) and publishes the frame in two steps, DMA_PUT to its middle and
// then to its end, each time waiting for DMA_GET to reach the put. The frame ends with a jump back to
// its start, so every later frame is the same two steps from there. Each
// frame draws one triangle that covers no pixel (all three vertices at the
// centre), since only a frame that drew anything is shown at its flip
// stall, and releases a value into the scene's semaphore word, which the
// title clears before the frame and waits for after it.
//
// With the launch data "window" the frame is shown 300 times at 60 frames
// a second, paced by the kernel's tick count (about 5 s); otherwise the GPU
// walks it once with a no-operation in the flip stall's place, so that the
// title's other runs show no frame more than before. At the end the GPU
// stands at the frame's last word (the jump): the loader's image and third
// label are set to it, as a scene that goes on from here expects, and the
// semaphore handle stays pointed at the scene's word. The blocks are freed.
//
// The block (W = 0x2A8000): +0x00 the push buffer's block, +0x04 the
// scene's image (the semaphore handle's method, then the frame), +0x08 the
// surface, +0x0C the frames asked for, +0x10 the frames walked, +0x14 the
// tick count at the first frame, +0x18 the word the GPU stopped at, +0x1C
// the scene's result (1 when it held), +0x20 a 1 ms interval, +0x28 the
// frame's last word (its jump back), +0x2C its middle. The loader's own fields are the ring scene's (P = 0x255000).
#include "core/translated.h"
#include "generated/recomp_funcs.h"

namespace {

constexpr uint32_t W = 0x002A8000, P = 0x00255000, V = 0x00254000;
constexpr uint32_t k_KeTickCount = 0x001C4008, k_KeDelayExecutionThread = 0x001C4068,
                   k_MmAllocateContiguousMemory = 0x001C4094, k_MmFreeContiguousMemory = 0x001C4098,
                   k_LaunchDataPage = 0x001C409C;
constexpr uint32_t k_dma_put = 0xFD800040, k_dma_get = 0xFD800044, k_pramin = 0xFD700000;
// The DMA object behind the ring scene's semaphore handle.
constexpr uint32_t k_sem_handle = 0x12345678, k_sem_object = 0x100;
constexpr uint32_t k_value = 0x5EA00020;
// "window", the launch data that asks for the long run.
constexpr uint32_t k_window_word0 = 0x646E6977, k_window_word1 = 0x0000776F;
constexpr uint32_t k_long_frames = 300, k_short_frames = 1;
// A 640 x 480 surface of 4 bytes a pixel, and its depth buffer after it.
constexpr uint32_t k_surface_bytes = 640 * 480 * 4;
// The push buffer's block: the semaphore word at +0x40, the frame's image
// at +0x6000. The block may reuse the freed one of the scene before, where
// the GPU still stands at a word; the scene checks that word lies outside
// both.
constexpr uint32_t k_block_bytes = 0x8000, k_sem_at = 0x40, k_image_at = 0x6000;
// The longest wait for a frame's tick, in 1 ms sleeps: a tick count that
// stood still would otherwise hold the title.
constexpr uint32_t k_pace_max_ms = 50;
constexpr uint32_t k_text_window = 0x001C9F00, k_text_window_not = 0x001C9F80;
// The scene's word among the verdict's results.
constexpr uint32_t k_result = V + 4 * 21;

// Quadrant clears: the clear rectangle's columns and rows (last << 16 |
// first, both inclusive) and the colour.
struct quadrant {
    uint32_t columns, rows, colour;
};
constexpr quadrant k_quadrants[4] = {{0x013F0000, 0x00EF0000, 0xFFFF0000},
                                     {0x027F0140, 0x00EF0000, 0xFF00FF00},
                                     {0x013F0000, 0x01DF00F0, 0xFF0000FF},
                                     {0x027F0140, 0x01DF00F0, 0xFFFFFFFF}};

uint32_t header(uint32_t method, uint32_t count) { return count << 18 | method; }

}  // namespace

// 00015400: the window scene.
void sub_00015400() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    recomp_push32(g_ebx);
    recomp_push32(g_ebp);
    recomp_store32(W + 0x00, 0);
    recomp_store32(W + 0x08, 0);
    recomp_store32(W + 0x10, 0);
    recomp_store32(W + 0x1C, 0);
    recomp_store64(W + 0x20, uint64_t(-10000LL));
    // Only after a picture scene that the GPU walked to its end, the last
    // of the chain before this one.
    if (recomp_load32(0x002B8070) != 1) goto done;
    recomp_store32(W + 0x18, recomp_load32(P + 0x78) + recomp_load32(P + 0x88));
    recomp_store32(W + 0x0C, k_short_frames);
    g_eax = recomp_load32(recomp_load32(k_LaunchDataPage));
    if (g_eax != 0 && recomp_load32(g_eax + 0x400) == k_window_word0 &&
        (recomp_load32(g_eax + 0x404) & 0x00FFFFFFu) == k_window_word1)
        recomp_store32(W + 0x0C, k_long_frames);
    // MmAllocateContiguousMemory(8000h): the push buffer and the semaphore.
    recomp_push32(k_block_bytes);
    recomp_icall(recomp_load32(k_MmAllocateContiguousMemory), 0x00015441);
    recomp_store32(W + 0x00, g_eax);
    if (g_eax == 0) goto done;
    // MmAllocateContiguousMemory(258000h): the surface and its depth buffer.
    recomp_push32(2 * k_surface_bytes);
    recomp_icall(recomp_load32(k_MmAllocateContiguousMemory), 0x0001544F);
    recomp_store32(W + 0x08, g_eax);
    if (g_eax == 0) goto free_block;
    g_edi = recomp_load32(W + 0x00) + k_image_at;
    recomp_store32(W + 0x04, g_edi);
    // The word the GPU stopped at must lie outside the frame's image and
    // the semaphore word, which the title writes before the GPU leaves it.
    g_ebx = recomp_load32(W + 0x18);
    if (g_ebx + 4 > g_edi && g_ebx < g_edi + 0x200) goto free_surface;
    g_eax = recomp_load32(W + 0x00) + k_sem_at;
    if (g_ebx + 4 > g_eax && g_ebx < g_eax + 4) goto free_surface;
    // The semaphore handle, then the frame: the surface, the vertex layout (positions of four floats,
    // every other attribute off), two quadrants, then at its middle the
    // other two, the triangle, the flip stall, the release and the jump.
    recomp_store32(g_edi, header(0x01A4, 1));
    recomp_store32(g_edi + 4, k_sem_handle);
    g_edi = g_edi + 8;
    g_esi = g_edi;
    recomp_store32(g_esi, header(0x0200, 6));
    recomp_store32(g_esi + 4, 0x02800000);
    recomp_store32(g_esi + 8, 0x01E00000);
    recomp_store32(g_esi + 12, 0x128);
    recomp_store32(g_esi + 16, 0x0A000A00);
    recomp_store32(g_esi + 20, recomp_load32(W + 0x08) & 0x7FFFFFFFu);
    recomp_store32(g_esi + 24, (recomp_load32(W + 0x08) + k_surface_bytes) & 0x7FFFFFFFu);
    g_esi = g_esi + 28;
    recomp_store32(g_esi, header(0x1760, 16));
    recomp_store32(g_esi + 4, 0x00001042);
    for (g_ecx = 1; g_ecx < 16; g_ecx++) recomp_store32(g_esi + 4 + 4 * g_ecx, 0x02);
    g_esi = g_esi + 68;
    for (g_ecx = 0; g_ecx < 4; g_ecx++) {
        if (g_ecx == 2) recomp_store32(W + 0x2C, g_esi);  // the middle
        recomp_store32(g_esi, header(0x1D98, 2));
        recomp_store32(g_esi + 4, k_quadrants[g_ecx].columns);
        recomp_store32(g_esi + 8, k_quadrants[g_ecx].rows);
        recomp_store32(g_esi + 12, header(0x1D90, 1));
        recomp_store32(g_esi + 16, k_quadrants[g_ecx].colour);
        recomp_store32(g_esi + 20, header(0x1D94, 1));
        recomp_store32(g_esi + 24, 0xF3);
        g_esi = g_esi + 28;
    }
    recomp_store32(g_esi, header(0x17FC, 1));
    recomp_store32(g_esi + 4, 5);
    recomp_store32(g_esi + 8, 0x40000000u | header(0x1818, 12));
    for (g_ecx = 0; g_ecx < 3; g_ecx++) {
        recomp_storef(g_esi + 12 + 16 * g_ecx, 320.0f);
        recomp_storef(g_esi + 16 + 16 * g_ecx, 240.0f);
        recomp_storef(g_esi + 20 + 16 * g_ecx, 0.0f);
        recomp_storef(g_esi + 24 + 16 * g_ecx, 1.0f);
    }
    recomp_store32(g_esi + 60, header(0x17FC, 1));
    recomp_store32(g_esi + 64, 0);
    g_esi = g_esi + 68;
    // The flip stall, or a no-operation in its place.
    g_eax = header(0x0100, 1);
    if (recomp_load32(W + 0x0C) == k_long_frames) g_eax = header(0x0130, 1);
    recomp_store32(g_esi, g_eax);
    recomp_store32(g_esi + 4, 0);
    recomp_store32(g_esi + 8, header(0x1D6C, 1));
    recomp_store32(g_esi + 12, 0);
    recomp_store32(g_esi + 16, header(0x1D70, 1));
    recomp_store32(g_esi + 20, k_value);
    g_esi = g_esi + 24;
    recomp_store32(W + 0x28, g_esi);  // the end: the jump back
    recomp_store32(g_esi, 0x20000000u | (g_edi & 0x1FFFFFFCu));
    // The semaphore handle's DMA object now names the scene's word.
    g_edx = recomp_load32(W + 0x00) + k_sem_at;
    g_ecx = g_edx & 0x7FFFFFFFu;
    recomp_store32(k_pramin + k_sem_object * 16, (g_ecx & 0xFFF) << 20);
    recomp_store32(k_pramin + k_sem_object * 16 + 8, g_ecx & 0xFFFFF000u);
    // The jump at the word the GPU stopped at, to the semaphore handle
    // named once before the frame.
    recomp_store32(g_ebx, 0x20000000u | ((g_edi - 8) & 0x1FFFFFFCu));
    recomp_store32(W + 0x14, recomp_load32(recomp_load32(k_KeTickCount)));
    for (g_ebp = 0; g_ebp < recomp_load32(W + 0x0C); g_ebp++) {
        // Frame n is due n x 1000 / 60 ms after the first.
        g_eax = g_ebp * 50 / 3;
        for (g_ecx = 0; g_ecx < k_pace_max_ms; g_ecx++) {
            if (recomp_load32(recomp_load32(k_KeTickCount)) - recomp_load32(W + 0x14) >= g_eax) break;
            recomp_push32(g_ecx);
            recomp_push32(g_eax);
            recomp_push32(W + 0x20);
            recomp_push32(0);
            recomp_push32(0);
            recomp_icall(recomp_load32(k_KeDelayExecutionThread), 0x000154F2);
            g_eax = recomp_pop32();
            g_ecx = recomp_pop32();
        }
        recomp_store32(recomp_load32(W + 0x00) + k_sem_at, 0);
        g_edx = recomp_load32(W + 0x2C) & 0x7FFFFFFFu;
        recomp_store32(k_dma_put, g_edx);
        g_ecx = k_dma_get;
        recomp_call(sub_00012780, 0x00012780, 0x00015510);
        if (g_eax != 1) break;
        g_edx = recomp_load32(W + 0x28) & 0x7FFFFFFFu;
        recomp_store32(k_dma_put, g_edx);
        g_ecx = k_dma_get;
        recomp_call(sub_00012780, 0x00012780, 0x00015524);
        if (g_eax != 1) break;
        g_ecx = recomp_load32(W + 0x00) + k_sem_at;
        g_edx = k_value;
        recomp_call(sub_00012780, 0x00012780, 0x00015534);
        if (g_eax != 1) break;
        recomp_store32(W + 0x10, g_ebp + 1);
    }
    // The GPU stands at the frame's jump back, whatever it walked.
    recomp_store32(P + 0x78, recomp_load32(W + 0x04));
    recomp_store32(P + 0x88, recomp_load32(W + 0x28) - recomp_load32(W + 0x04));
    if (recomp_load32(W + 0x10) == recomp_load32(W + 0x0C)) recomp_store32(W + 0x1C, 1);
free_surface:
    recomp_push32(recomp_load32(W + 0x08));
    recomp_icall(recomp_load32(k_MmFreeContiguousMemory), 0x0001554C);
free_block:
    recomp_push32(recomp_load32(W + 0x00));
    recomp_icall(recomp_load32(k_MmFreeContiguousMemory), 0x00015558);
done:
    g_ecx = k_text_window_not;
    if (recomp_load32(W + 0x1C) == 1) {
        g_ecx = k_text_window;
        recomp_store32(k_result, 1);
    }
    recomp_call(sub_00012380, 0x00012380, 0x0001556C);
    g_ebp = recomp_pop32();
    g_ebx = recomp_pop32();
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}
