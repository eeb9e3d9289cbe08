// The game loop's diagnostics and guards: the root update of the game's
// task tree (its dump, its check and photo mode's freeze), the object-table
// lookup, a fatal path of the game, the stack probe, the frame pass, the
// push-buffer make-space test, the gamma ramp and the save records and save
// menu. They print and run the translated body, but for three that change
// the game: the frozen root update, the make-space test switch and the
// checks that end the process on damaged memory.
#pragma once

#include <cstdint>

// The task-tree check: a node that is no 4-byte-aligned guest pointer ends
// the process with "[TREE] bad node ..." naming its holder (the guest
// address the node was read from) and what held it ("root", "child",
// "sibling"); so does a tree that takes more than 200,000 visits.
void vlyn_check_tree(uint32_t node, int depth, uint32_t holder, const char* name);
// The task-tree dump: "[TASK]" lines, each chain to its 4000th node and
// children below depth 32, 100,000 lines at most.
void vlyn_dump_tree(uint32_t node, int depth);

// The overrides, by the game function's guest address.
void sub_00011070();  // task-tree root update
void sub_000128C0();  // object-table lookup
void sub_00012770();  // a fatal path of the game
void sub_0017CAB0();  // stack probe
void sub_00013A80();  // frame pass
void sub_001910E0();  // push-buffer make-space test
void sub_0018E584();  // gamma ramp set
void sub_00046FD0();  // save hard-disk record
void sub_00067E90();  // save menu update
