// Console paths: the host folders that hold the game's files (the game
// folder, the extracted disc) and what the game writes (the save folder),
// the save folder's layout with its partition images, and the translation
// of the game's console paths ("D:\...", "\??\T:\...", "\Device\CdRom0\...",
// whole partitions) into host paths below those two folders.
//
// The game's paths are outside input: a translation never leads outside
// the game and save folders. Components are normalised, ".." that would
// climb above its drive is refused, and a path no rule knows is not found.
// The file exports then reach what a translation names from a descriptor
// of its root folder (kernel/rooted_files.h), following no symbolic link.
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
// TitleData, UserData, Cache and SystemData folders, empties the partition
// images Partition0.img to Partition5.img (they hold only the console's
// caches: every start begins with six empty images), writes the partition
// table into Partition0.img and opens the kernel log in the save folder.
void xbox_path_init(const char* game_folder, const char* save_folder);
const char* xbox_game_root();
const char* xbox_save_root();

// Where a translated host path lies: below the game folder (the disc,
// read-only to the game) or the save folder, and where in the host path
// the part below that root begins ("" for the root itself).
enum xbox_root_kind : int { k_no_root = -1, k_game_root = 0, k_save_root = 1 };
struct xbox_host_place {
    xbox_root_kind root = k_no_root;
    size_t relative_at = 0;
};
// A descriptor of the root folder (opened once; -1 when it cannot be).
int xbox_root_fd(xbox_root_kind root);
// The place of a host path that a translation produced (a file handle's
// path): false when it lies below neither root.
bool xbox_host_place_of(const char* host_path, xbox_host_place* place);

// Creates every missing folder of a host path (mode 0755); failures other
// than an existing folder are logged.
void mkdir_p(const char* path);

// Translates a console path into a host path in out (out_size bytes,
// zero-terminated), and where it lies in *place (may be null). A directory
// open (want_dir) skips the partition-image step. The result is
// k_status_success, or the status a file export reports: invalid parameter
// for a null argument or size 0, name not found for a path no rule knows
// (a bare device name among them), object path syntax bad for a ".."
// above its drive, name too long when the host path does not fit. Safe on
// any thread; the guest lock is not needed.
uint32_t xbox_translate_path(const char* console_path, char* out, size_t out_size, bool want_dir = false,
                             xbox_host_place* place = nullptr);

// The notional byte length of partition image n (0 to 5), else 0.
uint64_t xbox_partition_bytes(int n);
// The notional byte length of the partition image a file handle has open
// (its host path is the save folder's Partition<n>.img), else 0.
uint64_t xbox_partition_length(HANDLE handle);
