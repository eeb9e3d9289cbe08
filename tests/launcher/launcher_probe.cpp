// The launcher with the scripted dialogs, copied into a test's application
// folder as vlyn_launcher. VLYN_TEST_SCRIPT names a file of answers, one a
// line: "button N", "path P", "cancel-panel", "cancel-progress K" (Cancel
// after the K-th update), "open P" (an open request before start-up) and
// "open-at N P" (an open request when the N-th dialog record, from 0, is
// made) and "linger MS" (the first panel serves the main loop for MS before
// it answers). VLYN_TEST_RECORDS names the file each record is appended to, one a
// line: kind, style, message, informative, prompt, buttons (joined by "|"),
// answer and the monotonic clock's milliseconds when it was made, separated
// by tabs, line breaks written as "\n".
#include "host/app.h"
#include "host/ui.h"
#include "launcher/launcher.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>

namespace {

int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int s_linger_ms = 0;

std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    auto ui = std::make_unique<host_ui_scripted>();
    std::multimap<int, std::string> opens_at;
    if (const char* script = getenv("VLYN_TEST_SCRIPT")) {
        std::ifstream in(script);
        for (std::string line; std::getline(in, line);) {
            const size_t sp = line.find(' ');
            const std::string word = line.substr(0, sp);
            const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
            if (word == "button") ui->answers.push_back({host_ui_answer::button, atoi(rest.c_str()), ""});
            if (word == "path") ui->answers.push_back({host_ui_answer::path, 0, rest});
            if (word == "cancel-panel") ui->answers.push_back({host_ui_answer::cancel_panel, 0, ""});
            if (word == "cancel-progress")
                ui->answers.push_back({host_ui_answer::cancel_progress, atoi(rest.c_str()), ""});
            if (word == "open") host_app_open({rest});
            if (word == "linger") s_linger_ms = atoi(rest.c_str());
            if (word == "open-at") {
                const size_t sp2 = rest.find(' ');
                opens_at.emplace(atoi(rest.c_str()), rest.substr(sp2 + 1));
            }
        }
    }
    const char* records = getenv("VLYN_TEST_RECORDS");
    const std::string records_path = records ? records : "";
    ui->on_record = [records_path, opens_at, count = 0](const host_ui_record& r) mutable {
        if (!records_path.empty()) {
            std::ofstream out(records_path, std::ios::app);
            std::string buttons;
            for (size_t i = 0; i < r.buttons.size(); i++) buttons += (i ? "|" : "") + r.buttons[i];
            out << r.kind << "\t" << (r.style == host_alert_style::warning ? "warning" : "plain") << "\t"
                << escaped(r.message) << "\t" << escaped(r.informative) << "\t" << r.prompt << "\t" << buttons << "\t"
                << r.answer << "\t" << monotonic_ms() << "\n";
        }
        const auto range = opens_at.equal_range(count++);
        for (auto it = range.first; it != range.second; ++it) host_app_open({it->second});
        // A user who leaves the panel open a while: the main loop is
        // served meanwhile, as the panel's own loop serves it.
        if (r.kind == "panel" && s_linger_ms > 0) {
            const int64_t end = monotonic_ms() + s_linger_ms;
            s_linger_ms = 0;
            while (monotonic_ms() < end && !host_app_terminated()) host_app_serve_one(std::chrono::milliseconds(50));
        }
    };
    host_ui_set_backend(std::move(ui));
    return launcher_main(argc, argv);
}
