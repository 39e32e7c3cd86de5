// zendrix_screen_capture OUT.jpg
// zendrix_screen_capture --serve IDLE_SECONDS
//
// The X screen as a small JPEG for the screenshot commands: the root window
// read in one request (through shared memory where the server offers it),
// scaled to a quarter by averaging each block of pixels, and encoded at
// quality 30. It runs in a process of its own, so that no X error can reach
// the daemon.
//
// With OUT.jpg: one picture. Exit status 0: written; 3: a visual it cannot
// read (indexed colours, say), nothing written, for the caller to take
// another way; 1: the display, the picture or the file failed, with a
// message.
//
// With --serve: a picture for each line read on standard input (the file to
// write), answered by one line on standard output: "ok", "unreadable
// <why>" or "error <why>". The display and the shared memory are kept
// between pictures; it exits at the end of its input, after IDLE_SECONDS
// without a request, or when the display goes away.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <poll.h>
#include <sys/shm.h>
#include <unistd.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int quality = 30;
constexpr int exit_unreadable_visual = 3;

// Set by the X error handler instead of ending the process.
bool x_failed = false;
int note_error(Display*, XErrorEvent*) {
  x_failed = true;
  return 0;
}

// One colour channel of a TrueColor pixel: where its bits are, and a table
// from their value to 0..255.
struct Channel {
  int shift = 0;
  unsigned long max = 0;
  std::vector<std::uint8_t> table;

  explicit Channel(unsigned long mask) {
    if (mask == 0) return;
    while (((mask >> shift) & 1) == 0) ++shift;
    max = mask >> shift;
    if (max <= 0xFFFF) {
      table.resize(max + 1);
      for (unsigned long v = 0; v <= max; ++v) table[v] = static_cast<std::uint8_t>((v * 255 + max / 2) / max);
    }
  }
  std::uint8_t operator()(unsigned long pixel) const {
    if (max == 0) return 0;
    const unsigned long v = (pixel >> shift) & max;
    return table.empty() ? static_cast<std::uint8_t>(v * 255 / max) : table[v];
  }
};

// The root window's pixels, by shared memory when the server agrees to it.
struct Grab {
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool shared = false;
  Display* display = nullptr;

  void release() {
    if (shared) {
      XShmDetach(display, &shm);
      XSync(display, False);
      image->data = nullptr;
    }
    if (image) XDestroyImage(image);
    if (shared) shmdt(shm.shmaddr);
    image = nullptr;
    shared = false;
  }
  ~Grab() { release(); }
};

bool grab_shared(Grab& grab, Display* display, Window root, const XWindowAttributes& a) {
  if (!XShmQueryExtension(display)) return false;
  XImage* image = XShmCreateImage(display, a.visual, static_cast<unsigned>(a.depth), ZPixmap, nullptr, &grab.shm,
                                  static_cast<unsigned>(a.width), static_cast<unsigned>(a.height));
  if (!image) return false;
  grab.shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height,
                          IPC_CREAT | 0600);
  if (grab.shm.shmid < 0) {
    XDestroyImage(image);
    return false;
  }
  void* address = shmat(grab.shm.shmid, nullptr, 0);
  // Removed at once: the segment goes when both sides detach, whatever ends
  // this process.
  shmctl(grab.shm.shmid, IPC_RMID, nullptr);
  if (address == reinterpret_cast<void*>(-1)) {
    XDestroyImage(image);
    return false;
  }
  grab.shm.shmaddr = image->data = static_cast<char*>(address);
  grab.shm.readOnly = False;
  x_failed = false;
  // A server on another machine, or in another IPC namespace, refuses it.
  if (!XShmAttach(display, &grab.shm) || (XSync(display, False), x_failed)) {
    image->data = nullptr;
    XDestroyImage(image);
    shmdt(address);
    return false;
  }
  grab.image = image;
  grab.shared = true;
  grab.display = display;
  if (!XShmGetImage(display, root, image, 0, 0, AllPlanes) || (XSync(display, False), x_failed)) {
    grab.release();
    return false;
  }
  return true;
}

// A quarter of the size (rounded), each pixel the average of the block of
// the source it covers. `pixel(line, x, rgb)` reads the source's pixel x of
// a line as RGB.
struct Scaled {
  int width, height;
  std::vector<std::uint8_t> rgb;
};

