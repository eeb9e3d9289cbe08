// Writes synthetic game executables (default.xbe) for tests and for the
// build's synthetic game folder: the supported build's section layout and
// certificate, and the variants a check must refuse.
#pragma once

#include "gamefiles/xbe_format.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct xbe_section_recipe {
    std::string name;
    uint32_t virtual_address;
    uint32_t virtual_size;
    uint32_t raw_address;
    uint32_t raw_size;
    std::vector<uint8_t> data;  // raw bytes; zero-filled up to raw_size when shorter
    uint32_t flags = k_xbe_section_preload;
};

struct xbe_recipe {
    uint32_t base_address;
    uint32_t stamp;
    uint32_t title_id;
    std::u16string title;
    uint32_t region;
    uint32_t version;
    uint32_t entry_point_field = 0;   // stored as given (already keyed)
    uint32_t kernel_thunk_field = 0;  // stored as given (already keyed)
    uint32_t tls_address = 0;
    std::vector<xbe_section_recipe> sections;
    // Header words written instead of the true values, to describe a table
    // other than the one written.
    std::optional<uint32_t> section_count_field;
    std::optional<uint32_t> section_headers_address;  // the table is written there
    std::optional<uint32_t> certificate_address;      // the certificate is written there
    uint32_t headers_size = 0x1000;
    bool write_section_data = true;  // false: the file ends with the headers
};

// The supported build: its 11 sections, its title ID, region North America,
// version 1 and its build date.
xbe_recipe xbe_supported_recipe();

enum class xbe_variant {
    supported,
    europe,          // same title, region bit 2
    japan,           // same title, region bit 1
    other_na_build,  // same title and region, another date (the combo disc's build)
    other_region,    // same title, a region value with none of the three bits
    combo_disc,      // another title ID whose name mentions the game
    other_game,      // another title ID and name
    other_layout,    // the supported certificate, one section moved
    truncated,       // the supported file cut inside its section table
    not_xbe,         // no XBEH magic
};

xbe_recipe xbe_variant_recipe(xbe_variant v);
std::vector<uint8_t> xbe_build(const xbe_recipe& recipe);
std::vector<uint8_t> xbe_variant_bytes(xbe_variant v);

// Writes bytes to a file, replacing it; throws std::runtime_error on failure.
void write_file_bytes(const std::string& path, const std::vector<uint8_t>& bytes);
