// Console paths: the host folders that hold the game's files and what the
// game writes.
#pragma once

// Sets the two roots (null keeps the default); a single trailing slash is
// removed from a root of two characters or more.
void xbox_path_init(const char* game_folder, const char* save_folder);
const char* xbox_game_root();
const char* xbox_save_root();
