// Anonymous memory objects: memory reached through a descriptor, kept alive
// by the descriptor and by mappings of it, with no name in any file system.
#pragma once

// A new, empty anonymous memory object (close-on-exec); label only names it
// in the process's descriptor list. -1 with errno set when the system
// cannot make one.
int host_anon_memory_create(const char* label);
