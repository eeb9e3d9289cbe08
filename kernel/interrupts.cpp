/*
 * Lets the guest connect its own interrupt routines to vectors and runs them when a vector is
 * raised. Connecting stores the guest address of the interrupt object in a per-vector atomic slot;
 * raising loads that slot, reads routine and context from the object in guest memory and calls the
 * routine. The object therefore has to be initialized before it is connected, and has to stay
 * readable while it is connected. The audio vector also installs a hook in the guest lock. The
 * IRQL is a recorded level that the raise path here does not consult.
 */
#include "kernel/interrupts.h"

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/guest_span.h"
#include "kernel/guest_args.h"
#include "kernel/guest_calls.h"
#include "kernel/guest_lock.h"
#include "kernel/hardware.h"
#include "kernel/kernel_log.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// Connecting writes the flag by this guest offset while the host disconnect reaches it through the
// struct, so the assertion stops the build if the two ever disagree.
constexpr uint32_t k_connected_flag = 24;
static_assert(k_connected_flag == offsetof(xbox_interrupt_record, connected));
constexpr uint8_t k_dispatch_level = 2;

// Each slot holds a guest object address, or 0 when nothing is connected. The release store in
// connect pairs with the acquire load in xbox_GetConnectedInterrupt, so a thread that sees the
// address also sees the connected flag written before it.
std::atomic<uint32_t> s_connected_isr[k_interrupt_vectors];
// The routine last named for each vector, so that a change shows once.
std::atomic<uint32_t> s_named_routine[k_interrupt_vectors];

bool object_ok(uint32_t object) { return object && guest_span_ok(object, k_interrupt_object_size); }
// An object whose connected flag the kernel writes.
bool object_writable(uint32_t object) { return object && guest_span_writable(object, k_interrupt_object_size); }

// The guest lock's spin-wait and loop points raise the audio interrupt
// through this, while a routine is connected for it.
int run_audio_interrupt() { return kernel_raise_interrupt_locked(k_vector_audio); }

// Routine, context and vector; nothing is connected yet.
void bridge_KeInitializeInterrupt() {
    // The pairs are offset and value; connect reads the vector back from +8, and a raise reads the
    // routine from +0 and the context from +4.
    xbox_init_guest_object(bridge_arg(0), k_interrupt_object_size,
                           {{0, bridge_arg(1)}, {4, bridge_arg(2)}, {8, bridge_arg(3)}});
    g_eax = 0;
}

void bridge_KeConnectInterrupt() {
    const uint32_t object = bridge_arg(0);
    g_eax = 0;
    // Connecting has to set the flag inside the object, so a null or read-only object fails here
    // with result 0, before any slot changes.
    if (!object_writable(object)) return;
    const uint32_t vector = recomp_load32(object + 8);
    // A vector that no table row holds cannot be connected; saying it was
    // would leave the game waiting for an interrupt that never comes.
    if (vector >= k_interrupt_vectors) return;
    recomp_store8(object + k_connected_flag, 1);
    s_connected_isr[vector].store(object, std::memory_order_release);
    if (vector == k_vector_audio) xbox_guest_lock_set_audio_isr(run_audio_interrupt);
    fprintf(stderr, "  [KERNEL] KeConnectInterrupt: vector %u -> routine 0x%08X context 0x%08X\n", vector,
            recomp_load32(object), recomp_load32(object + 4));
    g_eax = 1;
}

void bridge_KeDisconnectInterrupt() {
    const uint32_t object = bridge_arg(0);
    g_eax = 0;
    if (!object_ok(object)) return;
    // The connected flag, through the host form that takes any record with
    // it at the same place; an object the game made read-only keeps it.
    const uint32_t was = object_writable(object) ? xbox_KeDisconnectInterrupt(guest_host(object))
                                                 : recomp_load8(object + k_connected_flag);
    // The vector stops being raised: a routine the game disconnected (and
    // may free) is never called again.
    const uint32_t vector = recomp_load32(object + 8);
    if (vector < k_interrupt_vectors) {
        // The slot is cleared only if it still holds this object, so disconnecting an object that
        // another has since replaced leaves the newer one connected. The copy is needed because a
        // failed exchange overwrites expected with the slot's value.
        uint32_t expected = object;
        if (s_connected_isr[vector].compare_exchange_strong(expected, 0, std::memory_order_acq_rel) &&
            vector == k_vector_audio)
            xbox_guest_lock_set_audio_isr(nullptr);
    }
    g_eax = was;
}

void bridge_KeSynchronizeExecution() {
    const uint32_t routine = bridge_arg(1), context = bridge_arg(2);
    recomp_func f = xbox_guest_function(routine);
    if (!f) {
        fprintf(stderr, "  [KERNEL] KeSynchronizeExecution: routine 0x%08X not in dispatch\n", routine);
        g_eax = 0;
        return;
    }
    // The counter brackets the guest call and nests if the routine causes another callback. g_eax
    // is not set afterwards: what the guest routine left there is the result of the export.
    t_in_callback++;
    xbox_run_guest(f, {context});
    t_in_callback--;
}

