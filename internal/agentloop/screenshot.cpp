// The screenshot-overlap gate: two PNG files compared pixel by pixel.

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>

#include "internal/agentloop/validators.h"
#include "internal/base/files.h"

namespace tessivane::agentloop {
namespace {

// One decoded image as 16-bit alpha-premultiplied red, green and blue per pixel, row by row.
struct PremultipliedImage {
  uint32_t Width = 0;
  uint32_t Height = 0;
  std::vector<uint16_t> RGB;
};

struct MemoryReader {
  const std::string* Data;
  size_t Offset = 0;
};

struct DecodeState {
  std::jmp_buf Jump;
  char Message[256] = {};
};

void readFromMemory(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (r->Data->size() - r->Offset < n) png_error(png, "unexpected end of file");
  std::memcpy(out, r->Data->data() + r->Offset, n);
  r->Offset += n;
}

void onError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<DecodeState*>(png_get_error_ptr(png));
  std::snprintf(st->Message, sizeof st->Message, "%s", msg);
  std::longjmp(st->Jump, 1);
}

void onWarning(png_structp, png_const_charp) {}

// Decodes PNG bytes. Palettes, grey levels and transparency chunks are expanded so every pixel
// reaches 8 or 16 bits of red, green, blue and alpha; the premultiplication matches 16-bit colour
// arithmetic (c * a / 0xffff with both widened to 16 bits).
base::Result<PremultipliedImage> decodePNG(const std::string& data) {
  if (data.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(data.data()), 0, 8) != 0)
    return base::Fail("png: invalid format: not a PNG file");
  DecodeState st;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, onError, onWarning);
  if (png == nullptr) return base::Fail("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return base::Fail("png: out of memory");
  }
  MemoryReader reader{&data};
  // Everything owning memory lives before the jump target: a decoding error returns here
  // through longjmp, which runs no destructors of objects created after it.
  PremultipliedImage img;
  std::vector<png_byte> pixels;
  std::vector<png_bytep> rows;
  if (setjmp(st.Jump) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return base::Fail(std::string("png: ") + st.Message);
  }
  png_set_read_fn(png, &reader, readFromMemory);
  // Outside input: refuse images whose pixel buffer would be unreasonable.
  png_set_user_limits(png, 1 << 15, 1 << 15);
  png_read_info(png, info);
  const int colorType = png_get_color_type(png, info);
  png_set_expand(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const bool hasAlpha = (png_get_color_type(png, info) & PNG_COLOR_MASK_ALPHA) != 0;
  const int depth = png_get_bit_depth(png, info);
  img.Width = png_get_image_width(png, info);
  img.Height = png_get_image_height(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  pixels.resize(rowBytes * img.Height);
  rows.resize(img.Height);
  for (uint32_t y = 0; y < img.Height; ++y) rows[y] = pixels.data() + y * rowBytes;
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);

  const size_t channels = hasAlpha ? 4 : 3;
  const size_t sampleBytes = depth == 16 ? 2 : 1;
  img.RGB.resize(static_cast<size_t>(img.Width) * img.Height * 3);
  size_t out = 0;
  for (uint32_t y = 0; y < img.Height; ++y) {
    const png_byte* p = rows[y];
    for (uint32_t x = 0; x < img.Width; ++x, p += channels * sampleBytes) {
      auto sample = [&](size_t c) -> uint32_t {
        if (sampleBytes == 2) return (uint32_t(p[2 * c]) << 8) | p[2 * c + 1];
        return uint32_t(p[c]) * 0x101;
      };
      const uint32_t a = hasAlpha ? sample(3) : 0xffff;
      for (size_t c = 0; c < 3; ++c) img.RGB[out++] = static_cast<uint16_t>(sample(c) * a / 0xffff);
    }
  }
  return img;
}

base::Result<PremultipliedImage> loadPNG(const std::string& path) {
  ASSIGN_OR_RETURN(std::string data, base::ReadFile(path));
  return decodePNG(data);
}

}  // namespace

base::Result<ValidationResult> ScreenshotOverlapValidator::Validate(const base::Context&,
                                                                    const ValidateContext&) {
  ValidationResult r;
  r.Name = Name();
  auto expected = loadPNG(ExpectedPath);
  if (!expected) {
    r.Evidence = "expected: " + expected.error().message();
    return r;
  }
  auto actual = loadPNG(ActualPath);
  if (!actual) {
    r.Evidence = "actual: " + actual.error().message();
    return r;
  }
  if (expected->Width != actual->Width || expected->Height != actual->Height) {
    r.Evidence = fmt::format("size mismatch expected {}x{} actual {}x{}", expected->Width,
                             expected->Height, actual->Width, actual->Height);
    return r;
  }
  const int64_t limit = static_cast<int64_t>(Tolerance) * 256;
  const size_t total = static_cast<size_t>(expected->Width) * expected->Height;
  size_t matching = 0;
  for (size_t i = 0; i < total; ++i) {
    bool same = true;
    for (size_t c = 0; c < 3 && same; ++c) {
      const int64_t d = int64_t(expected->RGB[3 * i + c]) - int64_t(actual->RGB[3 * i + c]);
      same = (d < 0 ? -d : d) <= limit;
    }
    matching += same ? 1 : 0;
  }
  const double overlap = static_cast<double>(matching) / static_cast<double>(total == 0 ? 1 : total);
  r.Score = overlap;
  r.Passed = overlap >= Threshold;
  r.Evidence = fmt::format("pixel overlap {:.4f} (threshold {:.4f})", overlap, Threshold);
  return r;
}

}  // namespace tessivane::agentloop
