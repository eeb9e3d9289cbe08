// The game-flow override (guest 0x51FC0, called again and again with the
// game's flow object as `this`): it carries the map switch, the per-mission
// wide rule and the timed flow switches. A map target from the Maps menu,
// the on-screen selector or the map tour waits until the game runs a
// mission in a state that allows a switch and has been still for a second;
// then the target goes into the flow object and the flow into state 93,
// where the game itself loads the next mission.
//
// All of it runs on the game's guest threads under the guest lock.
#pragma once

#include <cstdint>

struct flow_statics {
    uint32_t map_target;  // pending, 0 none
    uint32_t seen_flow, seen_state;
    double changed_at;  // log clock of the last change of either
    uint32_t logged_state;
};
extern flow_statics g_flow;

// The flow-object test: at least 0x10000, below 0x3FFEF00, and its words
// in guest RAM the host may write.
bool flow_object_ok(uint32_t flow);
