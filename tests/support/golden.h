// The golden-frame check: a frame the runtime dumped (a 24-bit BMP of the
// frame dumps) compared with the image it should be. An expected image is
// either computed by the test where the answer is exact (clears, flat
// axis-aligned quads, texels sampled one to one), compared with no
// tolerance, or a stored reference, a plain-text PPM ("P3") committed beside
// the test, compared with the reference tolerance: every channel within 2
// at every pixel but at most 0.1% of the pixels, none of which may differ
// by more than 24. A failed comparison writes the frame, the expected image
// and their difference (each channel's absolute difference, scaled up 8
// times so that small ones show) as P3 files into a folder beside the
// test's output. Images are kept top row first, 3 bytes a pixel (R, G, B).
// Header-only, shared by every test binary.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vlyn_test {

struct rgb_image {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3, top row first

    rgb_image() = default;
    rgb_image(uint32_t w, uint32_t h, uint32_t fill = 0) : width(w), height(h), rgb(size_t(w) * h * 3) {
        this->fill(0, 0, w, h, fill);
    }
    uint8_t* at(uint32_t x, uint32_t y) { return &rgb[(size_t(y) * width + x) * 3]; }
    const uint8_t* at(uint32_t x, uint32_t y) const { return &rgb[(size_t(y) * width + x) * 3]; }
    // Pixels [x0, x1) x [y0, y1), clipped, set to 0xRRGGBB.
    void fill(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t colour) {
        for (uint32_t y = y0; y < std::min(y1, height); y++)
            for (uint32_t x = x0; x < std::min(x1, width); x++) {
                uint8_t* p = at(x, y);
                p[0] = uint8_t(colour >> 16);
                p[1] = uint8_t(colour >> 8);
                p[2] = uint8_t(colour);
            }
    }
};

// A 24-bit uncompressed BMP, bottom-up (positive height) or top-down.
// False when the file is not one.
inline bool read_bmp(const std::filesystem::path& path, rgb_image* out) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto u16 = [&](size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8; };
    const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M' || u16(28) != 24 || u32(30) != 0) return false;
    const uint32_t offset = u32(10), width = u32(18);
    const int32_t raw_height = int32_t(u32(22));
    const uint32_t height = uint32_t(raw_height < 0 ? -int64_t(raw_height) : raw_height);
    const size_t row = (size_t(width) * 3 + 3) & ~size_t(3);
    if (width == 0 || height == 0 || width > 16384 || height > 16384 || offset + row * height > b.size()) return false;
    *out = rgb_image(width, height);
    for (uint32_t y = 0; y < height; y++) {
        const uint8_t* src = &b[offset + row * (raw_height < 0 ? y : height - 1 - y)];
        for (uint32_t x = 0; x < width; x++) {
            uint8_t* p = out->at(x, y);
            p[0] = src[x * 3 + 2];
            p[1] = src[x * 3 + 1];
            p[2] = src[x * 3 + 0];
        }
    }
    return true;
}

// A plain-text PPM ("P3", maximum 255; '#' comments allowed). False when the
// file is not one.
inline bool read_ppm(const std::filesystem::path& path, rgb_image* out) {
    std::ifstream f(path);
    std::stringstream text;
    std::string line;
    while (std::getline(f, line)) text << line.substr(0, line.find('#')) << '\n';
    std::string magic;
    long w = 0, h = 0, max = 0;
    if (!(text >> magic >> w >> h >> max) || magic != "P3" || w <= 0 || h <= 0 || w > 4096 || h > 4096 || max != 255)
        return false;
    *out = rgb_image(uint32_t(w), uint32_t(h));
    for (uint8_t& c : out->rgb) {
        long v = -1;
        if (!(text >> v) || v < 0 || v > 255) return false;
        c = uint8_t(v);
    }
    return true;
}

inline bool write_ppm(const std::filesystem::path& path, const rgb_image& image) {
    std::ofstream f(path);
    f << "P3\n" << image.width << ' ' << image.height << "\n255\n";
    for (uint32_t y = 0; y < image.height; y++) {
        for (uint32_t x = 0; x < image.width; x++) {
            const uint8_t* p = image.at(x, y);
            f << int(p[0]) << ' ' << int(p[1]) << ' ' << int(p[2]) << (x + 1 < image.width ? "  " : "\n");
        }
    }
    return bool(f);
}

// How far a frame may stray from its expected image.
struct golden_tolerance {
    int close = 0;              // every channel within this ...
    double stray_fraction = 0;  // ... but at most this share of the pixels,
    int stray_limit = 0;        // none of which beyond this
};
inline constexpr golden_tolerance k_golden_exact{0, 0, 0};
inline constexpr golden_tolerance k_golden_reference{2, 0.001, 24};

struct golden_result {
    bool match = false;
    uint64_t stray = 0;  // pixels with a channel beyond `close`
    int worst = 0;       // the largest channel difference
    uint32_t first_x = 0, first_y = 0;
    std::string message;
};

