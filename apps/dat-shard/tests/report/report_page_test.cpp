// dat-shard report's page opened in Debian's Chromium: it loads without a
// console error or any request beyond the file itself, shows the release,
// namespaces, boot pack and one bar per kept release, and draws its charts
// (the screenshot's pixels are checked). Both layouts, one release, a
// distribution served by nginx, and a source whose name is markup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "chromium.h"
#include "http_fixture.h"
#include "report_fixture.h"

namespace report_testing {
namespace {

using cli_testing::describe;
using cli_testing::TempDir;

constexpr int kWidth = 1200;
constexpr int kHeight = 900;

// What the page shows, read from its DOM.
constexpr const char* kDomProbe = R"JS((() => {
  const q = (s) => document.querySelector(s);
  const all = (s) => Array.from(document.querySelectorAll(s));
  return {
    rendered: q('#report').getAttribute('data-rendered'),
    release: q('[data-field=release-id]').textContent,
    source: q('[data-field=source]').textContent,
    namespaces: all('.namespace-bar').map((e) => e.getAttribute('data-namespace')),
    namespace_text: q('#namespaces').textContent,
    boot_total: Number(q('[data-field=boot-pack-total]').getAttribute('data-value')),
    boot_total_text: q('[data-field=boot-pack-total]').textContent,
    bars: all('.release-bar').map((e) => ({ id: e.getAttribute('data-release-id'),
                                            current: e.getAttribute('data-current') === 'true' })),
    shapes_with_titles: all('svg.chart [data-tip]').filter((e) => e.querySelector('title')).length,
    tables: all('table').length,
    title: document.title,
    injected: typeof window.injected,
  };
})())JS";

// Pixels of one colour, and how many colours the image has.
struct PixelCensus {
  size_t background = 0;  // the page's background colour
  size_t history_bars = 0;  // the release history's bar colour
  size_t colours = 0;
};

PixelCensus census(const Image& image) {
  PixelCensus c;
  std::vector<bool> seen(1 << 15);  // 5 bits a channel
  for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    const uint8_t r = image.rgba[i], g = image.rgba[i + 1], b = image.rgba[i + 2];
    if (r == 0xf3 && g == 0xf5 && b == 0xf8) ++c.background;
    if (r == 0x9f && g == 0xb7 && b == 0xd3) ++c.history_bars;
    const size_t key = static_cast<size_t>((r >> 3) << 10 | (g >> 3) << 5 | (b >> 3));
    if (!seen[key]) {
      seen[key] = true;
      ++c.colours;
    }
  }
  return c;
}

// Opens `html` in a browser of its own under `tmp` and checks what every
// report page must do; the DOM probe's result, or null after a failure.
Json load_and_probe(const TempDir& tmp, const fs::path& html, bool screenshot_check) {
  auto browser = Chromium::start(tmp / "browser");
  if (!browser) return Json();
  const pid_t pid = browser->pid();
  const std::string url = "file://" + html.string();
  Json dom;
  {
    auto page = load_page(*browser, url, kWidth, kHeight);
    EXPECT_TRUE(page.has_value()) << page.error();
    if (page) {
      EXPECT_THAT(page->console_errors, testing::IsEmpty());
      EXPECT_EQ(page->requests, std::vector<std::string>{url}) << "the page asked for more than itself";
      auto probed = evaluate(*browser, *page, kDomProbe);
      EXPECT_TRUE(probed.has_value()) << probed.error();
      if (probed) dom = *probed;
      if (screenshot_check) {
        auto png = screenshot(*browser, *page);
        EXPECT_TRUE(png.has_value()) << png.error();
        auto image = png ? decode_png(*png) : std::expected<Image, std::string>(std::unexpected(png.error()));
        EXPECT_TRUE(image.has_value()) << image.error();
        if (image) {
          EXPECT_EQ(image->width, static_cast<uint32_t>(kWidth));
          EXPECT_EQ(image->height, static_cast<uint32_t>(kHeight));
          const PixelCensus c = census(*image);
          const size_t pixels = size_t{image->width} * image->height;
          EXPECT_GT(c.background, pixels / 20) << "the page background is not there";
          EXPECT_LT(c.background, pixels * 9 / 10) << "the screenshot is nearly all background";
          EXPECT_GT(c.history_bars, 2000u) << "no release bars drawn";
          EXPECT_GT(c.colours, 40u);
        }
      }
    }
  }
  EXPECT_TRUE(browser->stop()) << "processes of Chromium's group " << pid << " are left running";
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  return dom;
}

struct PageCase {
  const char* layout;
  int releases;
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.layout << " layout, " << c.releases << " releases"; }

class ReportPage : public testing::TestWithParam<PageCase> {};