template <class Pixel>
Scaled quarter(const XImage& image, Pixel pixel) {
  const int width = image.width, height = image.height;
  Scaled out{std::max(1, (width + 2) / 4), std::max(1, (height + 2) / 4), {}};
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  // The source columns of each output column: [starts[i], starts[i + 1]).
  std::vector<int> starts(out.width + 1);
  for (int i = 0; i <= out.width; ++i) starts[i] = static_cast<int>(static_cast<long long>(i) * width / out.width);
  std::vector<std::uint32_t> sums(static_cast<std::size_t>(out.width) * 3);
  int y = 0;
  for (int oy = 0; oy < out.height; ++oy) {
    const int end = static_cast<int>(static_cast<long long>(oy + 1) * height / out.height);
    std::fill(sums.begin(), sums.end(), 0);
    const int rows = std::max(end - y, 1);
    for (; y < end; ++y) {
      const auto* line = reinterpret_cast<const std::uint8_t*>(image.data) + static_cast<std::size_t>(y) * image.bytes_per_line;
      std::uint32_t* s = sums.data();
      for (int ox = 0; ox < out.width; ++ox, s += 3) {
        std::uint32_t r = 0, g = 0, b = 0;
        for (int x = starts[ox]; x < starts[ox + 1]; ++x) {
          std::uint8_t rgb[3];
          pixel(line, x, rgb);
          r += rgb[0];
          g += rgb[1];
          b += rgb[2];
        }
        s[0] += r;
        s[1] += g;
        s[2] += b;
      }
    }
    std::uint8_t* o = &out.rgb[static_cast<std::size_t>(oy) * out.width * 3];
    for (int ox = 0; ox < out.width; ++ox) {
      const auto n = static_cast<std::uint32_t>((starts[ox + 1] - starts[ox]) * rows);
      for (int c = 0; c < 3; ++c) o[ox * 3 + c] = static_cast<std::uint8_t>((sums[ox * 3 + c] + n / 2) / n);
    }
  }
  return out;
}

// The same for the usual depth 24 in 32 bits (B, G, R, unused), summed two
// channels to a word: red and blue in one (in 16-bit halves, room for 257
// pixels a block), green in another.
Scaled quarter_bgrx(const XImage& image) {
  const int width = image.width, height = image.height;
  Scaled out{std::max(1, (width + 2) / 4), std::max(1, (height + 2) / 4), {}};
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  std::vector<int> starts(out.width + 1);
  for (int i = 0; i <= out.width; ++i) starts[i] = static_cast<int>(static_cast<long long>(i) * width / out.width);
  const bool fours = width % 4 == 0;
  std::vector<std::uint32_t> red_blue(out.width), green(out.width);
  int y = 0;
  for (int oy = 0; oy < out.height; ++oy) {
    const int end = static_cast<int>(static_cast<long long>(oy + 1) * height / out.height);
    std::fill(red_blue.begin(), red_blue.end(), 0);
    std::fill(green.begin(), green.end(), 0);
    const int rows = std::max(end - y, 1);
    for (; y < end; ++y) {
      const auto* line = reinterpret_cast<const std::uint32_t*>(image.data + static_cast<std::size_t>(y) * image.bytes_per_line);
      if (fours) {
        for (int ox = 0; ox < out.width; ++ox) {
          const std::uint32_t* p = line + 4 * ox;
          red_blue[ox] += (p[0] & 0xFF00FF) + (p[1] & 0xFF00FF) + (p[2] & 0xFF00FF) + (p[3] & 0xFF00FF);
          green[ox] += (p[0] & 0xFF00) + (p[1] & 0xFF00) + (p[2] & 0xFF00) + (p[3] & 0xFF00);
        }
      } else {
        for (int ox = 0; ox < out.width; ++ox) {
          for (int x = starts[ox]; x < starts[ox + 1]; ++x) {
            red_blue[ox] += line[x] & 0xFF00FF;
            green[ox] += line[x] & 0xFF00;
          }
        }
      }
    }
    std::uint8_t* o = &out.rgb[static_cast<std::size_t>(oy) * out.width * 3];
    for (int ox = 0; ox < out.width; ++ox, o += 3) {
      const auto n = static_cast<std::uint32_t>((starts[ox + 1] - starts[ox]) * rows);
      o[0] = static_cast<std::uint8_t>(((red_blue[ox] >> 16) + n / 2) / n);
      o[1] = static_cast<std::uint8_t>(((green[ox] >> 8) + n / 2) / n);
      o[2] = static_cast<std::uint8_t>(((red_blue[ox] & 0xFFFF) + n / 2) / n);
    }
  }
  return out;
}

// What one picture came to.
enum class Outcome { written, unreadable, failed };
struct Result {
  Outcome outcome;
  std::string why;
};

Result failed(std::string why) { return {Outcome::failed, std::move(why)}; }

// The display and the copy of the screen, kept from one picture to the next.
class Capturer {
 public:
  Result capture(const char* path) {
    if (!display_) {
      // Opened at the first picture, and again after a failure to open it.
      display_ = XOpenDisplay(nullptr);
      const char* name = std::getenv("DISPLAY");
      if (!display_) return failed(std::string("Can't open display ") + (name ? name : ""));
      root_ = DefaultRootWindow(display_);
    }
    XWindowAttributes a;
    x_failed = false;
    if (!XGetWindowAttributes(display_, root_, &a) || x_failed) return failed("cannot read the root window");
    const Visual* visual = a.visual;
    if (visual->c_class != TrueColor) {
      return {Outcome::unreadable, "the visual of depth " + std::to_string(a.depth) + " is not TrueColor"};
    }
    if (!copy(a)) return failed("the X server refused to copy the screen");
    const XImage& image = *grab_.image;
    const int bpp = image.bits_per_pixel;
    if (bpp != 32 && bpp != 24 && bpp != 16) {
      return {Outcome::unreadable, std::to_string(bpp) + " bits per pixel"};
    }
    const Scaled small = scale(image, *visual);
    return write(small, path);
  }

