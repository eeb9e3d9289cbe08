// The console's hardware and firmware as the kernel exports them: the
// system management bus, PCI space, the video encoder, the persistent
// settings, I/O ports, the Ethernet PHY, the system clock, the debugger,
// the processor's identification and time-stamp counter, loadable sections
// and the interrupt objects' host forms. Every answer is fixed or kept in
// a plain variable; nothing reaches real hardware. The return to firmware
// and the shutdown end the process, in order (kernel log, the hooks of
// host/exit_hooks.h, then _exit).
#pragma once

#include "kernel/bridges.h"

#include <cstddef>
#include <cstdint>

// The CPU's time-stamp counter for translated code's rdtsc: 0 at its first
// read, then 733,333,333 ticks per second of the host's performance
// counter.
uint64_t xbox_ReadTimeStampCounter();
// The monotonic time in 100 ns units at millisecond resolution.
uint64_t xbox_KeQueryInterruptTime();

uint32_t xbox_AvGetSavedDataAddress();
void xbox_AvSetSavedDataAddress(uint32_t address);
// The display mode last given to AvSetDisplayMode or to encoder option 2.
uint32_t xbox_AvDisplayMode();
void xbox_AvSendTVEncoderOption(void* registers, uint32_t option, uint32_t parameter, uint32_t* result);
void xbox_AvSetDisplayMode(void* registers, uint32_t step, uint32_t mode, uint32_t format, uint32_t pitch,
                           uint32_t frame_buffer);
void xbox_DbgBreakPoint();
uint32_t xbox_ExQueryNonVolatileSetting(uint32_t index, uint32_t* type, void* value, uint32_t length,
                                        uint32_t* result_length);
uint32_t xbox_ExSaveNonVolatileSetting(uint32_t index, uint32_t type, const void* value, uint32_t length);
uint32_t xbox_HalReadSMBusValue(uint8_t address, uint8_t command, uint8_t read_word, uint32_t* value);
uint32_t xbox_HalWriteSMBusValue(uint8_t address, uint8_t command, uint8_t write_word, uint32_t value);
void xbox_HalReadSMCTrayState(uint32_t* state, uint32_t* change_count);
void xbox_HalReadWritePCISpace(uint32_t bus, uint32_t slot, uint32_t reg, void* buffer, uint32_t length, uint8_t write);
void xbox_HalRegisterShutdownNotification(void* registration, uint8_t register_it);
[[noreturn]] void xbox_HalReturnToFirmware(uint32_t routine);
[[noreturn]] void xbox_HalInitiateShutdown();
uint32_t xbox_HalIsResetOrShutdownPending();
// The host clock is left alone; previous (when given) receives the time now.
uint32_t xbox_NtSetSystemTime(const int64_t* new_time, int64_t* previous);
uint32_t xbox_PhyGetLinkState(uint32_t verify);
uint32_t xbox_PhyInitialize(uint32_t force_reset, void* parameter);
void xbox_WRITE_PORT_BUFFER_USHORT(uint32_t port, const uint16_t* buffer, uint32_t count);
void xbox_WRITE_PORT_BUFFER_ULONG(uint32_t port, const uint32_t* buffer, uint32_t count);

// Port input and output of translated code; width 1 byte, 2 word, anything
// else double word. Nothing is modelled but the vertical-blank phase port.
uint32_t xbox_PortIn(uint32_t port, uint32_t width);
void xbox_PortOut(uint32_t port, uint32_t value, uint32_t width);
// The ports used so far (at most 32; outputs with bit 16 set).
size_t xbox_ports_seen(uint32_t* out, size_t capacity);

// CPUID of the console's processor: {eax, ebx, ecx, edx}.
void xbox_Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t out[4]);

struct xbox_kernel_version_record {
    uint16_t major, minor, build, qfe;
};
// The host copy of the kernel's version (the game reads the data page's).
extern xbox_kernel_version_record xbox_KrnlVersion;
void xbox_kernel_set_version(uint16_t major, uint16_t minor, uint16_t build, uint16_t qfe);

// A loadable section of the host convention; every section is in memory
// from the start, so loading and unloading only count.
struct xbox_section_record {
    const char* name;
    void* address;
    uint32_t size;
    int32_t reference_count;
};
uint32_t xbox_XeLoadSection(xbox_section_record* section);
uint32_t xbox_XeUnloadSection(xbox_section_record* section);

// Interrupt objects of the host convention: the connected flag is the byte
// at 0x18 of the record.
struct xbox_interrupt_record {
    void* routine;
    void* context;
    uint8_t irql;
    uint8_t pad[7];
    uint8_t connected;
};
static_assert(offsetof(xbox_interrupt_record, connected) == 0x18);
uint32_t xbox_HalGetInterruptVector(uint32_t level, uint8_t* irql);
void xbox_KeInitializeInterrupt(xbox_interrupt_record* interrupt, void* routine, void* context, uint32_t vector,
                                uint8_t irql);
uint32_t xbox_KeConnectInterrupt(xbox_interrupt_record* interrupt);
// Takes any record whose connected flag is the byte at 0x18 (the guest's
// interrupt objects too).
uint32_t xbox_KeDisconnectInterrupt(void* interrupt);
void xbox_HalClearSoftwareInterrupt(uint32_t request);
void xbox_HalRequestSoftwareInterrupt(uint32_t request);
void xbox_HalDisableSystemInterrupt(uint32_t vector);

void bridge_AvGetSavedDataAddress();
void bridge_AvSendTVEncoderOption();
void bridge_AvSetDisplayMode();
void bridge_AvSetSavedDataAddress();
void bridge_DbgBreakPoint();
void bridge_HalReadSMCTrayState();
void bridge_ExQueryNonVolatileSetting();
void bridge_ExSaveNonVolatileSetting();
void bridge_HalReadSMBusValue();
void bridge_HalReadWritePCISpace();
void bridge_HalRegisterShutdownNotification();
// Reports the launch data and the guest stack, then ends the process with
// status 0 in order.
void bridge_HalReturnToFirmware();
void bridge_HalWriteSMBusValue();
void bridge_NtSetSystemTime();
void bridge_PhyGetLinkState();
void bridge_PhyInitialize();
void bridge_WRITE_PORT_BUFFER_USHORT();
void bridge_WRITE_PORT_BUFFER_ULONG();
void bridge_HalIsResetOrShutdownPending();
void bridge_HalInitiateShutdown();

extern const kernel_bridge_row k_hardware_bridges[];
extern const size_t k_hardware_bridge_count;
