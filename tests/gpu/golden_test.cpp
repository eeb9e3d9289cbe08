// The golden-frame comparator (tests/support/golden.h): the reference
// tolerance passes the small differences of another rasteriser and catches
// a frame shifted by one pixel and a frame with two channels swapped; the
// readers take the frame dumps' BMP files and the stored P3 references; a
// failure leaves the frame, the expected image and the difference behind.
#include "gpu/gfx_diag.h"
#include "tests/support/files.h"
#include "tests/support/golden.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace {

using vlyn_test::golden_compare;
using vlyn_test::rgb_image;

// A scene of 96 x 72 as a stored reference might show: a horizontal ramp,
// a flat panel and a thin bar.
rgb_image reference_scene() {
    rgb_image image(96, 72);
    for (uint32_t y = 0; y < image.height; y++)
        for (uint32_t x = 0; x < image.width; x++) {
            uint8_t* p = image.at(x, y);
            p[0] = uint8_t(x * 2);
            p[1] = uint8_t(40 + y);
            p[2] = 90;
        }
    image.fill(20, 16, 60, 48, 0xE03010);
    image.fill(70, 8, 74, 64, 0x20F0A0);
    return image;
}

struct fault_case {
    const char* name;
    std::function<void(rgb_image&)> fault;
    bool reference_match;
};

TEST(GoldenFrames, TheReferenceToleranceTakesNoiseAndCatchesShiftsAndSwaps) {
    const rgb_image expected = reference_scene();
    const uint32_t pixels = expected.width * expected.height;  // 6912: 0.1% is 6 pixels
    const fault_case cases[] = {
        {"the same frame", [](rgb_image&) {}, true},
        {"every channel off by 2",
         [](rgb_image& f) {
             for (size_t i = 0; i < f.rgb.size(); i++) f.rgb[i] = uint8_t(f.rgb[i] > 127 ? f.rgb[i] - 2 : f.rgb[i] + 2);
         },
         true},
        {"six pixels off by 24",
         [](rgb_image& f) {
             for (uint32_t i = 0; i < 6; i++) f.at(i * 13, 30)[1] = uint8_t(f.at(i * 13, 30)[1] + 24);
         },
         true},
        {"seven pixels off by 3",
         [](rgb_image& f) {
             for (uint32_t i = 0; i < 7; i++) f.at(i * 13, 30)[2] = uint8_t(f.at(i * 13, 30)[2] + 3);
         },
         false},
        {"one pixel off by 25", [](rgb_image& f) { f.at(5, 5)[0] = uint8_t(f.at(5, 5)[0] + 25); }, false},
        {"shifted right by one pixel",
         [&](rgb_image& f) {
             for (uint32_t y = 0; y < f.height; y++)
                 for (uint32_t x = f.width - 1; x > 0; x--)
                     for (int c = 0; c < 3; c++) f.at(x, y)[c] = expected.at(x - 1, y)[c];
         },
         false},
        {"shifted down by one pixel",
         [&](rgb_image& f) {
             for (uint32_t y = f.height - 1; y > 0; y--)
                 for (uint32_t x = 0; x < f.width; x++)
                     for (int c = 0; c < 3; c++) f.at(x, y)[c] = expected.at(x, y - 1)[c];
         },
         false},
        {"red and blue swapped",
         [](rgb_image& f) {
             for (size_t i = 0; i < f.rgb.size(); i += 3) std::swap(f.rgb[i], f.rgb[i + 2]);
         },
         false},
        {"red and green swapped",
         [](rgb_image& f) {
             for (size_t i = 0; i < f.rgb.size(); i += 3) std::swap(f.rgb[i], f.rgb[i + 1]);
         },
         false},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.name);
        rgb_image frame = expected;
        c.fault(frame);
        const vlyn_test::golden_result r = golden_compare(frame, expected, vlyn_test::k_golden_reference);
        EXPECT_EQ(r.match, c.reference_match) << r.message << " (" << pixels << " pixels)";
        // Computed images take no tolerance: anything but the same frame fails.
        EXPECT_EQ(golden_compare(frame, expected, vlyn_test::k_golden_exact).match, frame.rgb == expected.rgb);
    }
    rgb_image other(expected.width, expected.height + 1);
    const vlyn_test::golden_result r = golden_compare(other, expected, vlyn_test::k_golden_reference);
    EXPECT_FALSE(r.match);
    EXPECT_EQ(r.message, "size 96x73, expected 96x72");
}

