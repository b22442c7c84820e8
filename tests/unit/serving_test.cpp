/*
 * Tests how embedded UI files are found and served. request_path cuts query and fragment from the
 * URI, percent-decodes it and repairs bad UTF-8; serve_embedded looks the path up in an
 * EmbeddedStore built from the compiled asset table and falls back to index.html; content_type_for
 * picks the type. The store keeps files compressed and decompresses on each get, so further tests
 * cover broken and padded streams, a failed allocation mid-decompression, and random paths.
 */
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "failing_allocation.h"
#include "host/assets.h"
#include "main/embedded.h"
#include "support.h"

namespace {

// A function-local static: built on first use and then shared read-only by every test.
const host::EmbeddedStore& page_store() {
  static const host::EmbeddedStore store(
      host::EmbeddedFiles{vornell::asset_table, vornell::script_hashes, {}});
  return store;
}

constexpr const char* kOrigin = "vornell://localhost";

struct ServeCase {
  const char* uri;
  const char* served_file;  // under ui/
  const char* content_type;
};

// Lets gtest print a failing parameter as its URI rather than as raw bytes.
void PrintTo(const ServeCase& c, std::ostream* os) { *os << c.uri; }

class ServingTest : public testing::TestWithParam<ServeCase> {};

// The body is compared with the file under ui/ in the source tree, so what is served must be the
// plain, decompressed bytes.
TEST_P(ServingTest, AnswersWithThePlainBytesAndType) {
  const ServeCase& c = GetParam();
  host::ServedResponse r = host::serve_embedded(page_store(), c.uri, kOrigin);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, c.content_type);
  EXPECT_EQ(r.body, read_source_file(std::string("ui/") + c.served_file));
  ASSERT_EQ(r.headers.size(), 1u) << "only the CORS header, never a content-security policy";
  EXPECT_EQ(r.headers[0].first, "Access-Control-Allow-Origin");
  EXPECT_EQ(r.headers[0].second, kOrigin);
}

// A trailing slash and a missing .html both reach index.html, query and fragment are cut at
// whichever comes first, and escapes are decoded before lookup.
INSTANTIATE_TEST_SUITE_P(
    Requests, ServingTest,
    testing::Values(
        ServeCase{"vornell://localhost", "index.html", "text/html"},
        ServeCase{"vornell://localhost/", "index.html", "text/html"},
        ServeCase{"vornell://localhost/index.html", "index.html", "text/html"},
        ServeCase{"vornell://localhost/index.html/", "index.html", "text/html"},
        ServeCase{"vornell://localhost/index", "index.html", "text/html"},
        ServeCase{"vornell://localhost/widget.js", "widget.js", "text/javascript"},
        ServeCase{"vornell://localhost/eventstream.js", "eventstream.js", "text/javascript"},
        ServeCase{"vornell://localhost/dictation-core.js", "dictation-core.js", "text/javascript"},
        ServeCase{"vornell://localhost/pcm-worklet.js", "pcm-worklet.js", "text/javascript"},
        ServeCase{"vornell://localhost/widget.js?v=2#top", "widget.js", "text/javascript"},
        ServeCase{"vornell://localhost/widget.js#a?b", "widget.js", "text/javascript"},
        ServeCase{"vornell://localhost/%77idget%2Ejs", "widget.js", "text/javascript"},
        // Anything not in the table falls back to the page itself.
        ServeCase{"vornell://localhost/settings", "index.html", "text/html"},
        ServeCase{"vornell://localhost/../../etc/passwd", "index.html", "text/html"},
        ServeCase{"vornell://localhost/%00", "index.html", "text/html"},
        ServeCase{"vornell://localhost/%zz%4", "index.html", "text/html"},
        ServeCase{"vornell://localhost/%FF%FE", "index.html", "text/html"}));

// One trailing slash is dropped, so a// leaves /a/, and a bare origin gives the empty path. A
// broken escape such as %4 or %g1 stays literal, %00 becomes a real NUL, and invalid UTF-8 turns
// into U+FFFD: one for the truncated E2 82, but three for the encoded surrogate ED A0 80.
TEST(RequestPath, CutsDecodesAndRepairs) {
  const std::pair<std::string, std::string> cases[] = {
      {"vornell://localhost", ""},
      {"vornell://localhost/", ""},
      {"vornell://localhost/a/b/", "/a/b"},
      {"vornell://localhost/a//", "/a/"},
      {"vornell://localhost/a?x=/y#z", "/a"},
      {"vornell://localhost/a%20b", "/a b"},
      {"vornell://localhost/%2e%2E/", "/.."},
      {"vornell://localhost/%4", "/%4"},
      {"vornell://localhost/%g1", "/%g1"},
      {"vornell://localhost/%00x", std::string("/\0x", 3)},
      {"vornell://localhost/%FF", "/\xEF\xBF\xBD"},
      {"vornell://localhost/%E2%82", "/\xEF\xBF\xBD"},          // truncated sequence: one U+FFFD
      {"vornell://localhost/%C3%A9%ED%A0%80", "/\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/plain/path", "/plain/path"},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(host::request_path(uri), path) << uri;
}

// A PNG signature wins over a .js name, but .svg is decided by name alone. The extension is
// matched without case after the last dot of the last segment, so dir.d/file, a name with no dot
// or an unknown extension is served as HTML.
TEST(ContentType, SignatureFirstThenExtension) {
  const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0};
  const std::vector<uint8_t> text = {'h', 'i'};
  EXPECT_EQ(host::content_type_for("logo.js", png), "image/png");
  EXPECT_EQ(host::content_type_for("logo.svg", png), "image/svg+xml");  // no sniffing for svg
  EXPECT_EQ(host::content_type_for("a.JS", text), "text/javascript");
  EXPECT_EQ(host::content_type_for("a.css", text), "text/css");
  EXPECT_EQ(host::content_type_for("archive.tar.js", text), "text/javascript");
  EXPECT_EQ(host::content_type_for("noextension", text), "text/html");
  EXPECT_EQ(host::content_type_for("dir.d/file", text), "text/html");
  EXPECT_EQ(host::content_type_for("a.unknownext", text), "text/html");
}

