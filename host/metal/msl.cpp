/*
 * Reads the signatures of shader entry points from source text in one forward pass, without
 * compiling it. The text is cut into tokens, and host_msl_read walks them at brace depth 0,
 * handing each structure, typedef and entry point to the reader, whose methods return the index to
 * go on from. Structures and aliases collect in the reader's maps, and arguments are sized from
 * them as they are met, so a type must stand before the function that uses it. The first error
 * ends the walk and empties the result.
 */
#include "host/metal/msl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

// A piece of the text with the line it stands on, which error messages quote.
struct token {
    std::string text;
    int line;
};

bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
bool is_ident(const std::string& t) { return !t.empty() && ident_start(t[0]); }

// The text's tokens without comments and preprocessor lines.
std::vector<token> tokenize(const std::string& s) {
    std::vector<token> out;
    const size_t n = s.size();
    int line = 1;
    bool line_start = true;
    for (size_t i = 0; i < n;) {
        const char c = s[i];
        if (c == '\n') {
            // line_start survives blanks, so an indented # still opens a directive, while a #
            // after other text on the line does not.
            line++, i++, line_start = true;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            i++;
            continue;
        }
        if (c == '#' && line_start) {
            // A directive, with its continuation lines.
            while (i < n && s[i] != '\n') {
                // A backslash before the line end carries the directive on, so both characters are
                // skipped and the line is counted here. The final line end is left for the main
                // loop to count.
                if (s[i] == '\\' && i + 1 < n && s[i + 1] == '\n') line++, i++;
                i++;
            }
            continue;
        }
        line_start = false;
        if (c == '/' && i + 1 < n && s[i + 1] == '/') {
            while (i < n && s[i] != '\n') i++;
            continue;
        }
        if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            i += 2;
            while (i < n && !(s[i] == '*' && i + 1 < n && s[i + 1] == '/')) {
                if (s[i] == '\n') line++;
                i++;
            }
            // An unclosed comment pushes i past n, which simply ends the loop.
            i += 2;
            continue;
        }
        const size_t start = i;
        if (ident_start(c)) {
            while (i < n && ident_char(s[i])) i++;
        } else if ((c >= '0' && c <= '9') || (c == '.' && i + 1 < n && s[i + 1] >= '0' && s[i + 1] <= '9')) {
            // Takes suffixes, hexadecimal digits and signed exponents into one token: 1.5e-3f
            // stays whole because the minus follows an e.
            while (i < n && (ident_char(s[i]) || s[i] == '.' ||
                             ((s[i] == '+' || s[i] == '-') && (s[i - 1] == 'e' || s[i - 1] == 'E'))))
                i++;
        } else if ((c == '[' || c == ']' || c == ':') && i + 1 < n && s[i + 1] == c) {
            // Attribute brackets and :: become single tokens. A double > is not joined, so nested
            // template arguments close one at a time in the depth counts.
            i += 2;
        } else {
            i++;
        }
        out.push_back({s.substr(start, i - start), line});
    }
    return out;
}

// A structure's field, with what its attribute says: [[color(1)]] gives the attribute "color" and
// the argument "1".
struct member {
    std::string type;
    uint64_t count;  // 1, or an array's length
    std::string attribute;
    std::string attribute_argument;
};

// Beyond any structure a function could bind.
constexpr uint64_t k_longest_array = 1u << 20;

// Holds what has been learned of the text so far. It refers to the caller's tokens without copying
// them, so they must outlive it.
struct reader {
    const std::vector<token>& t;
    std::map<std::string, std::vector<member>> structs;
    std::map<std::string, std::string> aliases;
    // The structures' layouts once worked out: a structure of structures
    // is then read once, not once a member.
    mutable std::map<std::string, std::pair<uint64_t, uint64_t>> layouts;
    std::string error;

    explicit reader(const std::vector<token>& tokens) : t(tokens) {}

    // Keeps the first error and drops later ones. It returns false so that callers can return its
    // result directly; those that return an index use the comma operator to give t.size() instead,
    // which ends the walk.
    bool fail(size_t at, const std::string& why) {
        if (error.empty()) {
            char where[48];
            snprintf(where, sizeof where, "program_source:%d: error: ", at < t.size() ? t[at].line : 0);
            error = where + why;
        }
        return false;
    }

