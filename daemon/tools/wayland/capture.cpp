// Screen capture through screencopy: a copy of an output in shared memory,
// turned as the output shows it, made small and written as JPEG by
// libjpeg-turbo.

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <turbojpeg.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "client.hpp"
#include "protocols.hpp"

namespace zdw {
namespace {

struct Frame {
  uint32_t format = 0, width = 0, height = 0, stride = 0;
  bool have_buffer = false, buffers_done = false, ready = false, failed = false, y_invert = false;
};
void on_buffer(void* data, wl_proxy*, uint32_t format, uint32_t width, uint32_t height, uint32_t stride) {
  auto* f = static_cast<Frame*>(data);
  if (f->have_buffer) return;  // the first shared-memory format offered
  f->format = format;
  f->width = width;
  f->height = height;
  f->stride = stride;
  f->have_buffer = true;
}
void on_flags(void* data, wl_proxy*, uint32_t flags) { static_cast<Frame*>(data)->y_invert = flags & 1; }
void on_ready(void* data, wl_proxy*, uint32_t, uint32_t, uint32_t) { static_cast<Frame*>(data)->ready = true; }
void on_failed(void* data, wl_proxy*) { static_cast<Frame*>(data)->failed = true; }
void on_damage(void*, wl_proxy*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_dmabuf(void*, wl_proxy*, uint32_t, uint32_t, uint32_t) {}
void on_buffer_done(void* data, wl_proxy*) { static_cast<Frame*>(data)->buffers_done = true; }
struct FrameListener {
  void (*buffer)(void*, wl_proxy*, uint32_t, uint32_t, uint32_t, uint32_t);
  void (*flags)(void*, wl_proxy*, uint32_t);
  void (*ready)(void*, wl_proxy*, uint32_t, uint32_t, uint32_t);
  void (*failed)(void*, wl_proxy*);
  void (*damage)(void*, wl_proxy*, uint32_t, uint32_t, uint32_t, uint32_t);
  void (*dmabuf)(void*, wl_proxy*, uint32_t, uint32_t, uint32_t);
  void (*buffer_done)(void*, wl_proxy*);
};
const FrameListener frame_listener = {on_buffer, on_flags, on_ready, on_failed, on_damage, on_dmabuf, on_buffer_done};

// Where pixel (x, y) of the picture shown comes from in a buffer of w x h,
// for an output turned by `transform` (the buffer is the output's own).
void source_of(int32_t transform, int x, int y, int w, int h, int& sx, int& sy) {
  switch (transform & 3) {
    case 1: sx = w - 1 - y; sy = x; break;  // 90: the picture is h wide
    case 2: sx = w - 1 - x; sy = h - 1 - y; break;
    case 3: sx = y; sy = h - 1 - x; break;
    default: sx = x; sy = y; break;
  }
  if (transform & 4) sx = (transform & 1) ? sx : w - 1 - sx;  // flipped: mirrored across the vertical axis
}

void dispatch_until(Globals& g, const bool& done, const bool& failed) {
  while (!done && !failed) {
    if (wl_display_dispatch(g.display) < 0) throw Failure("the compositor went away");
  }
}

}  // namespace

// The shared memory a frame is copied into, and the buffer over it.
struct SharedBuffer {
  int fd = -1;
  void* pixels = MAP_FAILED;
  std::size_t size = 0;
  wl_shm_pool* pool = nullptr;
  wl_buffer* buffer = nullptr;
  ~SharedBuffer() {
    if (buffer) wl_buffer_destroy(buffer);
    if (pool) wl_shm_pool_destroy(pool);
    if (pixels != MAP_FAILED) ::munmap(pixels, size);
    if (fd >= 0) ::close(fd);
  }
};
void SharedBufferEnd::operator()(SharedBuffer* buffer) const { delete buffer; }

Capture capture(Globals& g, const Output& output) {
  if (!g.screencopy) throw Unsupported("the compositor offers no screen capture (zwlr_screencopy_manager_v1)");
  if (!g.shm) throw Unsupported("the compositor offers no shared memory (wl_shm)");
  Frame f;
  auto* frame = wl_proxy_marshal_flags(g.screencopy, 0, &screencopy_frame, wl_proxy_get_version(g.screencopy), 0,
                                       nullptr, 0, output.proxy);
  const std::unique_ptr<wl_proxy, void (*)(wl_proxy*)> owned(frame, [](wl_proxy* p) {
    wl_proxy_marshal_flags(p, 1, nullptr, wl_proxy_get_version(p), WL_MARSHAL_FLAG_DESTROY);
  });
  listen(frame, frame_listener, &f);
  // Version 3 says when it has offered every kind of buffer.
  dispatch_until(g, wl_proxy_get_version(frame) >= 3 ? f.buffers_done : f.have_buffer, f.failed);
  if (f.failed || !f.have_buffer) throw Failure("the compositor could not capture the output");
  const bool blue_first = f.format == WL_SHM_FORMAT_XRGB8888 || f.format == WL_SHM_FORMAT_ARGB8888;
  const bool red_first = f.format == WL_SHM_FORMAT_XBGR8888 || f.format == WL_SHM_FORMAT_ABGR8888;
  if (!blue_first && !red_first) throw Unsupported("the output's pixels are in a format this capture cannot read");
  if (f.width == 0 || f.height == 0 || f.width > 8192 || f.height > 8192 || f.stride < f.width * 4) {
    throw Failure("the compositor offered a buffer of an impossible size");
  }

  Capture c;
  c.shared.reset(new SharedBuffer);
  SharedBuffer& shared = *c.shared;
  shared.size = static_cast<std::size_t>(f.stride) * f.height;
  shared.fd = ::memfd_create("zendrix-capture", MFD_CLOEXEC);
  if (shared.fd < 0 || ::ftruncate(shared.fd, static_cast<off_t>(shared.size)) != 0) {
    throw Failure("no memory for the picture");
  }
  shared.pixels = ::mmap(nullptr, shared.size, PROT_READ | PROT_WRITE, MAP_SHARED, shared.fd, 0);
  if (shared.pixels == MAP_FAILED) throw Failure("no memory for the picture");
  shared.pool = wl_shm_create_pool(g.shm, shared.fd, static_cast<int32_t>(shared.size));
  shared.buffer = wl_shm_pool_create_buffer(shared.pool, 0, static_cast<int32_t>(f.width),
                                            static_cast<int32_t>(f.height), static_cast<int32_t>(f.stride), f.format);
  wl_proxy_marshal_flags(frame, 0, nullptr, wl_proxy_get_version(frame), 0, shared.buffer);
  dispatch_until(g, f.ready, f.failed);
  if (f.failed) throw Failure("the compositor could not copy the output");
  c.pixels = static_cast<const uint8_t*>(shared.pixels);
  c.width = static_cast<int>(f.width);
  c.height = static_cast<int>(f.height);
  c.stride = static_cast<int>(f.stride);
  c.blue_first = blue_first;
  c.y_invert = f.y_invert;
  c.transform = output.transform;
  return c;
}

// Made small in the buffer's own order (its rows read in turn, which is
// what costs), then turned: a turn of the small picture is a sixteenth of
// the work.
Picture quarter(const Capture& c) {
  const int w = std::max(1, c.width / 4), h = std::max(1, c.height / 4);
  const int r = c.blue_first ? 2 : 0, b = c.blue_first ? 0 : 2;
  std::vector<uint8_t> small(static_cast<std::size_t>(w) * h * 3);
  std::vector<unsigned> sums(static_cast<std::size_t>(w) * 3);
  for (int y = 0; y < h; ++y) {
    std::fill(sums.begin(), sums.end(), 0u);
    const int rows = std::min(4, c.height - y * 4);
    for (int dy = 0; dy < rows; ++dy) {
      const int row = c.y_invert ? c.height - 1 - (y * 4 + dy) : y * 4 + dy;
      const uint8_t* p = c.pixels + static_cast<std::size_t>(row) * c.stride;
      for (int x = 0; x < w; ++x) {
        const int columns = std::min(4, c.width - x * 4);
        unsigned* sum = &sums[static_cast<std::size_t>(x) * 3];
        for (int dx = 0; dx < columns; ++dx, p += 4) {
          sum[0] += p[r];
          sum[1] += p[1];
          sum[2] += p[b];
        }
      }
    }
    for (int x = 0; x < w; ++x) {
      const unsigned count = static_cast<unsigned>(rows * std::min(4, c.width - x * 4));
      for (int k = 0; k < 3; ++k) {
        small[(static_cast<std::size_t>(y) * w + x) * 3 + k] =
            static_cast<uint8_t>(sums[static_cast<std::size_t>(x) * 3 + k] / count);
      }
    }
  }
  if (c.transform == 0) return Picture{w, h, std::move(small)};
  const bool turned = c.transform & 1;
  Picture picture;
  picture.width = turned ? h : w;
  picture.height = turned ? w : h;
  picture.rgb.resize(small.size());
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      int sx = 0, sy = 0;
      source_of(c.transform, x, y, w, h, sx, sy);
      std::memcpy(&picture.rgb[(static_cast<std::size_t>(y) * picture.width + x) * 3],
                  &small[(static_cast<std::size_t>(sy) * w + sx) * 3], 3);
    }
  }
  return picture;
}

