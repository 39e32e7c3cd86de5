#include "command/screenshot.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "base/system.hpp"
#include "base/text.hpp"
#include "command/context.hpp"
#include "command/x_display.hpp"

namespace zd {
namespace {

// screen.png and screen.jpg serve one run at a time, whoever runs it.
std::mutex working_files;

constexpr std::string_view capture = "import -window root screen.png";
constexpr std::string_view shrink = "convert screen.png -resize 25% -quality 30 screen.jpg";
constexpr std::string_view encode = "base64 -w0 screen.jpg";

// Runs the scripts in order; the output of the last, or the first error.
HandlerResult run_chain(std::initializer_list<std::pair<std::string_view, TimeLimit>> scripts) {
  std::string output;
  for (const auto& [script, limit] : scripts) {
    ZD_TRY(run, run_strict(script, limit));
    output = std::move(run);
  }
  return output;
}

// The most of the server's reply to an upload that is kept (and answered).
constexpr std::size_t max_reply_bytes = std::size_t{1} << 20;

// curl is told to append the reply's status after the body, on a line of
// its own.
constexpr std::string_view status_marker = "\nzendrix-http-status:";

// curl's proxy, from its environment (an argument would be shown to every
// user of the machine, credentials and all): the one given, or none at all,
// whatever the daemon's own environment says.
std::vector<std::string> proxy_environment(const std::optional<std::string>& proxy) {
  std::vector<std::string> env = {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"};
  if (proxy) {
    env.push_back("https_proxy=" + *proxy);
    env.push_back("http_proxy=" + *proxy);
  } else {
    env.push_back("https_proxy");
    env.push_back("http_proxy");
  }
  return env;
}

// What curl says on failure, without the credentials its trace shows.
std::string without_credentials(std::string trace) {
  std::string out;
  std::string_view rest = trace;
  while (!rest.empty()) {
    std::string_view line = text::next_line(rest);
    std::string lowered(line);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const auto at = lowered.find("authorization:"); at != std::string::npos) {
      out.append(line.substr(0, at + 14));
      out += " ***";
    } else {
      out.append(line);
    }
    if (!rest.empty() || trace.ends_with('\n')) out += '\n';
  }
  return out;
}

// The reply body, or the error for a status of 400 or more.
HandlerResult reply_of(std::string output) {
  const auto at = output.rfind(status_marker);
  if (at == std::string::npos) return output;
  const std::string status = output.substr(at + status_marker.size());
  output.resize(at);
  if (status.size() == 3 && status >= "400") {
    return fail("The server answered the upload with HTTP status " + status + ": " + output);
  }
  return output;
}

}  // namespace

HandlerResult take_screenshot() {
  std::lock_guard lock(working_files);
  ZD_CHECK(run_x_strict("import", capture));
  return run_chain({{shrink, default_script_limit()}, {encode, default_script_limit()}});
}

HandlerResult take_screenshot_and_post(const std::string& server, const UploadOptions& options) {
  const auto id = options.machine_id ? options.machine_id() : machine_id();
  if (!id) return fail("Cannot get machine id");
  ZD_TRY(url, shell_quote(server + "/api/online/app_host/" + *id + "/screenshot"));
  // One POST of the form to the one URL (-F makes it a POST), named with
  // --url so that nothing in it reads as an option, without URL globbing, and
  // over HTTP(S) only;
  // the verbose trace on standard error is the error text when curl fails.
  // The reply is the answer's text: at most a mebibyte of it (curl stops a
  // larger one whose length it is told; a longer stream is cut here).
  std::string upload = "curl -v -g --proto =http,https -H \"Content-Type: multipart/form-data\" -F screenshot=@screen.jpg"
                       " --max-filesize " + std::to_string(max_reply_bytes) +
                       " -w '\\nzendrix-http-status:%{http_code}'";
  // Roots matter only to https; they are built once the picture is there.
  const bool tls = server.size() >= 6 && std::equal(server.begin(), server.begin() + 6, "https:",
                                                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  const bool own_roots = options.trust_roots && tls;
  if (own_roots) upload += " --cacert /dev/stdin --capath /nonexistent";
  // Through the proxy, the upload tunnels as the link does.
  upload += options.proxy ? " --proxytunnel" : " --noproxy '*'";
  if (options.client_cert && options.client_key) {
    ZD_TRY(cert, shell_quote(*options.client_cert));
    ZD_TRY(key, shell_quote(*options.client_key));
    upload += " --cert " + cert + " --key " + key;
  }
  upload += " --url " + url;
  std::lock_guard lock(working_files);
  ZD_CHECK(run_x_strict("import", capture));
  ZD_CHECK(run_strict(shrink, default_script_limit()));
  std::string roots;
  std::optional<std::string_view> input;
  if (own_roots) {
    roots = options.trust_roots();
    input = roots;
  }
  ShellRun how;
  how.limit = options.limit;
  how.input = input;
  how.max_output = max_reply_bytes + status_marker.size() + 3;
  how.env = proxy_environment(options.proxy);
  auto run = run_shell(upload, how);
  // curl's exit status 63: the length the server announced is too large.
  if ((!run && run.error().message.starts_with("The output is larger")) || (run && run->exit_code == 63)) {
    return fail("The server's reply to the upload is larger than " + std::to_string(max_reply_bytes) +
                " bytes; it was not read");
  }
  if (run && run->exit_code != 0) return fail(without_credentials(std::move(run->stderr_text)));
  ZD_TRY(reply, strict(std::move(run)));
  return reply_of(std::move(reply));
}

HandlerResult take_rtsp_screenshot(const std::string& rtsp, TimeLimit limit) {
  ZD_TRY(source, shell_quote(rtsp));
  // ffmpeg reads protocols of its own in an input name (file:, pipe:,
  // concat:, ...): only those a camera stream needs are allowed.
  const std::string grab = "ffmpeg -y -protocol_whitelist rtp,udp,tcp,tls -i " + source + " -vframes 1 screen.jpg";
  std::lock_guard lock(working_files);
  return run_chain({{grab, limit}, {encode, default_script_limit()}});
}

namespace {

// xdotool reads these among its arguments as commands of its own, in any
// letter case, even after `key` (`xdotool help` lists them).
constexpr std::array<std::string_view, 44> xdotool_commands = {
    "getactivewindow", "getwindowfocus", "getwindowname", "getwindowpid", "getwindowgeometry",
    "getdisplaygeometry", "search", "selectwindow", "help", "version", "behave", "behave_screen_edge", "click",
    "getmouselocation", "key", "keydown", "keyup", "mousedown", "mousemove", "mousemove_relative", "mouseup",
    "set_window", "type", "windowactivate", "windowfocus", "windowkill", "windowclose", "windowmap",
    "windowminimize", "windowmove", "windowraise", "windowreparent", "windowsize", "windowunmap",
    "set_num_desktops", "get_num_desktops", "set_desktop", "get_desktop", "set_desktop_for_window",
    "get_desktop_for_window", "get_desktop_viewport", "set_desktop_viewport", "exec", "sleep"};

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Result<void> check_key_words(std::string_view key) {
  for (std::string_view word = text::next_word(key); !word.empty(); word = text::next_word(key)) {
    if (word.front() == '-') return fail("Refused the key text: xdotool reads '" + std::string(word) + "' as an option");
    for (auto command : xdotool_commands) {
      if (same_ignoring_case(word, command)) {
        return fail("Refused the key text: xdotool reads '" + std::string(word) + "' as a command of its own");
      }
    }
  }
  return {};
}

HandlerResult xdotool_key(const std::string& key) {
  ZD_CHECK(check_key_words(key));
  ZD_TRY(words, shell_quote_words(key));
  ZD_CHECK(run_x_strict("xdotool", "xdotool key " + words));
  return nlohmann::json{{"pressed_key", key}};
}

HandlerResult handle(const data::command<"keyboard">& c, const CommandContext&) { return xdotool_key(c.params); }
HandlerResult handle(const data::command<"update_screenshot">&, const CommandContext& context) {
  return take_screenshot_and_post(context.server_url, context.upload);
}
HandlerResult handle(const data::command<"take_screenshot">&, const CommandContext&) { return take_screenshot(); }
HandlerResult handle(const data::command<"take_rtsp_screenshot">& c, const CommandContext&) {
  return take_rtsp_screenshot(c.params.rtsp);
}

}  // namespace zd
