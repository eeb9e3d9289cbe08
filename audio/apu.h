// The MCPX audio processing unit behind its register window: the one device
// record, its register file with the registers that act, the interrupt rule
// the kernel polls, and the voice processor's method port.
#pragma once

#include "platform/sync.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t k_apu_voices = 256;
inline constexpr uint32_t k_apu_hrtf_entries = 128;
inline constexpr uint32_t k_apu_bins = 32;
inline constexpr uint32_t k_apu_frame_samples = 32;
inline constexpr uint32_t k_apu_decode_frames = 128;       // a voice's decode buffer
inline constexpr uint32_t k_apu_block_frames = 65;         // a decoded ADPCM block: the header's frame and 64
inline constexpr uint32_t k_apu_sub_blocks = 8;            // frames of the output block
inline constexpr uint32_t k_apu_register_cells = 0x20000;  // one cell per byte offset
inline constexpr uint32_t k_apu_pio_base = 0x20000;        // the method port
inline constexpr uint32_t k_apu_pio_end = 0x30000;

// Registers with effects (offsets in the register file).
inline constexpr uint32_t ISTS = 0x1000;
inline constexpr uint32_t IEN = 0x1004;
inline constexpr uint32_t FECTL = 0x1100;
inline constexpr uint32_t FE_VOICE = 0x1110;
inline constexpr uint32_t FE_INSERT_AFTER = 0x1118;
inline constexpr uint32_t FE_NOTIFY_BASE = 0x115C;
inline constexpr uint32_t FE_METHOD = 0x1300;
inline constexpr uint32_t FE_PARAM = 0x1304;
inline constexpr uint32_t FE_MEM_ADDR = 0x1324;
inline constexpr uint32_t FE_MEM_DATA = 0x1334;
inline constexpr uint32_t FE_TRAP_CTL = 0x1504;
inline constexpr uint32_t SECTL = 0x2000;
inline constexpr uint32_t TIMER_100NS = 0x200C;
inline constexpr uint32_t VOICE_BASE = 0x202C;
inline constexpr uint32_t SGE_BASE = 0x2030;
inline constexpr uint32_t SSL_BASE = 0x2034;
inline constexpr uint32_t LIST1_TOP = 0x2054, LIST1_CUR = 0x2058, LIST1_NEXT = 0x205C;
inline constexpr uint32_t LIST2_TOP = 0x2060, LIST2_CUR = 0x2064, LIST2_NEXT = 0x2068;
inline constexpr uint32_t LIST3_TOP = 0x206C, LIST3_CUR = 0x2070, LIST3_NEXT = 0x2074;

inline constexpr uint32_t k_fe_mode_mask = 0xE0;  // FECTL bits 5-7: 0 free-running, 0xE0 trapped, else halted
inline constexpr uint32_t k_sectl_xcnt = 0x18;    // SECTL bits 3-4: the title started the processors
inline constexpr uint32_t k_ists_notify = 0x60;   // set by every voice notification
inline constexpr uint32_t k_ists_fe_mode = 0x10;
inline constexpr uint32_t k_ists_pending = 0x01;

// The three voice lists' registers, list 1 first.
struct voice_list_row {
    uint32_t top, cur, next;
};
inline constexpr voice_list_row voice_list_regs[3] = {
    {LIST1_TOP, LIST1_CUR, LIST1_NEXT},
    {LIST2_TOP, LIST2_CUR, LIST2_NEXT},
    {LIST3_TOP, LIST3_CUR, LIST3_NEXT},
};

// One HRTF entry as the coefficient methods fill it.
struct hrtf_entry {
    float left[31];
    float right[31];
    float itd;
};

// Which decoded ADPCM block a voice keeps: the APU addresses of its first
// and last words, its size in bytes (0: none) and the unit's data epoch
// when it was decoded. Zero-filled: no block.
struct apu_block_id {
    uint32_t first, last, size, epoch;
};

// One filter channel of a voice.
struct voice_filter_channel {
    float f, q, gain;
    float high, band, low;
};