    std::string resolved(std::string type) const {
        // The limit on hops ends the search when aliases lead round in a circle.
        for (int hops = 0; hops < 16; hops++) {
            auto it = aliases.find(type);
            if (it == aliases.end()) break;
            type = it->second;
        }
        return type;
    }

    // MSL's bytes and alignment of a named type; false when unknown.
    bool layout(const std::string& name, uint64_t* size, uint64_t* align, int depth = 0) const {
        const std::string type = resolved(name);
        static const std::pair<const char*, uint64_t> k_scalars[] = {{"bool", 1},  {"char", 1},   {"uchar", 1},
                                                                     {"short", 2}, {"ushort", 2}, {"half", 2},
                                                                     {"int", 4},   {"uint", 4},   {"float", 4}};
        for (const auto& [s, bytes] : k_scalars) {
            const size_t l = strlen(s);
            if (type == s) {
                *size = *align = bytes;
                return true;
            }
            // A structure whose name merely begins with a scalar's name matches none of the forms
            // below and falls through to the structure lookup.
            if (type.compare(0, l, s) != 0) continue;
            const std::string rest = type.substr(l);
            if (rest.size() == 1 && rest[0] >= '2' && rest[0] <= '4') {
                // Three components take the room of four: float3 is 4 * 4 = 16 bytes, aligned to
                // 16.
                const uint64_t n = uint64_t(rest[0] - '0');
                *size = *align = bytes * (n == 3 ? 4 : n);
                return true;
            }
            if (rest.size() == 3 && rest[1] == 'x' && rest[0] >= '2' && rest[0] <= '4' && rest[2] >= '2' &&
                rest[2] <= '4' && (bytes == 4 || bytes == 2) && type[0] != 'u' && type[0] != 'i') {
                // The first digit counts columns, each laid out as a vector of the rows: float4x3
                // has four columns of 16 bytes, so 64 bytes aligned to 16.
                const uint64_t columns = uint64_t(rest[0] - '0'), rows = uint64_t(rest[2] - '0');
                const uint64_t column = bytes * (rows == 3 ? 4 : rows);
                *size = column * columns;
                *align = column;
                return true;
            }
        }
        if (auto known = layouts.find(type); known != layouts.end()) {
            *size = known->second.first;
            *align = known->second.second;
            return true;
        }
        auto it = structs.find(type);
        // The depth limit stops a structure that contains itself; it then counts as unknown.
        if (it == structs.end() || depth > 8) return false;
        uint64_t at = 0, most = 1;
        for (const member& m : it->second) {
            uint64_t s = 0, a = 0;
            if (!layout(m.type, &s, &a, depth + 1)) return false;
            // Each member starts at the next multiple of its alignment. For float, float3, float
            // the offsets are 0, 16 and 32, the end is 36, and rounding up to the widest alignment
            // of 16 gives 48.
            at = (at + a - 1) / a * a + s * m.count;
            most = std::max(most, a);
        }
        *size = (at + most - 1) / most * most;
        *align = most;
        // Stored only once every member is known, so a failed lookup is tried afresh next time.
        layouts[type] = {*size, *align};
        return true;
    }

    bool known(const std::string& type) const {
        uint64_t s, a;
        return layout(type, &s, &a);
    }

    // The attribute at t[at] == "[[": its first word and the argument in
    // parentheses; the index after "]]".
    size_t attribute(size_t at, std::string* word, std::string* argument) {
        // For [[buffer(2)]] the word is "buffer" and the argument "2". Further attributes in the
        // same brackets are skipped. Without a closing ]] the result lies past the last token, so
        // callers must check it against t.size() before using it.
        size_t i = at + 1;
        if (i < t.size() && is_ident(t[i].text)) *word = t[i++].text;
        if (i < t.size() && t[i].text == "(") {
            for (i++; i < t.size() && t[i].text != ")"; i++) *argument += t[i].text;
            i++;
        }
        while (i < t.size() && t[i].text != "]]") i++;
        return i + 1;
    }

