// A session's screen as a small PNG: the whole root window read from the X
// server and scaled to a given width. Runs as the session's user, with the
// session's DISPLAY and XAUTHORITY: never as root.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dorlane {

inline constexpr int kPictureWidthMin = 64;
inline constexpr int kPictureWidthMax = 1920;

// Pixels, 8-bit RGB, row by row.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

// Reads the root window of the display $DISPLAY names into `picture`. 0;
// -1 when the display cannot be opened (no server, no cookie), -2 when the
// image cannot be read or has a format other than 24/32-bit TrueColor.
int read_screen(Picture& picture);

// `source` scaled to `width` (its height keeping the ratio, at least 1),
// each pixel the mean of the source pixels it covers.
Picture scale_picture(const Picture& source, int width);

// `picture` as PNG bytes; empty when libpng fails.
std::string encode_png(const Picture& picture);

}  // namespace dorlane
