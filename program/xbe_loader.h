// Loading of default.xbe into guest RAM: the header copy, the sections, the
// kernel thunk table, the first thread's information block and its
// thread-local storage. These steps work on a plain buffer that stands for
// guest RAM, so they can run (and be tested) without the address space.
//
// Every bound taken from the file is computed in 64 bits: what lies outside
// the image or outside RAM is skipped with a log line, never copied.
#pragma once

#include "core/guest_space.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Guest RAM as a host buffer: guest address A is ram + A for A < size.
struct guest_ram {
    uint8_t* ram;
    uint64_t size;
};

struct xbe_sections_result {
    uint32_t count;               // sections declared, capped at 64
    uint32_t loaded;              // sections placed in RAM
    uint64_t bytes;               // raw bytes copied
    uint32_t image_lo, image_hi;  // extents of all loaded sections (0 = none)
    uint32_t code_lo, code_hi;    // extents of the executable ones
};

struct xbe_thunk_result {
    int valid;         // 1 when the decoded address lies in guest RAM
    uint32_t address;  // the decoded address (the debug key's when neither is valid)
    uint32_t raw;
    uint32_t count;  // words up to the first zero, at most 378
};

struct xbe_tls_result {
    int present;          // the executable has a TLS directory that was set up
    uint32_t block;       // bytes of the block at 0x770000
    uint32_t stack_base;  // the information block's +4 word
};

// Copies the executable's headers to guest 0x10000; returns the count.
uint32_t xbe_copy_headers(const uint8_t* image, size_t size, guest_ram ram, FILE* log);

// Zero-fills and copies every section that fits, logging each.
xbe_sections_result xbe_load_sections(const uint8_t* image, size_t size, guest_ram ram, FILE* log);

// Decodes the kernel thunk address with either key and counts its entries.
xbe_thunk_result xbe_find_thunks(const uint8_t* image, size_t size, guest_ram ram);

// Writes the first thread's information block at fs_base and the blocks it
// points to.
void xbe_write_tib(guest_ram ram, uint32_t fs_base);

// Builds the first thread's TLS block from the executable's TLS directory
// (whose guest address is in the header) and points the information block's
// stack-base word past it.
xbe_tls_result xbe_setup_tls(const uint8_t* image, size_t size, guest_ram ram, uint32_t fs_base, FILE* log);