    // struct Name { members }; at t[at] == "struct".
    size_t read_struct(size_t at) {
        // The caller has checked that a name and an opening brace follow, so the members begin
        // three tokens on.
        const std::string name = t[at + 1].text;
        std::vector<member> members;
        size_t i = at + 3;
        while (i < t.size() && t[i].text != "}") {
            // One declaration: a type, then names with array lengths and
            // attributes, up to ";".
            std::string type;
            size_t j = i;
            for (; j < t.size() && t[j].text != ";" && t[j].text != "}"; j++) {
                if (t[j].text == "const") continue;
                if (is_ident(t[j].text)) {
                    type = t[j].text;
                    j++;
                    break;
                }
            }
            while (j < t.size() && t[j].text != ";" && t[j].text != "}") {
                // Stars and other marks between type and name are passed over. Names parted by
                // commas share the type: float a, b[4]; gives two members, with counts 1 and 4.
                if (!is_ident(t[j].text)) {
                    j++;
                    continue;
                }
                member m{type, 1, "", ""};
                j++;
                if (j < t.size() && t[j].text == "[") {
                    // Base 0 accepts decimal and hexadecimal lengths. A macro's name reads as 0
                    // and is refused, since macros are not expanded and a guessed length would
                    // give wrong sizes.
                    m.count = j + 1 < t.size() ? strtoull(t[j + 1].text.c_str(), nullptr, 0) : 0;
                    if (m.count == 0 || m.count > k_longest_array)
                        return fail(j, "an array of a length the stand-in cannot read"), t.size();
                    while (j < t.size() && t[j].text != "]") j++;
                    j++;
                }
                if (j < t.size() && t[j].text == "[[") j = attribute(j, &m.attribute, &m.attribute_argument);
                members.push_back(m);
                if (j < t.size() && t[j].text == ",") j++;
            }
            i = j + 1;
            // A declaration cut off by the closing brace leaves i on that brace, so that the outer
            // loop ends there.
            if (j < t.size() && t[j].text == "}") i = j;
        }
        structs[name] = std::move(members);
        // A new definition may change structures that contain this one, so no stored layout is
        // kept.
        layouts.clear();
        return i + 1;
    }

    // typedef TYPE NAME; at t[at] == "typedef".
    size_t read_typedef(size_t at) {
        size_t j = at + 1;
        std::string first, last;
        // The first identifier is the old name and the last the new one: typedef float4 tint; maps
        // tint to float4. Nothing is resolved here; resolved follows the chain when a type is
        // looked up.
        for (; j < t.size() && t[j].text != ";"; j++)
            if (is_ident(t[j].text) && t[j].text != "const") {
                if (first.empty()) first = t[j].text;
                last = t[j].text;
            }
        if (!first.empty() && last != first) aliases[last] = first;
        return j + 1;
    }

