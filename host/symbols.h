// Names of the functions of the images loaded in this process, for reports
// made where the dynamic loader's own lookup must not be called (a signal
// handler: it takes the loader's lock). The images and their exported
// symbol tables are noted once, beforehand; a lookup then only reads them,
// with no lock and no memory allocation. A program linked with -rdynamic
// exports all its global functions, so they all have names here.
#pragma once

#include <cstddef>
#include <cstdint>

struct host_symbol {
    // Null when no exported symbol holds the address. A C++ function of the
    // global namespace without parameters (every translated function,
    // sub_XXXXXXXX()) is named as written, not in its mangled form; the name
    // is then not zero-terminated: name_length counts its characters.
    const char* name;
    size_t name_length;
    uintptr_t start;    // the symbol's first byte (0 without a name)
    const char* image;  // the path of the image that holds the address
    bool main_image;    // the program itself rather than a shared library
};

// Notes the images loaded now (a second call also notes those loaded
// since). Not async-signal-safe: call it while setting up.
void host_symbols_note_images();

// The symbol whose extent holds the address, as the dynamic loader's lookup
// would find it among the exported symbols. False when no noted image has
// code at the address. Async-signal-safe.
bool host_symbol_lookup(uintptr_t address, host_symbol* out);
