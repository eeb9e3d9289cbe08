#include "kernel/paths.h"

#include "kernel/kernel_log.h"

#include <cstdio>
#include <cstring>

namespace {

char s_game_dir[260] = "game";
char s_save_dir[260] = "save";

void set_root(char* root, const char* folder) {
    if (!folder) return;
    snprintf(root, 260, "%s", folder);
    size_t n = strlen(root);
    if (n >= 2 && root[n - 1] == '/') root[n - 1] = '\0';
}

}  // namespace

void xbox_path_init(const char* game_folder, const char* save_folder) {
    set_root(s_game_dir, game_folder);
    set_root(s_save_dir, save_folder);
    // The kernel log lives in the save folder, which is known from here on.
    xbox_log_open_in(s_save_dir);
}

const char* xbox_game_root() { return s_game_dir; }
const char* xbox_save_root() { return s_save_dir; }