    // One argument's tokens [from, to).
    bool read_argument(size_t from, size_t to, host_msl_entry* e) {
        std::string word, argument, name, base, type;
        std::vector<std::string> words;
        bool reference = false, pointer = false;
        int angle = 0;
        for (size_t i = from; i < to;) {
            const std::string& x = t[i].text;
            if (x == "[[") {
                i = attribute(i, &word, &argument);
                continue;
            }
            if (x == "&") reference = true;
            if (x == "*") pointer = true;
            if (x == "<") angle++;
            if (x == ">") angle--;
            const bool space = x == "constant" || x == "device" || x == "thread" || x == "threadgroup";
            if (is_ident(x) && angle == 0 && !space && x != "const") words.push_back(x);
            if (!space && !(x == "const" && angle == 0)) {
                // A space goes in only where two words would run together: "float4 x" keeps one,
                // "U&u" needs none.
                if (!type.empty() && is_ident(x) && ident_char(type.back())) type += ' ';
                type += x;
            }
            i++;
        }
        // A lone word without an attribute, such as void, is no argument and is accepted; with an
        // attribute it is an error.
        if (words.size() < 2) return word.empty() ? true : fail(from, "an argument the stand-in cannot read");
        name = words.back();
        base = words.front();
        // The type as written, less the name.
        const size_t cut = type.rfind(name);
        if (cut != std::string::npos) type.erase(cut);
        while (!type.empty() && type.back() == ' ') type.pop_back();
        host_msl_binding binding;
        if (word == "buffer")
            binding = host_msl_binding::buffer;
        else if (word == "texture")
            binding = host_msl_binding::texture;
        else if (word == "sampler")
            binding = host_msl_binding::sampler;
        else
            return true;  // vertex_id, stage_in and the like bind nothing
        char* end = nullptr;
        const unsigned long index = strtoul(argument.c_str(), &end, 0);
        // The whole argument must be a number, so a macro or constant used as an index is refused
        // by name.
        if (argument.empty() || *end) return fail(from, "the index of [[" + word + "(" + argument + ")]] is no number");
        const uint32_t limit = binding == host_msl_binding::buffer    ? k_host_msl_buffers
                               : binding == host_msl_binding::texture ? k_host_msl_textures
                                                                      : k_host_msl_samplers;
        if (index >= limit) return fail(from, "'" + name + "': [[" + word + "(" + argument + ")]] is beyond the limit");
        // Each kind of binding has its own index space: buffer 0 and texture 0 may stand together,
        // two buffers at 0 may not.
        for (const host_msl_argument& a : e->arguments)
            if (a.binding == binding && a.index == index)
                return fail(from, "'" + name + "' and '" + a.name + "' both at [[" + word + "(" + argument + ")]]");
        host_msl_argument a{binding, uint32_t(index), name, type, 0, host_msl_texture::none};
        if (binding == host_msl_binding::buffer) {
            uint64_t size = 0, align = 0;
            // The base type must be known even for a pointer, though the size is recorded for
            // references alone. A float3& needs 16 bytes bound; a float3* records 0.
            if (!layout(base, &size, &align)) return fail(from, "unknown type name '" + base + "'");
            if (!reference && !pointer)
                return fail(from, "buffer argument '" + name + "' is neither a pointer nor a reference");
            if (reference && !pointer) a.size = size;
        } else if (binding == host_msl_binding::texture) {
            static const std::pair<const char*, host_msl_texture> k_textures[] = {
                {"texture2d", host_msl_texture::tex2d},
                {"texture2d_ms", host_msl_texture::tex2d_multisample},
                {"depth2d", host_msl_texture::depth2d},
                {"depth2d_ms", host_msl_texture::depth2d_multisample}};
            for (const auto& [n, kind] : k_textures)
                if (base == n) a.texture = kind;
            if (a.texture == host_msl_texture::none)
                return fail(from, "'" + name + "' at [[texture]] is of type '" + base + "', no texture type");
        } else if (base != "sampler") {
            return fail(from, "'" + name + "' at [[sampler]] is of type '" + base + "', not sampler");
        }
        e->arguments.push_back(a);
        return true;
    }

    // True for the listed scalars and their vectors, so uint and uint4 count while float4 and bool
    // do not. Aliases are resolved first.
    bool integer_type(const std::string& name) const {
        const std::string type = resolved(name);
        for (const char* s : {"char", "uchar", "short", "ushort", "int", "uint"}) {
            const size_t l = strlen(s);
            if (type.compare(0, l, s) == 0 && (type.size() == l || (type.size() == l + 1 && type[l] >= '2')))
                return true;
        }
        return false;
    }

    // Fills the colour and depth outputs from the return type. A plain value writes colour 0; a
    // structure writes what its members' attributes name.
    bool read_outputs(size_t at, const std::string& returned, host_msl_entry* e) {
        const std::string type = resolved(returned);
        if (type == "void") return true;
        auto it = structs.find(type);
        if (it == structs.end()) {
            if (!known(type)) return fail(at, "unknown type name '" + returned + "'");
            e->colors = 1;
            e->integer_colors = integer_type(type) ? 1 : 0;
            return true;
        }
        for (const member& m : it->second) {
            if (m.attribute == "color") {
                const unsigned long n = strtoul(m.attribute_argument.c_str(), nullptr, 0);
                if (n >= 8) return fail(at, "a colour output beyond [[color(7)]]");
                // A uint4 at color(0) beside a float4 at color(2) gives colors 5 and
                // integer_colors 1.
                e->colors |= 1u << n;
                if (integer_type(m.type)) e->integer_colors |= 1u << n;
            }
            if (m.attribute == "depth") e->depth = true;
        }
        return true;
    }

