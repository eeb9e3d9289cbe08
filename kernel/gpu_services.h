// The kernel's side of the GPU: the small service layer between the game
// and the graphics core's threads, which see the game only through guest
// memory and the NV2A register aperture (plain guest memory at 0xFD000000).
// Here are the kick that wakes the GPU thread when the game has written new
// push-buffer work, the registrations of the guest words the GPU thread
// keeps in step (fence and counter mirrors, frame counters) and of the
// displayed framebuffer, the acknowledgement of interrupt bits no handler of
// the game clears, and the queue of software methods, which the GPU thread
// fills and the kernel timer thread raises as interrupts for the game.
#pragma once

#include <atomic>
#include <cstdint>

// Register words of the aperture (guest addresses).
inline constexpr uint32_t k_nv2a_pmc_intr = 0xFD000100;     // 0x1000 PGRAPH, 0x01000000 PCRTC pending
inline constexpr uint32_t k_nv2a_pgraph_intr = 0xFD400100;  // 0x100000 software method
inline constexpr uint32_t k_nv2a_pgraph_trap = 0xFD400108;
inline constexpr uint32_t k_nv2a_pgraph_method = 0xFD400704;
inline constexpr uint32_t k_nv2a_pgraph_data = 0xFD400708;
inline constexpr uint32_t k_nv2a_pcrtc_intr = 0xFD600100;  // 0x1 vertical blank
inline constexpr uint32_t k_pmc_pgraph = 0x1000, k_pmc_pcrtc = 0x01000000;
inline constexpr uint32_t k_pgraph_software_method = 0x100000;
inline constexpr uint32_t k_pcrtc_vblank = 0x1;
// A vertical blank the kernel raised and the game has not acknowledged.
inline constexpr uint32_t k_pcrtc_kernel_raised = 0x40000000;

// The kick: wakes the GPU thread's push-buffer loop (RECOMP_NV2A_KICK, a
// number, default 1; 0 turns kicks and hurries off).
void xbox_nv2a_kick();
// Stores the hurry value; a non-zero value also kicks.
void xbox_nv2a_hurry(int on);
// The GPU thread's side: waits up to the microseconds for a kick unless one
// is pending already, then clears it; whether a kick came.
bool xbox_nv2a_kick_wait(uint32_t microseconds);
int xbox_nv2a_hurry_value();
bool xbox_nv2a_kick_on();

// Registrations, made at start-up: 0, or -1 when 4 of the kind are
// registered. Rows are {address of a word holding the device's address,
// offset, offset}.
int xbox_Nv2aMirrorFence(uint32_t device, uint32_t put_offset, uint32_t fence_offset);
int xbox_Nv2aMirrorCounter(uint32_t device, uint32_t source_offset, uint32_t target_offset);
int xbox_Nv2aFrameCounter(uint32_t device, uint32_t counter_offset);
struct nv2a_mirror_row {
    uint32_t device, first, second;  // a frame counter's second is 0
};
// The rows of a kind (0 fence, 1 counter, 2 frame counter) for the GPU
// thread: how many, copied to rows (room for 4).
enum nv2a_mirror_kind { k_mirror_fence = 0, k_mirror_counter = 1, k_mirror_frame = 2 };
int xbox_nv2a_mirrors(nv2a_mirror_kind kind, nv2a_mirror_row* rows);

// The displayed framebuffer as AvSetDisplayMode gives it.
void xbox_SetDisplayFramebuffer(uint32_t address, uint32_t pitch);
uint32_t xbox_GetDisplayFramebuffer(uint32_t* pitch);

// Clears pending vertical-blank and graphics interrupt bits that no handler
// of the game acknowledges, on the aperture at the host address: 1 when
// vertical-blank bits were cleared. A blank the kernel raised and the game
// has not handled yet is left alone.
int vblank_intr_tick(uint8_t* aperture);
// The frame pacer's tick: the acknowledge on the address space's aperture,
// and the time of it.
void xbox_nv2a_vblank_service();
// Milliseconds of the latest acknowledge pass (the GPU thread's or the
// pacer's).
extern std::atomic<uint64_t> g_nv2a_ack_top_ms;

// How interrupts are acknowledged: as before (RECOMP_PGRAPH_ACK is 1, read
// once), and whether the game's own PGRAPH handler acknowledges PGRAPH
// interrupts, which follows the registration below whenever it comes.
bool xbox_nv2a_pgraph_as_before();
bool xbox_nv2a_pgraph_owned();
// Whether the game acknowledges PGRAPH interrupts itself; asked of the
// game-specific patches through this hook when it is registered (absent:
// it does not). The acknowledge and the software-method queue follow it
// from then on.
void xbox_nv2a_set_title_acks_pgraph(int (*acks)());

// Software methods: the GPU thread queues them (method 0x100 with a
// non-zero parameter); returns whether the game acknowledges PGRAPH itself.
int xbox_nv2a_software_method(uint32_t subchannel, uint32_t parameter);
// The game's PGRAPH handler has handled the one in flight.
void xbox_nv2a_software_method_done();
int xbox_nv2a_swm_in_flight();
void xbox_nv2a_swm_stats(uint64_t* raised, uint64_t* dropped);
// The timer thread's side: the oldest entry when none is in flight, and
// the mark that it has been raised (it stays queued until done).
bool xbox_nv2a_swm_next(uint32_t* subchannel, uint32_t* parameter);
void xbox_nv2a_swm_mark_in_flight();
