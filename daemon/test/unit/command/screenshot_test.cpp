/*
 * Tests the capture and key commands against fake tools that record their arguments and can run a
 * shell snippet. take_screenshot runs import, convert and base64 in turn. take_screenshot_and_post
 * runs import and convert and uploads the JPEG with curl. take_rtsp_screenshot grabs one frame
 * with ffmpeg, and xdotool_key passes key words to xdotool. The tests check exact command lines,
 * that caller text never reaches a shell, how curl's output and exit status become the answer or
 * error, and that captures on two threads never overlap. The last test covers
 * parse_capture_answer.
 */
#include "command/screenshot.hpp"
#include "command/screen_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace zd {
namespace {

using Call = test::FakeTools::Call;
using namespace std::chrono_literals;

class Screenshot : public ::testing::Test {
 protected:
  // import and convert touch their output files so the next step finds them. base64 prints a fixed
  // text that becomes the answer.
  void SetUp() override {
    tools.add("import", "", "", 0, "touch screen.png");
    tools.add("convert", "", "", 0, "touch screen.jpg");
    tools.add("base64", "QUJD");
  }
  test::TempWorkDir dir;
  test::FakeTools tools;
  // The expected calls: a root-window capture to PNG, a 25% resize at quality 30 to JPEG, and
  // base64 with line wrapping off.
  const Call import = {"import", "-window", "root", "screen.png"};
  const Call convert = {"convert", "screen.png", "-resize", "25%", "-quality", "30", "screen.jpg"};
  const Call base64 = {"base64", "-w0", "screen.jpg"};
};

TEST_F(Screenshot, DesktopCaptureChain) {
  auto r = take_screenshot();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "QUJD");
  EXPECT_EQ(tools.calls(), (std::vector<Call>{import, convert, base64}));

  tools.clear_calls();
  // Adding import again replaces its fake with a failing one. The chain stops at the first failing
  // step, and that step's stderr becomes the error.
  tools.add("import", "", "import-im6.q16: unable to open X server `' @ error/import.c/ImportImageCommand/346.\n", 1);
  auto failed = take_screenshot();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "import-im6.q16: unable to open X server `' @ error/import.c/ImportImageCommand/346.\n");
  EXPECT_EQ(tools.calls(), std::vector<Call>{import});
}

// Builds options whose machine_id callback returns the given id; nullopt stands for a machine
// whose id cannot be had.
UploadOptions with_id(std::optional<std::string> id) {
  UploadOptions options;
  options.machine_id = [id] { return id; };
  return options;
}

