// Build-time tool: decodes a PNG into raw 8-bit RGBA bytes (rows from the
// top), checking its size and, on request, that every pixel is opaque; with
// --to, scales it down to a square of that side first (each output pixel the
// average of the input area it covers), for the icon sizes not shipped.
//   png_to_rgba <in.png> <out.rgba> <width> <height> [--opaque] [--to <side>]
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Area-averaging downscale of a w x h RGBA picture to side x side.
std::vector<png_byte> scale_down(const std::vector<png_byte>& in, unsigned w, unsigned h, unsigned side) {
  // Each output pixel covers an sx by sy box of input pixels, and input pixels cut by the box edge
  // count only by the fraction inside it. For w = 64 and side = 48, sx is 4/3, so output column 0
  // takes input column 0 with weight 1 and column 1 with weight 1/3.
  std::vector<png_byte> out(std::size_t(side) * side * 4);
  const double sx = double(w) / side, sy = double(h) / side;
  for (unsigned oy = 0; oy < side; ++oy) {
    for (unsigned ox = 0; ox < side; ++ox) {
      const double x0 = ox * sx, x1 = x0 + sx, y0 = oy * sy, y1 = y0 + sy;
      double sum[4] = {0, 0, 0, 0}, area = 0;
      // The loop bound is capped at h here, and at w below, so rounding in the box edges never
      // reads past the picture.
      for (unsigned y = unsigned(y0); y < std::min<double>(std::ceil(y1), h); ++y) {
        const double fy = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
        for (unsigned x = unsigned(x0); x < std::min<double>(std::ceil(x1), w); ++x) {
          const double f = fy * (std::min<double>(x + 1, x1) - std::max<double>(x, x0));
          const png_byte* p = &in[(std::size_t(y) * w + x) * 4];
          for (int c = 0; c < 4; ++c) sum[c] += f * p[c];
          area += f;
        }
      }
      png_byte* q = &out[(std::size_t(oy) * side + ox) * 4];
      // Dividing by the covered area turns the weighted sum back into an average in 0..255, which
      // lround rounds to the nearest byte.
      for (int c = 0; c < 4; ++c) q[c] = png_byte(std::lround(sum[c] / area));
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool opaque = false;
  unsigned long side = 0;
  int positional = 0;
  const char* args[4] = {};
  // "--to" with no value after it falls through to the next branch and is reported as an unknown
  // option; a fifth positional argument is refused the same way.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--opaque") == 0) {
      opaque = true;
    } else if (std::strcmp(argv[i], "--to") == 0 && i + 1 < argc) {
      side = std::strtoul(argv[++i], nullptr, 10);
      if (side == 0) {
        std::fprintf(stderr, "png_to_rgba: bad side %s\n", argv[i]);
        return 2;
      }
    } else if (argv[i][0] == '-' || positional == 4) {
      std::fprintf(stderr, "png_to_rgba: unknown option %s\n", argv[i]);
      return 2;
    } else {
      args[positional++] = argv[i];
    }
  }
  if (positional != 4) {
    std::fprintf(stderr, "usage: %s <in.png> <out.rgba> <width> <height> [--opaque] [--to <side>]\n", argv[0]);
    return 2;
  }
  const char* in = args[0];
  const char* out = args[1];
  const unsigned long want_w = std::strtoul(args[2], nullptr, 10);
  const unsigned long want_h = std::strtoul(args[3], nullptr, 10);

  png_image image;
  // libpng's simplified API needs a zeroed png_image with version set before any read call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, in)) {
    std::fprintf(stderr, "png_to_rgba: %s: %s\n", in, image.message);
    return 1;
  }
  // The size is checked from the header alone, before any pixel is decoded.
  if (image.width != want_w || image.height != want_h) {
    std::fprintf(stderr, "png_to_rgba: %s is %ux%u, expected %lux%lu\n", in, image.width, image.height,
                 want_w, want_h);
    png_image_free(&image);
    return 1;
  }
  image.format = PNG_FORMAT_RGBA;
  // Requesting PNG_FORMAT_RGBA makes libpng convert any colour type and bit depth to 8-bit RGBA,
  // and a row stride of 0 gives tightly packed rows that match the buffer PNG_IMAGE_SIZE sized.
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    std::fprintf(stderr, "png_to_rgba: %s: %s\n", in, image.message);
    return 1;
  }
  if (opaque) {
    // Alpha is the fourth byte of each pixel, so i = 7 is the alpha of pixel 1.
    for (std::size_t i = 3; i < pixels.size(); i += 4) {
      if (pixels[i] != 255) {
        std::fprintf(stderr, "png_to_rgba: %s has a pixel that is not fully opaque (pixel %zu)\n", in,
                     i / 4);
        return 1;
      }
    }
  }
  // Only downscaling is done; a side equal to the width skips the resample and writes the decoded
  // pixels unchanged.
  if (side && side > image.width) {
    std::fprintf(stderr, "png_to_rgba: %s would be scaled up to %lu\n", in, side);
    return 1;
  }
  if (side && side != image.width) pixels = scale_down(pixels, image.width, image.height, unsigned(side));
  // Output goes to a .tmp file that is renamed over out only after writing and closing succeed.
  const std::string tmp = std::string(out) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr || std::fwrite(pixels.data(), 1, pixels.size(), f) != pixels.size() ||
      std::fclose(f) != 0) {
    std::fprintf(stderr, "png_to_rgba: cannot write %s\n", out);
    return 1;
  }
  if (std::rename(tmp.c_str(), out) != 0) {
    std::fprintf(stderr, "png_to_rgba: cannot write %s\n", out);
    return 1;
  }
  return 0;
}
