// The sample fetch: a voice's source frames out of guest memory, as PCM of
// four sample sizes or as IMA ADPCM blocks, from a buffer mapped page by
// page or from a stream's chain of segments, with the end of the data
// (loop, next segment, stop) and the notifications that tell the game.
#include "audio/apu.h"

#include "audio/apu_diag.h"
#include "audio/apu_memory.h"
#include "audio/voice_access.h"
#include "audio/voice_record.h"

#include <algorithm>
#include <cstring>

std::atomic<uint64_t> g_apu_voices_seen{0}, g_apu_stream_voices{0}, g_apu_voices_paused{0}, g_apu_notify_ssl{0},
    g_apu_notify_persist{0}, g_apu_seg_done{0};
std::atomic<uint64_t> g_apu_blocks_decoded{0};

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

constexpr uint32_t k_container_adpcm = 2;
constexpr uint32_t k_adpcm_channel_bytes = 36;
// The area a block is loaded into: two channels. A larger block size
// (samples per block field above 1) comes from guest data and is cut here.
constexpr uint32_t k_adpcm_area = 2 * k_adpcm_channel_bytes;
constexpr uint32_t k_adpcm_block_frames = 64;
constexpr uint32_t k_ssl_entry = 8;
constexpr uint32_t k_page_bits = 12, k_page_mask = 0xFFF;

