// The test title's default.xbe: the supported build's section layout with
// the contents the runtime reads at start-up (a kernel thunk table, a TLS
// directory and its template), matching the translated functions of
// generated/.
#pragma once

#include "tools/xbe_writer.h"

#include <vector>

// Guest addresses inside the title's sections.
inline constexpr uint32_t k_title_thunk_table = 0x001C4000;    // in .rdata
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
// KeDelayExecutionThread; the files scene's NtCreateFile, NtReadFile,
// NtWriteFile and NtQueryDirectoryFile, from slot 27; and the boot
// scene's RtlInitializeCriticalSection, RtlEnterCriticalSection,
// RtlLeaveCriticalSection and RtlUnwind, from slot 31, and its
// ExAllocatePoolWithTag, ExFreePool, MmAllocateContiguousMemory and
// MmFreeContiguousMemory, from slot 35; the fixes scene's LaunchDataPage
// (a data export), at slot 39.
inline constexpr uint32_t k_title_imports[] = {1,   49,  156, 187, 8,   324, 326, 255, 258, 189, 193, 222, 234, 235,
                                               159, 145, 93,  158, 113, 107, 150, 97,  109, 98,  100, 119, 99,  190,
                                               219, 236, 207, 291, 277, 294, 312, 15,  17,  165, 171, 164, 166};
inline constexpr uint32_t k_title_import_count = sizeof k_title_imports / sizeof k_title_imports[0];

// The files scene reads this file of the game folder (as D:\MEDIA\SCENE\SEED.TXT),
// saves "SAVE" and its bytes as U:\Scene\save.dat and enumerates the folder,
// which also holds an empty folder Levels.
inline constexpr char k_title_scene_folder[] = "Media/Scene";
inline constexpr char k_title_scene_seed[] = "seed.txt";
inline constexpr char k_title_scene_seed_text[] = "Harbor lights: a save made by the files scene.\n";
inline constexpr char k_title_scene_levels[] = "Levels";

