/*
 * Launches a headless Chromium as a child process, talks to it over two pipes in the DevTools
 * protocol, and builds page helpers on that channel. start() forks the browser into its own
 * process group with the pipes at its descriptors 3 and 4, then checks that it answers one call.
 * call() writes a NUL-ended command and reads through read_message() until the reply with the same
 * id comes back, keeping every event it passes in events_; wait_for_event() and load_page() later
 * scan those events. stop() ends the browser and its group, and the destructor runs it.
 * load_page(), evaluate() and screenshot() each work through one session id, and decode_png()
 * turns a screenshot into RGBA pixels.
 */
#include "chromium.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

namespace report_testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Every call() and read in this file uses this as its deadline, counted from the moment the
// command has been written.
constexpr std::chrono::seconds kCallTimeout{60};  // generous: sanitizer builds, a shared machine

// Waits up to `timeout` for `pid` to end and reaps it; true when it did.
bool reap_within(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs, so the loop polls every 20 ms instead
    // of blocking past the deadline.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is nothing left to reap, for example when stop() already reaped the pid;
    // that counts as ended.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Whether any process of group `pgid` is left, waiting up to `timeout` for
// the last ones to go.
bool group_alive(pid_t pgid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Signal 0 only checks for existence; a negative pid addresses the whole group, and ESRCH
    // means no member is left.
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
    if (Clock::now() >= deadline) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Joins a console call's arguments with single spaces. String values go in unquoted, other values
// as their JSON text, and arguments without a value go in as their description, or "?" if that is
// missing too.
std::string console_text(const Json& params) {
  std::string text;
  for (const Json& arg : params.value("args", Json::array())) {
    if (!text.empty()) text += ' ';
    if (arg.contains("value")) {
      text += arg["value"].is_string() ? arg["value"].get<std::string>() : arg["value"].dump();
    } else {
      text += arg.value("description", std::string("?"));
    }
  }
  return text;
}

}  // namespace

std::unique_ptr<Chromium> Chromium::start(const fs::path& dir) {
  // An empty $CHROMIUM is treated as unset and falls back to the built-in path.
  const char* override_exe = std::getenv("CHROMIUM");
  const std::string exe = override_exe != nullptr && *override_exe != '\0' ? override_exe : CHROMIUM_EXE;
  std::error_code ec;
  // Errors are ignored here; a folder that could not be made shows up later, when the browser
  // fails to answer.
  for (const char* sub : {"profile", "home", "config", "cache"}) fs::create_directories(dir / sub, ec);
  const std::string log = (dir / "chromium.log").string();

  // Without these flags Chromium reaches out to its vendor's services; the
  // sandbox cannot start as root (CI).
  std::vector<std::string> args = {
      exe,
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--disable-default-apps",
      "--disable-breakpad",
      "--disable-dev-shm-usage",
      "--hide-scrollbars",
      "--mute-audio",
      "--user-data-dir=" + (dir / "profile").string(),
      "--remote-debugging-pipe",
      "about:blank",
  };
  // argv and envp are built before fork, because the child must not allocate. Their pointers point
  // into args and env_text, which outlive the exec.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // These three are dropped and set again below, so that the browser's home, config and cache
    // all land under `dir` and never in the user's real folders.
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_CONFIG_HOME=") || entry.starts_with("XDG_CACHE_HOME=")) {
      continue;
    }
    env_text.emplace_back(entry);
  }
  env_text.push_back("HOME=" + (dir / "home").string());
  env_text.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
  env_text.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A browser that dies mid-write must fail the call, not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  // Both pipes are O_CLOEXEC so that the original descriptors vanish at exec; only the copies at 3
  // and 4 survive it.
  int commands[2];  // test -> browser (its fd 3)
  int replies[2];   // browser -> test (its fd 4)
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return nullptr;
  }
  // If the log cannot be opened, log_fd is -1 and the child keeps the test's stdout and stderr.
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Taken before fork so the child can compare it with getppid() after arming the death signal.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return nullptr;
  }
  // The child runs from here and only calls functions that are safe after fork.
  if (pid == 0) {
    // The child: only calls that are safe after fork.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test died between fork and prctl, the death signal would never fire; the child has
    // then been reparented, so it exits instead.
    if (::getppid() != parent) ::_exit(127);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    // Stdin is /dev/null so that the browser never reads the test's input.
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0) ::_exit(127);
    if (log_fd >= 0 && (::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0)) ::_exit(127);
    // Moved above 4 first, so that placing one cannot close the other.
    const int in = ::fcntl(commands[0], F_DUPFD_CLOEXEC, 10);
    // If the pipe ends already sat at 3 or 4, say commands[0] at 4, then dup2(out, 4) would close
    // it before use. Copies at 10 or above avoid that.
    const int out = ::fcntl(replies[1], F_DUPFD_CLOEXEC, 10);
    // dup2 clears close-on-exec on 3 and 4, so only these two copies reach the browser.
    if (in < 0 || out < 0 || ::dup2(in, 3) < 0 || ::dup2(out, 4) < 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from here, so the group exists whichever runs first
  ::close(commands[0]);
  ::close(replies[1]);
  // The parent closes the child's ends, so the browser's exit is seen as end-of-file on replies[0]
  // and as a failed write on commands[1].
  if (log_fd >= 0) ::close(log_fd);

  // The constructor is private, so start() is the only way to make one, and it fills in the pid
  // and descriptors before the first call.
  std::unique_ptr<Chromium> browser(new Chromium());
  browser->pid_ = pid;
  browser->to_browser_ = commands[1];
  browser->from_browser_ = replies[0];
  // The first round trip proves the pipe works; a browser that fails to exec or crashes shows up
  // here as "browser gone" or "timed out".
  auto version = browser->call("Browser.getVersion");
  if (!version) {
    ADD_FAILURE() << exe << " does not answer on its DevTools pipe: " << version.error() << " (log: " << log << ")";
    // stop() kills and reaps the child, so a failed start leaves no process behind.
    browser->stop();
    return nullptr;
  }
  return browser;
}

