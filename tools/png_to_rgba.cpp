// Build-time tool: decodes a PNG into raw 8-bit RGBA bytes (rows from the
// top), checking its size and, on request, that every pixel is opaque.
//   png_to_rgba <in.png> <out.rgba> <width> <height> [--opaque]
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s <in.png> <out.rgba> <width> <height> [--opaque]\n", argv[0]);
    return 2;
  }
  const char* in = argv[1];
  const char* out = argv[2];
  const unsigned long want_w = std::strtoul(argv[3], nullptr, 10);
  const unsigned long want_h = std::strtoul(argv[4], nullptr, 10);
  const bool opaque = argc == 6 && std::strcmp(argv[5], "--opaque") == 0;
  if (argc == 6 && !opaque) {
    std::fprintf(stderr, "png_to_rgba: unknown option %s\n", argv[5]);
    return 2;
  }

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, in)) {
    std::fprintf(stderr, "png_to_rgba: %s: %s\n", in, image.message);
    return 1;
  }
  if (image.width != want_w || image.height != want_h) {
    std::fprintf(stderr, "png_to_rgba: %s is %ux%u, expected %lux%lu\n", in, image.width, image.height,
                 want_w, want_h);
    png_image_free(&image);
    return 1;
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    std::fprintf(stderr, "png_to_rgba: %s: %s\n", in, image.message);
    return 1;
  }
  if (opaque) {
    for (std::size_t i = 3; i < pixels.size(); i += 4) {
      if (pixels[i] != 255) {
        std::fprintf(stderr, "png_to_rgba: %s has a pixel that is not fully opaque (pixel %zu)\n", in,
                     i / 4);
        return 1;
      }
    }
  }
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