// A failure writes the three images, which read back as they were.
TEST(GoldenFrames, AFailureWritesTheFrameTheExpectedImageAndTheDifference) {
    const std::filesystem::path dir = vlyn_test::make_temp_folder("golden");
    ASSERT_FALSE(dir.empty());
    setenv("VLYN_GOLDEN_OUT", dir.c_str(), 1);
    const rgb_image expected = reference_scene();
    rgb_image frame = expected;
    frame.at(3, 4)[1] = uint8_t(frame.at(3, 4)[1] ^ 0x80);
    const vlyn_test::golden_result r = vlyn_test::golden_check("one_pixel", frame, expected, vlyn_test::k_golden_exact);
    unsetenv("VLYN_GOLDEN_OUT");
    EXPECT_FALSE(r.match);
    EXPECT_EQ(r.stray, 1u);
    EXPECT_EQ(r.first_x, 3u);
    EXPECT_EQ(r.first_y, 4u);
    EXPECT_NE(r.message.find("one_pixel: 1 of 6912 pixels differ by more than 0"), std::string::npos) << r.message;
    rgb_image back;
    ASSERT_TRUE(vlyn_test::read_ppm(dir / "one_pixel_frame.ppm", &back));
    EXPECT_EQ(back.rgb, frame.rgb);
    ASSERT_TRUE(vlyn_test::read_ppm(dir / "one_pixel_expected.ppm", &back));
    EXPECT_EQ(back.rgb, expected.rgb);
    ASSERT_TRUE(vlyn_test::read_ppm(dir / "one_pixel_diff.ppm", &back));
    uint32_t lit = 0;
    for (uint8_t c : back.rgb) lit += c != 0;
    EXPECT_EQ(lit, 1u);
    EXPECT_EQ(back.at(3, 4)[1], 255);
    std::filesystem::remove_all(dir);
}

// The frame dumps' files read top row first: the dump writes the target's
// row 0 (the bottom of the picture) first. A P3 reference with comments
// and free line breaks reads, a damaged one does not.
TEST(GoldenFrames, TheReadersTakeTheDumpsAndTheStoredReferences) {
    const std::filesystem::path dir = vlyn_test::make_temp_folder("golden_read");
    ASSERT_FALSE(dir.empty());
    // 5 x 2, bottom row first as the target returns it: B, G, R, x.
    std::vector<uint8_t> target(5 * 2 * 4);
    for (uint32_t i = 0; i < 10; i++) {
        target[i * 4 + 0] = uint8_t(i);
        target[i * 4 + 1] = uint8_t(100 + i);
        target[i * 4 + 2] = uint8_t(200 + i);
    }
    ASSERT_TRUE(write_bmp((dir / "f.bmp").c_str(), target.data(), 5, 2));
    rgb_image image;
    ASSERT_TRUE(vlyn_test::read_bmp(dir / "f.bmp", &image));
    ASSERT_EQ(image.width, 5u);
    ASSERT_EQ(image.height, 2u);
    const uint8_t top_left[3] = {205, 105, 5}, bottom_right[3] = {204, 104, 4};
    EXPECT_EQ(std::vector<uint8_t>(image.at(0, 0), image.at(0, 0) + 3), std::vector<uint8_t>(top_left, top_left + 3));
    EXPECT_EQ(std::vector<uint8_t>(image.at(4, 1), image.at(4, 1) + 3),
              std::vector<uint8_t>(bottom_right, bottom_right + 3));

    ASSERT_TRUE(vlyn_test::write_ppm(dir / "r.ppm", image));
    rgb_image back;
    ASSERT_TRUE(vlyn_test::read_ppm(dir / "r.ppm", &back));
    EXPECT_EQ(back.rgb, image.rgb);
    struct text_case {
        const char* text;
        bool reads;
    };
    const text_case texts[] = {
        {"P3\n# made by hand\n2 1\n255\n1 2 3\n4 5 6 # the second pixel\n", true},
        {"P3 2 1 255 1 2 3 4 5", false},      // a channel short
        {"P3 2 1 255 1 2 3 4 5 256", false},  // beyond 255
        {"P3 2 1 65535 1 2 3 4 5 6", false},  // another maximum
        {"P6 2 1 255 1 2 3 4 5 6", false},    // not plain text
    };
    for (const text_case& t : texts) {
        SCOPED_TRACE(t.text);
        std::ofstream(dir / "t.ppm") << t.text;
        EXPECT_EQ(vlyn_test::read_ppm(dir / "t.ppm", &back), t.reads);
    }
    EXPECT_FALSE(vlyn_test::read_bmp(dir / "t.ppm", &back));
    std::filesystem::remove_all(dir);
}

}  // namespace