TEST_P(ReportPage, LoadsOfflineAndShowsTheDistribution) {
  TempDir tmp;
  const fs::path dist = tmp / "dist";
  ASSERT_NO_FATAL_FAILURE(shard_releases(dist, GetParam().layout, GetParam().releases));
  const fs::path html = tmp / "report.html";
  const RunResult r = run_report({dist.string(), "--out", html.string()});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const Json info = json_of({"info", dist.string(), "--json"});

  const Json dom = load_and_probe(tmp, html, true);
  ASSERT_TRUE(dom.is_object());
  EXPECT_EQ(dom["rendered"], "true");
  EXPECT_EQ(dom["release"], info["release_id"]);
  EXPECT_EQ(dom["source"], dist.string());
  EXPECT_EQ(dom["title"], "Distribution report — " + info["release_id"].get<std::string>());
  std::vector<std::string> namespaces;
  for (const Json& n : info["namespaces"]) namespaces.push_back(n["namespace"]);
  EXPECT_EQ(dom["namespaces"], namespaces);
  for (const std::string& ns : namespaces) {
    EXPECT_NE(dom["namespace_text"].get<std::string>().find(ns), std::string::npos) << ns;
  }
  EXPECT_EQ(dom["boot_total"], info["boot_pack"]["size"]);
  EXPECT_THAT(dom["boot_total_text"].get<std::string>(), testing::MatchesRegex("[0-9.]+ (B|KiB|MiB)"));

  const std::vector<std::string> ids = release_ids(dist);
  ASSERT_EQ(ids.size(), static_cast<size_t>(GetParam().releases));
  ASSERT_EQ(dom["bars"].size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(dom["bars"][i]["id"], ids[i]);
    EXPECT_EQ(dom["bars"][i]["current"], ids[i] == info["release_id"]) << ids[i];
  }
  EXPECT_GT(dom["shapes_with_titles"], 10);
  EXPECT_GE(dom["tables"], 5);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ReportPage,
                         testing::Values(PageCase{"flat", 3}, PageCase{"catalog", 2}, PageCase{"catalog", 1}),
                         [](const auto& test) {
                           return std::string(test.param.layout) + "_" + std::to_string(test.param.releases);
                         });

// The report of a distribution at a URL is the report of the folder served:
// the same data (but the source), and a page that loads as cleanly.
TEST(ReportPage, OverAUrlIsTheReportOfTheFolderServed) {
  for (const PageCase c : {PageCase{"flat", 2}, PageCase{"catalog", 1}}) {
    SCOPED_TRACE(std::string(c.layout) + ", " + std::to_string(c.releases) + " releases");
    client_testing::Published site(std::string("report-") + c.layout);
    ASSERT_NO_FATAL_FAILURE(shard_releases(site.dir(), c.layout, c.releases));
    TempDir tmp;
    const fs::path remote_html = tmp / "remote.html";
    const fs::path local_html = tmp / "local.html";
    const RunResult remote = run_report({site.url(), "--out", remote_html.string()});
    ASSERT_EQ(remote.status, 0) << describe(remote);
    EXPECT_EQ(remote.err, "");
    const RunResult local = run_report({site.dir().string(), "--out", local_html.string()});
    ASSERT_EQ(local.status, 0) << describe(local);

    Json remote_data = embedded_data(remote_html);
    Json local_data = embedded_data(local_html);
    EXPECT_EQ(remote_data["source"], site.url());
    remote_data.erase("source");
    local_data.erase("source");
    EXPECT_EQ(remote_data, local_data);
    EXPECT_EQ(remote_data["releases"].size(), static_cast<size_t>(c.releases));

    // The oldest kept release, read through its record and its folder's copies.
    const std::string oldest = release_ids(site.dir()).front();
    const fs::path remote_old = tmp / "remote-old.html";
    const fs::path local_old = tmp / "local-old.html";
    const RunResult r1 = run_report({site.url(), "--release", oldest, "--out", remote_old.string()});
    ASSERT_EQ(r1.status, 0) << describe(r1);
    const RunResult r2 = run_report({site.dir().string(), "--release", oldest, "--out", local_old.string()});
    ASSERT_EQ(r2.status, 0) << describe(r2);
    Json remote_old_data = embedded_data(remote_old);
    Json local_old_data = embedded_data(local_old);
    EXPECT_EQ(remote_old_data["info"]["release_id"], oldest);
    remote_old_data.erase("source");
    local_old_data.erase("source");
    EXPECT_EQ(remote_old_data, local_old_data);

    const Json dom = load_and_probe(tmp, remote_html, false);
    ASSERT_TRUE(dom.is_object());
    EXPECT_EQ(dom["source"], site.url());
    EXPECT_EQ(dom["bars"].size(), static_cast<size_t>(c.releases));
  }
}

// A source whose path holds "</script>" and markup: it shows as text, and
// nothing of it runs.
TEST(ReportPage, ASourceNamedLikeMarkupStaysText) {
  TempDir tmp;
  const fs::path dist = tmp / "a<" / "script><script>window.injected=1<" / "script><b>&amp;";
  ASSERT_NO_FATAL_FAILURE(shard_releases(dist, "catalog", 1));
  const fs::path html = tmp / "report.html";
  const RunResult r = run_report({dist.string(), "--out", html.string()});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(cli_testing::read_text(html).find("window.injected=1</script>"), std::string::npos);

  const Json dom = load_and_probe(tmp, html, false);
  ASSERT_TRUE(dom.is_object());
  EXPECT_EQ(dom["rendered"], "true");
  EXPECT_EQ(dom["source"], dist.string());
  EXPECT_EQ(dom["injected"], "undefined");
}

}  // namespace
}  // namespace report_testing
