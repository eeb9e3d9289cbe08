// Test title, ring scene: the title's first push buffer. It reads its scene
// file from the disc (D:\MEDIA\RING\RING.PBS) into a pool block, loads the
// image into contiguous memory with the relocations applied for where it
// landed, describes its semaphore words to the GPU (the hash-table entry of
// its semaphore handle, the DMA object behind it, the channel word) and
// publishes the ring in six steps by storing DMA_PUT, each time waiting
// until DMA_GET has caught up and the step's semaphore word holds a value.
// Four of the steps go round the ring through the jump at its end, twice.
//
// The scene file (little-endian words): "VPBS", version 1, the base it was
// resolved for, the image size, the counts of words, relocations, blocks
// and labels; the words; the relocations {word, kind, target offset}; per
// block {offset, size, alignment, stored bytes n, name length L}, the name
// and the n bytes, each padded to 4; per label {offset, name length L}, the
// name padded to 4. The title trusts its own data's order: its first block
// is the semaphore words, its labels are lap, half, lap_end (then those of
// the called part).
//
// The block (P = 0x255000): +0x00 the open's area (string, attributes,
// status block, handle), +0x20 the path, +0x40 the read's offset, +0x48 its
// status block, +0x50 a 1 ms interval, +0x58 the pool block, +0x5C the bytes
// read, +0x60 the ring's block, +0x64 the image size, +0x68 the semaphore
// words, +0x78 the image, +0x7C where the loader places an image (0: in a
// block of its own, with 64 KB of room after the image),
// +0x6C the loader's result, +0x70 the steps done, +0x74 the scene's
// result (1 when it held), +0x80 the labels' offsets (eight at most), +0xA0 the
// value each step saw.
#include "core/translated.h"
#include "generated/recomp_funcs.h"

namespace {

constexpr uint32_t P = 0x00255000;
constexpr uint32_t k_NtClose = 0x001C400C, k_KeDelayExecutionThread = 0x001C4068, k_NtReadFile = 0x001C4070,
                   k_ExAllocatePoolWithTag = 0x001C408C, k_ExFreePool = 0x001C4090,
                   k_MmAllocateContiguousMemory = 0x001C4094, k_MmFreeContiguousMemory = 0x001C4098;
// The GPU's registers, its hash table's word and instance memory.
constexpr uint32_t k_dma_put = 0xFD800040, k_dma_get = 0xFD800044, k_ramht = 0xFD002210, k_channel = 0xFD003204,
                   k_pramin = 0xFD700000;
constexpr uint32_t k_sem_handle = 0x12345678, k_sem_slot = 0xBA, k_sem_object = 0x100;
constexpr uint32_t k_value_a = 0x5EA0000A, k_value_b = 0x5EA0000B;
constexpr uint32_t k_file_max = 0x4000, k_image_max = 0x10000, k_wait_ms = 3000, k_steps = 6, k_image_at = 0x100,
                   k_room = 0x20000;

// A scene file's variable part, padded to 4.
uint32_t padded(uint32_t n) { return (n + 3) & 0xFFFFFFFCu; }

}  // namespace