// The title's texts in .rdata, each a counted string (length, maximum
// length, address of the characters) followed by its characters: what the
// title prints through the debug service, in the order a whole run prints
// them, and the path of its save. A run prints one text of each pair: the
// first when what it checked in guest memory held. Last come the title's
// verdict, its last line: "all passed", or the failure prefix followed by
// the name of each scene that failed, in the order of the scenes.
struct title_text {
    uint32_t address;
    const char* text;
};
inline constexpr uint32_t k_title_text_stride = 0x80;
inline constexpr title_text k_title_texts[] = {
    {0x001C6000, "title: started: its TLS and the kernel's data read through the imports"},
    {0x001C6080, "title: start: its TLS or the kernel's data is not as built"},
    {0x001C6100, "title: main thread running, a periodic timer armed"},
    {0x001C6180, "title: workers woke on an event, a semaphore and an alert; one ended itself"},
    {0x001C6200, "title: the event, semaphore and alert workers did not end as expected"},
    {0x001C6280, "title: a timer DPC and a vertical-blank interrupt woke the workers"},
    {0x001C6300, "title: no vertical blank woke the workers"},
    {0x001C6380, "title: read D:\\MEDIA\\SCENE\\SEED.TXT and saved U:\\Scene\\save.dat"},
    {0x001C6400, "title: the save was not written as expected"},
    {0x001C6480, "title: the read of the save completed through an APC"},
    {0x001C6500, "title: no APC completed the read of the save"},
    {0x001C6580, "title: a critical section held across time slices kept its waiter out"},
    {0x001C6600, "title: the critical section was not contended as expected"},
    {0x001C6680, "title: RtlUnwind ran a worker's handlers innermost first"},
    {0x001C6700, "title: the unwind on a worker did not run as expected"},
    {0x001C6780, "title: returning to the firmware"},
    {0x001C6800, "U:\\Scene\\save.dat"},
    {0x001C6880, "title: a pool block and a contiguous buffer allocated through the kernel, used and freed"},
    {0x001C6900, "title: the kernel's pool or contiguous memory was not as expected"},
    {0x001C6980, "title: all 24 scenes passed"},
    {0x001C6A00, "title: scenes failed:"},
    {0x001CC000, " start"},
    {0x001CC080, " threads"},
    {0x001CC100, " blank"},
    {0x001CC180, " save"},
    {0x001CC200, " apc"},
    {0x001CC280, " section"},
    {0x001CC300, " unwind"},
    {0x001CC380, " memory"},
    {0x001CC400, " ring"},
    {0x001CC480, " voices"},
    {0x001C6F80, "title: the GPU walked its ring through two wraps and released its semaphores in order"},
    {0x001C7000, "title: the GPU did not walk the ring as expected"},
    {0x001C7080, "title: the audio unit linked and turned off its voices, and its interrupt was taken"},
    {0x001C7100, "title: the audio unit's voices were not as expected"},
    {0x001CC500, " usb"},
    {0x001C8800, "title: the USB gamepad enumerated and its reports showed start, then A"},
    {0x001C8880, "title: the USB gamepad did not enumerate or report as expected"},
    {0x001C8900, "title: no USB host controller answered"},
    {0x001CC580, " batches"},
    {0x001C8980, "title: the GPU went on from its ring into the batches scene and released its value"},
    {0x001C8A00, "title: the GPU did not reach the end of the batches scene"},
    {0x001CC600, " playback"},
    {0x001C8A80,
     "title: the audio unit played the disc's tone, its clip as a stream the routine refilled, and a submix"},
    {0x001C8B00, "title: the audio unit's voices were set up from the disc's files; it rendered no frame"},
    {0x001C8B80, "title: the audio unit's voices from the disc's files were not as expected"},
    // The fixes scene: its name, then one text per outcome of each part.
    {0x001CC680, " fixes"},
    {0x001CA000, "title: the heap's frees and allocations passed the double-free guard"},
    {0x001CA080, "title: the heap's blocks were not as expected"},
    {0x001CA100, "title: the memory moves copied overlapping spans both ways; a move of nothing moved nothing"},
    {0x001CA180, "title: the memory moves were not as expected"},
    {0x001CA200, "title: the flag wait slept until a worker set the flag"},
    {0x001CA280, "title: the flag wait did not end as expected"},
    {0x001CA300, "title: the push-buffer kick ran its body"},
    {0x001CA380, "title: the push-buffer kick did not run its body"},
    {0x001CA400, "title: the graphics interrupt handler cleared what it read and kept a bit raised meanwhile"},
    {0x001CA480, "title: the graphics interrupt status was not as expected"},
    {0x001CA500, "title: the DSP registration ran its body each time"},
    {0x001CA580, "title: the DSP registration was not as expected"},
    {0x001CA600, "title: a voice-done notification for an owned voice ran, two for unowned voices were dropped"},
    {0x001CA680, "title: the voice-done notifications were not as expected"},
    {0x001CA700, "title: the vector normalise stored the console's estimate"},
    {0x001CA780, "title: the vector normalise stored exact values"},
    {0x001CA800, "title: the vector normalise stored something else"},
    {0x001CA880, "title: the area passes drew more areas than the game marked, and its mask stayed its own"},
    {0x001CA900, "title: the area passes drew the game's own areas"},
    {0x001CA980, "title: the area passes were not as expected"},
    {0x001CAA00, "title: the menus saw the right stick centred, and it came back after them"},
    {0x001CAA80, "title: the menus saw the right stick as it was"},
    {0x001CAB00, "title: the right stick in the menus was not as expected"},
    // The pad scene: its name, then one text per outcome of each part.
    {0x001CC700, " pad"},
    {0x001CAB80, "title: the controller functions answered as one gamepad on port 0"},
    {0x001CAC00, "title: the controller functions did not answer as expected"},
    {0x001CAC80, "title: rumble went out and the rumble property reached the device scaled"},
    {0x001CAD00, "title: the rumble was not as expected"},
    {0x001CAD80, "title: the world stood still while its camera moved"},
    {0x001CAE00, "title: the world stood still and its camera with it"},
    {0x001CAE80, "title: the world stepped every frame"},
    {0x001CAF00, "title: the frame loop's steps were not as expected"},
    {0x001CAF80, "title: the right stick reached the title"},
    {0x001CB000, "title: no right stick reached the title"},
    {0x001CB080, "title: its camera was turned after its update and put back before the next"},
    {0x001CB100, "title: its camera stayed where its update put it"},
    {0x001CB180, "title: its camera was not put back before its next update"},
    // The loop scene: its name, then one text per outcome of each part.
    {0x001CC780, " loop"},
    {0x001CB200, "title: the task tree's root update ran each frame, and once more within"},
    {0x001CB280, "title: the task tree's root update stood still with the world"},
    {0x001CB300, "title: the task tree's root update was not as expected"},
    {0x001CB380, "title: the streams, decoders and voices ran on a worker and on the main thread"},
    {0x001CB400, "title: the streams, decoders and voices were not as expected"},
    // The flow scene: its name, then one text per outcome of each part.
    {0x001CC800, " flow"},
    {0x001CB480, "title: the flow went from the title into mission 0205 and read its file"},
    {0x001CB500, "title: the flow was sent on to another mission and read its file"},
    {0x001CB580, "title: the flow read another mission's file than it asked for"},
    {0x001CB600, "title: the flow did not reach a mission"},
    {0x001CB680, "title: its projection stayed 4:3"},
    {0x001CB700, "title: its projection was widened for 16:9"},
    {0x001CB780, "title: its projection was not as expected"},
    {0x001CB800, "title: its script ran its setup, set its flags and fired its trigger"},
    {0x001CB880, "title: its script did not run as expected"},
    // The frames scene: its name, then one text per outcome.
    {0x001CC880, " frames"},
    {0x001CB900, "title: the GPU went on from its ring into the frames scene and released its value"},
    {0x001CB980, "title: the GPU did not reach the end of the frames scene"},
    // The play scene: its name, then one text per outcome of each part;
    // the last three begin a line the title ends with what it found.
    {0x001CCA00, " play"},
    {0x001CBC00, "title: its skeletons were posed and their motions sampled and blended"},
    {0x001CBC80, "title: its skeletons or motions were not as expected"},
    {0x001CBD00, "title: its spray spot and graffiti meshes were updated every frame"},
    {0x001CBD80, "title: its spray spot or graffiti meshes were not as expected"},
    {0x001CBE00, "title: its player's manager, slots and variables were not as expected"},
    {0x001CBE80, "title: its player ended at"},
    {0x001CBF00, "title: it was asked to open its save menu, in mode"},
    {0x001CBF80, "title: its mission manager last read"},
    // The flat scene: its name, then one text per outcome.
    {0x001CC900, " flat"},
    {0x001CBA00, "title: the GPU drew the flat scene's triangles over its clears and released its value"},
    {0x001CBA80, "title: the GPU did not reach the end of the flat scene"},
    // The geometry scene: its name, then one text per outcome.
    {0x001CC980, " geometry"},
    {0x001CBB00, "title: the GPU drew the geometry scene's five frames into the title's surface"},
    {0x001CBB80, "title: the GPU did not draw the geometry scene's frames as expected"},
    // The window scene: its name, then one text per outcome.
    {0x001CCA80, " window"},
    {0x001C9F00, "title: the GPU cleared the window scene's four quadrants into its surface and released its value"},
    {0x001C9F80, "title: the GPU did not reach the end of the window scene"},
    // The textures scene: its name, then one text per outcome.
    {0x001CCB00, " textures"},
    {0x001CD600, "title: the GPU drew the textures scene's three frames from its textures and its render target"},
    {0x001CD680, "title: the GPU did not draw the textures scene's frames as expected"},
    // The picture scene: its name, then one text per outcome.
    {0x001CCB80, " picture"},
    {0x001CD700, "title: the GPU drew the picture scene's two frames with its HUD from the sheet"},
    {0x001CD780, "title: the GPU did not draw the picture scene's frames as expected"},
};
inline constexpr size_t k_title_text_count = sizeof k_title_texts / sizeof k_title_texts[0];
// The verdict's texts among them, and the scenes it counts (their results
// are words at k_title_results, 1 for a scene that passed).
inline constexpr size_t k_title_verdict_passed = 19, k_title_verdict_failed = 20, k_title_scene_names = 21;
inline constexpr uint32_t k_title_scene_count = 24;
// The words at k_title_results the verdict reads: one per scene, a slot
// that no scene uses left 0.
inline constexpr uint32_t k_title_scene_slots = 24;
inline constexpr uint32_t k_title_results = 0x00254000;