constexpr int16_t k_ima_step[89] = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr int8_t k_ima_index[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

uint32_t container_bytes(uint32_t code) {
    constexpr uint32_t bytes[4] = {1, 2, 2, 4};  // code 2 is the ADPCM block; as PCM it counts two bytes
    return bytes[code & 3];
}

constexpr uint32_t k_sample_width[4] = {1, 2, 4, 4};
constexpr uint32_t k_page_size = k_page_mask + 1;

template <uint32_t Size>
float convert_raw(uint32_t raw) {
    if constexpr (Size == 0)
        return float(int(raw & 0xFF) - 128) * (1.0f / 128.0f);
    else if constexpr (Size == 1)
        return float(int16_t(uint16_t(raw))) * (1.0f / 32768.0f);
    else
        return float(int32_t(Size == 2 ? raw << 8 : raw)) * (1.0f / 2147483648.0f);
}

// A sample of guest memory the game may be writing (a streaming buffer).
template <uint32_t Size>
float convert(const uint8_t* p) {
    if constexpr (Size == 0)
        return convert_raw<0>(apu_device_read<uint8_t>(p));
    else if constexpr (Size == 1)
        return convert_raw<1>(apu_device_read<uint16_t>(p));
    else
        return convert_raw<Size>(apu_device_read<uint32_t>(p));
}

float pcm_value(uint32_t raw, uint32_t size) {
    switch (size & 3) {
    case 0: return convert_raw<0>(raw);
    case 1: return convert_raw<1>(raw);
    case 2: return convert_raw<2>(raw);
    default: return convert_raw<3>(raw);
    }
}

uint32_t pcm_raw(uint32_t address, uint32_t size) {
    switch (size & 3) {
    case 0: return apu_load8(address);
    case 1: return apu_load16(address);
    default: return apu_load32(address);
    }
}

// k frames straight from host bytes.
template <uint32_t Size, bool Stereo>
void pcm_run(const uint8_t* p, uint32_t stride, uint32_t second, uint32_t k, float (*out)[2]) {
    for (uint32_t i = 0; i < k; i++, p += stride) {
        const float left = convert<Size>(p);
        out[i][0] = left;
        out[i][1] = Stereo ? convert<Size>(p + second) : left;
    }
}

template <bool Stereo>
void pcm_run_sized(uint32_t size, const uint8_t* p, uint32_t stride, uint32_t second, uint32_t k, float (*out)[2]) {
    switch (size & 3) {
    case 0: return pcm_run<0, Stereo>(p, stride, second, k, out);
    case 1: return pcm_run<1, Stereo>(p, stride, second, k, out);
    case 2: return pcm_run<2, Stereo>(p, stride, second, k, out);
    default: return pcm_run<3, Stereo>(p, stride, second, k, out);
    }
}

void pcm_run_of(uint32_t size, const uint8_t* p, uint32_t stride, uint32_t second, bool stereo, uint32_t k,
                float (*out)[2]) {
    if (stereo)
        pcm_run_sized<true>(size, p, stride, second, k, out);
    else
        pcm_run_sized<false>(size, p, stride, second, k, out);
}

// The IMA rule worked out for every step index and nibble, both answers in
// one word: the signed difference the nibble adds to the predictor in bits
// 0-23, the step index after it in bits 24-31.
struct ima_table {
    int32_t entry[89][16];
};
constexpr ima_table make_ima_table() {
    ima_table t{};
    for (int index = 0; index < 89; index++)
        for (int nibble = 0; nibble < 16; nibble++) {
            const int step = k_ima_step[index];
            int diff = step >> 3;
            if (nibble & 4) diff += step;
            if (nibble & 2) diff += step >> 1;
            if (nibble & 1) diff += step >> 2;
            if (nibble & 8) diff = -diff;
            const int next = std::clamp(index + k_ima_index[nibble & 7], 0, 88);
            t.entry[index][nibble] = int32_t(uint32_t(next) << 24 | (uint32_t(diff) & 0xFFFFFF));
        }
    return t;
}
constexpr ima_table k_ima = make_ima_table();

inline int ima_nibble(int& predictor, int& index, uint32_t nibble) {
    const int32_t entry = k_ima.entry[index][nibble];
    predictor = std::clamp(predictor + (int32_t(uint32_t(entry) << 8) >> 8), -32768, 32767);
    index = int(uint32_t(entry) >> 24);
    return predictor;
}

// Where a voice's data comes from for this fetch: a stream's segment, or
// a buffer's offset space through the page table. The page last looked up
// and the host bytes of the APU page last probed are kept, so a run of
// frames in one page costs one lookup; a sample that straddles a page or
// lies on a page not wholly in guest memory goes through the accessors.
struct source {
    bool stream;
    uint32_t segment;  // a stream's segment APU address
    uint32_t sge;      // a buffer voice's page table
    uint32_t base;     // a buffer voice's ba
    uint32_t entry = UINT32_MAX, page = 0;
    uint32_t host_page = UINT32_MAX;
    const uint8_t* host = nullptr;

    uint32_t address(uint32_t offset) {
        if (stream) return segment + offset;
        const uint32_t o = base + offset;
        if ((o >> k_page_bits) != entry) {
            entry = o >> k_page_bits;
            page = get_data_ptr(sge, o & ~k_page_mask);
        }
        return page + (o & k_page_mask);
    }
    // The host bytes of the frame at `offset` and how many frames from it
    // (at the stride, each `extent` bytes long) lie in the same page of
    // the offset space and of the APU address space; null when the frame
    // must go through the accessors.
    const uint8_t* run(uint32_t offset, uint32_t extent, uint32_t stride, uint32_t& frames) {
        const uint32_t a = address(offset);
        if ((a >> k_page_bits) != host_page) {
            host_page = a >> k_page_bits;
            host = apu_host_span(a & ~k_page_mask, k_page_size);
        }
        const uint32_t in_page = a & k_page_mask, in_offset_page = stream ? 0 : (base + offset) & k_page_mask;
        const uint32_t used = std::max(in_page, in_offset_page);
        if (!host || used + extent > k_page_size) return nullptr;
        frames = (k_page_size - used - extent) / stride + 1;
        return host + in_page;
    }
    float sample(uint32_t offset, uint32_t size) { return pcm_value(pcm_raw(address(offset), size), size); }
};

// The block's bytes, at most the two-channel area: in one piece when the
// block lies in one page of the offset space and of the APU address space,
// else word by word through the accessors.
uint32_t load_block(source& src, uint32_t block_offset, uint32_t block_size, uint8_t* area) {
    const uint32_t size = std::min(block_size, k_adpcm_area);
    uint32_t frames = 0;
    if (const uint8_t* p = src.run(block_offset, size, size, frames)) {
        for (uint32_t i = 0; i < size; i += 4) {
            const uint32_t word = apu_device_read<uint32_t>(p + i);
            std::memcpy(area + i, &word, 4);
        }
        return size;
    }
    for (uint32_t i = 0; i < size; i += 4) {
        const uint32_t word = apu_load32(src.address(block_offset + i));
        std::memcpy(area + i, &word, 4);
    }
    return size;
}

// The voice's block `number` decoded, from the voice's keeping when it is
// the block decoded last: the same bytes (its first and last words at the
// same APU addresses, no method having moved the data since) decode the
// same.
const float (*decoded_block(MCPXAPUState* state, voice_host_state& host, source& src, uint32_t number,
                            uint32_t block_size))[2] {
    const uint32_t offset = number * block_size, size = std::min(block_size, k_adpcm_area);
    const apu_block_id id{src.address(offset), src.address(offset + size - 4), size,
                          state->data_epoch.load(std::memory_order_acquire)};
    const apu_block_id& kept = host.block_id;
    if (kept.size != 0 && kept.first == id.first && kept.last == id.last && kept.size == id.size &&
        kept.epoch == id.epoch)
        return host.block;
    uint8_t area[k_adpcm_area];
    adpcm_decode_block(area, load_block(src, offset, block_size, area), host.block);
    g_apu_blocks_decoded.fetch_add(1, relaxed);
    host.block_id = id;
    return host.block;
}

// The end of the batch: the next position, or the data's end handled once
// the frame at the end offset is in the batch (a batch that stops one frame
// short of it leaves that frame to the next). Where the data ends for
// good (a buffer without a loop, a stream's slot with no successor), the
// notice waits until the frames fetched so far have been heard
// (voice_end_heard): the game may answer it by turning the voice off. A
// slot whose successor is there already is notified at once, so that the
// game refills it in time.
void finish(MCPXAPUState* state, uint32_t voice, const voice_view& record, bool stream, uint32_t fmt, uint32_t next,
            uint32_t end) {
    if (next <= end) {
        record.set_bits(cbo, k_offset_mask, next);
        return;
    }
    if (stream) {
        // The next segment may lie where this one lay, refilled since: its
        // blocks are decoded from what is there now.
        state->voice_host[voice].block_id = {};
        ssl_slot_state& ssl = state->ssl_slots[voice];
        const int finished = apu_shared(ssl.current) & 1;
        ssl.segment++;
        g_apu_seg_done.fetch_add(1, relaxed);
        if (ssl.segment >= int32_t(apu_shared(ssl.slot[finished].count))) {
            apu_shared_set(ssl.current, finished ^ 1);
            ssl.segment = 0;
            if (apu_shared(ssl.slot[finished ^ 1].count) != 0) {
                g_apu_notify_ssl.fetch_add(1, relaxed);
                voice_notify(state, voice, uint32_t(finished));
            } else {
                state->voice_host[voice].data_end = uint8_t(k_data_end_slot + finished);
            }
        }
        record.set_bits(cbo, k_offset_mask, 0);
    } else if (fmt & k_cfg_loop) {
        record.set_bits(cbo, k_offset_mask, record.load32(loop_start));
    } else {
        state->voice_host[voice].data_end = k_data_end_off;
        record.set_bits(cbo, k_offset_mask, end);
    }
}

}  // namespace