// The vector equals the level passed in, and the same number is reported as the IRQL. Level 5 thus
// gives vector 5, which is the audio slot, and stores the byte 5 at irql_at.
void bridge_HalGetInterruptVector() {
    const uint32_t level = bridge_arg(0), irql_at = bridge_arg(1);
    if (irql_at && guest_span_writable(irql_at, 1)) recomp_store8(irql_at, uint8_t(level));
    g_eax = level;
}

void bridge_no_effect() { g_eax = 0; }

// The new level arrives in ecx rather than on the stack, and only its low byte counts.
void bridge_KfRaiseIrql() { g_eax = xbox_KfRaiseIrql(uint8_t(g_ecx)); }
void bridge_KfLowerIrql() {
    xbox_KfLowerIrql(uint8_t(g_ecx));
    g_eax = 0;
}
void bridge_KeRaiseIrqlToDpcLevel() { g_eax = xbox_KeRaiseIrqlToDpcLevel(); }

}  // namespace

const kernel_bridge_row k_interrupt_bridges[] = {
    {38, bridge_no_effect, reinterpret_cast<void*>(xbox_HalClearSoftwareInterrupt)},
    {39, bridge_no_effect, reinterpret_cast<void*>(xbox_HalDisableSystemInterrupt)},
    {44, bridge_HalGetInterruptVector, reinterpret_cast<void*>(xbox_HalGetInterruptVector)},
    {48, bridge_no_effect, reinterpret_cast<void*>(xbox_HalRequestSoftwareInterrupt)},
    {98, bridge_KeConnectInterrupt, reinterpret_cast<void*>(xbox_KeConnectInterrupt)},
    {100, bridge_KeDisconnectInterrupt, reinterpret_cast<void*>(xbox_KeDisconnectInterrupt)},
    {109, bridge_KeInitializeInterrupt, reinterpret_cast<void*>(xbox_KeInitializeInterrupt)},
    {129, bridge_KeRaiseIrqlToDpcLevel, reinterpret_cast<void*>(xbox_KeRaiseIrqlToDpcLevel)},
    {153, bridge_KeSynchronizeExecution, reinterpret_cast<void*>(xbox_KeSynchronizeExecution)},
    {160, bridge_KfRaiseIrql, reinterpret_cast<void*>(xbox_KfRaiseIrql)},
    {161, bridge_KfLowerIrql, reinterpret_cast<void*>(xbox_KfLowerIrql)},
};
const size_t k_interrupt_bridge_count = sizeof k_interrupt_bridges / sizeof k_interrupt_bridges[0];

uint32_t xbox_GetConnectedInterrupt(uint32_t vector) {
    return vector < k_interrupt_vectors ? s_connected_isr[vector].load(std::memory_order_acquire) : 0;
}

int kernel_raise_interrupt_locked(uint32_t vector) {
    const uint32_t object = xbox_GetConnectedInterrupt(vector);
    if (!object_ok(object)) return -1;
    const uint32_t routine = recomp_load32(object), context = recomp_load32(object + 4);
    recomp_func f = xbox_guest_function(routine);
    if (!f) return -1;
    // The exchange returns the previous routine, so the line is printed on the first raise and
    // again when the routine changes, not on each interrupt.
    if (s_named_routine[vector].exchange(routine, std::memory_order_relaxed) != routine)
        fprintf(stderr, "  [KERNEL] vector %u is serviced by guest 0x%08X\n", vector, routine);
    t_in_callback++;
    xbox_run_guest(f, {object, context});
    t_in_callback--;
    // The guest's answer must be taken from g_eax before other guest code runs. Only bit 0
    // matters: 0x101 gives 1 and 0x100 gives 0.
    return int(g_eax & 1);
}

uint8_t xbox_KeCurrentIrql() { return g_current_irql; }

uint8_t xbox_KfRaiseIrql(uint8_t level) {
    const uint8_t before = g_current_irql;
    // A wrong direction is only warned about; the level is still set as asked, and the caller gets
    // the old one to restore later.
    if (level < before)
        xbox_log(XBOX_LOG_WARN, "HAL", "KfRaiseIrql: attempt to lower IRQL from %d to %d (use KfLowerIrql)", before,
                 level);
    g_current_irql = level;
    return before;
}

void xbox_KfLowerIrql(uint8_t level) {
    if (level > g_current_irql)
        xbox_log(XBOX_LOG_WARN, "HAL", "KfLowerIrql: attempt to raise IRQL from %d to %d (use KfRaiseIrql)",
                 g_current_irql, level);
    g_current_irql = level;
}

uint8_t xbox_KeRaiseIrqlToDpcLevel() {
    const uint8_t before = g_current_irql;
    g_current_irql = k_dispatch_level;
    return before;
}

uint32_t xbox_KeSynchronizeExecution(void*, xbox_sync_routine routine, void* context) {
    return routine ? routine(context) : 0;
}