xbe_recipe test_title_recipe();

// The ring scene: the title reads this scene file of the game folder (as
// D:\MEDIA\RING\RING.PBS), loads its image into contiguous memory with the
// relocations applied, names its first block as the semaphore words of
// handle k_title_ring_handle (RAMHT slot k_title_ring_slot, channel 0, a
// 4 KB table) and publishes the ring in steps by storing DMA_PUT: to its
// second label, its third, and then twice more round the ring, each round
// through the jump at the third label back to the first. The first part
// releases k_title_ring_values[0] into the first semaphore word, the second
// part k_title_ring_values[1] into the second; the title clears a word
// before the step that releases into it, and notes each value it saw at
// k_title_ring_seen (six words). Labels, in order: lap, half, lap_end, sub,
// chain1, chain2; the lap calls sub, which jumps along the chain to its
// return.
inline constexpr char k_title_ring_folder[] = "Media/Ring";
inline constexpr char k_title_ring_file[] = "ring.pbs";
inline constexpr uint32_t k_title_ring_handle = 0x12345678, k_title_ring_slot = 0xBA;
inline constexpr uint32_t k_title_ring_values[2] = {0x5EA0000A, 0x5EA0000B};
inline constexpr uint32_t k_title_ring_steps = 6;
inline constexpr uint32_t k_title_ring_seen = 0x002550A0;
struct pb_stream;
pb_stream test_ring_scene();

