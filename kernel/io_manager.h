// The I/O manager as far as the game uses it: device objects, symbolic
// links, directory and link objects, and the request (IRP) exports. There
// is no driver stack (every file goes through the file exports), so the
// request exports only keep the game's bookkeeping plausible. The symbolic
// links are real: the game makes drive-letter links and the path
// translation follows them. Also the video player and the framebuffer
// window, which this system does not have.
#pragma once

#include "kernel/host_strings.h"
#include "kernel/bridges.h"

#include <cstddef>
#include <cstdint>

inline constexpr int k_symlink_slots = 32;
inline constexpr size_t k_symlink_name_max = 63;
inline constexpr size_t k_symlink_target_max = 127;

// The symbolic-link table: names compared exactly, at most 63 characters,
// targets at most 127. Safe on any thread: the path translation reads it
// on threads that run without the guest lock.
uint32_t xbox_IoCreateSymbolicLink(const xbox_ansi_string* name, const xbox_ansi_string* target);
uint32_t xbox_IoDeleteSymbolicLink(const xbox_ansi_string* name);
// Copies the target of the link named name into target (size bytes, cut
// to fit); false when no link has that name.
bool xbox_LookupSymbolicLink(const char* name, char* target, size_t size);

// The request exports of the host form; only the first does anything.
void xbox_IoInitializeIrp(void* irp, uint16_t packet_size, uint8_t stack_size);
void xbox_IoStartPacket(void* device, void* irp, void* key, void* cancel);
void xbox_IoStartNextPacket(void* device, uint8_t cancelable);
void xbox_IoStartNextPacketByKey(void* device, uint8_t cancelable, uint32_t key);
void xbox_IoMarkIrpMustComplete(void* irp);
void xbox_IofCompleteRequest(void* irp, uint8_t boost);
uint32_t xbox_IoSetIoCompletion(void* completion, void* key, void* context, uint32_t status, uint32_t information);
uint32_t xbox_IoSynchronousDeviceIoControlRequest(uint32_t code, void* device, void* in, uint32_t in_length, void* out,
                                                  uint32_t out_length, uint32_t* returned, uint8_t internal);
uint32_t xbox_IoSynchronousFsdRequest(uint32_t major, void* device, void* buffer, uint32_t length, int64_t* offset);
uint32_t xbox_IofCallDriver(void* device, void* irp);
// Both build no request: the status block (when given) is {0, 0} and the
// result is null.
void* xbox_IoBuildDeviceIoControlRequest(uint32_t code, void* device, void* in, uint32_t in_length, void* out,
                                         uint32_t out_length, uint8_t internal, void* event, uint32_t* status_block);
void* xbox_IoBuildSynchronousFsdRequest(uint32_t major, void* device, void* buffer, uint32_t length, int64_t* offset,
                                        void* event, uint32_t* status_block);
uint32_t xbox_IoInvalidDeviceRequest(void* device, void* irp);

// Host-convention forms of the device and link-object exports.
uint32_t xbox_IoCreateDevice(void* driver, uint32_t extension_size, const xbox_ansi_string* name, uint32_t type,
                             uint8_t exclusive, void** device);
void xbox_IoDeleteDevice(void* device);
uint32_t xbox_NtOpenSymbolicLinkObject(uint32_t* handle, void* attributes);
// The one directory object's pseudo handle (when given); always 0.
uint32_t xbox_NtCreateDirectoryObject(uint32_t* handle, void* attributes);
uint32_t xbox_NtQuerySymbolicLinkObject(uint32_t handle, xbox_ansi_string* target, uint32_t* returned);

// The video player: no playback is available (-1); nothing ever plays.
int xbox_VideoPlayFile(const char* host_path);
int xbox_VideoIsPlaying();
// The framebuffer window: nothing to show it in.
void xbox_FramebufferWindowSet(uint32_t framebuffer, uint32_t pitch);
void xbox_FramebufferWindowStart();

extern const kernel_bridge_row k_io_manager_bridges[];
extern const size_t k_io_manager_bridge_count;
