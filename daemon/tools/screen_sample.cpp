// zendrix_screen_sample COLUMNS ROWS
//
// A tiny sample of the X screen for the daemon's screen watch: the colours of
// COLUMNS x ROWS pixels at the centres of a grid over the root window, read
// one pixel at a time (never the whole screen). Prints the root window's size
// on the first line, then the colours as six hexadecimal digits (RRGGBB),
// separated by spaces, on the second. Exit status 1, with a message, when the
// display cannot be opened.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A colour channel scaled to 0..255 from the bits `mask` selects.
unsigned channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const unsigned long max = mask >> shift;
  return static_cast<unsigned>(((pixel & mask) >> shift) * 255 / max);
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  const int columns = argc > 1 ? std::atoi(argv[1]) : 8;
  const int rows = argc > 2 ? std::atoi(argv[2]) : 6;
  if (columns < 1 || rows < 1 || columns > 64 || rows > 64) {
    std::fprintf(stderr, "usage: zendrix_screen_sample COLUMNS ROWS (1 to 64 each)\n");
    return 2;
  }
  const char* name = std::getenv("DISPLAY");
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "zendrix_screen_sample: Can't open display %s\n", name ? name : "");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, root, &attributes)) {
    std::fprintf(stderr, "zendrix_screen_sample: cannot read the root window\n");
    return 1;
  }
  Visual* visual = attributes.visual;
  // A visual whose pixels are indices into a colormap (8-bit PseudoColor,
  // say) says nothing by its bits: the colormap says what colour they are.
  const bool indexed = visual->c_class != TrueColor && visual->c_class != DirectColor;
  const Colormap colormap = attributes.colormap != None ? attributes.colormap : DefaultColormap(display, screen);
  std::printf("%d %d\n", attributes.width, attributes.height);
  std::string colours;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      const int x = (2 * c + 1) * attributes.width / (2 * columns);
      const int y = (2 * r + 1) * attributes.height / (2 * rows);
      unsigned red = 0, green = 0, blue = 0;
      if (XImage* image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap)) {
        const unsigned long pixel = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        if (indexed) {
          XColor colour{};
          colour.pixel = pixel;
          XQueryColor(display, colormap, &colour);
          red = colour.red >> 8;
          green = colour.green >> 8;
          blue = colour.blue >> 8;
        } else {
          red = channel(pixel, visual->red_mask);
          green = channel(pixel, visual->green_mask);
          blue = channel(pixel, visual->blue_mask);
        }
      }
      char text[8];
      std::snprintf(text, sizeof text, "%02x%02x%02x", red, green, blue);
      if (!colours.empty()) colours += ' ';
      colours += text;
    }
  }
  std::printf("%s\n", colours.c_str());
  XCloseDisplay(display);
  return 0;
}
