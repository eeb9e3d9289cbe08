// Writes SMAA's constant data as a C++ source into the build tree: the area
// and search lookup images, computed here from the algorithm's own
// definitions, and the GLSL and MSL shader texts made from the one text in
// render/smaa_text.txt. Run by the build: make_smaa_tables TEXT OUT.
//
// Area image (160 x 560, two channels): the left 80 columns are the
// orthogonal patterns, 5 x 5 cells of 16 x 16 texels, the cell chosen by the
// crossing edges at the two ends of an edge (0 none, 1 on the far side, 3 on
// the near side, 4 both, as a bilinear fetch a quarter pixel off the edge
// reads them) and the texel by the square roots of the distances to the two
// ends. The right 80 columns are the diagonal patterns, 4 x 4 cells of
// 20 x 20 texels by distance. Each block of 80 rows is one subsample offset
// (block 0: none). A texel's two values are the areas the reconstructed
// line cuts from the near pixel (red) and from the far pixel (green).
//
// Search image (64 x 16, one channel): a bilinear fetch of the edges image
// between four pixels (a quarter pixel across the search, an eighth across
// the edge) gives one of 16 values per channel; the image turns each pair
// of such values into how many of the two pixels the edge still runs on
// (0, 1 or 2, times 127). The left 33 columns serve searches to the left
// (or up), the right ones searches to the right (or down).
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int k_area_w = 160, k_area_h = 560;
constexpr int k_ortho_cell = 16, k_diag_cell = 20;
constexpr double k_ortho_offsets[7] = {0.0, -0.25, 0.25, -0.125, 0.125, -0.375, 0.375};
constexpr double k_diag_offsets[5][2] = {{0.0, 0.0}, {0.25, -0.25}, {-0.25, 0.25}, {0.125, -0.125}, {-0.125, 0.125}};
constexpr int k_samples = 512;

// The areas a line of height f(x) above the edge (y = 0) cuts over the
// pixel [x0, x0 + 1]: below the edge (the near pixel, f < 0) and above it
// (the far one), each within the pixel's height of 1.
template <class F>
void areas_over(F f, double x0, double* near_side, double* far_side) {
    double n = 0, a = 0;
    for (int i = 0; i < k_samples; ++i) {
        const double y = f(x0 + (i + 0.5) / k_samples);
        if (y < 0) n += std::fmin(-y, 1.0);
        if (y > 0) a += std::fmin(y, 1.0);
    }
    *near_side = n / k_samples;
    *far_side = a / k_samples;
}

// The height of the line at an end of an orthogonal edge: half a pixel
// towards the side its crossing edge goes (1 the far side, 3 the near
// side), on the edge when it has none or one on both sides.
double end_height(int crossing, double offset) {
    if (crossing == 1) return 0.5 + offset;
    if (crossing == 3) return -0.5 + offset;
    return 0.0;
}

// An orthogonal edge from x = 0 to x = n, n = left + right + 1, seen from
// the pixel [left, left + 1]: the line runs from each end with a crossing
// edge to the edge's middle, and lies on the edge elsewhere.
void ortho_area(int e1, int e2, double left, double right, double offset, double* near_side, double* far_side) {
    const double n = left + right + 1, mid = n / 2;
    const double h1 = end_height(e1, offset), h2 = end_height(e2, offset);
    auto f = [&](double x) {
        if (x < mid) return h1 == 0 ? 0.0 : h1 * (1 - x / mid);
        return h2 == 0 ? 0.0 : h2 * (x - mid) / (n - mid);
    };
    areas_over(f, left, near_side, far_side);
}

// A diagonal run of n = left + right + 1 pixels, each meeting the other
// side at two of its sides. The line that fits the stairs runs halfway
// between their inner and outer corners: it cuts a triangle with legs of
// half a pixel (1/8) from each pixel of the run (near) and from its
// neighbour across (far). An end whose edges go on horizontally (2) or
// vertically (1) bends the line there, towards the far or the near side,
// falling off to the run's middle as the orthogonal ends do; none or both
// leave it straight. A line moved by s towards the far side leaves legs of
// 1/2 - s on the near side and 1/2 + s on the far one.
void diag_area(int e1, int e2, double left, double right, double ox, double oy, double* near_side, double* far_side) {
    const double n = left + right + 1, mid = n / 2;
    auto bend = [](int e) { return e == 2 ? 0.25 : e == 1 ? -0.25 : 0.0; };
    const double b1 = bend(e1), b2 = bend(e2), shift = (oy - ox) * 0.5;
    double near_sum = 0, far_sum = 0;
    for (int i = 0; i < k_samples; ++i) {
        const double x = left + (i + 0.5) / k_samples;
        double s = (x < mid ? b1 * (1 - x / mid) : b2 * (x - mid) / (n - mid)) + shift;
        s = std::fmin(std::fmax(s, -0.5), 0.5);
        near_sum += (0.5 - s) * (0.5 - s) / 2;
        far_sum += (0.5 + s) * (0.5 + s) / 2;
    }
    *near_side = near_sum / k_samples;
    *far_side = far_sum / k_samples;
}