Chromium::~Chromium() { stop(); }

// Messages can arrive split across reads or several in one read, so pending_ holds everything
// received but not yet parsed, and each NUL byte ends one message.
std::optional<Json> Chromium::read_message(Clock::time_point deadline) {
  for (;;) {
    const size_t end = pending_.find('\0');
    if (end != std::string::npos) {
      // Parsing without exceptions yields a discarded value on bad JSON; that message is dropped
      // and the next one tried.
      Json message = Json::parse(pending_.substr(0, end), nullptr, false);
      pending_.erase(0, end + 1);
      if (message.is_discarded()) continue;
      return message;
    }
    // The time left is recomputed on every pass, so retries after EINTR or partial messages never
    // extend the caller's deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || from_browser_ < 0) return std::nullopt;
    pollfd fd{from_browser_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[65536];
    const ssize_t n = ::read(from_browser_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End-of-file or a read error means the browser is gone. Setting from_browser_ to -1 makes
    // later reads return at once and lets call() tell "browser gone" from "timed out".
    if (n <= 0) {
      ::close(from_browser_);
      from_browser_ = -1;
      return std::nullopt;
    }
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

std::expected<Json, std::string> Chromium::call(std::string_view method, const Json& params,
                                                const std::string& session) {
  if (to_browser_ < 0) return std::unexpected("browser gone");
  // Each command gets a new id, which is how its reply is found among events and older replies.
  const int id = next_id_++;
  Json message = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) message["sessionId"] = session;
  // The protocol ends each message with a NUL byte, so one is appended after the JSON text.
  const std::string text = message.dump() + std::string(1, '\0');
  // write may take only part of the text, so the loop resumes from `done`. With SIGPIPE ignored, a
  // dead browser makes write fail with EPIPE instead of killing the test.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(to_browser_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("browser gone: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  const auto deadline = Clock::now() + kCallTimeout;
  for (;;) {
    std::optional<Json> reply = read_message(deadline);
    if (!reply) return std::unexpected(from_browser_ < 0 ? "browser gone" : "timed out");
    // A message with "method" is an event, not a reply; it is kept for wait_for_event() and
    // load_page().
    if (reply->contains("method")) {
      events_.push_back(std::move(*reply));
      continue;
    }
    // A reply to some other id, such as one that arrived after its own call had timed out, is
    // skipped.
    if (reply->value("id", -1) != id) continue;
    // The error text is the error's "message", or the whole reply's JSON if it has none.
    if (reply->contains("error")) return std::unexpected(reply->at("error").value("message", reply->dump()));
    return reply->value("result", Json::object());
  }
}

// An event matches only with the same session; an empty session string matches only events that
// carry no sessionId.
bool Chromium::wait_for_event(std::string_view method, const std::string& session,
                              std::chrono::milliseconds timeout) {
  const auto matches = [&](const Json& e) {
    return e.value("method", "") == method && e.value("sessionId", "") == session;
  };
  // Events already stored by earlier calls count, so an event that came in during call() is not
  // waited for twice.
  for (const Json& e : events_) {
    if (matches(e)) return true;
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::optional<Json> message = read_message(deadline);
    if (!message) return false;
    // Replies read here belong to no pending call and are dropped.
    if (!message->contains("method")) continue;
    events_.push_back(std::move(*message));
    if (matches(events_.back())) return true;
  }
}

bool Chromium::stop() {
  // A second call sends nothing and only repeats the first result.
  if (stopped_) return group_gone_;
  stopped_ = true;
  if (to_browser_ >= 0) {
    // Best effort: the write result is ignored, and closing the pipe right after gives the browser
    // end-of-file on its descriptor 3 either way.
    const std::string close = Json{{"id", next_id_++}, {"method", "Browser.close"}}.dump() + std::string(1, '\0');
    [[maybe_unused]] const ssize_t n = ::write(to_browser_, close.data(), close.size());
    ::close(to_browser_);
    to_browser_ = -1;
  }
  // The browser has up to 15 s to exit by itself; after that it is killed and reaped, which can
  // take up to 10 s more.
  if (!reap_within(pid_, std::chrono::seconds(15))) {
    ::kill(pid_, SIGKILL);
    reap_within(pid_, std::chrono::seconds(10));
  }
  // from_browser_ is closed only after the reap, so output written while the browser shut down is
  // not turned into a broken pipe for it.
  if (from_browser_ >= 0) {
    ::close(from_browser_);
    from_browser_ = -1;
  }
  // Renderers and helpers share the browser's group; they end with it, and
  // what does not is killed by the group's id.
  if (group_alive(pid_, std::chrono::seconds(5))) {
    ::kill(-pid_, SIGKILL);
  }
  // True only if no process of the group remains 5 s after the group kill.
  group_gone_ = !group_alive(pid_, std::chrono::seconds(5));
  return group_gone_;
}

std::expected<LoadedPage, std::string> load_page(Chromium& browser, const std::string& url, int width, int height) {
  // The tab opens on about:blank and is navigated later, so that its events can be enabled and
  // recorded before the real page loads.
  auto target = browser.call("Target.createTarget", {{"url", "about:blank"}});
  if (!target) return std::unexpected("Target.createTarget: " + target.error());
  // With "flatten", the attached page is addressed by passing its sessionId on each command over
  // this same pipe.
  auto attached =
      browser.call("Target.attachToTarget", {{"targetId", target->at("targetId")}, {"flatten", true}});
  if (!attached) return std::unexpected("Target.attachToTarget: " + attached.error());
  LoadedPage page;
  page.session = attached->at("sessionId").get<std::string>();
  // Each domain must be enabled before the browser sends its events; without Network and Log,
  // requests and CSP log entries would never appear.
  for (const char* domain : {"Page.enable", "Runtime.enable", "Log.enable", "Network.enable"}) {
    if (auto r = browser.call(domain, Json::object(), page.session); !r) return std::unexpected(domain + (": " + r.error()));
  }
  auto metrics = browser.call("Emulation.setDeviceMetricsOverride",
                              {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}},
                              page.session);
  if (!metrics) return std::unexpected("Emulation.setDeviceMetricsOverride: " + metrics.error());

  // The index of the first event after this point, so that only events from this navigation are
  // scanned below.
  const size_t first_event = browser.events().size();
  auto navigated = browser.call("Page.navigate", {{"url", url}}, page.session);
  if (!navigated) return std::unexpected("Page.navigate: " + navigated.error());
  // Page.navigate can succeed as a command but still carry errorText, such as an unreachable host;
  // that is reported as a failure for this url.
  if (navigated->contains("errorText")) return std::unexpected(url + ": " + navigated->at("errorText").get<std::string>());
  if (!browser.wait_for_event("Page.loadEventFired", page.session, std::chrono::seconds(60))) {
    return std::unexpected(url + ": no load event");
  }
  // Anything logged by the script or the load itself has arrived by now; a
  // round trip makes sure of it.
  if (auto r = browser.call("Runtime.evaluate", {{"expression", "1"}}, page.session); !r) {
    return std::unexpected("Runtime.evaluate: " + r.error());
  }

  const std::vector<Json>& events = browser.events();
  for (size_t i = first_event; i < events.size(); ++i) {
    const Json& e = events[i];
    // The session filter leaves out events from other tabs that share the same events_ list.
    if (e.value("sessionId", "") != page.session) continue;
    const std::string method = e.value("method", "");
    // An event without params is read as an empty object, so the lookups below do not depend on
    // its presence.
    const Json& params = e.contains("params") ? e.at("params") : Json::object();
    if (method == "Network.requestWillBeSent") {
      page.requests.push_back(params.at("request").value("url", ""));
    } else if (method == "Runtime.consoleAPICalled") {
      const std::string type = params.value("type", "");
      // Only console.error and console.assert calls are kept; log, warn and info are ignored.
      if (type == "error" || type == "assert") page.console_errors.push_back("console." + type + ": " + console_text(params));
    } else if (method == "Runtime.exceptionThrown") {
      const Json& details = params.at("exceptionDetails");
      page.console_errors.push_back("exception: " + details.value("text", "") + " " +
                                    details.value("exception", Json::object()).value("description", ""));
    } else if (method == "Log.entryAdded") {
      const Json& entry = params.at("entry");
      if (entry.value("level", "") == "error") {
        page.console_errors.push_back("log (" + entry.value("source", "") + "): " + entry.value("text", ""));
      }
    }
  }
  return page;
}

std::expected<Json, std::string> evaluate(Chromium& browser, const LoadedPage& page, const std::string& expression) {
  // returnByValue makes objects and arrays come back as JSON values instead of remote references.
  auto r = browser.call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, page.session);
  if (!r) return std::unexpected(r.error());
  if (r->contains("exceptionDetails")) {
    return std::unexpected(expression + ": " + r->at("exceptionDetails").value("text", std::string("exception")));
  }
  // A result without a value, such as undefined, gives a null Json.
  return r->at("result").value("value", Json());
}

std::expected<std::vector<uint8_t>, std::string> screenshot(Chromium& browser, const LoadedPage& page) {
  auto r = browser.call("Page.captureScreenshot", {{"format", "png"}}, page.session);
  if (!r) return std::unexpected(r.error());
  const std::string text = r->value("data", std::string());
  // Each 4 base64 characters decode to at most 3 bytes; the extra 3 bytes are slack. An
  // 8-character text gets 9 bytes.
  std::vector<uint8_t> bytes(text.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || text.size() % 4 != 0) return std::unexpected("screenshot: bad base64");
  size_t size = static_cast<size_t>(n);
  // EVP_DecodeBlock counts each '=' as a zero byte. For 8 characters ending in "==", n is 6 and
  // the trim leaves 4.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;  // the block decoder keeps padding
  bytes.resize(size);
  return bytes;
}

std::expected<Image, std::string> decode_png(std::span<const uint8_t> png) {
  png_image image;
  // The simplified libpng API needs the struct zeroed and its version set before begin_read.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    return std::unexpected(std::string("PNG: ") + image.message);
  }
  // The output format is chosen after the header is read, so libpng converts any source format
  // (gray, palette, 16-bit) to 8-bit RGBA.
  image.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = image.width;
  out.height = image.height;
  // PNG_IMAGE_SIZE gives width × height × 4 bytes for RGBA; a stride of 0 below means rows packed
  // with no gap.
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    const std::string message = image.message;
    png_image_free(&image);
    return std::unexpected("PNG: " + message);
  }
  return out;
}

}  // namespace report_testing
