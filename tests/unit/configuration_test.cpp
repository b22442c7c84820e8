/*
 * Checks the context that build_app_context makes from the embedded asset table and script hashes:
 * the app's identity and package data, its single window, the order of the global scripts and the
 * CSP hashes of the page's scripts. It also checks the built-in icon pixel by pixel, and checks
 * the icon files in the source tree against the headers their formats require.
 */
#include <gtest/gtest.h>
#include <glib.h>

#include "host/ipc.h"
#include "main/configuration.h"
#include "main/embedded.h"
#include "support.h"

namespace {

host::AppContext built() {
  // Builds with no extra embedded files; a failed build is reported by the EXPECT that follows.
  auto ctx = vornell::build_app_context(
      host::EmbeddedFiles{vornell::asset_table, vornell::script_hashes, {}});
  EXPECT_TRUE(ctx.has_value());
  return std::move(*ctx);
}

TEST(AppContext, IdentityPackageAndWindow) {
  host::AppContext ctx = built();
  EXPECT_EQ(ctx.config.identifier, "app.quillbrae.desktop");
  EXPECT_EQ(ctx.config.product_name, "Vornell");
  EXPECT_EQ(ctx.package_info.name, "Vornell");
  EXPECT_EQ(ctx.package_info.version, (host::SemVer{0, 1, 0, "", ""}));
  EXPECT_EQ(ctx.package_info.description, "Vornell — dictate anywhere on your desktop");
  EXPECT_EQ(ctx.package_info.crate_name, "quillbrae-desktop");
  EXPECT_FALSE(ctx.config.security.content_security_policy.has_value());
  EXPECT_TRUE(ctx.config.security.extra_headers.empty());

  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const host::WindowConfig& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "widget");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Vornell");
  EXPECT_EQ(w.width, 320);
  EXPECT_EQ(w.height, 206);
  EXPECT_FALSE(w.resizable || w.focus || w.visible || w.decorations || w.transparent);
  EXPECT_TRUE(w.always_on_top && w.skip_taskbar && w.create && w.focusable);
  EXPECT_FALSE(w.position.has_value());
}

TEST(AppContext, ABadVersionFailsTheBuild) {
  // Each text breaks the three-part number form: two or four parts, a leading zero, an empty
  // pre-release, letters, or nothing at all. Any one of them makes the build fail.
  for (const char* bad : {"0.1", "0.1.0.0", "01.1.0", "0.1.0-", "x.y.z", ""}) {
    auto ctx = vornell::build_app_context(
        host::EmbeddedFiles{vornell::asset_table, vornell::script_hashes, {}}, bad);
    EXPECT_FALSE(ctx.has_value()) << bad;
  }
}

TEST(AppContext, GlobalScriptsComeInOrder) {
  host::AppContext ctx = built();
  ASSERT_EQ(ctx.global_scripts.scripts.size(), 2u);
  EXPECT_EQ(ctx.global_scripts.scripts[0], host::global_api_script());
  EXPECT_EQ(ctx.global_scripts.scripts[1], host::global_shortcut_script());
}

TEST(AppContext, ScriptHashesAreSourceExpressionsOfThePlainScripts) {
  // The order the page's four plain scripts are expected in within page_digests' result.
  const char* order[] = {"widget.js", "pcm-worklet.js", "eventstream.js", "dictation-core.js"};
  host::AppContext ctx = built();
  auto digests = ctx.assets->page_digests("/index.html");
  ASSERT_EQ(digests.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    auto plain = read_source_file(std::string("ui/") + order[i]);
    gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, plain.data(), plain.size());
    guint8 raw[32];
    // glib gives the digest as 64 hex characters; each pair at 2k becomes raw byte k, so "a3"
    // gives 163.
    for (int k = 0; k < 32; ++k) raw[k] = static_cast<guint8>(std::stoi(std::string(hex + 2 * k, 2), nullptr, 16));
    g_free(hex);
    gchar* b64 = g_base64_encode(raw, 32);
    EXPECT_EQ(digests[i], "'sha256-" + std::string(b64) + "'") << order[i];
    // 32 bytes encode to 44 base64 characters. With the 8 of 'sha256- and the closing quote, that
    // makes 53.
    EXPECT_EQ(digests[i].size(), 53u);
    g_free(b64);
  }
}