    // kind RETURN NAME(ARGUMENTS) at t[at] == the kind.
    size_t read_entry(size_t at, host_msl_kind kind, std::vector<host_msl_entry>* entries) {
        size_t open = at + 1;
        while (open < t.size() && t[open].text != "(" && t[open].text != ";" && t[open].text != "{") open++;
        // A return type and a name must stand between the kind and the parenthesis, which puts it
        // at least three tokens on.
        if (open >= t.size() || t[open].text != "(" || open < at + 3 || !is_ident(t[open - 1].text))
            return fail(at, std::string("a ") + host_msl_kind_name(kind) + " function the stand-in cannot read"),
                   t.size();
        host_msl_entry e;
        e.kind = kind;
        e.name = t[open - 1].text;
        std::string returned;
        // The last identifier before the name is taken as the return type, so qualifiers in front
        // of it drop out.
        for (size_t i = at + 1; i < open - 1; i++)
            if (is_ident(t[i].text) && t[i].text != "const") returned = t[i].text;
        for (const host_msl_entry& other : *entries)
            if (other.name == e.name) return fail(at, "redefinition of '" + e.name + "'"), t.size();
        int depth = 0;
        size_t from = open + 1, i = open + 1;
        for (; i < t.size(); i++) {
            const std::string& x = t[i].text;
            // Commas inside templates and attributes must not split arguments. In [[buffer(0)]]
            // the depth goes 1, 2, 1, 0, and the comma after it separates; the one in
            // texture2d<float, access::read> is met at depth 1 and does not.
            if (x == "(" || x == "<" || x == "[[") depth++;
            if (x == "]]" || x == ">") depth--;
            // At depth 0 this parenthesis closes the argument list; deeper down, the same test
            // takes one off the depth for an inner one.
            if (x == ")" && depth-- == 0) break;
            if (x == "," && depth == 0) {
                if (!read_argument(from, i, &e)) return t.size();
                from = i + 1;
            }
        }
        if (i >= t.size()) return fail(at, "'" + e.name + "': its arguments have no end"), t.size();
        // The last argument has no comma after it, and an empty list leaves nothing to read.
        if (i > from && !read_argument(from, i, &e)) return t.size();
        if (kind == host_msl_kind::fragment && !read_outputs(at, returned, &e)) return t.size();
        entries->push_back(std::move(e));
        // Stops before the body, whose braces the caller counts, so nothing inside it is taken for
        // a declaration.
        return i + 1;
    }
};

}  // namespace

const char* host_msl_kind_name(host_msl_kind kind) {
    switch (kind) {
    case host_msl_kind::vertex: return "vertex";
    case host_msl_kind::fragment: return "fragment";
    case host_msl_kind::kernel: return "kernel";
    }
    // Reached for a value outside the enumeration.
    return "?";
}

bool host_msl_read(const std::string& source, std::vector<host_msl_entry>* entries, std::string* error) {
    entries->clear();
    const std::vector<token> tokens = tokenize(source);
    // The reader refers to tokens, which is why they are a named local declared before it.
    reader r(tokens);
    int depth = 0;
    for (size_t i = 0; i < tokens.size() && r.error.empty();) {
        const std::string& x = tokens[i].text;
        if (x == "{") depth++;
        if (x == "}") depth--;
        // Requiring the brace keeps forward declarations and uses of a structure's name from being
        // read as definitions.
        if (depth == 0 && x == "struct" && i + 2 < tokens.size() && is_ident(tokens[i + 1].text) &&
            tokens[i + 2].text == "{") {
            i = r.read_struct(i);
            continue;
        }
        if (depth == 0 && x == "typedef") {
            i = r.read_typedef(i);
            continue;
        }
        if (depth == 0 && (x == "vertex" || x == "fragment" || x == "kernel")) {
            const host_msl_kind kind = x == "vertex"     ? host_msl_kind::vertex
                                       : x == "fragment" ? host_msl_kind::fragment
                                                         : host_msl_kind::kernel;
            i = r.read_entry(i, kind, entries);
            continue;
        }
        // Everything else, helper functions included, is passed over token by token.
        i++;
    }
    if (!r.error.empty()) {
        if (error) *error = r.error;
        // Entries read before the error are dropped, so a caller gets no partial list. On success
        // *error is left as it was.
        entries->clear();
        return false;
    }
    return true;
}
