#include "core/guest_jmp.h"

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/guest_span.h"

namespace {

struct jmp_slot {
    uint32_t buffer;      // guest address of the guest's jump buffer
    uintptr_t frame;      // the host frame that made the slot
    std::jmp_buf target;  // where the long jump lands in that frame
};

// Per host thread: the slots in the order their frames were made, oldest
// (highest on the host stack) first.
thread_local jmp_slot s_jmp[k_jmp_slots];
thread_local int s_jmp_used;
// Slots below this index were made outside the innermost fence.
thread_local int s_jmp_floor;
thread_local std::jmp_buf s_spare;

uintptr_t frame_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The host stack grows down: a slot whose frame lies below the caller's
// frame was made by a frame that has returned. Such slots (and any made
// after them) are dropped.
void drop_dead(uintptr_t here) {
    for (int i = s_jmp_floor; i < s_jmp_used; i++) {
        if (s_jmp[i].frame < here) {
            s_jmp_used = i;
            return;
        }
    }
}

}  // namespace

std::jmp_buf* recomp_setjmp_slot_at(uint32_t buffer, const void* frame) {
    drop_dead(frame_of(frame));
    // A buffer set again describes the newer call only: its slot moves to
    // the end, so the slots stay in the order of their frames.
    for (int i = s_jmp_floor; i < s_jmp_used; i++) {
        if (s_jmp[i].buffer == buffer) {
            for (int k = i; k + 1 < s_jmp_used; k++) s_jmp[k] = s_jmp[k + 1];
            s_jmp_used--;
            break;
        }
    }
    int i = s_jmp_used < k_jmp_slots - 1 ? s_jmp_used : k_jmp_slots - 1;
    // With all slots in use the last one is taken over, but never one
    // that lies outside the fence: the newest inside it, or, when every
    // slot lies outside, a spare that no long jump finds.
    if (i < s_jmp_floor) i = s_jmp_floor;
    if (i >= k_jmp_slots) return &s_spare;
    s_jmp[i].buffer = buffer;
    s_jmp[i].frame = frame_of(frame);
    s_jmp_used = i + 1;
    return &s_jmp[i].target;
}

void recomp_setjmp_release_at(const void* frame) {
    for (int i = s_jmp_floor; i < s_jmp_used; i++) {
        if (s_jmp[i].frame <= frame_of(frame)) {
            s_jmp_used = i;
            return;
        }
    }
}

int recomp_guest_longjmp(uint32_t buffer, uint32_t value) {
    drop_dead(frame_of(__builtin_frame_address(0)));
    int i = s_jmp_used - 1;
    while (i >= s_jmp_floor && s_jmp[i].buffer != buffer) i--;
    if (i < s_jmp_floor || !guest_span_ok(buffer, 20)) return 0;
    g_ebx = recomp_load32(buffer + 4);
    g_edi = recomp_load32(buffer + 8);
    g_esi = recomp_load32(buffer + 12);
    g_esp = recomp_load32(buffer + 16) + 4;
    g_seh_ebp = g_ebp = recomp_load32(buffer);
    s_jmp_used = i + 1;  // the frames passed over made the newer slots
    std::longjmp(s_jmp[i].target, value <= 1 ? 1 : int(value));
}

int recomp_setjmp_slots_used() { return s_jmp_used; }

int recomp_jmp_fence_up() {
    const int outer = s_jmp_floor;
    s_jmp_floor = s_jmp_used;
    return outer;
}

void recomp_jmp_fence_down(int fence) {
    // The slots made inside belong to frames that have returned by now.
    if (s_jmp_used > s_jmp_floor) s_jmp_used = s_jmp_floor;
    s_jmp_floor = fence;
}
