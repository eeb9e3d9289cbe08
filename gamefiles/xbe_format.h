// The published layout of an Xbox executable (XBE), as far as this program
// reads or writes one: the fields of the image header and the certificate,
// the 56-byte section header and its flags, the TLS directory, and the keys
// of the keyed address fields. The loader, the check of the supported build
// and the fixture writer all take their offsets from here.
#pragma once

#include "gamefiles/byte_order.h"

#include <cstddef>
#include <cstdint>

// Image header: byte offsets of its fields from the start of the file (all
// u32 but the magic).
inline constexpr char k_xbe_magic[4] = {'X', 'B', 'E', 'H'};  // at offset 0
inline constexpr size_t k_xbe_base_address = 0x104;
inline constexpr size_t k_xbe_headers_size = 0x108;
inline constexpr size_t k_xbe_image_size = 0x10C;
inline constexpr size_t k_xbe_image_header_size = 0x110;
inline constexpr size_t k_xbe_time_date = 0x114;  // seconds since 1970-01-01 UTC
inline constexpr size_t k_xbe_certificate_address = 0x118;
inline constexpr size_t k_xbe_section_count = 0x11C;
inline constexpr size_t k_xbe_section_headers_address = 0x120;
inline constexpr size_t k_xbe_entry_point = 0x128;  // keyed
inline constexpr size_t k_xbe_tls_address = 0x12C;
inline constexpr size_t k_xbe_kernel_thunk = 0x158;  // keyed
// The image header up to its logo fields: what a file must hold to be one.
inline constexpr size_t k_xbe_image_header_length = 0x178;

// Certificate: offsets from its start (certificate address - base address
// in the file).
inline constexpr size_t k_xbe_cert_size = 0x000;
inline constexpr size_t k_xbe_cert_time_date = 0x004;
inline constexpr size_t k_xbe_cert_title_id = 0x008;
inline constexpr size_t k_xbe_cert_title_name = 0x00C;  // UTF-16LE units
inline constexpr size_t k_xbe_cert_title_units = 40;
inline constexpr size_t k_xbe_cert_region = 0x0A0;
inline constexpr size_t k_xbe_cert_version = 0x0AC;
// The certificate bytes up to and with the version field.
inline constexpr size_t k_xbe_cert_through_version = 0x0B0;
inline constexpr size_t k_xbe_cert_length = 0x1D0;

// Game region flags of the certificate.
inline constexpr uint32_t k_xbe_region_north_america = 0x1;
inline constexpr uint32_t k_xbe_region_japan = 0x2;
inline constexpr uint32_t k_xbe_region_rest_of_world = 0x4;  // Europe and the rest (PAL)

// Section header: 56 bytes each, the first at section headers address -
// base address in the file; offsets of its u32 fields.
inline constexpr size_t k_xbe_section_header_size = 56;
inline constexpr size_t k_xbe_sec_flags = 0x00;
inline constexpr size_t k_xbe_sec_virtual_address = 0x04;
inline constexpr size_t k_xbe_sec_virtual_size = 0x08;
inline constexpr size_t k_xbe_sec_raw_address = 0x0C;
inline constexpr size_t k_xbe_sec_raw_size = 0x10;
inline constexpr size_t k_xbe_sec_name_address = 0x14;

// Section flags.
inline constexpr uint32_t k_xbe_section_writable = 0x1;
inline constexpr uint32_t k_xbe_section_preload = 0x2;
inline constexpr uint32_t k_xbe_section_executable = 0x4;

// TLS directory (at a guest address): offsets of its u32 fields.
inline constexpr size_t k_xbe_tls_raw_start = 0x00;
inline constexpr size_t k_xbe_tls_raw_end = 0x04;
inline constexpr size_t k_xbe_tls_index_address = 0x08;
inline constexpr size_t k_xbe_tls_callbacks = 0x0C;
inline constexpr size_t k_xbe_tls_zero_fill = 0x10;
inline constexpr size_t k_xbe_tls_directory_size = 0x18;

// Keys of the keyed address fields: a retail build's and a debug build's.
inline constexpr uint32_t k_xbe_entry_key_retail = 0xA8FC57AB;
inline constexpr uint32_t k_xbe_thunk_key_retail = 0x5B6D40B6;
inline constexpr uint32_t k_xbe_thunk_key_debug = 0xEFB1F152;

// A kernel thunk table entry that imports by ordinal.
inline constexpr uint32_t k_xbe_import_by_ordinal = 0x80000000;
