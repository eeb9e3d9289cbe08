// Where this user's application data lives and where the running program
// sits. Both programs of the application place their files from these two.
#pragma once

#include <optional>
#include <string>

// The per-user application-support folder: $XDG_DATA_HOME, else
// $HOME/.local/share, else the home folder of the user's account entry +
// "/.local/share". Nothing when none of them is known (no HOME, no account
// entry). The folder is named, not created. Read afresh on every call.
std::optional<std::string> host_app_support_folder();

// The per-user configuration folder: $XDG_CONFIG_HOME, else the home folder
// (as above) + "/.config". Nothing when no home folder is known.
std::optional<std::string> host_config_folder();

// The folder that holds the running executable, from the process's own
// executable link, without a trailing "/". Empty when the link can't be read.
std::string host_app_folder();