uint8_t byte_of(double v) {
    const double b = std::round(v * 255.0);
    return uint8_t(b < 0 ? 0 : b > 255 ? 255 : b);
}

std::vector<uint8_t> area_image() {
    std::vector<uint8_t> img(size_t(k_area_w) * k_area_h * 2, 0);
    auto put = [&](int x, int y, double r, double g) {
        uint8_t* p = &img[(size_t(y) * k_area_w + size_t(x)) * 2];
        p[0] = byte_of(r);
        p[1] = byte_of(g);
    };
    for (int block = 0; block < 7; ++block)
        for (int e2 = 0; e2 < 5; ++e2)
            for (int e1 = 0; e1 < 5; ++e1)
                for (int j = 0; j < k_ortho_cell; ++j)
                    for (int i = 0; i < k_ortho_cell; ++i) {
                        double r = 0, g = 0;
                        ortho_area(e1, e2, double(i * i), double(j * j), k_ortho_offsets[block], &r, &g);
                        put(e1 * k_ortho_cell + i, block * 80 + e2 * k_ortho_cell + j, r, g);
                    }
    for (int block = 0; block < 5; ++block)
        for (int e2 = 0; e2 < 4; ++e2)
            for (int e1 = 0; e1 < 4; ++e1)
                for (int j = 0; j < k_diag_cell; ++j)
                    for (int i = 0; i < k_diag_cell; ++i) {
                        double r = 0, g = 0;
                        diag_area(e1, e2, double(i), double(j), k_diag_offsets[block][0], k_diag_offsets[block][1], &r,
                                  &g);
                        put(80 + e1 * k_diag_cell + i, block * 80 + e2 * k_diag_cell + j, r, g);
                    }
    return img;
}

// The four edges of a bilinear fetch, as 32nds: the pixel nearer the
// search's start weighs 3/4 across the search, the edge's own row 7/8.
// Index bit 0: far pixel, edge row; 1: near pixel, edge row; 2: far pixel,
// other row; 3: near pixel, other row.
int fetch_of(int edges) {
    const int w[4] = {7, 21, 1, 3};
    int v = 0;
    for (int k = 0; k < 4; ++k)
        if (edges & (1 << k)) v += w[k];
    return v;
}

// How many pixels the edge (along) still runs on past the fetch, given the
// crossing edges (across): the near pixel needs the edge, and to the left
// no crossing edge at its own far side, to the right none between it and
// the last pixel; the far pixel the same again.
int run_length(int along, int across, bool rightwards) {
    const bool near_edge = along & 2, far_edge = along & 1;
    const bool near_cross = across & (2 | 8), far_cross = across & (1 | 4);
    int d = 0;
    if (rightwards) {
        if (near_edge && !near_cross) d = 1;
        if (d == 1 && far_edge && !far_cross) d = 2;
    } else {
        if (near_edge) d = 1;
        if (d == 1 && far_edge && !near_cross) d = 2;
    }
    return d;
}

std::vector<uint8_t> search_image() {
    std::vector<uint8_t> img(64 * 16, 0);
    for (int iy = 0; iy < 16; ++iy)
        for (int ix = 0; ix < 64; ++ix) {
            const bool right = ix >= 33;
            const int across_v = right ? ix - 33 : ix;  // the crossing edges' fetch in 32nds
            const int along_v = 32 - iy;                // the edge's own fetch in 32nds
            int along = -1, across = -1;
            for (int e = 0; e < 16; ++e) {
                if (fetch_of(e) == along_v) along = e;
                if (fetch_of(e) == across_v) across = e;
            }
            if (along < 0 || across < 0) continue;
            img[size_t(iy) * 64 + size_t(ix)] = uint8_t(127 * run_length(along, across, right));
        }
    return img;
}