uint32_t get_data_ptr(uint32_t sge_base, uint32_t offset) {
    const uint32_t entry = offset >> k_page_bits;
    const uint32_t page = apu_load32(sge_base + 8 * entry);
    const uint32_t address = page + (offset & k_page_mask);
    apu_diag_sge_lookup(sge_base, entry, page, offset, address);
    return address;
}

namespace {

// One channel's predictor and step index, from its header.
struct ima_chain {
    int predictor, index;
    explicit ima_chain(const uint8_t* header)
        : predictor(int16_t(uint16_t(header[0] | header[1] << 8))), index(header[2]) {}
    float operator()(uint32_t nibble) { return float(ima_nibble(predictor, index, nibble)) / 32768.0f; }
};

// The nibbles of a block with good headers: the two channels of a stereo
// block side by side, each a chain of its own.
void decode_mono(const uint8_t* block, float (*out)[2]) {
    ima_chain left(block);
    out[0][0] = float(left.predictor) / 32768.0f;
    const uint8_t* data = block + 4;
    for (uint32_t i = 0; i < 32; i++) {
        out[1 + 2 * i][0] = left(data[i] & 0xF);
        out[2 + 2 * i][0] = left(data[i] >> 4);
    }
}
void decode_stereo(const uint8_t* block, float (*out)[2]) {
    ima_chain left(block), right(block + 4);
    out[0][0] = float(left.predictor) / 32768.0f;
    out[0][1] = float(right.predictor) / 32768.0f;
    for (uint32_t group = 0; group < 8; group++) {
        const uint8_t* l = block + 8 + 8 * group;
        const uint8_t* r = l + 4;
        for (uint32_t b = 0; b < 4; b++) {
            const uint32_t frame = 1 + 8 * group + 2 * b;
            out[frame][0] = left(l[b] & 0xF);
            out[frame][1] = right(r[b] & 0xF);
            out[frame + 1][0] = left(l[b] >> 4);
            out[frame + 1][1] = right(r[b] >> 4);
        }
    }
}

}  // namespace

