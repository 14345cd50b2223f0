/*
 * Takes a picture of an X display's root window, shrinks or enlarges it, and encodes it as PNG in
 * memory. read_screen turns the server's pixels into packed RGB rows, directly for the common
 * layout and through Channel shifts and widths for others. scale_picture averages those rows into
 * a new Picture, and encode_png has libpng append its output to a string. The functions share no
 * state: each works on the Picture it is given, whose rgb holds width * height * 3 bytes without
 * row padding.
 */
#include "screenshot/picture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <algorithm>
#include <memory>

namespace dorlane {
namespace {

// Where a channel of a TrueColor pixel lies: its mask's shift and width.
struct Channel {
  unsigned shift = 0;
  unsigned bits = 0;
};

// Counts the zero bits below the mask, then the run of ones: 0xF800 gives shift 11 and 5 bits. A
// zero mask gives 0 bits, which component has to handle.
Channel channel_of(unsigned long mask) {
  Channel channel;
  while (mask != 0 && (mask & 1UL) == 0) {
    mask >>= 1;
    ++channel.shift;
  }
  while ((mask & 1UL) != 0) {
    mask >>= 1;
    ++channel.bits;
  }
  return channel;
}

uint8_t component(unsigned long pixel, Channel channel) {
  // Without bits the divisor below would be 0.
  if (channel.bits == 0) return 0;
  const unsigned long value = (pixel >> channel.shift) & ((1UL << channel.bits) - 1);
  // Stretches the channel's range to 0..255, so that full intensity stays full: with 5 bits, 31
  // gives 255 and 16 gives 16 * 255 / 31 = 131.
  return static_cast<uint8_t>(value * 255 / ((1UL << channel.bits) - 1));
}

}  // namespace

int read_screen(Picture& picture) {
  // Declared before the image, so it is destroyed after it; the display is closed on every return.
  const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) return -1;
  const Window root = DefaultRootWindow(display.get());
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display.get(), root, &attributes) == 0) return -2;
  XImage* raw = XGetImage(display.get(), root, 0, 0, static_cast<unsigned>(attributes.width),
                          static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (raw == nullptr) return -2;
  // XDestroyImage is a macro and cannot be passed as a deleter itself, hence the lambda.
  const std::unique_ptr<XImage, int (*)(XImage*)> image(raw, [](XImage* i) { return XDestroyImage(i); });
  // The -2 returns up to here leave `picture` untouched; it is filled only from this point on.
  if (image->bits_per_pixel != 32 && image->bits_per_pixel != 24) return -2;
  const Channel red = channel_of(image->red_mask);
  const Channel green = channel_of(image->green_mask);
  const Channel blue = channel_of(image->blue_mask);
  picture.width = image->width;
  picture.height = image->height;
  picture.rgb.resize(static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) * 3);
  uint8_t* out = picture.rgb.data();
  // The usual layout (32 bits, little-endian, 8 bits a channel) is read
  // directly: a call per pixel costs more than the rest together.
  if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst && red.shift == 16 && red.bits == 8 &&
      green.shift == 8 && green.bits == 8 && blue.shift == 0 && blue.bits == 8) {
    for (int y = 0; y < image->height; ++y) {
      // Each row starts at a multiple of bytes_per_line, which may be more than width * 4 because
      // of padding. Within a pixel the bytes lie as blue, green, red and one unused, so red is
      // row[2].
      const auto* row = reinterpret_cast<const uint8_t*>(image->data) + static_cast<size_t>(y) *
                                                                            static_cast<size_t>(image->bytes_per_line);
      for (int x = 0; x < image->width; ++x, row += 4) {
        *out++ = row[2];
        *out++ = row[1];
        *out++ = row[0];
      }
    }
    return 0;
  }
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      // XGetPixel takes care of the image's byte order and pixel size; the masks then pick the
      // channels out of the value.
      const unsigned long pixel = XGetPixel(image.get(), x, y);
      *out++ = component(pixel, red);
      *out++ = component(pixel, green);
      *out++ = component(pixel, blue);
    }
  }
  return 0;
}

Picture scale_picture(const Picture& source, int width) {
  Picture scaled;
  // An empty Picture is the answer to sizes that would divide by zero or cover nothing.
  if (source.width <= 0 || source.height <= 0 || width <= 0) return scaled;
  scaled.width = width;
  // 1920x1080 at width 640 gives 1080 * 640 / 1920 = 360. A very flat source would round down to 0
  // rows, so 1 is the least. The product is taken in 64 bits because it can exceed an int.
  scaled.height = std::max(1, static_cast<int>(static_cast<int64_t>(source.height) * width / source.width));
  scaled.rgb.resize(static_cast<size_t>(scaled.width) * static_cast<size_t>(scaled.height) * 3);
  uint8_t* out = scaled.rgb.data();
  for (int y = 0; y < scaled.height; ++y) {
    const int top = static_cast<int>(static_cast<int64_t>(y) * source.height / scaled.height);
    // Each span ends where the next begins, so shrinking skips no source row and counts none
    // twice: 5 rows onto 2 give 0..2 and 2..5, ends excluded. When enlarging, both bounds can
    // round to the same row; top + 1 keeps the span at one row, and count below above 0. Columns
    // work the same way.
    const int bottom = std::max(top + 1, static_cast<int>(static_cast<int64_t>(y + 1) * source.height / scaled.height));
    for (int x = 0; x < scaled.width; ++x) {
      const int left = static_cast<int>(static_cast<int64_t>(x) * source.width / scaled.width);
      const int right = std::max(left + 1, static_cast<int>(static_cast<int64_t>(x + 1) * source.width / scaled.width));
      uint64_t sums[3] = {0, 0, 0};
      for (int sy = top; sy < bottom; ++sy) {
        const uint8_t* row = source.rgb.data() + (static_cast<size_t>(sy) * static_cast<size_t>(source.width) +
                                                  static_cast<size_t>(left)) * 3;
        for (int sx = left; sx < right; ++sx, row += 3) {
          sums[0] += row[0];
          sums[1] += row[1];
          sums[2] += row[2];
        }
      }
      const uint64_t count = static_cast<uint64_t>(bottom - top) * static_cast<uint64_t>(right - left);
      for (const uint64_t sum : sums) *out++ = static_cast<uint8_t>(sum / count);
    }
  }
  return scaled;
}

std::string encode_png(const Picture& picture) {
  std::string bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return {};
  png_infop info = png_create_info_struct(png);
  // On an error libpng jumps back to this setjmp, so a failure in any of the png_ calls below ends
  // in this branch, which frees both structs and drops the bytes gathered so far.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    return {};
  }
  png_set_write_fn(
      png, &bytes,
      [](png_structp writer, png_bytep data, png_size_t length) {
        // The io pointer is the address of `bytes`, given to png_set_write_fn above; libpng calls
        // this repeatedly with successive pieces of the file.
        static_cast<std::string*>(png_get_io_ptr(writer))->append(reinterpret_cast<const char*>(data), length);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Fast compression: a picture that is refreshed every few seconds.
  png_set_compression_level(png, 3);
  png_write_info(png, info);
  for (int y = 0; y < picture.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(picture.rgb.data() + static_cast<size_t>(y) *
                                                                       static_cast<size_t>(picture.width) * 3));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

}  // namespace dorlane