TEST_F(Screenshot, UploadGoesToTheOneUrl) {
  tools.add("curl", "saved\nzendrix-http-status:200", "* verbose trace\n");
  // The base's trailing slash is kept, giving a double slash before api. The id's quote goes into
  // the URL unquoted, since no shell parses it.
  auto r = take_screenshot_and_post("http://127.0.0.1:9/", with_id("m'1"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "saved");
  const Call curl = {"curl", "-v", "-H", "Content-Type: multipart/form-data", "-F", "screenshot=@screen.jpg",
                     "--max-filesize", "1048576", "-w", "\\nzendrix-http-status:%{http_code}", "-g", "--proto",
                     "=http,https", "--noproxy", "*", "--url", "http://127.0.0.1:9//api/online/app_host/m'1/screenshot"};
  // No base64 step here: -F sends the JPEG file itself. The -w format appends a status line after
  // the body, which is cut off to leave 'saved'. curl's verbose stderr is not part of the answer.
  EXPECT_EQ(tools.calls(), (std::vector<Call>{import, convert, curl}));

  tools.clear_calls();
  // Exit 7 fails the upload, with curl's stderr as the error.
  tools.add("curl", "", "* Connection refused\ncurl: (7) Failed to connect\n", 7);
  auto refused = take_screenshot_and_post("http://127.0.0.1:9", with_id("m"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "* Connection refused\ncurl: (7) Failed to connect\n");
}

// The link's roots reach curl for https only, and only once the picture is
// there.
TEST_F(Screenshot, TheLinksRootsGoToCurlForHttpsOnly) {
  tools.add("curl", "saved");
  int built = 0;
  UploadOptions options = with_id("m");
  // The counter shows when the root certificates are built: never for http, once for https, and
  // not when the capture fails first.
  options.trust_roots = [&built] {
    ++built;
    return std::string("-----BEGIN CERTIFICATE-----\n");
  };
  ASSERT_TRUE(take_screenshot_and_post("http://plain", options));
  EXPECT_EQ(built, 0);
  // 17 is the full plain-http argument list of the previous test, so nothing was added for http.
  EXPECT_EQ(tools.calls().back().size(), 17u);  // no --cacert

  ASSERT_TRUE(take_screenshot_and_post("https://secure", options));
  EXPECT_EQ(built, 1);
  const Call curl = tools.calls().back();
  // For https the roots arrive on standard input through --cacert /dev/stdin, and --capath names a
  // directory that is not there.
  const std::vector<std::string> expected_tail = {"--cacert", "/dev/stdin", "--capath", "/nonexistent", "--noproxy", "*",
                                                  "--url", "https://secure/api/online/app_host/m/screenshot"};
  EXPECT_TRUE(std::equal(expected_tail.begin(), expected_tail.end(), curl.end() - 8)) << curl.size();

  // A failing import ends the call before the roots are asked for, so built stays 1.
  tools.add("import", "", "no display\n", 1);
  EXPECT_FALSE(take_screenshot_and_post("https://secure", options));
  EXPECT_EQ(built, 1);
}

// The server's reply becomes the answer: at most a mebibyte of it.
// Through a proxy the upload tunnels; the proxy, credentials and all, goes to
// curl in its environment, never on a command line.
TEST_F(Screenshot, ThroughAProxy) {
  // The fake curl writes the proxy variables it sees to a file, so the environment is checked
  // rather than the argument list.
  tools.add("curl", "saved", "> Proxy-Authorization: Basic dTpw\n", 0,
            "printf '%s|%s' \"$https_proxy\" \"$http_proxy\" > \"$d/proxy.env\"");
  UploadOptions options = with_id("m");
  options.proxy = "http://u:p@proxy:3128";
  ASSERT_TRUE(take_screenshot_and_post("https://secure", options));
  const Call curl = tools.calls().back();
  // --proxytunnel makes curl go through the proxy with CONNECT, even for the plain-http part.
  EXPECT_NE(std::find(curl.begin(), curl.end(), "--proxytunnel"), curl.end());
  for (const auto& arg : curl) EXPECT_EQ(arg.find("u:p"), std::string::npos) << arg;
  EXPECT_EQ(dir.read_file(tools.dir() / "proxy.env"), "http://u:p@proxy:3128|http://u:p@proxy:3128");
  // Its trace, which becomes the answer when curl fails, keeps the credentials to itself.
  tools.add("curl", "", "> Proxy-Authorization: Basic dTpw\ncurl: (56) CONNECT tunnel failed\n", 56);
  auto failed = take_screenshot_and_post("https://secure", options);
  ASSERT_FALSE(failed);
  // The value after Proxy-Authorization is replaced by *** before the trace becomes the error.
  EXPECT_EQ(failed.error().message, "> Proxy-Authorization: ***\ncurl: (56) CONNECT tunnel failed\n");
}

TEST_F(Screenshot, AnUploadReplyLargerThanAMebibyteIsRefused) {
  // A large reply is caught two ways: a body that streams past the limit while curl exits 0, and
  // curl's own exit 63 when it refuses the announced length. Both give the same error.
  const struct {
    const char* name;
    std::string snippet;
    int code;
  } cases[] = {
      {"a reply that streams on", "head -c 2000000 /dev/zero | tr '\\0' x", 0},
      {"a length curl refuses", "echo 'curl: (63) Maximum file size exceeded' >&2", 63},
  };
  for (const auto& c : cases) {
    tools.add("curl", "", "", c.code, c.snippet);
    auto r = take_screenshot_and_post("http://127.0.0.1:9", with_id("m"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, "The server's reply to the upload is larger than 1048576 bytes; it was not read")
        << c.name;
  }
}

TEST_F(Screenshot, AnUploadAnsweredWithAnHttpErrorFails) {
  const struct {
    const char* output;  // what curl prints: the body, then the status line the daemon asks for
    bool ok;
    const char* result;
  } cases[] = {
      {"saved\nzendrix-http-status:201", true, "saved"},
      {"line\n\nzendrix-http-status:399", true, "line\n"},
      {"no such device\nzendrix-http-status:404", false,
       "The server answered the upload with HTTP status 404: no such device"},
      {"{\"error\":\"db\"}\nzendrix-http-status:500", false,
       "The server answered the upload with HTTP status 500: {\"error\":\"db\"}"},
  };
  for (const auto& c : cases) {
    tools.add("curl", c.output);
    auto r = take_screenshot_and_post("http://x", with_id("m"));
    // 201 and 399 succeed with the body as the answer, and a blank line before the status line
    // leaves one newline. 404 and 500 fail, with the status and the body in the error.
    ASSERT_EQ(bool(r), c.ok) << c.output;
    EXPECT_EQ(c.ok ? r->get<std::string>() : r.error().message, c.result) << c.output;
  }
}

TEST_F(Screenshot, UploadWithoutMachineIdTakesNoPicture) {
  // The machine id is asked for before any tool runs, so a missing id means no capture and no fake
  // is called.
  auto r = take_screenshot_and_post("http://x", with_id(std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Cannot get machine id");
  EXPECT_TRUE(tools.calls().empty());
}

TEST_F(Screenshot, RtspFrame) {
  // The fake ffmpeg creates screen.jpg, which the shared base64 fake then encodes.
  tools.add("ffmpeg", "", "ffmpeg trace\n", 0, "touch screen.jpg");
  // Addresses that look like an option, hold shell syntax, quotes or a newline, or hold a byte
  // that is not valid UTF-8 must each reach ffmpeg as the single argument after -i.
  const std::string addresses[] = {"rtsp://127.0.0.1:8554/test", "-i", "$(touch pwned)", "a b'c\nd", "\xff"};
  for (const auto& address : addresses) {
    tools.clear_calls();
    auto r = take_rtsp_screenshot(address);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "QUJD");
    // -protocol_whitelist limits the transports ffmpeg may use, and -vframes 1 writes one frame
    // straight to JPEG. No import or convert runs on this path.
    EXPECT_EQ(tools.calls(), (std::vector<Call>{{"ffmpeg", "-y", "-protocol_whitelist", "rtp,udp,tcp,tls", "-i", address, "-vframes", "1",
                                   "screen.jpg"},
                                  base64}));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
  // The absent PNG confirms that the desktop chain was not used.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "screen.png"));
}

TEST_F(Screenshot, ASilentStreamIsBounded) {
  tools.add("ffmpeg", "", "", 0, "sleep 30");
  // The optional timeout bounds a stream that sends nothing. The fake sleeps 30 s, and the call
  // gives up after 300 ms.
  auto r = take_rtsp_screenshot("rtsp://127.0.0.1:1/silent", 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Timed out after 300 ms");
}

TEST_F(Screenshot, KeyPresses) {
  tools.add("xdotool");
  // Key text is split on spaces and tabs into separate xdotool arguments, and blanks at either end
  // are dropped. Shell syntax, quotes, backslashes and printf-style sequences pass through
  // literally.
  const std::pair<std::string, Call> cases[] = {
      {"ctrl+r", {"xdotool", "key", "ctrl+r"}},
      {"  ctrl+a\tReturn ", {"xdotool", "key", "ctrl+a", "Return"}},
      {"$(touch pwned) `x` ;|&<>*~$HOME${IFS}%s%n", {"xdotool", "key", "$(touch", "pwned)", "`x`", ";|&<>*~$HOME${IFS}%s%n"}},
      {"'' '", {"xdotool", "key", "''", "'"}},
      {"a-b \\", {"xdotool", "key", "a-b", "\\"}},
      {"\xff", {"xdotool", "key", "\xff"}},
  };
  for (const auto& [key, call] : cases) {
    tools.clear_calls();
    auto r = xdotool_key(key);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (nlohmann::json{{"pressed_key", key}}));
    EXPECT_EQ(tools.calls(), std::vector<Call>{call});
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));

  tools.add("xdotool", "", "(symbol) No such key name 'notakey'. Ignoring it.\n", 1);
  auto refused = xdotool_key("notakey");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "(symbol) No such key name 'notakey'. Ignoring it.\n");
  // A NUL inside the key text is refused.
  EXPECT_FALSE(xdotool_key(std::string("a\0b", 3)));
}

// xdotool reads its command names (in any case) and options among the keys:
// `shift exec sh -c id` ran a shell, `--delay 15000` held the dispatch.
TEST_F(Screenshot, KeyWordsThatXdotoolWouldNotPressAreRefused) {
  tools.add("xdotool");
  // Words xdotool would read as its own commands are refused in any letter case, wherever they
  // stand. So are words beginning with a dash, while a-b above passes.
  const std::pair<const char*, const char*> cases[] = {
      {"shift exec sh -c id>out.txt", "Refused the key text: xdotool reads 'exec' as a command of its own"},
      {"a EXEC true", "Refused the key text: xdotool reads 'EXEC' as a command of its own"},
      {"ctrl+r sleep 100", "Refused the key text: xdotool reads 'sleep' as a command of its own"},
      {"Help", "Refused the key text: xdotool reads 'Help' as a command of its own"},
      {"--delay 15000 shift", "Refused the key text: xdotool reads '--delay' as an option"},
      {"a --repeat 100000", "Refused the key text: xdotool reads '--repeat' as an option"},
      {"a\t-d", "Refused the key text: xdotool reads '-d' as an option"},
  };
  for (const auto& [key, error] : cases) {
    auto r = xdotool_key(key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message, error);
  }
  // Every refusal comes before xdotool runs.
  EXPECT_TRUE(tools.calls().empty());
}

TEST_F(Screenshot, RunsNeverOverlap) {
  // Each capture notes when it starts and ends; with two callers at once the
  // notes must come in pairs.
  tools.add("import", "", "", 0, "echo start >> runs.log; sleep 0.3; echo end >> runs.log; touch screen.png");
  // This thread runs a plain screenshot while the main thread uploads. Both use import, so
  // overlapping runs would leave the two starts before the two ends in the log.
  std::thread other([] { (void)take_screenshot(); });
  (void)take_screenshot_and_post("http://x", with_id("m"));
  other.join();
  EXPECT_EQ(dir.read("runs.log"), "start\nend\nstart\nend\n");
}

// The capture helper's one-line answers, as the daemon reads them.
TEST(CaptureAnswer, Lines) {
  struct Case {
    std::string_view line;
    bool ok;
    bool written;
    std::optional<std::string> unreadable_or_error;
  };
  // The first word decides the answer. 'ok' alone means written. 'unreadable' plus text means not
  // written, with that reason. 'error' plus text fails with the text. Anything else, the empty
  // line included, fails with the whole line quoted.
  const Case cases[] = {
      {"ok", true, true, std::nullopt},
      {"unreadable an 8-bit PseudoColor visual", true, false, "an 8-bit PseudoColor visual"},
      {"error Can't open display :97", false, false, "Can't open display :97"},
      {"", false, false, "the screen capture answered ''"},
      {"ok but more", false, false, "the screen capture answered 'ok but more'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    auto answer = parse_capture_answer(c.line);
    ASSERT_EQ(answer.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(answer->written, c.written);
      EXPECT_EQ(answer->unreadable, c.unreadable_or_error);
    } else {
      EXPECT_EQ(answer.error().message, *c.unreadable_or_error);
    }
  }
}

}  // namespace
}  // namespace zd
