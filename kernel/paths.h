// Console paths: the host folders that hold the game's files (the game
// folder, the extracted disc) and what the game writes (the save folder),
// the save folder's layout with its partition images, and the translation
// of the game's console paths ("D:\...", "\??\T:\...", "\Device\CdRom0\...",
// whole partitions) into host paths below those two folders.
//
// The game's paths are outside input: a translation never leads outside
// the game and save folders. Components are normalised, ".." that would
// climb above its drive and paths no rule knows are refused, and the
// letter-case fix-up (the host file system tells "Media" from "MEDIA", the
// console does not) follows no symbolic link out of its folder.
#pragma once

#include "platform/win32.h"

#include <cstddef>
#include <cstdint>

// The longest host path a translation produces (the host's own limit); a
// longer result is an error, never cut.
inline constexpr size_t k_host_path_max = 4096;

// Sets the two roots (null: the current folder's "game", and "quillhaven"
// in $XDG_DATA_HOME or ~/.local/share); a single trailing slash is removed
// from a root of two characters or more. Creates the save folder with its
// TitleData, UserData, Cache and SystemData folders and the partition
// images Partition0.img to Partition5.img where they are missing (what the
// game wrote into them is kept), writes the partition table into
// Partition0.img and opens the kernel log in the save folder.
void xbox_path_init(const char* game_folder, const char* save_folder);
const char* xbox_game_root();
const char* xbox_save_root();

// Creates every missing folder of a host path (mode 0755); failures other
// than an existing folder are logged.
void mkdir_p(const char* path);

// Translates a console path into a host path in out (out_size bytes,
// zero-terminated). A directory open (want_dir) skips the partition-image
// step. The result is k_status_success, or the status a file export
// reports: invalid parameter for a null argument or size 0, object path
// syntax bad for a path no rule knows or a ".." above its drive, name too
// long when the host path does not fit, access denied when the path leads
// through a symbolic link out of its folder. Safe on any thread; the guest
// lock is not needed.
uint32_t xbox_translate_path(const char* console_path, char* out, size_t out_size, bool want_dir = false);

// Says that a file export created or removed something in the folders: the
// letter-case fix-up checks what it found before against the folders again.
void xbox_path_namespace_changed();

// The notional byte length of partition image n (0 to 5), else 0.
uint64_t xbox_partition_bytes(int n);
// The notional byte length of the partition image a file handle has open
// (its host path is the save folder's Partition<n>.img), else 0.
uint64_t xbox_partition_length(HANDLE handle);
