/*
 * Supplies fixed answers for the system-management bus, the persistent settings and the video
 * encoder as constant tables, each paired with a row count derived from its array, so the count
 * follows when a row is added.
 */
#include "kernel/hardware_facts.h"

const smbus_row k_smbus_rows[] = {
    // The SMC.
    {0x20, 0x01, 0x50},
    {0x20, 0x03, 0x60},
    {0x20, 0x04, 0x04},
    {0x20, 0x09, 0x28},
    {0x20, 0x0A, 0x23},
    {0x20, 0x0E, 0x00},
    {0x20, 0x10, 0x32},
    {0x20, 0x11, 0x00},
    // The temperature sensor.
    {0x98, 0x00, 0x23},
    {0x98, 0x01, 0x28},
    {0x98, k_smbus_any_command, 0x1E},
    // The EEPROM.
    {0xD4, k_smbus_any_command, 0x00},
};
const size_t k_smbus_row_count = sizeof k_smbus_rows / sizeof k_smbus_rows[0];

// uint32_t(-300) is held as 0xFFFFFED4, so a reader wanting the signed value must convert it back.
const setting_row k_setting_rows[] = {
    {0x00, uint32_t(-300)}, {0x07, 1}, {0x08, 3}, {0x09, 0x00010001}, {0x0A, 0}, {0x0C, 0}, {0x11, 0}, {0x12, 1},
};
const size_t k_setting_row_count = sizeof k_setting_rows / sizeof k_setting_rows[0];

const encoder_option_row k_encoder_option_rows[] = {
    {6, 0x00400104}, {8, 4}, {9, 0x57}, {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0x57},
};
const size_t k_encoder_option_row_count = sizeof k_encoder_option_rows / sizeof k_encoder_option_rows[0];
