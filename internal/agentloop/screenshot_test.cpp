#include <gtest/gtest.h>
#include <png.h>

#include <vector>

#include "internal/agentloop/validators.h"
#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

struct RGBA {
  uint8_t r, g, b, a;
};

// Writes an 8-bit RGBA PNG of the given size filled with `fill`, then applies `edits`.
std::string writePNG(const base::TempDir& dir, const std::string& name, int w, int h, RGBA fill,
                     const std::vector<std::pair<int, RGBA>>& edits = {}) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = fill.r, px[i + 1] = fill.g, px[i + 2] = fill.b, px[i + 3] = fill.a;
  }
  for (auto [i, c] : edits) {
    px[4 * i] = c.r, px[4 * i + 1] = c.g, px[4 * i + 2] = c.b, px[4 * i + 3] = c.a;
  }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGBA;
  const std::string path = dir.Join(name);
  EXPECT_NE(png_image_write_to_file(&img, path.c_str(), 0, px.data(), 0, nullptr), 0);
  return path;
}

ValidationResult compare(const std::string& expected, const std::string& actual, int tolerance,
                         double threshold = 0.97) {
  auto v = NewValidatorRegistry()->Build("screenshot_overlap",
                                         {{"expected_path", expected},
                                          {"actual_path", actual},
                                          {"threshold", threshold},
                                          {"tolerance", tolerance}});
  EXPECT_TRUE(v);
  if (!v) return {};
  auto r = (*v)->Validate(base::Context::Background(), ValidateContext{});
  EXPECT_TRUE(r);
  return r ? *r : ValidationResult{};
}

TEST(ScreenshotOverlap, ComparesPixelsWithinTolerance) {
  base::TempDir dir;
  const RGBA grey{100, 100, 100, 255};
  const std::string a = writePNG(dir, "a.png", 10, 10, grey);
  const std::string same = writePNG(dir, "same.png", 10, 10, grey);
  auto r = compare(a, same, 0);
  EXPECT_TRUE(r.Passed);
  EXPECT_EQ(r.Score, 1.0);
  EXPECT_EQ(r.Evidence, "pixel overlap 1.0000 (threshold 0.9700)");
  EXPECT_EQ(r.Name, "screenshot_overlap");

  // Five pixels one 8-bit step off in red, two pixels two steps off in blue.
  std::vector<std::pair<int, RGBA>> edits;
  for (int i = 0; i < 5; ++i) edits.push_back({i, {101, 100, 100, 255}});
  edits.push_back({50, {100, 100, 102, 255}});
  edits.push_back({99, {100, 100, 98, 255}});
  const std::string off = writePNG(dir, "off.png", 10, 10, grey, edits);
  struct Case {
    int tolerance;
    double overlap;
    std::string evidence;
  };
  // One 8-bit step is 257 in 16-bit terms, just over a tolerance of 1 (256).
  for (const Case& c : {Case{0, 0.93, "pixel overlap 0.9300 (threshold 0.9700)"},
                        Case{1, 0.93, "pixel overlap 0.9300 (threshold 0.9700)"},
                        Case{2, 0.98, "pixel overlap 0.9800 (threshold 0.9700)"},
                        Case{3, 1.0, "pixel overlap 1.0000 (threshold 0.9700)"}}) {
    auto got = compare(a, off, c.tolerance);
    EXPECT_DOUBLE_EQ(got.Score, c.overlap) << c.tolerance;
    EXPECT_EQ(got.Passed, c.overlap >= 0.97) << c.tolerance;
    EXPECT_EQ(got.Evidence, c.evidence);
  }
}

// Writes a one-pixel 16-bit RGB PNG.
std::string writePNG16(const base::TempDir& dir, const std::string& name, uint16_t r, uint16_t g,
                       uint16_t b) {
  uint16_t px[3] = {r, g, b};
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = 1;
  img.height = 1;
  img.format = PNG_FORMAT_LINEAR_RGB;
  const std::string path = dir.Join(name);
  EXPECT_NE(png_image_write_to_file(&img, path.c_str(), 0, px, 0, nullptr), 0);
  return path;
}