// The batches scene: the title reads this scene file (tools/scenes/batches.txt
// compiled, as D:\MEDIA\BATCHES\BATCHES.PBS) and hands it to the GPU where
// the ring scene ended; it ends by releasing k_title_batches_value into the
// third of the ring scene's semaphore words. The result word lies at
// k_title_batches_result.
inline constexpr char k_title_batches_folder[] = "Media/Batches";
inline constexpr char k_title_batches_file[] = "batches.pbs";
inline constexpr uint32_t k_title_batches_value = 0x5EA0000C;
inline constexpr uint32_t k_title_batches_result = 0x00259070;
pb_stream test_batches_scene();

// The frames scene: the title reads this scene file (tools/scenes/frames.txt
// compiled, as D:\MEDIA\FRAMES\FRAMES.PBS) and hands it to the GPU where the
// ring scene ended, before the batches scene, which goes on from its end; it
// ends by releasing k_title_frames_value into the third of the ring scene's
// semaphore words. Its block (the word the GPU stopped at +0x60, its image
// +0x68, its result +0x70) lies at k_title_frames_block; its texts follow
// the flow scene's (its name, then the text of each outcome).
inline constexpr char k_title_frames_folder[] = "Media/Frames";
inline constexpr char k_title_frames_file[] = "frames.pbs";
inline constexpr uint32_t k_title_frames_value = 0x5EA0000D;
inline constexpr uint32_t k_title_frames_block = 0x00270000;
inline constexpr size_t k_title_frames_name = 100, k_title_frames_first_text = 101;
pb_stream test_frames_scene();

// The geometry scene: the title reads this scene file (tools/scenes/geometry.txt
// compiled, as D:\MEDIA\GEOMETRY\GEOMETRY.PBS) and hands it to the GPU
// where the batches scene ended, a frame at a time; each of its five frames
// releases k_title_geometry_value + its number into the third of the ring
// scene's semaphore words. Its surfaces are 640 x 480 (colour, then depth)
// from MmAllocateContiguousMemory. Its block (the word the GPU stopped at
// +0x60, its image +0x68, the frames done +0x6C, its result +0x70, the
// surfaces +0x74, the indexed batch's array +0x7C) lies at
// k_title_geometry_block; its texts follow the flat scene's; its result
// is slot k_title_geometry_slot.
inline constexpr char k_title_geometry_folder[] = "Media/Geometry";
inline constexpr char k_title_geometry_file[] = "geometry.pbs";
inline constexpr uint32_t k_title_geometry_value = 0x5EA00011;
inline constexpr uint32_t k_title_geometry_block = 0x00278000, k_title_geometry_slot = 19;
inline constexpr size_t k_title_geometry_name = 115, k_title_geometry_first_text = 116;
static_assert(k_title_texts[k_title_geometry_name].address == 0x001CC980, "the geometry scene's name is at its index");
pb_stream test_geometry_scene();

