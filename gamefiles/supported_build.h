// Facts of the one game build the translated code was made from: the
// standalone US disc of Harbor Nights. Every address here is what the
// translation depends on; change none of them without a new translation.
#pragma once

#include <cstdint>

struct xbe_section_row {
    const char* name;
    uint32_t virtual_address;
    uint32_t virtual_size;
    uint32_t raw_address;
    uint32_t raw_size;
};

inline constexpr int k_usa_section_count = 11;

// Section layout of the supported default.xbe, in section order.
inline constexpr xbe_section_row k_usa[k_usa_section_count] = {
    {".text", 0x00011000, 0x0017BB30, 0x00001000, 0x0017BB30},
    {"D3D", 0x0018CB40, 0x000117F8, 0x0017D000, 0x0000E6B0},
    {"DSOUND", 0x0019E340, 0x0001C55C, 0x0018C000, 0x0001C32C},
    {"MMATRIX", 0x001BA8A0, 0x00001210, 0x001A9000, 0x00001210},
    {"XGRPH", 0x001BBAC0, 0x00000CFC, 0x001AB000, 0x00000CFC},
    {"XPP", 0x001BC7C0, 0x00007798, 0x001AC000, 0x00007798},
    {".rdata", 0x001C3F60, 0x00027800, 0x001B4000, 0x000277F0},
    {".data", 0x001EB760, 0x00092914, 0x001DC000, 0x00044574},
    {"DOLBY", 0x0027E080, 0x00006D98, 0x00221000, 0x00006D84},
    {"$$XTIMAGE", 0x00284E20, 0x00002800, 0x00228000, 0x00002800},
    {"$$XSIMAGE", 0x00287620, 0x00001000, 0x0022B000, 0x00001000},
};

inline constexpr uint32_t k_usa_base_address = 0x00010000;

// Used only in the words of a refusal: the certificate's title ID (the
// publisher's two letters in the high bytes), its version and its
// time/date stamp (2002-10-29 UTC).
inline constexpr uint32_t k_usa_title_id = 0x565A0012;  // "VZ-018"
inline constexpr uint32_t k_usa_version = 1;
inline constexpr uint32_t k_usa_build_stamp = 1035913330;
