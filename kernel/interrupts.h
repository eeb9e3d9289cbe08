// The game's interrupts and its IRQL. The interrupt service routines are
// the game's own, connected to a vector (1 USB, 3 graphics, 5 audio)
// through KeConnectInterrupt; the kernel timer thread, the spin-wait point
// and the USB controller thread raise them. The IRQL is a per-thread level
// that only the IRQL exports change.
#pragma once

#include "kernel/bridges.h"

#include <cstdint>

inline constexpr uint32_t k_interrupt_vectors = 32;
inline constexpr uint32_t k_vector_usb = 1, k_vector_graphics = 3, k_vector_audio = 5;
// KINTERRUPT: service routine at +0, context at +4, vector at +8, the
// connected flag in the byte at +24; 44 bytes.
inline constexpr uint32_t k_interrupt_object_size = 44;

// The guest address of the interrupt object connected at the vector, or 0
// (also above 31).
uint32_t xbox_GetConnectedInterrupt(uint32_t vector);

// Runs the vector's service routine on the calling thread, which holds the
// guest lock: -1 when nothing callable is connected, else bit 0 of its
// result (1 claimed, 0 declined).
int kernel_raise_interrupt_locked(uint32_t vector);

// The calling thread's IRQL.
uint8_t xbox_KeCurrentIrql();

extern const kernel_bridge_row k_interrupt_bridges[];
extern const size_t k_interrupt_bridge_count;

// Host-convention forms.
uint8_t xbox_KfRaiseIrql(uint8_t level);
void xbox_KfLowerIrql(uint8_t level);
uint8_t xbox_KeRaiseIrqlToDpcLevel();
typedef uint32_t (*xbox_sync_routine)(void* context);
uint32_t xbox_KeSynchronizeExecution(void* interrupt, xbox_sync_routine routine, void* context);
