// Reader and extractor of Xbox disc images (XDVDFS: ".iso" / ".xiso").
//
// Every function takes the image as a path. A path of the form "fd:N" (N a
// decimal number) names a descriptor inherited from the parent process: it
// is duplicated, and the duplicate is used and closed as if the file had
// been opened; descriptor N itself stays open. Reads are positioned, so the
// shared file offset of N does not matter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Progress of an extraction: bytes written so far and the total of all file
// sizes. A non-zero answer cancels the extraction.
typedef int (*xiso_progress_fn)(void* user, uint64_t done, uint64_t total);

inline constexpr uint32_t k_xiso_sector = 2048;

// Opens an image path (a file or "fd:N") for reading; -1 with errno set on
// failure. "fd:" followed by anything but a decimal descriptor number fails
// with EBADF.
int xiso_open(const char* path);

// Reads the first n bytes of the file: the count read, or -1 when it cannot
// be opened.
ssize_t xiso_head(const char* path, void* buffer, size_t n);

// 1 when the file holds a valid volume descriptor at one of the partition
// offsets, else 0.
int xiso_probe(const char* path);

// Finds the volume in an open image: 1 with the outputs set, or 0.
int find_volume(int fd, int64_t image_size, uint64_t* out_partition, uint32_t* out_root_sector,
                uint32_t* out_root_size);

// Reads a file of the root folder, its name compared without regard to
// ASCII case: 0 when read (out_read = min(file size, buffer size), out_size =
// its full size), 1 when missing or a folder, -1 on failure with the first
// error message in err.
int xiso_read_file(const char* path, const char* name, void* buffer, size_t buffer_size,
                   uint64_t* out_read, uint64_t* out_size, char* err, size_t err_size);

// Extracts the whole image into the destination folder (created with its
// missing parents). A checking pass over every directory, name and extent
// runs first, so a damaged image is refused before anything is written.
// 0 on success, -1 on failure or cancellation with the first error message
// in err.
int xiso_extract(const char* path, const char* destination, xiso_progress_fn progress, void* user,
                 char* err, size_t err_size);