// The shader text for one language: 'g' GLSL, 'm' MSL.
bool is_space(char c) { return c == ' ' || c == '\t'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && is_space(s[a])) ++a;
    while (b > a && is_space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// One parameter of a function header rewritten for MSL.
std::string msl_param(const std::string& p) {
    std::string t = trim(p);
    bool by_ref = false;
    for (const char* q : {"inout ", "out "}) {
        const std::string qs = q;
        if (t.compare(0, qs.size(), qs) == 0) {
            t = t.substr(qs.size());
            by_ref = true;
            break;
        }
    }
    const size_t br = t.find('[');
    if (br != std::string::npos) {
        const size_t sp = t.rfind(' ', br);
        return "thread " + t.substr(0, sp) + "* " + t.substr(sp + 1, br - sp - 1);
    }
    if (by_ref) {
        const size_t sp = t.rfind(' ');
        return "thread " + t.substr(0, sp) + "& " + t.substr(sp + 1);
    }
    return t;
}

std::string msl_header(const std::string& line) {
    const size_t open = line.find('(');
    size_t close = line.rfind(')');
    std::vector<std::string> params;
    int depth = 0;
    size_t from = open + 1;
    for (size_t i = open + 1; i < close; ++i) {
        if (line[i] == '(') ++depth;
        if (line[i] == ')') --depth;
        if (line[i] == ',' && depth == 0) {
            params.push_back(line.substr(from, i - from));
            from = i + 1;
        }
    }
    params.push_back(line.substr(from, close - from));
    std::string out = line.substr(0, open + 1);
    for (size_t i = 0; i < params.size(); ++i) out += (i ? ", " : "") + msl_param(params[i]);
    return out + line.substr(close);
}

bool is_function_header(const std::string& line) {
    for (const char* t : {"void ", "float ", "float2 ", "float4 "}) {
        const std::string ts = t;
        if (line.compare(0, ts.size(), ts) == 0 && line.find("SMAA") == ts.size() && line.back() == '{') return true;
    }
    return false;
}

std::string step_to_smaa_step(const std::string& line) {
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line.compare(i, 5, "step(") == 0 && (i == 0 || !ident_char(line[i - 1]))) {
            out += "smaa_step(";
            i += 4;
        } else {
            out += line[i];
        }
    }
    return out;
}

std::string shader_text(const std::string& source, char language) {
    std::string out;
    size_t at = 0;
    while (at < source.size()) {
        size_t nl = source.find('\n', at);
        if (nl == std::string::npos) nl = source.size();
        std::string line = source.substr(at, nl - at);
        at = nl + 1;
        if (line.compare(0, 2, "//") == 0) continue;
        if (line.size() >= 3 && line[0] == '@' && line[2] == ' ') {
            if (line[1] != language) continue;
            line = line.substr(3);
        }
        if (language == 'm') {
            if (is_function_header(line)) line = msl_header(line);
            line = step_to_smaa_step(line);
        }
        out += line + "\n";
    }
    return out;
}

void write_bytes(FILE* f, const char* name, const std::vector<uint8_t>& bytes) {
    fprintf(f, "extern const uint8_t %s[%zu];\nconst uint8_t %s[%zu] = {", name, bytes.size(), name, bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) fprintf(f, "%s%u,", i % 32 ? "" : "\n", bytes[i]);
    fprintf(f, "\n};\n");
}

// A text as a string literal, split into pieces a compiler takes.
void write_text(FILE* f, const char* name, const std::string& text) {
    fprintf(f, "extern const char %s[];\nconst char %s[] =", name, name);
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        nl = nl == std::string::npos ? text.size() : nl + 1;
        fprintf(f, "\n    \"");
        for (size_t i = at; i < nl; ++i) {
            const char c = text[i];
            if (c == '\n')
                fprintf(f, "\\n");
            else if (c == '"' || c == '\\')
                fprintf(f, "\\%c", c);
            else
                fputc(c, f);
        }
        fprintf(f, "\"");
        at = nl;
    }
    fprintf(f, ";\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: make_smaa_tables TEXT OUT\n");
        return 2;
    }
    FILE* in = fopen(argv[1], "rb");
    if (!in) {
        fprintf(stderr, "make_smaa_tables: cannot read %s\n", argv[1]);
        return 1;
    }
    std::string source;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;) source.append(buf, n);
    fclose(in);
    const std::string tmp = std::string(argv[2]) + ".tmp";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) {
        fprintf(stderr, "make_smaa_tables: cannot write %s\n", tmp.c_str());
        return 1;
    }
    fprintf(f, "// Written by make_smaa_tables from render/smaa_text.txt; not edited by hand.\n");
    fprintf(f, "#include <cstdint>\n");
    write_bytes(f, "areaTexBytes", area_image());
    write_bytes(f, "searchTexBytes", search_image());
    write_text(f, "nv2a_smaa_glsl", shader_text(source, 'g'));
    write_text(f, "nv2a_smaa_msl", shader_text(source, 'm'));
    const bool ok = fclose(f) == 0;
    if (!ok || rename(tmp.c_str(), argv[2]) != 0) {
        fprintf(stderr, "make_smaa_tables: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
