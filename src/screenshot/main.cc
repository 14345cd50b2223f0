// dorlane-screenshot WIDTH
//
// Writes the screen of the display $DISPLAY names, scaled to WIDTH pixels
// wide (64 to 1920), as a PNG to standard output. The service runs it as the
// session's user with the session's DISPLAY and XAUTHORITY (through a step of
// the job for a cluster session). Exit status 0; 1 for a bad WIDTH; 2 when
// the display cannot be opened; 3 when its screen cannot be read or encoded.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "screenshot/picture.h"

int main(int argc, char** argv) {
  using namespace dorlane;
  char* end = nullptr;
  const long width = argc == 2 ? std::strtol(argv[1], &end, 10) : 0;
  if (argc != 2 || end == argv[1] || *end != '\0' || width < kPictureWidthMin || width > kPictureWidthMax) {
    std::fprintf(stderr, "usage: dorlane-screenshot WIDTH (%d to %d)\n", kPictureWidthMin, kPictureWidthMax);
    return 1;
  }
  Picture screen;
  if (const int result = read_screen(screen); result != 0) {
    std::fprintf(stderr, "dorlane-screenshot: %s\n",
                 result == -1 ? "cannot open the display" : "cannot read the screen");
    return result == -1 ? 2 : 3;
  }
  const std::string png = encode_png(scale_picture(screen, static_cast<int>(width)));
  if (png.empty()) return 3;
  size_t written = 0;
  while (written < png.size()) {
    const ssize_t got = write(1, png.data() + written, png.size() - written);
    if (got <= 0) return 3;
    written += static_cast<size_t>(got);
  }
  return 0;
}
