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
        {35, {{}}},                               // FscGetCacheSize
        {37, {{16}}},                             // FscSetCacheSize to the size at start
        {38, {{0}}},                              // HalClearSoftwareInterrupt
        {39, {{0, 0}}},                           // HalDisableSystemInterrupt
        {44, {{0, 0}}},                           // HalGetInterruptVector without an IRQL byte
        {48, {{0}}},                              // HalRequestSoftwareInterrupt
        {61, {{0, 0, 0, 0, 0, 0, 0, 0, 0}}},      // IoBuildDeviceIoControlRequest without a status block
        {62, {{0, 0, 0, 0, 0, 0, 0}}},            // IoBuildSynchronousFsdRequest without a status block
        {65, {{0, 0, 0, 0, 0, 0}}},               // IoCreateDevice without an out word
        {66, {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},   // IoCreateFile without a handle word
        {67, {{0, 0}}},                           // IoCreateSymbolicLink without a name
        {68, {{0}}},                              // IoDeleteDevice of no device
        {69, {{0}}},                              // IoDeleteSymbolicLink without a name
        {73, {{0, 0, 0}}},                        // IoInitializeIrp of no packet
        {74, {{0, 0}}},                           // IoInvalidDeviceRequest
        {79, {{0, 0, 0, 0, 0}}},                  // IoSetIoCompletion
        {81, {{0, 0}}},                           // IoStartNextPacket
        {82, {{0, 0, 0}}},                        // IoStartNextPacketByKey
        {83, {{0, 0, 0, 0}}},                     // IoStartPacket
        {84, {{0, 0, 0, 0, 0, 0, 0, 0}}},         // IoSynchronousDeviceIoControlRequest
        {85, {{0, 0, 0, 0, 0}}},                  // IoSynchronousFsdRequest
        {86, {{}, 0, 0}},                         // IofCallDriver (ECX, EDX)
        {87, {{}, 0, 0}},                         // IofCompleteRequest (ECX, DL)
        {93, {{0x48000000, 0}}},                  // KeAlertThread of no thread
        {95, {{0}}},                              // KeBugCheck (reports, goes on)
        {96, {{0, 0, 0, 0, 0}}},                  // KeBugCheckEx
        {97, {{0}}},                              // KeCancelTimer of no timer
        {98, {{0}}},                              // KeConnectInterrupt of no object
        {99, {{0, 0, 0}}},                        // KeDelayExecutionThread without an interval
        {100, {{0}}},                             // KeDisconnectInterrupt of no object
        {107, {{0, 0, 0}}},                       // KeInitializeDpc of no DPC
        {109, {{0, 0, 0, 0, 0, 0, 0}}},           // KeInitializeInterrupt of no object
        {113, {{0, 0}}},                          // KeInitializeTimerEx of no timer
        {119, {{0, 0, 0}}},                       // KeInsertQueueDpc of no DPC
        {124, {{0}}},                             // KeQueryBasePriorityThread of the caller
        {125, {{}}},                              // KeQueryInterruptTime
        {126, {{}}},                              // KeQueryPerformanceCounter
        {127, {{}}},                              // KeQueryPerformanceFrequency
        {128, {{0}}},                             // KeQuerySystemTime without a word
        {137, {{0}}},                             // KeRemoveQueueDpc
        {139, {{0}}},                             // KeRestoreFloatingPointState
        {142, {{0}}},                             // KeSaveFloatingPointState
        {143, {{0x48000000, 0}}},                 // KeSetBasePriorityThread of no thread
        {145, {{0, 0, 0}}},                       // KeSetEvent of no object
        {149, {{0, 0, 0, 0}}},                    // KeSetTimer of no timer (starts nothing)
        {150, {{0, 0, 0, 0, 0}}},                 // KeSetTimerEx of no timer
        {151, {{0}}},                             // KeStallExecutionProcessor for 0 us
        {153, {{0, 0, 0}}},                       // KeSynchronizeExecution without a routine
        {158, {{0, 0, 0, 0, 0, 0, 0, 0}}},        // KeWaitForMultipleObjects of no objects
        {159, {{0, 0, 0, 0, 0}}},                 // KeWaitForSingleObject of no object
        {160, {{}, 0, 0}},                        // KfRaiseIrql to the level it is at (ECX)
        {161, {{}, 0, 0}},                        // KfLowerIrql to 0 (ECX)
        {186, {{0}}},                             // NtClearEvent of no handle
        {187, {{0}}},                             // NtClose of no handle
        {188, {{0, 0}}},                          // NtCreateDirectoryObject without an out word
        {189, {{0, 0, 0, 0}}},                    // NtCreateEvent without a handle word (closed at once)
        {190, {{0, 0, 0, 0, 0, 0, 0, 0, 0}}},     // NtCreateFile without a handle word
        {192, {{0, 0, 0}}},                       // NtCreateMutant without a handle word
        {193, {{0, 0, 0, 1}}},                    // NtCreateSemaphore without a handle word
        {195, {{0}}},                             // NtDeleteFile without a name
        {196, {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},  // NtDeviceIoControlFile of an unknown control
        {198, {{0, 0}}},                          // NtFlushBuffersFile of no handle
        {200, {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},  // NtFsControlFile
        {202, {{0, 0, 0, 0, 0, 0}}},              // NtOpenFile without a handle word
        {203, {{0, 0}}},                          // NtOpenSymbolicLinkObject without an out word
        {207, {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},  // NtQueryDirectoryFile without a status block
        {210, {{0, 0}}},                          // NtQueryFullAttributesFile without a name
        {211, {{0, 0, 0, 0, 0}}},                 // NtQueryInformationFile without a status block
        {215, {{0, 0, 0}}},                       // NtQuerySymbolicLinkObject without a target
        {218, {{0, 0, 0, 0, 0}}},                 // NtQueryVolumeInformationFile without a status block
        {219, {{0, 0, 0, 0, 0, 0, 0, 0}}},        // NtReadFile of no handle
        {226, {{0, 0, 0, 0, 0}}},                 // NtSetInformationFile without a status block
        {236, {{0, 0, 0, 0, 0, 0, 0, 0}}},        // NtWriteFile of no handle
        {197, {{0x48000000, 0, 0}}},              // NtDuplicateObject without a target word
        {205, {{0, 0}}},                          // NtPulseEvent of no handle
        {221, {{0, 0}}},                          // NtReleaseMutant of no handle
        {222, {{0, 1, 0}}},                       // NtReleaseSemaphore of no handle
        {224, {{0x48000000, 0}}},                 // NtResumeThread of no thread
        {225, {{0, 0}}},                          // NtSetEvent of no handle
        {231, {{0x48000000, 0}}},                 // NtSuspendThread of no thread
        {232, {{0, 0, 0}}},                       // NtUserIoApcDispatcher without a routine
        {233, {{0, 0, 0}}},                       // NtWaitForSingleObject of no handle (fails at once)
        {234, {{0, 0, 0, 0}}},                    // NtWaitForSingleObjectEx of no handle
        {235, {{0, 0, 0, 0, 0, 0}}},              // NtWaitForMultipleObjectsEx of no handles
        {238, {{}}},                              // NtYieldExecution
        {246, {{0, 0, 0}}},                       // ObReferenceObjectByHandle without an out word
        {247, {{0, 0, 0, 0, 0}}},                 // ObReferenceObjectByName without a name
        {250, {{}, 0, 0}},                        // ObfDereferenceObject (ECX)
        {251, {{}, 0, 0}},                        // ObfReferenceObject (ECX)
        {255, {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},  // PsCreateSystemThreadEx of no routine
        {258, {{0}}},                             // PsTerminateSystemThread off a started thread (returns)
        {277, {{0}}},                             // RtlEnterCriticalSection of no section
        {291, {{0}}},                             // RtlInitializeCriticalSection of no section
        {294, {{0}}},                             // RtlLeaveCriticalSection of no section
        // Hardware, video and platform: null pointers and fixed answers.
        {1, {{}}},
        {2, {{0, 6, 0, 0}}},
        {3, {{0, 0, 0, 0, 0, 0}}},
        {4, {{0}}},
        {5, {{}}},
        {9, {{0, 0}}},
        {24, {{0, 0, 0, 0, 0}}},
        {29, {{0, 0, 0, 0}}},
        {45, {{0x20, 1, 0, 0}}},
        {46, {{0, 0, 0, 0, 0, 0}}},
        {47, {{0, 0}}},
        {50, {{0, 0, 0, 0}}},
        {228, {{0, 0}}},
        {252, {{0}}},
        {253, {{0, 0}}},
        {333, {{0, 0, 0}}},
        {334, {{0, 0, 0}}},
        {358, {{}}},
        // Run-time library: missing records and buffers.
        {260, {{0, 0, 0}}},
        {268, {{0, 0, 0}}},
        {269, {{0, 0, 0}}},
        {279, {{0, 0, 0}}},
        {289, {{0, 0}}},
        {290, {{0, 0}}},
        {301, {{0}}},
        {302, {{0}}},
        {304, {{0, 0}}},
        {305, {{0, 0}}},
        {308, {{0, 0, 0}}},
        {312, {{0xFFFFFFFF, 0, 0, 0}}},
        {352, {{0, 0, 0}}},
        // Cryptographic services: null contexts and zero lengths.
        {335, {{0}}},
        {336, {{0, 0, 0}}},
        {337, {{0, 0}}},
        {338, {{0, 0, 0}}},
        {339, {{0, 0, 0}}},
        {340, {{0, 0, 0, 0, 0, 0, 0}}},
        {341, {{0, 0, 0}}},
        {342, {{0, 0, 0}}},
        {343, {{0}}},
        {344, {{0, 0, 0}}},
        {345, {{0, 0, 0, 0, 0}}},
        {346, {{0, 0}}},
        {347, {{0, 0, 0}}},
        {348, {{0, 0, 0, 0, 0}}},
        {349, {{0, 0, 0, 0, 0, 0, 0}}},
        {350, {{0, 0}}},
        {351, {{0, 0}}},
        // Memory: small blocks that nothing frees, frees and queries of 0,
        // and requests refused before anything changes.
        {14, {{16}}},
        {15, {{16, 0x70657773}}},
        {17, {{0}}},
        {23, {{0}}},
        {165, {{0x4000001}}},
        {166, {{0x4000001, 0, 0xFFFFFFFF, 0, 4}}},
        {167, {{0, 4}}},
        {168, {{0xFFFFFFFF, 0}}},
        {169, {{4096, 0}}},
        {170, {{0, 0}}},
        {171, {{0}}},
        {172, {{0, 0}}},
        {173, {{0x1000}}},
        {175, {{0, 0, 0}}},
        {176, {{0, 0}}},
        {177, {{0xFD000000, 16, 4}}},
        {178, {{0, 0, 0}}},
        {179, {{0}}},
        {180, {{0}}},
        {181, {{0}}},
        {182, {{0, 0, 4}}},
        {183, {{0, 0}}},
        {184, {{0, 0, 0, 0x1000, 4}}},
        {199, {{0, 0, 0x8000}}},
        {217, {{0, 0}}},
        {327, {{0}}},
        {328, {{0}}},
        {359, {{0}}},  // IoMarkIrpMustComplete
    };
    return calls;
}

// Bridged ordinals that no harmless call exists for, each with the reason.
const std::map<uint32_t, std::string>& not_swept() {
    static const std::map<uint32_t, std::string> rows = {
        {49, "HalReturnToFirmware ends the process (a child process runs it)"},
        {360, "HalInitiateShutdown ends the process (a child process runs it)"},
        {129,
         "raises the calling thread's IRQL to 2 for good; the IRQL test calls it through the harness, which "
         "checks the stack"},
    };
    return rows;
}

TEST(KernelStackSweep, EveryBridgeRemovesExactlyItsArguments) {
    kernel_harness& h = kernel_harness::get();
    int swept = 0;
    for (uint32_t ordinal = 1; ordinal <= k_kernel_max_ordinal; ordinal++) {
        if (!bridge_for_ordinal(ordinal) || not_swept().count(ordinal)) continue;
        auto it = harmless_calls().find(ordinal);
        ASSERT_NE(it, harmless_calls().end())
            << "ordinal " << ordinal << " (" << kernel_export_name(ordinal) << ") has a bridge but no row in the sweep";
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