void write_jpeg(const Picture& picture, const std::string& path) {
  const std::unique_ptr<void, int (*)(tjhandle)> compressor(tjInitCompress(), tjDestroy);
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  const int done = tjCompress2(compressor.get(), picture.rgb.data(), picture.width, 0, picture.height, TJPF_RGB,
                               &jpeg, &jpeg_size, TJSAMP_420, 30, TJFLAG_FASTDCT);
  const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, tjFree);
  if (done != 0) throw Failure(std::string("cannot encode the picture: ") + tjGetErrorStr2(compressor.get()));
  const std::string temp = path + ".part";
  FILE* out = std::fopen(temp.c_str(), "wb");
  bool written = out && std::fwrite(jpeg, 1, jpeg_size, out) == jpeg_size;
  if (out && std::fclose(out) != 0) written = false;
  if (!written || std::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    std::remove(temp.c_str());
    throw Failure("cannot write " + path + ": " + std::strerror(error));
  }
}

int serve_captures(Globals& g, int idle_seconds) {
  std::string pending;
  while (true) {
    pollfd p{0, POLLIN, 0};
    const int ready = ::poll(&p, 1, idle_seconds * 1000);
    if (ready == 0) return 0;  // idle for long enough
    if (ready < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    char chunk[4096];
    const ssize_t got = ::read(0, chunk, sizeof chunk);
    if (got <= 0) return 0;
    pending.append(chunk, static_cast<std::size_t>(got));
    if (pending.size() > 64 * 1024) throw Failure("a request longer than a path");
    std::size_t at;
    while ((at = pending.find('\n')) != std::string::npos) {
      const std::string path = pending.substr(0, at);
      pending.erase(0, at + 1);
      std::string answer = "ok";
      try {
        write_jpeg(quarter(capture(g, g.outputs.front())), path);
      } catch (const Failure& failure) {
        answer = std::string("error ") + failure.what();
      }
      std::printf("%s\n", answer.c_str());
      std::fflush(stdout);
      // A compositor that went away is not coming back on this connection.
      if (wl_display_get_error(g.display) != 0) return 1;
    }
  }
}

std::string sample_text(const Capture& c, int columns, int rows) {
  const bool turned = c.transform & 1;
  const int width = turned ? c.height : c.width, height = turned ? c.width : c.height;
  std::string text = std::to_string(width) + " " + std::to_string(height) + "\n";
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      int sx = 0, sy = 0;
      source_of(c.transform, (2 * column + 1) * width / (2 * columns), (2 * row + 1) * height / (2 * rows), c.width,
                c.height, sx, sy);
      if (c.y_invert) sy = c.height - 1 - sy;
      const uint8_t* p = c.pixels + static_cast<std::size_t>(sy) * c.stride + static_cast<std::size_t>(sx) * 4;
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02x%02x%02x", p[c.blue_first ? 2 : 0], p[1], p[c.blue_first ? 0 : 2]);
      if (row || column) text += ' ';
      text += hex;
    }
  }
  return text + "\n";
}

}  // namespace zdw
