// The test title's default.xbe: the supported build's section layout with
// the contents the runtime reads at start-up (a kernel thunk table, a TLS
// directory and its template), matching the translated functions of
// generated/.
#pragma once

#include "tools/xbe_writer.h"

// Guest addresses inside the title's sections.
inline constexpr uint32_t k_title_thunk_table = 0x001C4000;  // in .rdata
inline constexpr uint32_t k_title_tls_directory = 0x001EB800;  // in .data
inline constexpr uint32_t k_title_tls_template = 0x001EB900;   // in .data
inline constexpr uint32_t k_title_tls_template_size = 0x20;
inline constexpr uint32_t k_title_tls_zero_fill = 0x40;
// Kernel ordinals the title imports, in thunk-table order: functions
// (AvGetSavedDataAddress, HalReturnToFirmware, NtClose, and 8 of known size
// that has no bridge) and the data exports KeTickCount, KrnlVersion and
// XeImageFileName; then what the threads and timer scenes call, from slot
// 7: PsCreateSystemThreadEx, PsTerminateSystemThread, NtCreateEvent,
// NtCreateSemaphore, NtReleaseSemaphore, NtWaitForSingleObjectEx,
// NtWaitForMultipleObjectsEx, KeWaitForSingleObject, KeSetEvent,
// KeAlertThread, KeWaitForMultipleObjects, KeInitializeTimerEx,
// KeInitializeDpc, KeSetTimerEx, KeCancelTimer, KeInitializeInterrupt,
// KeConnectInterrupt, KeDisconnectInterrupt, KeInsertQueueDpc and
// KeDelayExecutionThread; then the files scene's NtCreateFile, NtReadFile,
// NtWriteFile and NtQueryDirectoryFile, from slot 27.
inline constexpr uint32_t k_title_imports[] = {1,   49,  156, 187, 8,   324, 326, 255, 258, 189, 193,
                                               222, 234, 235, 159, 145, 93,  158, 113, 107, 150, 97,
                                               109, 98,  100, 119, 99,  190, 219, 236, 207};
inline constexpr uint32_t k_title_import_count = sizeof k_title_imports / sizeof k_title_imports[0];

// The files scene reads this file of the game folder (as D:\MEDIA\SCENE\SEED.TXT),
// saves "SAVE" and its bytes as U:\Scene\save.dat and enumerates the folder,
// which also holds an empty folder Levels.
inline constexpr char k_title_scene_folder[] = "Media/Scene";
inline constexpr char k_title_scene_seed[] = "seed.txt";
inline constexpr char k_title_scene_seed_text[] = "Harbor lights: a save made by the files scene.\n";
inline constexpr char k_title_scene_levels[] = "Levels";

xbe_recipe test_title_recipe();
