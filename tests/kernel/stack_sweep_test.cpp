// The stack-discipline sweep: every bridged ordinal, called with harmless
// arguments as translated code calls it, removes exactly its return
// address and argument bytes and leaves the callee-saved registers alone.
// A wrong row of the argument-size table shows here and nowhere else, so
// every bridge must have a row below (or say why it cannot be called so).
#include "kernel/bridges.h"
#include "kernel/export_facts.h"
#include "tests/kernel/harness.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

struct harmless_call {
    std::vector<uint32_t> args;  // as many words as the export takes
    uint32_t ecx = 0, edx = 0;   // for the fastcall exports
};

// The arguments each bridged ordinal can take without changing anything a
// later call depends on; filled as the bridges arrive.
const std::map<uint32_t, harmless_call>& harmless_calls() {
    static const std::map<uint32_t, harmless_call> calls = {
        {35, {{}}},                      // FscGetCacheSize
        {37, {{16}}},                    // FscSetCacheSize to the size at start
        {61, {{0, 0, 0, 0, 0, 0, 0, 0, 0}}},  // IoBuildDeviceIoControlRequest without a status block
        {62, {{0, 0, 0, 0, 0, 0, 0}}},   // IoBuildSynchronousFsdRequest without a status block
        {65, {{0, 0, 0, 0, 0, 0}}},      // IoCreateDevice without an out word
        {66, {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},  // IoCreateFile without a handle word
        {67, {{0, 0}}},                  // IoCreateSymbolicLink without a name
        {68, {{0}}},                     // IoDeleteDevice of no device
        {69, {{0}}},                     // IoDeleteSymbolicLink without a name
        {73, {{0, 0, 0}}},               // IoInitializeIrp of no packet
        {74, {{0, 0}}},                  // IoInvalidDeviceRequest
        {79, {{0, 0, 0, 0, 0}}},         // IoSetIoCompletion
        {81, {{0, 0}}},                  // IoStartNextPacket
        {82, {{0, 0, 0}}},               // IoStartNextPacketByKey
        {83, {{0, 0, 0, 0}}},            // IoStartPacket
        {84, {{0, 0, 0, 0, 0, 0, 0, 0}}},  // IoSynchronousDeviceIoControlRequest
        {85, {{0, 0, 0, 0, 0}}},         // IoSynchronousFsdRequest
        {86, {{}, 0, 0}},                // IofCallDriver (ECX, EDX)
        {87, {{}, 0, 0}},                // IofCompleteRequest (ECX, DL)
        {187, {{0}}},                    // NtClose of no handle
        {188, {{0, 0}}},                 // NtCreateDirectoryObject without an out word
        {190, {{0, 0, 0, 0, 0, 0, 0, 0, 0}}},  // NtCreateFile without a handle word
        {195, {{0}}},                    // NtDeleteFile without a name
        {196, {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},  // NtDeviceIoControlFile of an unknown control
        {198, {{0, 0}}},                 // NtFlushBuffersFile of no handle
        {200, {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},  // NtFsControlFile
        {202, {{0, 0, 0, 0, 0, 0}}},     // NtOpenFile without a handle word
        {203, {{0, 0}}},                 // NtOpenSymbolicLinkObject without an out word
        {207, {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},  // NtQueryDirectoryFile without a status block
        {210, {{0, 0}}},                 // NtQueryFullAttributesFile without a name
        {211, {{0, 0, 0, 0, 0}}},        // NtQueryInformationFile without a status block
        {215, {{0, 0, 0}}},              // NtQuerySymbolicLinkObject without a target
        {218, {{0, 0, 0, 0, 0}}},        // NtQueryVolumeInformationFile without a status block
        {219, {{0, 0, 0, 0, 0, 0, 0, 0}}},  // NtReadFile of no handle
        {226, {{0, 0, 0, 0, 0}}},        // NtSetInformationFile without a status block
        {236, {{0, 0, 0, 0, 0, 0, 0, 0}}},  // NtWriteFile of no handle
        {197, {{0x48000000, 0, 0}}},     // NtDuplicateObject without a target word
        {246, {{0, 0, 0}}},              // ObReferenceObjectByHandle without an out word
        {247, {{0, 0, 0, 0, 0}}},        // ObReferenceObjectByName without a name
        {250, {{}, 0, 0}},               // ObfDereferenceObject (ECX)
        {251, {{}, 0, 0}},               // ObfReferenceObject (ECX)
        {277, {{0}}},                    // RtlEnterCriticalSection of no section
        {291, {{0}}},                    // RtlInitializeCriticalSection of no section
        {294, {{0}}},                    // RtlLeaveCriticalSection of no section
        {359, {{0}}},                    // IoMarkIrpMustComplete
    };
    return calls;
}

// Bridged ordinals that no harmless call exists for, each with the reason.
const std::map<uint32_t, std::string>& not_swept() {
    static const std::map<uint32_t, std::string> rows = {};
    return rows;
}

TEST(KernelStackSweep, EveryBridgeRemovesExactlyItsArguments) {
    kernel_harness& h = kernel_harness::get();
    int swept = 0;
    for (uint32_t ordinal = 1; ordinal <= k_kernel_max_ordinal; ordinal++) {
        if (!bridge_for_ordinal(ordinal) || not_swept().count(ordinal)) continue;
        auto it = harmless_calls().find(ordinal);
        ASSERT_NE(it, harmless_calls().end()) << "ordinal " << ordinal << " (" << kernel_export_name(ordinal)
                                              << ") has a bridge but no row in the sweep";
        const harmless_call& c = it->second;
        ASSERT_EQ(c.args.size() * 4, size_t(stdcall_args_for_ordinal(ordinal))) << "ordinal " << ordinal;
        h.reset_scratch();
        g_ebx = 0xB0B0B0B0;
        g_esi = 0x51515151;
        g_edi = 0xD1D1D1D1;
        g_ebp = 0xEBEBEBEB;
        g_ecx = c.ecx;
        g_edx = c.edx;
        const std::vector<uint32_t>& a = c.args;
        switch (a.size()) {
        case 0: h.call(ordinal, {}); break;
        case 1: h.call(ordinal, {a[0]}); break;
        case 2: h.call(ordinal, {a[0], a[1]}); break;
        case 3: h.call(ordinal, {a[0], a[1], a[2]}); break;
        case 4: h.call(ordinal, {a[0], a[1], a[2], a[3]}); break;
        case 5: h.call(ordinal, {a[0], a[1], a[2], a[3], a[4]}); break;
        case 6: h.call(ordinal, {a[0], a[1], a[2], a[3], a[4], a[5]}); break;
        case 7: h.call(ordinal, {a[0], a[1], a[2], a[3], a[4], a[5], a[6]}); break;
        case 8: h.call(ordinal, {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]}); break;
        case 9: h.call(ordinal, {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]}); break;
        case 10: h.call(ordinal, {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]}); break;
        default: FAIL() << "ordinal " << ordinal << " takes more words than the sweep pushes";
        }
        EXPECT_EQ(g_ebx, 0xB0B0B0B0u) << "ordinal " << ordinal;
        EXPECT_EQ(g_esi, 0x51515151u) << "ordinal " << ordinal;
        EXPECT_EQ(g_edi, 0xD1D1D1D1u) << "ordinal " << ordinal;
        EXPECT_EQ(g_ebp, 0xEBEBEBEBu) << "ordinal " << ordinal;
        swept++;
    }
    RecordProperty("swept", swept);
}

}  // namespace