TEST(DefaultIcon, OpaqueMicrophoneOnTheBrandColour) {
  host::Image icon = vornell::default_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // Pixels are 4 bytes each, RGBA, row after row: pixel (1, 1) starts at byte (1 × 32 + 1) × 4 =
  // 132.
  auto px = [&](int x, int y) { return icon.rgba + (y * 32 + x) * 4; };
  auto is = [&](int x, int y, uint32_t rgb) {
    const uint8_t* p = px(x, y);
    return p[0] == (rgb >> 16) && p[1] == ((rgb >> 8) & 0xff) && p[2] == (rgb & 0xff);
  };
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) ASSERT_EQ(px(x, y)[3], 255) << x << "," << y;
  // Rows near the top and bottom carry only the background colour, across all 32 columns.
  for (int y : {0, 4, 27, 31})
    for (int x = 0; x < 32; ++x) EXPECT_TRUE(is(x, y, 0xCA3604)) << "plain rows " << x << "," << y;
  // In rows 19 to 22 the two middle columns are the light colour, and two columns out on each side
  // are background.
  for (int y = 19; y <= 22; ++y) {
    EXPECT_TRUE(is(15, y, 0xF9F5E6) && is(16, y, 0xF9F5E6)) << "stem row " << y;
    EXPECT_TRUE(is(13, y, 0xCA3604) && is(18, y, 0xCA3604)) << "beside the stem, row " << y;
  }
  for (int x = 12; x <= 19; ++x) EXPECT_TRUE(is(x, 24, 0xF9F5E6)) << "base column " << x;
  EXPECT_TRUE(is(7, 12, 0xF9F5E6) || is(7, 11, 0xF9F5E6)) << "head reaches column 7";
  EXPECT_TRUE(is(5, 12, 0xCA3604) && is(26, 12, 0xCA3604));
  int gaps = 0;  // background diamonds inside the head's grille
  for (int y = 8; y <= 15; ++y)
    for (int x = 11; x <= 20; ++x) gaps += px(x, y)[0] > 0xF0 ? 0 : 1;
  EXPECT_GT(gaps, 6);
  EXPECT_LT(gaps, 60);
}

TEST(BundleIcons, ArePngAndIconFilesOfTheirSizes) {
  auto be32 = [](const std::vector<uint8_t>& b, size_t at) {
    // Reads a big-endian 32-bit number at `at`, the form in which PNG and ICNS store their sizes.
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
  };
  const std::pair<const char*, uint32_t> pngs[] = {
      {"icons/32x32.png", 32}, {"icons/128x128.png", 128}, {"icons/128x128@2x.png", 256}};
  for (const auto& [path, size] : pngs) {
    auto bytes = read_source_file(path);
    ASSERT_GT(bytes.size(), 24u) << path;
    // Bytes 1 to 3 of the PNG signature spell PNG. Width and height follow at offsets 16 and 20,
    // in the IHDR chunk that comes after the 8-byte signature and the chunk's length and type.
    EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 4), "PNG") << path;
    EXPECT_EQ(be32(bytes, 16), size) << path;
    EXPECT_EQ(be32(bytes, 20), size) << path;
  }
  auto icns = read_source_file("icons/icon.icns");
  ASSERT_GT(icns.size(), 8u);
  EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  // An ICNS file starts with its magic, then its whole length.
  EXPECT_EQ(be32(icns, 4), icns.size());
  auto ico = read_source_file("icons/icon.ico");
  ASSERT_GT(ico.size(), 6u);
  // An ICO file starts with a zero reserved field and then type 1, both as little-endian 16-bit
  // values.
  EXPECT_EQ(std::vector<uint8_t>(ico.begin(), ico.begin() + 4), (std::vector<uint8_t>{0, 0, 1, 0}));
}

}  // namespace
