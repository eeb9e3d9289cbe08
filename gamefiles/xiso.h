// Reader and extractor of Xbox disc images (XDVDFS: ".iso" / ".xiso").
//
// Every function takes the image as a path. A path of the form "fd:N" (N a
// decimal number) names a descriptor inherited from the parent process: it
// is duplicated, and the duplicate is used and closed as if the file had
// been opened; descriptor N itself stays open. Reads are positioned, so the
// shared file offset of N does not matter. An image is a regular file or a
// block device (a disc drive); anything else (a folder, a FIFO, a socket)
// is refused at once, without waiting for a writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Progress of an extraction: bytes written so far and the total of all file
// sizes. A non-zero answer cancels the extraction.
typedef int (*xiso_progress_fn)(void* user, uint64_t done, uint64_t total);

inline constexpr uint32_t k_xiso_sector = 2048;

// Results of xiso_read_file and xiso_extract.
inline constexpr int k_xiso_ok = 0;       // read, or extracted
inline constexpr int k_xiso_missing = 1;  // xiso_read_file: no such root file, or it is a folder
inline constexpr int k_xiso_failed = -1;  // the first error message is in the error buffer

// What made a read or an extraction fail, for callers that choose their own
// words; the error buffer holds this module's sentence.
enum class xiso_fault {
    none,
    cannot_open,   // the image could not be opened
    cannot_read,   // it could not be read (or is no file that can be)
    not_an_image,  // it holds no Xbox disc volume
    damaged,       // its directories, names or extents are broken
    no_files,      // there is nothing to extract
    no_memory,
    no_space,     // the destination's file system has too little room
    destination,  // a folder or file in the destination could not be made or written
    cancelled,    // the progress callback asked to stop
};

// Opens an image path (a file or "fd:N") for reading without blocking on a
// FIFO; -1 with errno set on failure. "fd:" followed by anything but a
// decimal descriptor number fails with EBADF.
int xiso_open(const char* path);

// Reads the first n bytes of the file: the count read, or -1 when it cannot
// be opened.
ssize_t xiso_head(const char* path, void* buffer, size_t n);

// 1 when the file is an image that holds a valid volume descriptor at one of
// the partition offsets, else 0.
int xiso_probe(const char* path);

// Finds the volume in an open image: 1 with the outputs set, or 0.
int find_volume(int fd, int64_t image_size, uint64_t* out_partition, uint32_t* out_root_sector,
                uint32_t* out_root_size);

// Reads a file of the root folder, its name compared without regard to
// ASCII case: k_xiso_ok when read (out_read = min(file size, buffer size),
// out_size = its full size), k_xiso_missing when missing or a folder,
// k_xiso_failed with the first error message in err and its kind in *fault.
int xiso_read_file(const char* path, const char* name, void* buffer, size_t buffer_size, uint64_t* out_read,
                   uint64_t* out_size, char* err, size_t err_size, xiso_fault* fault = nullptr);

// Extracts the whole image into the destination folder (created with its
// missing parents). A checking pass over every directory, name and extent
// runs first, and the total is held against the destination's free space,
// so a damaged image, or one too large for the disk, is refused before
// anything is created. Each file is written under a temporary name in its
// folder and renamed into place once complete: a failure leaves no cut file
// under an image's name, and a name in the destination that shares its file
// with another (a hard link) is replaced, not written through. Links and
// other non-files already in the destination are refused, as is a target
// that is the image itself.
// k_xiso_ok on success; k_xiso_failed on failure or cancellation, with the
// first error message in err and its kind in *fault.
int xiso_extract(const char* path, const char* destination, xiso_progress_fn progress, void* user, char* err,
                 size_t err_size, xiso_fault* fault = nullptr);
