#include "patches/overrides.h"

#include "kernel/gpu_services.h"
#include "patches/fixes.h"
#include "patches/translated_bodies.h"

const override_link k_override_links[] = {
    {0x00149407, sub_00149407, sub_00149407_gen}, {0x001497DC, sub_001497DC, sub_001497DC_gen},
    {0x00149F5E, sub_00149F5E, sub_00149F5E_gen}, {0x0014A12E, sub_0014A12E, sub_0014A12E_gen},
    {0x0017CEC0, sub_0017CEC0, nullptr},          {0x0013B180, sub_0013B180, sub_0013B180_gen},
    {0x001912A0, sub_001912A0, sub_001912A0_gen}, {0x00194210, sub_00194210, sub_00194210_gen},
    {0x001A1769, sub_001A1769, sub_001A1769_gen}, {0x001A200D, sub_001A200D, sub_001A200D_gen},
    {0x0014C410, sub_0014C410, sub_0014C410_gen}, {0x0006B6A0, sub_0006B6A0, sub_0006B6A0_gen},
    {0x0006B8F0, sub_0006B8F0, sub_0006B8F0_gen}, {0x0006C360, sub_0006C360, sub_0006C360_gen},
    {0x00069040, sub_00069040, sub_00069040_gen}, {0x000689A0, sub_000689A0, sub_000689A0_gen},
    {0x00077000, sub_00077000, sub_00077000_gen}, {0x00079740, sub_00079740, sub_00079740_gen},
    {0x0007A170, sub_0007A170, sub_0007A170_gen}, {0x0011B680, sub_0011B680, sub_0011B680_gen},
    {0x000F9C40, sub_000F9C40, sub_000F9C40_gen}, {0x000FA070, sub_000FA070, sub_000FA070_gen},
    {0x00074460, sub_00074460, sub_00074460_gen}, {0x0007DAE0, sub_0007DAE0, sub_0007DAE0_gen},
};
const size_t k_override_link_count = sizeof k_override_links / sizeof k_override_links[0];

void vlyn_patches_install() { xbox_nv2a_set_title_acks_pgraph(nv2a_title_acks_pgraph); }