TEST(ScreenshotOverlap, ToleranceIsInSixteenBitSteps) {
  base::TempDir dir;
  const std::string base16 = writePNG16(dir, "b.png", 1000, 1000, 1000);
  const std::string by256 = writePNG16(dir, "p256.png", 1000, 1256, 1000);
  const std::string by257 = writePNG16(dir, "p257.png", 1000, 1000, 743);
  EXPECT_TRUE(compare(base16, by256, 1, 1.0).Passed);
  EXPECT_FALSE(compare(base16, by256, 0, 1.0).Passed);
  EXPECT_FALSE(compare(base16, by257, 1, 1.0).Passed);
  EXPECT_TRUE(compare(base16, by257, 2, 1.0).Passed);
}

TEST(ScreenshotOverlap, ComparesPremultipliedColourAndIgnoresAlpha) {
  base::TempDir dir;
  // Fully transparent pixels match whatever their colour; alpha itself is not compared, but it
  // scales the colour compared.
  const std::string clear1 = writePNG(dir, "c1.png", 2, 1, {255, 0, 0, 0});
  const std::string clear2 = writePNG(dir, "c2.png", 2, 1, {0, 255, 9, 0});
  EXPECT_TRUE(compare(clear1, clear2, 0, 1.0).Passed);
  const std::string half = writePNG(dir, "half.png", 1, 1, {200, 200, 200, 128});
  const std::string dark = writePNG(dir, "dark.png", 1, 1, {100, 100, 100, 255});
  // 200 at alpha 128 premultiplies to 25800 in 16-bit terms, 100 opaque is 25700.
  EXPECT_TRUE(compare(half, dark, 1, 1.0).Passed);
  EXPECT_FALSE(compare(half, dark, 0, 1.0).Passed);
}

TEST(ScreenshotOverlap, ReportsUnreadableAndMismatchedImages) {
  base::TempDir dir;
  const std::string a = writePNG(dir, "a.png", 10, 10, {1, 2, 3, 255});
  const std::string tall = writePNG(dir, "tall.png", 10, 11, {1, 2, 3, 255});
  const std::string text = dir.Write("text.png", "this is not an image");
  const std::string cut = dir.Write("cut.png", base::ReadFile(a)->substr(0, 60));

  auto r = compare(a, tall, 0);
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Evidence, "size mismatch expected 10x10 actual 10x11");
  r = compare(dir.Join("missing.png"), a, 0);
  EXPECT_FALSE(r.Passed);
  EXPECT_TRUE(r.Evidence.starts_with("expected: open ")) << r.Evidence;
  r = compare(a, text, 0);
  EXPECT_EQ(r.Evidence, "actual: png: invalid format: not a PNG file");
  r = compare(a, cut, 0);
  EXPECT_FALSE(r.Passed);
  EXPECT_TRUE(r.Evidence.starts_with("actual: png: ")) << r.Evidence;
}

TEST(ScreenshotOverlap, RegistryDecodesParameters) {
  auto reg = NewValidatorRegistry();
  EXPECT_EQ(reg->Types(), (std::vector<std::string>{"command", "diff_scope", "guardian",
                                                    "llm_judge", "screenshot_overlap"}));
  EXPECT_FALSE(reg->Build("screenshot_overlap", nullptr));
  auto bad = reg->Build("screenshot_overlap", {{"tolerance", 256}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "agentloop: screenshot_overlap tolerance 256 is outside 0..255");
  auto labelled = reg->Build("screenshot_overlap", {{"label", "home page"}});
  ASSERT_TRUE(labelled);
  EXPECT_EQ((*labelled)->Name(), "home page");
}

}  // namespace
}  // namespace tessivane::agentloop