// What the unit keeps of a voice on the host side: its filter, the latched
// HRTF target, and the resampler's decode buffer and position.
struct voice_host_state {
    voice_filter_channel filter[2];
    hrtf_entry hrtf_target;
    float hrtf_history[2][31];
    float decode[k_apu_decode_frames][2];
    // The ADPCM block the fetch decoded last, kept from one fetch to the
    // next, so that a block of 64 frames is decoded once however many
    // batches take frames of it (block_id says which block it is).
    float block[k_apu_block_frames][2];
    apu_block_id block_id;
    int32_t fill;
    int32_t read_index;
    float previous[2], next[2];
    float phase;
    uint8_t primed;
    // The end of the data that the fetch has reached and whose notice waits
    // until the last frame fetched has been mixed (k_data_goes_on: none);
    // no frame is fetched meanwhile.
    uint8_t data_end;
    // `next` holds the data's last frame a second time: the interval after
    // the last frame, which the resampler plays as that frame.
    uint8_t tail;
};

// What a voice's data end does once its last frame has been heard: a
// buffer without a loop goes off; a stream's slot that had no successor
// raises its notification (k_data_end_slot + the slot).
enum : uint8_t { k_data_goes_on = 0, k_data_end_off = 1, k_data_end_slot = 2 };

// A field that methods write on guest threads while the frame thread reads
// it (the stream slots, the headrooms, the HRTF bins): every access of it
// is a relaxed atomic one.
template <typename T>
T apu_shared(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}
template <typename T>
void apu_shared_set(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// Per voice, the two stream slots (A and B) and where the stream stands.
// The slot methods write base and count under the unit's lock, VOICE_ON
// resets current and segment under it; base, count and current are also
// read without it (apu_shared).
struct ssl_slot {
    uint32_t base;
    uint8_t count;
};
struct ssl_slot_state {
    ssl_slot slot[2];
    int32_t current;  // 0 or 1
    int32_t segment;
};

// The output side's state, the frame thread's (under the unit's lock): the
// frame counter (its low three bits pick the sub-block this frame renders
// into), the pacing's figures and clock, and the block the output ring gets
// every eighth frame. The frame thread also stores the counter as a relaxed
// atomic (apu_shared_set), so that others may read how far it is without
// the lock (apu_shared).
struct apu_output_state {
    uint32_t frame_counter;
    uint32_t wait_total_us;      // spent in pacing waits in the statistics window
    uint32_t window_frames;      // rendered frames in the frames-per-second window
    uint64_t window_start_ms;    // 0 before the first
    uint64_t clock_deadline_us;  // the next frame's start in clock pacing, 0 when not pacing by the clock
    int16_t block[k_apu_sub_blocks][k_apu_frame_samples][2];
};

// The 32 mix bins of one frame.
using mcpx_mix_bins = float[k_apu_bins][k_apu_frame_samples];

struct MCPXAPUState {
    uint8_t shutdown;
    HANDLE thread;          // the frame thread
    CRITICAL_SECTION lock;  // the APU lock, recursive
    CONDITION_VARIABLE wake;
    CONDITION_VARIABLE parked_cond;
    uint8_t pause;   // under the APU lock
    uint8_t parked;  // under the APU lock
    uint8_t* ram;    // host address of guest 0x80000000
    voice_host_state voice_host[k_apu_voices];
    uint32_t ssl_index;
    ssl_slot_state ssl_slots[k_apu_voices];
    uint8_t hrtf_headroom;
    uint8_t hrtf_bins[4];
    uint8_t bin_headroom[k_apu_bins];
    // Set and cleared under the APU lock; read without it by the methods
    // that bracket themselves with a lock.
    std::atomic<uint64_t> voice_locks[k_apu_voices / 64];
    uint32_t hrtf_current;
    hrtf_entry hrtf[k_apu_hrtf_entries];
    uint32_t sge_index;
    uint32_t sge_index_2;
    // Guest threads, the frame thread and the kernel's poll share the cells:
    // every access is a relaxed atomic one on the cell.
    uint32_t regs[k_apu_register_cells];
    apu_output_state output;
    // Moves on with every method that changes where a voice's data lies
    // or where it plays (VOICE_ON, the format, ba, the loop, cbo, ebo, the
    // stream slots, the SSL and SGE tables): a decoded block kept from
    // before is then decoded again.
    std::atomic<uint32_t> data_epoch;
    // The voices the frame has processed since creation, a bit each (the
    // frame thread's).
    uint64_t voices_processed[k_apu_voices / 64];
};

extern uint8_t* g_apu_ram_ptr;
extern int g_apu_window_only;
// The unit, for the host mixer and the status line; null before creation
// and after the shutdown.
extern std::atomic<MCPXAPUState*> g_state;
// The unit as the routers and the kernel see it (set by start-up, cleared
// first by the shutdown).
extern std::atomic<MCPXAPUState*> g_apu_state;

// Creates the unit over the contiguous window (ram = host address of guest
// 0x80000000) with its output and its frame thread; null when it cannot be
// allocated. When it returns the frame thread has parked once and been told
// to run (with RECOMP_APU_START_PAUSED it stays parked until the title
// starts the processors).
MCPXAPUState* mcpx_apu_init_standalone(uint8_t* ram);
// Stops the frame thread and the output; the record stays allocated (a
// router may still hold it) but is no longer the unit. Nothing in a run
// calls it.
void mcpx_apu_shutdown(MCPXAPUState* state);
// Creation and shutdown hooks of the voice processor and the DSP stage.
void mcpx_apu_vp_init(MCPXAPUState* state);
void mcpx_apu_vp_finalize(MCPXAPUState* state);
void mcpx_apu_dsp_init(MCPXAPUState* state);

// The frame thread's body (frame_thread.cpp).
DWORD mcpx_apu_frame_thread(void* state);

// What a pass of the frame thread does, from what it reads at the pass's
// start: park (paused, no tone, no mixer voice), idle (the front end
// halted: doorbells and a 1 ms wait), re-send the block as it is, or render.
enum apu_pass_kind { k_pass_park, k_pass_idle, k_pass_resend, k_pass_render };
struct apu_pass_inputs {
    bool pause, tone, mixer_voices;
    uint32_t fe_mode;               // FECTL & 0xE0
    uint32_t xcnt;                  // SECTL & 0x18
    long run_trapped, trap_resend;  // RECOMP_APU_RUN_TRAPPED, RECOMP_APU_TRAP_RESEND
};
apu_pass_kind mcpx_apu_pass_kind(const apu_pass_inputs& in);

// Clock pacing's figures since the last statistics line.
extern std::atomic<int> g_apu_throttle_resets;
extern std::atomic<uint64_t> g_apu_throttle_lost_us;

// The unit's one-line status: its length, at most size - 1 ("no APU"
// without a unit).
int mcpx_apu_debug_line(char* buffer, size_t size);
// Hooks around a frame for debugging; they do nothing.
void mcpx_debug_begin_frame();
void mcpx_debug_end_frame();

uint32_t mcpx_apu_mmio_read(MCPXAPUState* state, uint32_t offset, int width);
void mcpx_apu_mmio_write(MCPXAPUState* state, uint32_t offset, uint32_t value, int width);
void mcpx_apu_write(MCPXAPUState* state, uint32_t offset, uint32_t value);
uint32_t mcpx_apu_read(MCPXAPUState* state, uint32_t offset);
uint32_t mcpx_apu_vp_read(uint32_t pio_offset);
void mcpx_apu_vp_write(MCPXAPUState* state, uint32_t pio_offset, uint32_t value);
void mcpx_apu_dispatch_mmio(MCPXAPUState* state, uint32_t offset, uint32_t value, uint32_t unused, int write);
int mcpx_apu_irq_pending_global();
int mcpx_apu_irq_pending(MCPXAPUState* state);

// The register cells, as the unit itself reads and writes them.
uint32_t apu_reg(const MCPXAPUState* state, uint32_t offset);
void apu_reg_set(MCPXAPUState* state, uint32_t offset, uint32_t value);
uint32_t apu_reg_or(MCPXAPUState* state, uint32_t offset, uint32_t bits);
uint32_t apu_reg_and(MCPXAPUState* state, uint32_t offset, uint32_t bits);
// The monotonic clock in 100 ns units, cut to 32 bits.
uint32_t apu_timer_100ns();

// The voice processor's methods (fe_method.cpp).
void fe_method(MCPXAPUState* state, uint32_t offset, uint32_t data);
void voice_lock(MCPXAPUState* state, uint32_t voice, int set);
void voice_off(MCPXAPUState* state, uint32_t voice);
void hrtf_filter_set_target_params(voice_host_state* host, const hrtf_entry& entry, float itd);
void mcpx_apu_vp_reset(MCPXAPUState* state);
// Raises notification `index` of a voice: its record's two flag bytes and
// ISTS bits 5 and 6.
void voice_notify(MCPXAPUState* state, uint32_t voice, uint32_t index);
// With RECOMP_APU_TRACE, the method counts at most every 2 s.
void apu_trace_counts();

// The voice processor's frame (vp_frame.cpp): the three lists into the
// bins, with the APU lock held on the frame thread.
void mcpx_apu_vp_frame(MCPXAPUState* state, mcpx_mix_bins& bins);
// Advances one envelope of a voice by one frame: its level 0..1.
float voice_step_envelope(MCPXAPUState* state, uint32_t voice, uint32_t attack_word, uint32_t decay_word,
                          uint32_t release_word, uint32_t level_word, uint32_t counter_mask, uint32_t state_mask);

// The sample fetch (voice_fetch.cpp): up to n stereo frames of a voice's
// data, the frames written, or -1 when the voice is paused, turned off
// here, a stream waiting for segments, or past the end of its data (whose
// notice then waits for voice_end_heard).
int voice_get_samples(MCPXAPUState* state, uint32_t voice, float (*out)[2], int n);
// The frame has mixed the last frame the fetch gave before its data ended:
// the end takes effect now (the voice goes off, or the stream's finished
// slot is notified and the stream starts over with what follows).
void voice_end_heard(MCPXAPUState* state, uint32_t voice);
// The APU address of a buffer offset through the page table at sge_base.
uint32_t get_data_ptr(uint32_t sge_base, uint32_t offset);
// One IMA ADPCM block of 36 bytes per channel (size bytes, at most two
// channels) into 64 frames of each channel: false, and silence, for a bad
// header.
bool adpcm_decode_block(const uint8_t* block, uint32_t size, float (*out)[2]);

// The DSP stage (dsp.cpp).
void mcpx_apu_update_dsp_preference(MCPXAPUState* state);
void mcpx_apu_dsp_ack_add(uint32_t value);
void mcpx_apu_dsp_ack_tick(MCPXAPUState* state);
void mcpx_apu_dsp_frame(MCPXAPUState* state, mcpx_mix_bins& bins);
void dsp_ack_init();
// The doorbells held (for tests and reports); -1 before the table loads.
int mcpx_apu_dsp_doorbell_count();
uint32_t mcpx_apu_dsp_doorbell(int index);

// Statistics: the method counters and the voice events.
extern std::atomic<uint32_t> g_apu_fe_total, g_apu_fe_on, g_apu_fe_off, g_apu_fe_cfg, g_apu_fe_other;
extern std::atomic<uint64_t> g_apu_voice_offs, g_apu_notifies;
extern std::atomic<uint64_t> g_apu_voices_seen, g_apu_stream_voices, g_apu_voices_paused, g_apu_notify_ssl,
    g_apu_notify_persist, g_apu_seg_done;
// ADPCM blocks the fetch has decoded.
extern std::atomic<uint64_t> g_apu_blocks_decoded;
