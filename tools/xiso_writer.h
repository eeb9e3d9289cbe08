// Writes synthetic Xbox disc images (XDVDFS) for tests, benchmarks and the
// build's synthetic game image: nested folders, empty and large files, any
// of the partition offsets, and the layout of every entry so that a test can
// break one on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct xiso_node {
    std::string name;
    bool folder = false;
    std::vector<xiso_node> children;  // folders
    uint64_t size = 0;                // files: their size
    std::vector<uint8_t> content;     // files: their bytes; empty means the pattern
    uint32_t seed = 0;                // files: the pattern's seed
};

xiso_node xiso_file(std::string name, uint64_t size, uint32_t seed = 1);
xiso_node xiso_file_bytes(std::string name, std::vector<uint8_t> content);
xiso_node xiso_folder(std::string name, std::vector<xiso_node> children);

// How the entries of one directory are linked.
enum class xiso_shape {
    balanced,     // a search tree as mastering tools write it
    left_chain,   // every entry the left child of the one before
    right_chain,  // every entry the right child of the one before
};

struct xiso_options {
    uint64_t partition = 0;
    xiso_shape shape = xiso_shape::balanced;
    bool empty_dir_sector = true;  // an empty folder is one 0xFF sector; else size 0
};

struct xiso_entry_location {
    std::string path;       // "/" joined, from the root
    uint64_t entry_offset;  // image offset of the entry's 14-byte head
    uint64_t data_offset;   // image offset of the file's data or folder's directory
};

struct xiso_layout {
    uint64_t volume_offset;  // image offset of the volume descriptor
    uint32_t root_sector;
    uint32_t root_size;
    uint64_t image_size;
    std::vector<xiso_entry_location> entries;
    const xiso_entry_location& at(const std::string& path) const;
};

// The pattern of a file's bytes, for writing and for comparing.
void xiso_pattern(uint32_t seed, uint64_t offset, uint8_t* out, size_t n);

// Writes the image (sparse where it holds nothing); throws std::runtime_error.
xiso_layout xiso_write(const std::string& path, const xiso_node& root, const xiso_options& options = {});

// Writes the tree's files and folders into an existing folder, as an
// unpack of the image would leave them.
void xiso_write_folder(const std::string& folder, const xiso_node& root);

// Overwrites little-endian words of an existing file.
void patch_le16(const std::string& path, uint64_t offset, uint16_t value);
void patch_le32(const std::string& path, uint64_t offset, uint32_t value);
void patch_bytes(const std::string& path, uint64_t offset, const void* bytes, size_t n);
