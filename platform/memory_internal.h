// Inside views of the host memory code, for its tests: the back ends of the
// RAM object and the temporary-file name.
#pragma once

#include <cstddef>
#include <cstdint>

// Where CreateFileMappingA may get its memory from, tried in this order.
enum w32_anon_backend : unsigned {
    W32_ANON_MEMFD = 1,      // an anonymous memory object
    W32_ANON_SHM = 2,        // POSIX shared memory, unlinked at once
    W32_ANON_TEMP_FILE = 4,  // a temporary file, unlinked at once
    W32_ANON_ALL = 7,
};

// Limits the back ends CreateFileMappingA tries (all by default), so that
// each fallback can be had on a machine where the earlier ones work.
void w32_set_anon_backends(unsigned mask);

// The template of the temporary file of a RAM object in tmpdir (null:
// "/tmp") for this process and sequence number; false when it does not fit
// in size bytes.
bool w32_temp_file_template(const char* tmpdir, uint32_t sequence, char* out, size_t size);
