// Files below a root folder, reached without leaving it: the game's paths
// are outside input, and what stands in its folders can change between two
// calls (a backup tool, a careless user, another program). So nothing here
// looks a name up and then opens it by its path: every operation walks from
// a descriptor of the root, component by component, and follows no
// symbolic link on the way or at the end. Opens never wait on a FIFO or a
// device, and a file opened for writing never writes through a name that
// shares its file with another (a hard link, as in a `cp -al` backup).
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

// A path below a root: components separated by '/', none of them empty,
// "." or ".." (the console-path translation normalises them away); "" is
// the root itself.

// The folder that holds the last component of relative, opened below root
// (a descriptor the caller closes), and that last component in *leaf; for
// the root itself, a new descriptor of the root and *leaf = ".". -1 with
// errno when a folder on the way is missing (ENOENT), not a folder
// (ENOTDIR) or a symbolic link (ELOOP).
int xbox_rooted_parent(int root_fd, const char* relative, const char** leaf);

// The status of the path's own entry (a link is not followed). -1 with
// errno as above.
int xbox_rooted_stat(int root_fd, const char* relative, struct stat* st);

// Opens the path below root with open(2) flags: a link anywhere is ELOOP,
// a FIFO, socket or device node is ENXIO (never waited on), and the
// descriptor is close-on-exec and blocking. With O_TRUNC or any write
// access on a file of more than one link, the name first gets a private
// copy of its file (O_TRUNC: an empty one) renamed over it, so the other
// names keep their bytes; the open then writes only the copy.
int xbox_rooted_open(int root_fd, const char* relative, int flags, mode_t mode);

// The same, for a name in an open folder (leaf: one component).
int xbox_open_unshared(int dir_fd, const char* leaf, int flags, mode_t mode);

// The letter-case fix-up below a root (the host's file system tells "Media"
// from "MEDIA", the console's does not): each component of relative, edited
// in place, that does not exist as written takes the letter case of the
// first entry of its folder with the same name, letter case aside. The walk
// stops at a component without such an entry, one that is not a folder, or
// a link. True when the whole path exists afterwards.
bool xbox_rooted_fix_case(int root_fd, char* relative);
