#pragma once
// Debian's Chromium, headless, started by a test and driven over the DevTools
// protocol on a pipe: with --remote-debugging-pipe the browser reads commands
// from its descriptor 3 and writes replies and events to its descriptor 4,
// each message one JSON text ended by a NUL byte. Everything the browser
// writes (profile, home, logs) stays under the folder the test gives it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace report_testing {

using Json = nlohmann::json;

class Chromium {
 public:
  // Starts the browser (CHROMIUM_EXE, or $CHROMIUM when set) in a process
  // group of its own, killed should the test process die. Fails the calling
  // test and returns nullptr when it does not start or answer.
  static std::unique_ptr<Chromium> start(const std::filesystem::path& dir);
  ~Chromium();  // stop()
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  pid_t pid() const { return pid_; }

  // Sends a command to the browser, or to the page attached as `session`, and
  // waits for its reply, keeping the events that arrive meanwhile: the
  // reply's "result", or its error message ("timed out", "browser gone").
  std::expected<Json, std::string> call(std::string_view method, const Json& params = Json::object(),
                                        const std::string& session = {});

  // Waits until an event `method` of `session` has arrived.
  bool wait_for_event(std::string_view method, const std::string& session, std::chrono::milliseconds timeout);

  // Every event received so far, in order.
  const std::vector<Json>& events() const { return events_; }

  // Asks the browser to close and waits for it, then kills what is left of
  // its process group (by the group's id); the browser is reaped. True when
  // no process of the group is left. Called again, it only reports.
  bool stop();

 private:
  Chromium() = default;
  // One message, or nothing when none came before `deadline` or the pipe closed.
  std::optional<Json> read_message(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::string pending_;
  int next_id_ = 1;
  std::vector<Json> events_;
  bool stopped_ = false;
  bool group_gone_ = false;
};

// A page loaded in its own tab, and what it did while loading.
struct LoadedPage {
  std::string session;
  std::vector<std::string> requests;        // the URL of every request the page made
  std::vector<std::string> console_errors;  // console errors, uncaught exceptions, error log entries (CSP refusals too)
};

// Opens `url` in a new tab of `width` x `height` CSS pixels and waits for its
// load event.
std::expected<LoadedPage, std::string> load_page(Chromium& browser, const std::string& url, int width, int height);

// The value of a JavaScript expression in the page.
std::expected<Json, std::string> evaluate(Chromium& browser, const LoadedPage& page, const std::string& expression);

// A PNG of the page's viewport.
std::expected<std::vector<uint8_t>, std::string> screenshot(Chromium& browser, const LoadedPage& page);

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // row by row, 4 bytes a pixel
};
std::expected<Image, std::string> decode_png(std::span<const uint8_t> png);

}  // namespace report_testing
