// libFuzzer target: the executable check on arbitrary bytes.
//
// The input is the head of a default.xbe as the folder and image checks
// would read it. Besides the sanitizers' findings, the target stops on a
// broken promise of the header: a result other than 0 or 3, a different
// result with and without a message buffer, a refusal without a sentence,
// or a detail line that is not a terminated text of bounded length.
#include "gamefiles/xbe_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void broken(const char* what) {
    fprintf(stderr, "fuzz_xbe_check: %s\n", what);
    abort();
}

// The message must be terminated inside its buffer; the bytes past the
// buffer are a guard that must stay untouched.
void check_message(const char* buffer, size_t size, const char* guard_fill) {
    if (memchr(buffer, '\0', size) == nullptr) broken("message not terminated inside its buffer");
    if (memcmp(buffer + size, guard_fill, 8) != 0) broken("message written past its buffer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char guard[8] = {'G', 'G', 'G', 'G', 'G', 'G', 'G', 'G'};

    const int bare = vlyn_xbe_check(data, size, nullptr, 0);
    if (bare != k_check_supported && bare != k_check_other_build) broken("result other than 0 or 3");
    // A size of zero with a buffer means no message, as with no buffer.
    char untouched[1] = {'x'};
    if (vlyn_xbe_check(data, size, untouched, 0) != bare) broken("result depends on a zero-size buffer");
    if (untouched[0] != 'x') broken("zero-size message buffer written");

    // A roomy buffer, then small ones that force the sentence to be cut.
    for (size_t message_size : {size_t(1024), size_t(1), size_t(7), size_t(64)}) {
        std::string buffer(message_size + sizeof guard, '?');
        memcpy(buffer.data() + message_size, guard, sizeof guard);
        const int r = vlyn_xbe_check(data, size, buffer.data(), message_size);
        if (r != bare) broken("result depends on the message buffer");
        check_message(buffer.data(), message_size, guard);
        if (message_size > 1 && (r == k_check_supported) != (buffer[0] == '\0'))
            broken(r == k_check_supported ? "message on success" : "refusal without a message");
    }

    const char* detail = vlyn_xbe_detail();
    if (detail == nullptr) broken("no detail text");
    if (strnlen(detail, 241) > 240) broken("detail line longer than its buffer");

    // The word search of the title comparison, on the input as text: the
    // first part up to a NUL is the text, the rest up to the next the word.
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str();
    const char* word = t + strlen(t);
    if (word < t + text.size()) word++;
    const int found = has_word(t, word);
    if (found != 0 && found != 1) broken("has_word answered other than 0 or 1");
    if (t[0] == '\0' && found) broken("has_word found a word in an empty text");
    if (t[0] != '\0' && word[0] == '\0' && !found) broken("has_word missed the empty word");
    return 0;
}
