/*
 * Serves the page's embedded files. The store keeps each table entry's compressed bytes and
 * decompresses them again on every lookup, since nothing is cached. `serve_embedded` turns a
 * request URI into a decoded path and tries it under several keys. It labels the body by its
 * leading bytes or, failing that, by the path's extension. The store also gives each page its
 * script digests: the shared ones first, then that page's own.
 */
#include "assets.h"

#include <brotli/decode.h>

#include <array>
#include <cstring>
#include <memory>

namespace host {

EmbeddedStore::EmbeddedStore(const EmbeddedFiles& files)
    : script_hashes_(files.script_hashes.begin(), files.script_hashes.end()),
      per_page_(files.page_digests) {
  entries_.reserve(files.asset_table.size());
  for (const AssetEntry& e : files.asset_table)
    entries_.push_back({std::string(e.key), std::vector<uint8_t>(e.stored.begin(), e.stored.end())});
}

// Linear search by exact key. Bytes that fail to decompress also yield none, so a caller cannot
// tell a damaged entry from a missing one.
std::optional<std::vector<uint8_t>> EmbeddedStore::get(std::string_view key) const {
  for (const Stored& e : entries_)
    if (e.key == key) return brotli_decompress(e.bytes);
  return std::nullopt;
}

std::vector<std::string> EmbeddedStore::page_digests(std::string_view key) const {
  std::vector<std::string> out = script_hashes_;
  if (auto it = per_page_.find(std::string(key)); it != per_page_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

namespace {

struct DestroyDecoder {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DestroyDecoder>;

}  // namespace

// Decodes into a 16 KiB chunk, keeps whatever the decoder wrote, and repeats while it reports that
// it needs more output. Input that ends before the stream does leaves the result at
// needs-more-input, which yields none.
std::optional<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> stored) {
  Decoder state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  std::vector<uint8_t> out;
  std::array<uint8_t, 16384> chunk;
  size_t available_in = stored.size();
  const uint8_t* next_in = stored.data();
  BrotliDecoderResult result;
  do {
    size_t available_out = chunk.size();
    uint8_t* next_out = chunk.data();
    result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.insert(out.end(), chunk.data(), next_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // Trailing bytes after a complete stream mean the stored data is not what the build wrote.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Invalid UTF-8 becomes U+FFFD, one for each maximal invalid subsequence (the WHATWG and
// Unicode "substitution of maximal subparts" rule).
std::string repair_utf8(std::string_view in) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(in[k]); };
  while (i < in.size()) {
    uint8_t b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // `lo` and `hi` bound only the second byte. They narrow it after E0 and F0, which rules out
    // overlong forms, after ED, which rules out surrogates, and after F4, which rules out anything
    // above U+10FFFF.
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // C0, C1, F5 to FF and stray continuation bytes never start a sequence, so each one becomes
      // a replacement on its own.
      out += kReplacement;
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k <= need && i + k < in.size(); ++k) {
      uint8_t c = byte(i + k);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
    }
    // Example: E2 82 41 passes at k=1 and breaks at k=2 on 41. That gives one replacement for E2
    // 82, and the 41 is then copied as itself.
    if (k == need + 1) {
      out.append(in.substr(i, need + 1));
    } else {
      out += kReplacement;
    }
    // Skips only the valid prefix of a broken sequence, so the byte that broke it is read again as
    // a possible start.
    i += k;
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with_bytes(std::span<const uint8_t> b, size_t at, std::string_view sig) {
  return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

std::string sniff_signature(std::span<const uint8_t> b) {
  using namespace std::string_view_literals;
  struct Signature {
    size_t offset;
    std::string_view magic;
    std::string_view type;
  };
  static constexpr Signature kSignatures[] = {
      {0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
      {0, "\xFF\xD8\xFF"sv, "image/jpeg"},
      {0, "GIF87a"sv, "image/gif"},
      {0, "GIF89a"sv, "image/gif"},
      {0, "%PDF-"sv, "application/pdf"},
      {0, "PK\x03\x04"sv, "application/zip"},
      {0, "\x1F\x8B"sv, "application/gzip"},
      {0, "\0asm"sv, "application/wasm"},
      {0, "wOFF"sv, "font/woff"},
      {0, "wOF2"sv, "font/woff2"},
      {0, "\0\0\1\0"sv, "image/x-icon"},
      {0, "ID3"sv, "audio/mpeg"},
      {0, "OggS"sv, "audio/ogg"},
      {0, "fLaC"sv, "audio/x-flac"},
      {4, "ftyp"sv, "video/mp4"},
  };
  // RIFF containers are told apart by their form type at offset 8, so they are tested before the
  // table.
  if (starts_with_bytes(b, 0, "RIFF") && starts_with_bytes(b, 8, "WEBP")) return "image/webp";
  if (starts_with_bytes(b, 0, "RIFF") && starts_with_bytes(b, 8, "WAVE")) return "audio/x-wav";
  // The first entry whose magic fits at its offset wins. MP4 is recognised by "ftyp" at offset 4.
  for (const Signature& s : kSignatures)
    if (starts_with_bytes(b, s.offset, s.magic)) return std::string(s.type);
  return {};
}

// Only the last path segment is used, so a dot in a directory name counts for nothing. The
// extension is lowercased in ASCII, so "a/B.JS" gives text/javascript. No extension, or an unknown
// one, gives text/html.
std::string type_for_extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},         {"htm", "text/html"},
      {"js", "text/javascript"},     {"mjs", "text/javascript"},
      {"css", "text/css"},           {"json", "application/json"},
      {"svg", "image/svg+xml"},      {"png", "image/png"},
      {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},          {"webp", "image/webp"},
      {"ico", "image/x-icon"},       {"wasm", "application/wasm"},
      {"woff", "font/woff"},         {"woff2", "font/woff2"},
      {"txt", "text/plain"},         {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return std::string(type);
  return "text/html";
}

}  // namespace

std::string request_path(std::string_view uri) {
  uri = uri.substr(0, uri.find_first_of("?#"));
  std::string_view path = uri;
  if (size_t scheme = uri.find("://"); scheme != std::string_view::npos) {
    size_t slash = uri.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view{} : uri.substr(slash);
  }
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded;
  decoded.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    int hi, lo;
    // A '%' without two hex digits after it, including one too near the end, is kept literally.
    if (path[i] == '%' && i + 2 < path.size() && (hi = hex_value(path[i + 1])) >= 0 && (lo = hex_value(path[i + 2])) >= 0) {
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      decoded.push_back(path[i]);
    }
  }
  // Decoded escapes can form invalid UTF-8, which is repaired here.
  return repair_utf8(decoded);
}

std::string content_type_for(std::string_view requested_path, std::span<const uint8_t> bytes) {
  // SVG files are named only by their extension and are never sniffed.
  if (!ends_with(requested_path, ".svg")) {
    std::string sniffed = sniff_signature(bytes);
    if (!sniffed.empty() && sniffed != "text/plain") return sniffed;
  }
  return type_for_extension(requested_path);
}

// An empty path becomes index.html. The candidates are tried in order, and the last one makes any
// unknown path fall back to the root page when it exists.
ServedResponse serve_embedded(const EmbeddedStore& store, std::string_view uri,
                              std::string_view origin) {
  std::string path = request_path(uri);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  for (const std::string& key : candidates) {
    if (auto bytes = store.get(key)) {
      ServedResponse r;
      r.status = 200;
      // The type comes from the requested path, not the key that was found. Thus "about" served
      // from "/about.html" has no extension and is text/html unless its bytes are sniffed.
      r.content_type = content_type_for(path, *bytes);
      r.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
      r.body = std::move(*bytes);
      return r;
    }
  }
  // When no candidate exists, not even /index.html, the result is status 500 with a plain-text
  // body naming the path.
  ServedResponse r;
  r.status = 500;
  r.content_type = "text/plain";
  std::string text = "asset not found: " + path;
  r.body.assign(text.begin(), text.end());
  return r;
}

}  // namespace host