bool adpcm_decode_block(const uint8_t* block, uint32_t size, float (*out)[2]) {
    const uint32_t channels = std::min(size / k_adpcm_channel_bytes, 2u);
    bool good = channels != 0;
    for (uint32_t c = 0; c < channels; c++) {
        const uint8_t* header = block + 4 * c;
        if (header[2] > 88 || header[3] != 0) good = false;  // a bad header decodes to silence
    }
    if (!good || channels == 1) std::memset(out, 0, sizeof(float) * 2 * k_apu_block_frames);
    if (!good) return false;
    if (channels == 2)
        decode_stereo(block, out);
    else
        decode_mono(block, out);
    return true;
}

int voice_get_samples(MCPXAPUState* state, uint32_t voice, float (*out)[2], int n) {
    if (voice >= k_apu_voices) return -1;
    const voice_view record(state, voice);
    const uint32_t fmt = record.load32(cfg_fmt), vstate = record.load32(voice_state);
    const bool stream = (fmt & k_cfg_stream) != 0, persist = (fmt & k_cfg_persist) != 0;
    g_apu_voices_seen.fetch_add(1, relaxed);
    if (stream) g_apu_stream_voices.fetch_add(1, relaxed);
    if (vstate & k_state_paused) g_apu_voices_paused.fetch_add(1, relaxed);
    record.set_bits(voice_state, k_state_fetched, 0);
    if (vstate & k_state_paused) return -1;
    // The data has ended; its last frames are still to be heard.
    if (state->voice_host[voice].data_end != k_data_goes_on) return -1;

    source src{stream, 0, apu_reg(state, SGE_BASE), record.load32(ba) & k_offset_mask};
    uint32_t container = fmt >> 30, end;
    if (stream) {
        if (!persist && (vstate >> k_state_vol_shift) < k_env_release) {
            voice_off(state, voice);
            return -1;
        }
        ssl_slot_state& ssl = state->ssl_slots[voice];
        const int slot = apu_shared(ssl.current) & 1;
        if (apu_shared(ssl.slot[slot].count) == 0) {
            record.set_bits(cbo, k_offset_mask, 0);
            ssl.segment = 0;
            if (persist) {
                g_apu_notify_persist.fetch_add(1, relaxed);
                voice_notify(state, voice, uint32_t(slot));
            } else {
                apu_shared_set(ssl.current, 0);
                voice_off(state, voice);
            }
            return -1;
        }
        const uint32_t entry =
            apu_reg(state, SSL_BASE) + k_ssl_entry * (apu_shared(ssl.slot[slot].base) + uint32_t(ssl.segment));
        src.segment = apu_load32(entry);
        const uint32_t info = apu_load32(entry + 4), length = info & 0xFFFF;
        // A segment of no frames has no last frame: it is finished at once
        // rather than read on through memory.
        if (length == 0) {
            finish(state, voice, record, true, fmt, 1, 0);
            return 0;
        }
        end = length - 1;
        container = ((info >> 16) & 3) == k_container_adpcm ? k_container_adpcm
                                                            : (container == k_container_adpcm ? 1 : container);
    } else {
        end = record.load32(ebo) & k_offset_mask;
        if (container != k_container_adpcm) apu_diag_buffer_fetch(state, voice, fmt, src.base, end);
    }

    uint32_t pos = record.load32(cbo) & k_offset_mask, next = pos;
    int produced = 0;
    if (n >= 1 && pos <= end) {
        const bool stereo = (fmt & k_cfg_stereo) != 0;
        const uint32_t spb = ((fmt >> 16) & 0x1F) + 1;
        if (container == k_container_adpcm) {
            const uint32_t block_size = k_adpcm_channel_bytes * spb;
            voice_host_state& host = state->voice_host[voice];
            for (;;) {
                const float(*decoded)[2] = decoded_block(state, host, src, pos / k_adpcm_block_frames, block_size);
                // The frames of this block: up to the batch's room and the end.
                const uint32_t f = pos & (k_adpcm_block_frames - 1);
                const uint32_t k = std::min({k_adpcm_block_frames - f, uint32_t(n - produced), end - pos + 1});
                if (stereo) {
                    std::memcpy(out + produced, decoded + f, sizeof(float) * 2 * k);
                } else {
                    for (uint32_t i = 0; i < k; i++)
                        out[produced + int(i)][0] = out[produced + int(i)][1] = decoded[f + i][0];
                }
                produced += int(k);
                pos += k - 1;
                if (produced == n || pos >= end) break;
                pos++;
            }
        } else {
            const uint32_t bytes = container_bytes(container), stride = bytes * spb, size = (fmt >> 28) & 3;
            const uint32_t extent = (stereo ? bytes : 0) + k_sample_width[size];
            for (;;) {
                const uint32_t at = pos * stride;
                uint32_t frames = 0;
                const uint8_t* p = src.run(at, extent, stride, frames);
                if (p) {
                    // A run inside one page: up to the batch's room and the end.
                    frames = std::min({frames, uint32_t(n - produced), end - pos + 1});
                    pcm_run_of(size, p, stride, bytes, stereo, frames, out + produced);
                    produced += int(frames);
                    pos += frames - 1;
                } else {
                    const float left = src.sample(at, size);
                    out[produced][0] = left;
                    out[produced][1] = stereo ? src.sample(at + bytes, size) : left;
                    produced++;
                }
                if (produced == n || pos >= end) break;
                pos++;
            }
        }
        next = pos + 1;
    }
    finish(state, voice, record, stream, fmt, next, end);
    return produced;
}

void voice_end_heard(MCPXAPUState* state, uint32_t voice) {
    if (voice >= k_apu_voices) return;
    voice_host_state& host = state->voice_host[voice];
    const uint8_t end = host.data_end;
    if (end == k_data_goes_on) return;
    if (end == k_data_end_off) {
        // The end stays noted: nothing is fetched until VOICE_ON.
        voice_off(state, voice);
        return;
    }
    g_apu_notify_ssl.fetch_add(1, relaxed);
    voice_notify(state, voice, uint32_t(end - k_data_end_slot));
    // The stream goes on with whatever the game gives it next, from its
    // first frame, as a stream starts.
    host.data_end = k_data_goes_on;
    host.tail = 0;
    host.fill = 0;
    host.read_index = 0;
    host.phase = 0.0f;
    host.primed = 0;
}
