// The whole test title in a process of its own on OpenGL (llvmpipe,
// offscreen), as the title scenes' golden-frame tests run it: its shown
// surface dumped at every pass under `prefix`, a test's own switches beside
// the dump's; `print` reports on the way out through the firmware. A run
// still going after deadline_ms fails.
#pragma once

#include "tests/support/child.h"

#include <string>
#include <utility>
#include <vector>

vlyn_test::child_result run_title_on_gl(void (*print)(), const std::string& prefix,
                                        std::vector<std::pair<const char*, const char*>> extra_env = {},
                                        int deadline_ms = vlyn_test::k_whole_run_deadline_ms);