 private:
  // The screen into the kept image: through the same shared memory while
  // the screen keeps its size, else a new copy.
  bool copy(const XWindowAttributes& a) {
    if (grab_.image && (grab_.image->width != a.width || grab_.image->height != a.height ||
                        grab_.image->depth != a.depth)) {
      grab_.release();
    }
    if (grab_.shared) {
      x_failed = false;
      if (XShmGetImage(display_, root_, grab_.image, 0, 0, AllPlanes) && (XSync(display_, False), !x_failed)) {
        return true;
      }
      grab_.release();
    }
    if (!grab_.image && grab_shared(grab_, display_, root_, a)) {
#ifdef MADV_POPULATE_READ
      // Mapping the segment's pages in one call costs less than a fault for
      // each (where the kernel knows how).
      madvise(grab_.image->data, static_cast<std::size_t>(grab_.image->bytes_per_line) * grab_.image->height,
              MADV_POPULATE_READ);
#endif
      return true;
    }
    grab_.release();
    x_failed = false;
    grab_.image = XGetImage(display_, root_, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                            AllPlanes, ZPixmap);
    return grab_.image && !x_failed;
  }

  static Scaled scale(const XImage& image, const Visual& visual) {
    const bool msb = image.byte_order == MSBFirst;
    if (image.bits_per_pixel == 32 && !msb && visual.red_mask == 0xFF0000 && visual.green_mask == 0xFF00 &&
        visual.blue_mask == 0xFF) {
      return quarter_bgrx(image);
    }
    const Channel red(visual.red_mask), green(visual.green_mask), blue(visual.blue_mask);
    const int bytes = image.bits_per_pixel / 8;
    return quarter(image, [&](const std::uint8_t* line, int x, std::uint8_t* rgb) {
      const std::uint8_t* p = line + bytes * x;
      unsigned long value = 0;
      for (int b = 0; b < bytes; ++b) {
        value |= static_cast<unsigned long>(p[msb ? b : bytes - 1 - b]) << (8 * (bytes - 1 - b));
      }
      rgb[0] = red(value);
      rgb[1] = green(value);
      rgb[2] = blue(value);
    });
  }

  Result write(const Scaled& small, const char* path) {
    if (!encoder_) encoder_ = tjInitCompress();
    if (!encoder_) return failed("cannot start the JPEG encoder");
    unsigned char* jpeg = nullptr;
    unsigned long jpeg_size = 0;
    if (tjCompress2(encoder_, small.rgb.data(), small.width, 0, small.height, TJPF_RGB, &jpeg, &jpeg_size,
                    TJSAMP_420, quality, TJFLAG_ACCURATEDCT) != 0) {
      return failed(std::string("cannot encode the picture: ") + tjGetErrorStr2(encoder_));
    }
    std::FILE* out = std::fopen(path, "wb");
    bool written = out && std::fwrite(jpeg, 1, jpeg_size, out) == jpeg_size;
    if (out && std::fclose(out) != 0) written = false;
    tjFree(jpeg);
    if (!written) return failed(std::string("cannot write ") + path + ": " + std::strerror(errno));
    return {Outcome::written, ""};
  }

  Display* display_ = nullptr;
  Window root_ = None;
  Grab grab_;
  tjhandle encoder_ = nullptr;
};

// The display went away: nothing more to do.
int display_gone(Display*) {
  std::_Exit(1);
}

int serve(Capturer& capturer, int idle_seconds) {
  char buffer[4096];
  std::string pending;
  while (true) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&input, 1, idle_seconds * 1000);
    if (ready == 0) return 0;  // idle: the memory goes back until the next picture
    if (ready < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) return 0;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      const std::string path = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      const Result result = capturer.capture(path.c_str());
      std::string reply = result.outcome == Outcome::written      ? "ok"
                          : result.outcome == Outcome::unreadable ? "unreadable " + result.why
                                                                  : "error " + result.why;
      for (char& c : reply) {
        if (c == '\n') c = ' ';
      }
      reply += '\n';
      if (::write(STDOUT_FILENO, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return 1;
    }
    if (pending.size() > 4096) return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool serving = argc == 3 && std::strcmp(argv[1], "--serve") == 0;
  if (argc != 2 && !serving) {
    std::fprintf(stderr, "usage: zendrix_screen_capture OUT.jpg | --serve IDLE_SECONDS\n");
    return 2;
  }
  XSetErrorHandler(note_error);
  XSetIOErrorHandler(display_gone);
  Capturer capturer;
  if (serving) return serve(capturer, std::max(1, std::atoi(argv[2])));
  const Result result = capturer.capture(argv[1]);
  if (result.outcome == Outcome::written) return 0;
  std::fprintf(stderr, "zendrix_screen_capture: %s\n", result.why.c_str());
  return result.outcome == Outcome::unreadable ? exit_unreadable_visual : 1;
}