// Two gets of one file give equal bytes in separate buffers, so a caller may keep or change its
// copy; keys keep their leading slash and their case.
TEST(EmbeddedStore, EachGetDecompressesIntoItsOwnBuffer) {
  auto a = page_store().get("/widget.js");
  auto b = page_store().get("/widget.js");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(a->data(), b->data());
  EXPECT_FALSE(page_store().get("widget.js")) << "lookup is by exact key";
  EXPECT_FALSE(page_store().get("/WIDGET.JS"));
}

// iterate hands out the stored compressed bytes in the table's order; each entry must be smaller
// than its source file and decompress back to it.
TEST(EmbeddedStore, IteratesInTableOrderStillCompressed) {
  const char* order[] = {"/widget.js", "/eventstream.js", "/pcm-worklet.js", "/index.html",
                         "/dictation-core.js"};
  const auto& entries = page_store().iterate();
  ASSERT_EQ(entries.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(entries[i].key, order[i]);
    auto plain = read_source_file(std::string("ui") + order[i]);
    EXPECT_LT(entries[i].bytes.size(), plain.size()) << order[i];
    EXPECT_EQ(host::brotli_decompress(entries[i].bytes), plain);
  }
}

// Bytes that are not a brotli stream make get return nothing; with the fallback page unreadable as
// well, the server answers 500 in plain text with a non-empty message.
TEST(EmbeddedStore, BytesThatDoNotDecompressAreAbsentAndServeAs500) {
  static const uint8_t garbage[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11};
  const host::AssetEntry table[] = {{"/index.html", garbage}};
  host::EmbeddedStore store(host::EmbeddedFiles{table, {}, {}});
  EXPECT_FALSE(store.get("/index.html"));
  host::ServedResponse r = host::serve_embedded(store, "vornell://localhost/", kOrigin);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_FALSE(r.body.empty());
}

// A complete stream followed by one extra zero byte fails, so decompression insists that the input
// ends where the stream ends.
TEST(EmbeddedStore, ValidStreamWithTrailingBytesIsRejected) {
  auto stored = page_store().iterate()[0].bytes;
  stored.push_back(0);
  EXPECT_FALSE(host::brotli_decompress(stored));
}

// An allocation that fails while a file is decompressed leaves nothing behind, the decoder's own
// memory (on the C heap) included.
TEST(EmbeddedStore, AFailedAllocationWhileDecompressingLeaksNothing) {
  const std::vector<uint8_t>& stored = page_store().iterate()[0].bytes;
  // Runs one decompression under FailingAllocations and returns whether it ended in bad_alloc; a
  // run that finishes without throwing counts as false and fails the checks.
  auto failing_run = [&] {
    try {
      testing_support::FailingAllocations failing;
      (void)host::brotli_decompress(stored);
    } catch (const std::bad_alloc&) {
      return true;
    }
    return false;
  };
  // The first runs leave what unwinding and malloc's per-thread cache keep for good; from then
  // on the heap stays as it is, run after run.
  ASSERT_TRUE(failing_run() && failing_run());
  // Heap use is sampled after the warm-up runs; ten further failing runs must leave it at exactly
  // the same byte count.
  const size_t before = testing_support::heap_bytes_in_use();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(failing_run());
  EXPECT_EQ(testing_support::heap_bytes_in_use(), before);
}

// Arbitrary request paths never crash the server and always get one of its two answers.
TEST(ServingFuzz, ArbitraryPathsGetAnAnswer) {
  // Xorshift64 with shifts 13, 7 and 17 and a fixed nonzero seed, so each run walks the same URIs.
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  const auto index = read_source_file("ui/index.html");
  const std::string pieces[] = {"%", "%0", "%00", "%FF", "%2F", "../", "/", "?", "#", ".html",
                                "index", "\xC3", "\xFF", "widget.js", "%%", "%e2%82%ac"};
  for (int i = 0; i < 3000; ++i) {
    std::string uri = "vornell://localhost/";
    const size_t parts = next() % 12;
    for (size_t k = 0; k < parts; ++k) {
      // One piece in three is a raw byte of any value, NUL and invalid UTF-8 included.
      if (next() % 3 == 0) uri += static_cast<char>(next() % 256);
      else uri += pieces[next() % std::size(pieces)];
    }
    // Every 500th URI gets a 100000-character tail, so very long paths are covered too.
    if (i % 500 == 0) uri += std::string(100000, 'a');
    host::ServedResponse r = host::serve_embedded(page_store(), uri, kOrigin);
    ASSERT_EQ(r.status, 200) << "index.html always exists as the fallback";
    ASSERT_FALSE(r.body.empty());
    ASSERT_FALSE(r.content_type.empty());
  }
}

}  // namespace