// 00012700: the ring scene.
void sub_00012700() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    recomp_push32(g_ebx);
    recomp_store32(P + 0x20, 0x4D5C3A44);  // "D:\MEDIA\RING\RING.PBS"
    recomp_store32(P + 0x24, 0x41494445);
    recomp_store32(P + 0x28, 0x4E49525C);
    recomp_store32(P + 0x2C, 0x49525C47);
    recomp_store32(P + 0x30, 0x502E474E);
    recomp_store32(P + 0x34, 0x00005342);
    recomp_store64(P + 0x40, 0);
    recomp_store64(P + 0x50, uint64_t(-10000LL));
    recomp_store32(P + 0x60, 0);
    recomp_store32(P + 0x6C, 0);
    recomp_store32(P + 0x70, 0);
    recomp_store32(P + 0x74, 0);
    // ExAllocatePoolWithTag(4000h, 'Ring')
    recomp_push32(0x676E6952);
    recomp_push32(k_file_max);
    recomp_icall(recomp_load32(k_ExAllocatePoolWithTag), 0x0001271B);
    recomp_store32(P + 0x58, g_eax);
    if (g_eax == 0) goto done;
    // The open (FILE_OPEN, synchronous, not a folder) and the read.
    recomp_push32(0x60);
    recomp_push32(1);
    recomp_push32(0x80100000);
    recomp_push32(22);
    recomp_push32(P + 0x20);
    recomp_push32(P);
    recomp_call(sub_00011400, 0x00011400, 0x00012738);
    if (g_eax != 0) goto free_pool;
    recomp_push32(P + 0x40);
    recomp_push32(k_file_max);
    recomp_push32(recomp_load32(P + 0x58));
    recomp_push32(P + 0x48);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(recomp_load32(P + 0x1C));
    recomp_icall(recomp_load32(k_NtReadFile), 0x0001275C);
    g_esi = g_eax;
    recomp_store32(P + 0x5C, recomp_load32(P + 0x4C));
    recomp_push32(recomp_load32(P + 0x1C));
    recomp_icall(recomp_load32(k_NtClose), 0x0001276A);
    if (g_esi != 0) goto free_pool;
    recomp_store32(P + 0x7C, 0);
    recomp_call(sub_00012800, 0x00012800, 0x00012774);
    recomp_store32(P + 0x6C, g_eax);
    if (g_eax != 1) goto free_ring;
    // The semaphore handle's entry in a 4 KB hash table at instance block
    // 1, channel 0, naming the DMA object at instance address 100h x 16,
    // whose base is the semaphore words' physical address.
    g_ebx = recomp_load32(P + 0x68) & 0x7FFFFFFFu;
    recomp_store32(k_ramht, 1u << 4);
    recomp_store32(k_channel, 0);
    recomp_store32(k_pramin + 0x10000 + k_sem_slot * 8, k_sem_handle);
    recomp_store32(k_pramin + 0x10000 + k_sem_slot * 8 + 4, 0x80000000u | k_sem_object);
    recomp_store32(k_pramin + k_sem_object * 16, (g_ebx & 0xFFF) << 20);
    recomp_store32(k_pramin + k_sem_object * 16 + 8, g_ebx & 0xFFFFF000u);
    // The ring's start is the first put the GPU sees.
    g_edi = recomp_load32(P + 0x78) & 0x7FFFFFFFu;
    g_edx = g_edi + recomp_load32(P + 0x80);
    recomp_store32(k_dma_put, g_edx);
    g_ecx = k_dma_get;
    recomp_call(sub_00012780, 0x00012780, 0x000127A4);
    if (g_eax != 1) goto free_ring;
    for (g_esi = 0; g_esi < k_steps; g_esi++) {
        // Odd steps end at the half (the first semaphore word), even ones
        // at the lap's end (the second).
        g_ebx = recomp_load32(P + 0x68) + 4 * (g_esi & 1);
        recomp_store32(g_ebx, 0);
        g_edx = g_edi + recomp_load32(P + 0x84 + 4 * (g_esi & 1));
        recomp_store32(k_dma_put, g_edx);
        g_ecx = k_dma_get;
        recomp_call(sub_00012780, 0x00012780, 0x000127D0);
        if (g_eax != 1) break;
        g_ecx = g_ebx;
        recomp_call(sub_000127C0, 0x000127C0, 0x000127DA);
        if (g_eax != 1) break;
        recomp_store32(P + 0xA0 + 4 * g_esi, recomp_load32(g_ebx));
        recomp_store32(P + 0x70, g_esi + 1);
    }
    if (recomp_load32(P + 0x70) == k_steps) {
        g_eax = 1;
        for (g_esi = 0; g_esi < k_steps; g_esi++)
            if (recomp_load32(P + 0xA0 + 4 * g_esi) != ((g_esi & 1) ? k_value_b : k_value_a)) g_eax = 0;
        recomp_store32(P + 0x74, g_eax);
    }
free_ring:
    // A ring the GPU walked to its end stays for the batches scene, which
    // continues from its last word and frees it.
    if (recomp_load32(P + 0x60) != 0 && recomp_load32(P + 0x74) != 1) {
        recomp_push32(recomp_load32(P + 0x60));
        recomp_icall(recomp_load32(k_MmFreeContiguousMemory), 0x00012818);
    }
free_pool:
    recomp_push32(recomp_load32(P + 0x58));
    recomp_icall(recomp_load32(k_ExFreePool), 0x00012824);
done:
    g_ebx = recomp_pop32();
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}

// 00012780: waits up to 3 s, a millisecond at a time, until the word at
// ECX equals EDX; EAX is 1 when it did, else 0.
void sub_00012780() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    recomp_push32(g_ebx);
    g_edi = g_ecx;
    g_ebx = g_edx;
    g_eax = 0;
    for (g_esi = 0; g_esi < k_wait_ms; g_esi++) {
        if (recomp_load32(g_edi) == g_ebx) {
            g_eax = 1;
            break;
        }
        recomp_push32(P + 0x50);
        recomp_push32(0);
        recomp_push32(0);
        recomp_icall(recomp_load32(k_KeDelayExecutionThread), 0x000127A2);
        g_eax = 0;
    }
    g_ebx = recomp_pop32();
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}

// 000127C0: the same wait, until the word at ECX is not 0 (the game's
// player-variable set in the game; the override runs first).
void sub_000127C0_gen() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    g_edi = g_ecx;
    g_eax = 0;
    for (g_esi = 0; g_esi < k_wait_ms; g_esi++) {
        if (recomp_load32(g_edi) != 0) {
            g_eax = 1;
            break;
        }
        recomp_push32(P + 0x50);
        recomp_push32(0);
        recomp_push32(0);
        recomp_icall(recomp_load32(k_KeDelayExecutionThread), 0x000127E2);
        g_eax = 0;
    }
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}