inline golden_result golden_compare(const rgb_image& frame, const rgb_image& expected, golden_tolerance t) {
    golden_result r;
    if (frame.width != expected.width || frame.height != expected.height) {
        r.message = "size " + std::to_string(frame.width) + "x" + std::to_string(frame.height) + ", expected " +
                    std::to_string(expected.width) + "x" + std::to_string(expected.height);
        return r;
    }
    for (uint32_t y = 0; y < frame.height; y++)
        for (uint32_t x = 0; x < frame.width; x++) {
            int d = 0;
            for (int c = 0; c < 3; c++) d = std::max(d, std::abs(int(frame.at(x, y)[c]) - int(expected.at(x, y)[c])));
            if (d > t.close && r.stray++ == 0) {
                r.first_x = x;
                r.first_y = y;
            }
            r.worst = std::max(r.worst, d);
        }
    const uint64_t pixels = uint64_t(frame.width) * frame.height;
    const uint64_t allowed = uint64_t(t.stray_fraction * double(pixels));
    r.match = r.stray <= allowed && (r.stray == 0 || r.worst <= t.stray_limit);
    if (!r.match) {
        char line[256];
        const uint8_t *a = frame.at(r.first_x, r.first_y), *e = expected.at(r.first_x, r.first_y);
        snprintf(line, sizeof line,
                 "%llu of %llu pixels differ by more than %d (%llu allowed), worst %d; first at (%u, %u): %u %u %u, "
                 "expected %u %u %u",
                 (unsigned long long)r.stray, (unsigned long long)pixels, t.close, (unsigned long long)allowed, r.worst,
                 r.first_x, r.first_y, a[0], a[1], a[2], e[0], e[1], e[2]);
        r.message = line;
    }
    return r;
}

// The folder failed comparisons write into: VLYN_GOLDEN_OUT when set, else
// "golden_failures" in the current folder (the test's own build folder under
// CTest).
inline std::filesystem::path golden_failure_folder() {
    const char* v = getenv("VLYN_GOLDEN_OUT");
    return (v && v[0]) ? std::filesystem::path(v) : std::filesystem::current_path() / "golden_failures";
}

// Compares; on a mismatch writes NAME_frame.ppm, NAME_expected.ppm and
// NAME_diff.ppm into the failure folder and names them in the message.
inline golden_result golden_check(const std::string& name, const rgb_image& frame, const rgb_image& expected,
                                  golden_tolerance t) {
    golden_result r = golden_compare(frame, expected, t);
    if (r.match) return r;
    std::error_code ec;
    const std::filesystem::path dir = golden_failure_folder();
    std::filesystem::create_directories(dir, ec);
    write_ppm(dir / (name + "_frame.ppm"), frame);
    write_ppm(dir / (name + "_expected.ppm"), expected);
    if (frame.width == expected.width && frame.height == expected.height) {
        rgb_image diff(frame.width, frame.height);
        for (size_t i = 0; i < diff.rgb.size(); i++)
            diff.rgb[i] = uint8_t(std::min(255, 8 * std::abs(int(frame.rgb[i]) - int(expected.rgb[i]))));
        write_ppm(dir / (name + "_diff.ppm"), diff);
    }
    r.message = name + ": " + r.message + "; written to " + (dir / (name + "_{frame,expected,diff}.ppm")).string();
    return r;
}

// The rectangle of a frame at (x, y), width x height, inside the frame.
inline rgb_image golden_crop(const rgb_image& frame, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    rgb_image out(width, height);
    for (uint32_t row = 0; row < height; row++) std::copy_n(frame.at(x, y + row), size_t(width) * 3, out.at(0, row));
    return out;
}

// A frame whose band at (x, y), the reference's size, is held against a
// stored reference (what is drawn there differs a little by driver), and
// whose rest is exactly the expected picture: the band's own pixels go
// into the expected one before that check.
struct golden_band_results {
    golden_result band, rest;
};
inline golden_band_results golden_check_band(const std::string& name, const std::string& band_name,
                                             const rgb_image& frame, const rgb_image& reference, rgb_image expected,
                                             uint32_t x, uint32_t y) {
    const rgb_image band = golden_crop(frame, x, y, reference.width, reference.height);
    golden_band_results r;
    r.band = golden_check(band_name, band, reference, k_golden_reference);
    for (uint32_t row = 0; row < band.height; row++)
        std::copy_n(band.at(0, row), size_t(band.width) * 3, expected.at(x, y + row));
    r.rest = golden_check(name, frame, expected, k_golden_exact);
    return r;
}

// A stored reference against a dumped frame, by file names.
inline golden_result golden_check_files(const std::string& name, const std::filesystem::path& bmp,
                                        const std::filesystem::path& reference_ppm) {
    rgb_image frame, expected;
    golden_result r;
    if (!read_bmp(bmp, &frame)) {
        r.message = name + ": no frame dump " + bmp.string();
        return r;
    }
    if (!read_ppm(reference_ppm, &expected)) {
        r.message = name + ": no reference " + reference_ppm.string();
        return r;
    }
    return golden_check(name, frame, expected, k_golden_reference);
}

}  // namespace vlyn_test