// The flat scene: the title reads this scene file (tools/scenes/flat.txt
// compiled, as D:\MEDIA\FLAT\FLAT.PBS) into a contiguous block of its own
// and hands it to the GPU where the geometry scene ended, drawing into a
// 640 x 480 surface it allocates (k_title_flat_surface_bytes, then a depth
// buffer of the same size); it ends by releasing k_title_flat_value into
// its own first semaphore word. Its block (the word the GPU stopped at
// +0x60, its image +0x68, its result +0x70, the surface +0x74) lies at
// k_title_flat_block; its texts follow the play scene's (its name, then
// the text of each outcome).
inline constexpr char k_title_flat_folder[] = "Media/Flat";
inline constexpr char k_title_flat_file[] = "flat.pbs";
inline constexpr uint32_t k_title_flat_value = 0x5EA0000E;
inline constexpr uint32_t k_title_flat_block = 0x0027C000;
inline constexpr uint32_t k_title_flat_surface_bytes = 640 * 480 * 4;
inline constexpr size_t k_title_flat_name = 112, k_title_flat_first_text = 113;
static_assert(k_title_texts[k_title_flat_name].address == 0x001CC900, "the flat scene's name is at its index");
pb_stream test_flat_scene();

// The window scene: four colour clears into the quadrants of a 640 x 480
// surface (top left red, top right green, bottom left blue, bottom right
// white), run where the flat scene ended from a push buffer the title
// builds itself. With the launch data k_title_window_long the frame is
// shown 300 times at 60 a second (about 5 s); otherwise the GPU walks it
// once without a flip stall, so no run shows a frame more. Its block lies
// at k_title_window_block, its result is slot k_title_window_slot.
inline constexpr uint32_t k_title_window_block = 0x002A8000, k_title_window_slot = 21;
inline constexpr uint32_t k_title_window_colours[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
inline constexpr char k_title_window_long[] = "window";
inline constexpr size_t k_title_window_name = 118, k_title_window_first_text = 119;
static_assert(k_title_texts[k_title_window_name].address == 0x001CCA80, "the window scene's name is at its index");

// The textures scene: the title reads this scene file (tools/scenes/textures.txt
// compiled, with its textures' bytes written by test_textures_scene, as
// D:\MEDIA\TEXTURES\TEXTURES.PBS) and hands it to the GPU where the flat
// scene ended, a frame at a time; each of its k_title_textures_frames frames
// releases k_title_textures_value + its number into the scene's own first
// semaphore word. Its surface is 640 x 480 (colour, then depth) from
// MmAllocateContiguousMemory; so are its DXT5 level (k_title_sheet_bytes,
// title_sheet_word) and its fresh texture (16 x 16 swizzled A8R8G8B8 texels,
// title_fresh_texel, the second round after the first frame). Its block
// (the word the GPU stopped at +0x60, the block its image lies in +0x64,
// the image +0x68, the frames done +0x6C, its result +0x70, the surface
// +0x74, the DXT5 level's block +0x78, the fresh texture's block of each
// round +0x80 and +0x84 (each texture 4 KB into its block), the value each
// frame released +0x88, three words) lies at k_title_textures_block; its
// name is slot k_title_textures_slot's, the texts of its outcomes follow the
// play scene's.
inline constexpr char k_title_textures_folder[] = "Media/Textures";
inline constexpr char k_title_textures_file[] = "textures.pbs";
inline constexpr uint32_t k_title_textures_value = 0x5EA00020, k_title_textures_frames = 3;
inline constexpr uint32_t k_title_textures_block = 0x002B0000, k_title_textures_slot = 22;
inline constexpr uint32_t k_title_sheet_bytes = 256 * 256;
inline constexpr size_t k_title_textures_name = 121, k_title_textures_first_text = 122;
static_assert(k_title_texts[k_title_textures_name].address == 0x001CC000 + 0x80 * k_title_textures_slot,
              "the textures scene's name is at its slot's place");
pb_stream test_textures_scene();
// The word i of the DXT5 level, as the title fills it (any bits make a
// block: both alpha modes turn up).
constexpr uint32_t title_sheet_word(uint32_t i) {
    uint32_t w = i * 0x9E3779B1u;
    w ^= w >> 15;
    w *= 0x85EBCA77u;
    return w ^ (w >> 13);
}
// The fresh texture's texel at swizzled index i (0..255) in round 0 or 1.
constexpr uint32_t title_fresh_texel(uint32_t i, uint32_t round) {
    return round == 0 ? 0xFF000040u | i << 16 | (255 - i) << 8 : 0xFF004000u | (255 - i) << 16 | i;
}

// The picture scene: the title reads this scene file (tools/scenes/picture.txt
// compiled, as D:\MEDIA\PICTURE\PICTURE.PBS) and hands it to the GPU where
// the textures scene ended: its k_title_picture_frames frames, each
// releasing k_title_picture_value + its number into the scene's own first
// semaphore word. Its surface is 640 x 480 (colour, then depth) from
// MmAllocateContiguousMemory; its HUD sheet (256 x 256 DXT3, each quarter
// one colour: title_picture_sheet_block) is pinned at the physical address
// k_title_picture_sheet with MmAllocateContiguousMemoryEx, so that a run
// can name it by its offset. A scene that held keeps its image, surface and
// sheet, and leaves the GPU resting at its label again: its frame there
// (releasing k_title_picture_value + 2) is drawn again by the play scene,
// once each of its frames. Its block (the word the GPU stopped at +0x60,
// the block its image lies in +0x64, the image +0x68, its frames +0x6C,
// its result +0x70, the surface +0x74, the sheet +0x78, 1 while its frame
// may be drawn again +0x7C, the frames drawn again +0x80, the value each
// of its frames released +0x84 (two words), the size of its image's block
// +0x8C, its semaphore word +0x90, the offsets of the labels done and
// again +0x94 and +0x98) lies at k_title_picture_block; its name is slot
// k_title_picture_slot's.
inline constexpr char k_title_picture_folder[] = "Media/Picture";
inline constexpr char k_title_picture_file[] = "picture.pbs";
inline constexpr uint32_t k_title_picture_value = 0x5EA00030, k_title_picture_frames = 2;
inline constexpr uint32_t k_title_picture_block = 0x002B8000, k_title_picture_slot = 23;
inline constexpr uint32_t k_title_picture_sheet = 0x03800000;
inline constexpr size_t k_title_picture_name = 124, k_title_picture_first_text = 125;
static_assert(k_title_texts[k_title_picture_name].address == 0x001CC000 + 0x80 * k_title_picture_slot,
              "the picture scene's name is at its slot's place");
pb_stream test_picture_scene();
// The sheet's quarters, as RGB565 colours: top left, top right, bottom
// left, bottom right (red, blue, green, yellow). Every channel is all or
// nothing, so every decoder widens it alike.
inline constexpr uint16_t k_title_picture_quarters[4] = {0xF800, 0x001F, 0x07E0, 0xFFE0};
// The 16 bytes of the sheet's DXT3 block at block column bx, row by (of
// 64 x 64): every texel opaque and its quarter's colour.
inline void title_picture_sheet_block(uint32_t bx, uint32_t by, uint8_t out[16]) {
    const uint16_t c = k_title_picture_quarters[(by >= 32 ? 2 : 0) + (bx >= 32 ? 1 : 0)];
    for (int i = 0; i < 8; i++) out[i] = 0xFF;
    out[8] = out[10] = uint8_t(c);
    out[9] = out[11] = uint8_t(c >> 8);
    for (int i = 12; i < 16; i++) out[i] = 0;
}

// The playback scene: the title reads the game folder's audio files
// (Media/Audio, tools/audio_writer.h) as D:\MEDIA\AUDIO\TONE.PCM and
// D:\MEDIA\AUDIO\TONES.ADP into contiguous memory and plays them through the
// audio unit: the tone as voice 64, the clip as stream voice 65, and voice 66
// as a submix. Its block (what it found, its result at +0xDC) lies at
// k_title_playback_block.
inline constexpr uint32_t k_title_playback_block = 0x00258000;

// The fixes scene: its block, the first of its texts (k_title_fixes_texts
// of them, the scene's name before them), and the area table the fixture
// writer places for its area passes: four areas in a chain (0-1-2-3, area
// 3's list also naming 300, which is no area), one word of the last area
// tuned so that the table's map ID is k_title_fixes_map_id. The launch data
// that asks the scene for a double free.
inline constexpr uint32_t k_title_fixes_block = 0x0025A000;
inline constexpr size_t k_title_fixes_name = 46, k_title_fixes_first_text = 47, k_title_fixes_texts = 23;
inline constexpr uint32_t k_title_area_header = 0x0020D000, k_title_area_array = 0x0020D010;
inline constexpr uint32_t k_title_area_lists = 0x0020D600, k_title_area_count = 4;
inline constexpr uint32_t k_title_fixes_map_id = 0x07FC;
inline constexpr char k_title_double_free[] = "double-free";

// The pad scene: its block (what it found, one word a part at +0x180), its
// camera and player objects, the first of its texts (k_title_pad_texts of
// them, the scene's name before them), and the launch data that asks it
// for its long run of frames (250, 16 ms apart).
inline constexpr uint32_t k_title_pad_block = 0x0025B000;
inline constexpr uint32_t k_title_pad_camera = 0x0025B400, k_title_pad_player = 0x0025D000;
inline constexpr size_t k_title_pad_name = 70, k_title_pad_first_text = 71, k_title_pad_texts = 13;
inline constexpr char k_title_pad_play[] = "play";

// The loop scene: its block (what it found, one word a part at +0x180),
// its task tree's root, the first of its texts (k_title_loop_texts of them,
// the scene's name before them), and the launch data that asks it for its
// long run of frames (90, 16 ms apart) or for a damaged task tree.
inline constexpr uint32_t k_title_loop_block = 0x00290000, k_title_loop_root = 0x00290400;
inline constexpr size_t k_title_loop_name = 84, k_title_loop_first_text = 85, k_title_loop_texts = 5;
inline constexpr char k_title_loop_long[] = "loop", k_title_loop_bad_tree[] = "bad-tree";
// The play scene: its block (what it found, one word a part at +0x180),
// its skinned object, and the first of its texts (k_title_play_texts of
// them, the scene's name before them; the ended, save-menu and mission
// texts begin lines that the title ends with the position and cans, the
// mode and the file's name). Its frames: k_title_play_short_frames, or 300
// with the launch data "play", "talk" or k_title_play_photo (which asks no
// other scene for its long run); at the end of each it has the GPU draw the
// picture scene's frame again when that scene left it.
inline constexpr uint32_t k_title_play_block = 0x002A0000, k_title_play_skeleton = 0x002A2000;
inline constexpr uint32_t k_title_play_short_frames = 8;
inline constexpr char k_title_play_photo[] = "photo";
inline constexpr size_t k_title_play_name = 103, k_title_play_first_text = 104, k_title_play_texts = 8;
static_assert(k_title_texts[k_title_play_name].address == 0x001CCA00, "the play scene's name is at its index");
// The flow scene: its flow object, its mission manager and its results
// (one word a part at +0x180), the first of its texts (k_title_flow_texts
// of them, the scene's name before them), and the mission files of the
// game folder (Media/Mission): "mssn" and the id's halves as decimal
// numbers of at least two digits, a .bin file of "MSSN" and the id and a
// .dat file of "MDAT" and the id, for the title's first mission, the
// Maps menu's fourth row and one more to redirect to.
inline constexpr uint32_t k_title_flow_object = 0x00260000, k_title_flow_manager = 0x00261100,
                          k_title_flow_results = 0x00261B00;
inline constexpr size_t k_title_flow_name = 90, k_title_flow_first_text = 91, k_title_flow_texts = 9;
inline constexpr uint32_t k_title_missions[] = {0x00020005, 0x00060078, 0x000B0007};
inline constexpr char k_title_mission_folder[] = "Mission";

// An area table as the game keeps one: the header word at the game's
// place, the header (+4 the array, +8 the count), records of 340 bytes
// whose first 18 words identify them (id_seed | area << 8 | word) with
// their neighbour lists, and the lists from `lists` on. With a map ID
// given, the last identifying word is chosen so that the table's map ID
// (FNV-1a over the count and the identifying words, folded to 16 bits) is
// that value. The guest words to write, in order.
struct area_table_layout {
    uint32_t header, array, lists;
    std::vector<std::vector<uint32_t>> neighbours;
    uint32_t id_seed = 0x41520000;
    int map_id = -1;
};
struct guest_word_value {
    uint32_t address, value;
};
std::vector<guest_word_value> area_table_words(const area_table_layout& table);

// The game folder's files: default.xbe and the Media folder the scenes read.
struct xiso_node;
xiso_node test_game_tree();