// 00012800: the loader. Checks the file's header against the bytes read,
// allocates contiguous memory for the image, zeroes it, copies the words
// and the blocks' bytes in, notes the first block's address and the
// labels' offsets, and writes every relocated word anew for the image's
// address. EAX is 1 when the image is in place, else 0.
void sub_00012800() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    recomp_push32(g_ebx);
    recomp_push32(g_ebp);
    g_esi = recomp_load32(P + 0x58);
    g_ebp = recomp_load32(P + 0x5C);  // the bytes read
    g_eax = 0;
    if (g_ebp < 32 || recomp_load32(g_esi) != 0x53425056 || recomp_load32(g_esi + 4) != 1) goto out;
    g_ebx = recomp_load32(g_esi + 12);  // the image size
    g_ecx = recomp_load32(g_esi + 16);  // the words
    if (g_ebx == 0 || g_ebx > k_image_max || g_ecx > g_ebx / 4 || recomp_load32(g_esi + 24) == 0 ||
        recomp_load32(g_esi + 20) > k_file_max / 12 || 32 + 4 * g_ecx + 12 * recomp_load32(g_esi + 20) > g_ebp)
        goto out;
    // The image lies 256 bytes into its block: the GPU takes the first put
    // it sees as where it stands, and a put of 0 is no put at all. Room for
    // a stream that follows on from this one stays after it. A caller that
    // names a place at +0x7C owns the memory there: no block is made.
    recomp_store32(P + 0x64, g_ebx);
    g_edi = recomp_load32(P + 0x7C);
    if (g_edi == 0) {
        recomp_push32(g_ebx + k_image_at + k_room);
        recomp_icall(recomp_load32(k_MmAllocateContiguousMemory), 0x0001283A);
        recomp_store32(P + 0x60, g_eax);
        if (g_eax == 0) goto out;
        g_edi = g_eax + k_image_at;
    }
    recomp_store32(P + 0x78, g_edi);
    for (g_ecx = 0; g_ecx < g_ebx; g_ecx += 4) recomp_store32(g_edi + g_ecx, 0);
    g_edx = recomp_load32(g_esi + 16);
    for (g_ecx = 0; g_ecx < g_edx; g_ecx++) recomp_store32(g_edi + 4 * g_ecx, recomp_load32(g_esi + 32 + 4 * g_ecx));
    // The blocks, then the labels, after the relocations.
    g_edx = g_esi + 32 + 4 * recomp_load32(g_esi + 16) + 12 * recomp_load32(g_esi + 20);
    for (g_ecx = 0; g_ecx < recomp_load32(g_esi + 24); g_ecx++) {
        g_eax = recomp_load32(g_edx);  // its offset
        if (g_eax > g_ebx || recomp_load32(g_edx + 12) > g_ebx - g_eax) goto out;
        if (g_ecx == 0) recomp_store32(P + 0x68, g_edi + g_eax);
        g_ebx = g_edx + 20 + padded(recomp_load32(g_edx + 16));  // the stored bytes
        for (uint32_t i = 0; i < recomp_load32(g_edx + 12); i++)
            recomp_store8(g_edi + g_eax + i, recomp_load8(g_ebx + i));
        g_edx = g_ebx + padded(recomp_load32(g_edx + 12));
        g_ebx = recomp_load32(P + 0x64);
    }
    for (g_ecx = 0; g_ecx < recomp_load32(g_esi + 28); g_ecx++) {
        if (g_ecx < 8) recomp_store32(P + 0x80 + 4 * g_ecx, recomp_load32(g_edx));
        g_edx = g_edx + 8 + padded(recomp_load32(g_edx + 4));
    }
    g_eax = 0;
    if (g_edx > g_esi + g_ebp || recomp_load32(g_esi + 28) < 3) goto out;
    // The relocations: each word encodes its target's new address.
    g_edx = g_esi + 32 + 4 * recomp_load32(g_esi + 16);
    for (g_ebp = 0; g_ebp < recomp_load32(g_esi + 20); g_ebp++, g_edx += 12) {
        g_ecx = recomp_load32(g_edx);  // the word
        if (g_ecx >= recomp_load32(g_esi + 16)) goto out;
        g_ebx = g_edi + recomp_load32(g_edx + 8);  // the target's address
        switch (recomp_load32(g_edx + 4)) {
        case 1: g_eax = 0x20000000u | (g_ebx & 0x1FFFFFFCu); break;  // jump
        case 2: g_eax = (g_ebx & 0x7FFFFFFCu) | 1; break;            // old jump
        case 3: g_eax = (g_ebx & 0x0FFFFFFCu) | 2; break;            // call
        case 4: g_eax = g_ebx; break;                                // address
        case 5: g_eax = g_ebx & 0x7FFFFFFFu; break;                  // offset
        default: g_eax = 0; goto out;
        }
        recomp_store32(g_edi + 4 * g_ecx, g_eax);
    }
    g_eax = 1;
out:
    g_ebp = recomp_pop32();
    g_ebx = recomp_pop32();
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}
