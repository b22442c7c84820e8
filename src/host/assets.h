// The page's files, stored Brotli-compressed inside the executable and decompressed afresh on
// every request, so the process never holds a second, plain copy of them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct AssetEntry {
  std::string_view key;               // path within the page folder, beginning with "/"
  std::span<const uint8_t> stored;    // Brotli (RFC 7932) bytes
};

// What the build generates: the table in its iteration order and the script digests as
// content-security-policy source expressions ('sha256-…').
struct EmbeddedFiles {
  std::span<const AssetEntry> asset_table;
  std::span<const std::string_view> script_hashes;
  std::map<std::string, std::vector<std::string>> page_digests;  // per page key; empty here
};

class EmbeddedStore {
 public:
  // Copies the caller's record (table, bytes and digests) into a heap block of its own.
  explicit EmbeddedStore(const EmbeddedFiles& files);

  // Runs at the event loop's ready event; this store needs no preparation.
  void setup() const {}

  // The plain bytes in a new buffer owned by the caller; none for an absent key or bytes that
  // do not decompress.
  std::optional<std::vector<uint8_t>> get(std::string_view key) const;

  struct Stored {
    std::string key;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Stored>& iterate() const { return entries_; }

  std::vector<std::string> page_digests(std::string_view key) const;

 private:
  std::vector<Stored> entries_;
  std::vector<std::string> script_hashes_;
  std::map<std::string, std::vector<std::string>> per_page_;
};

std::optional<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> stored);

struct ServedResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<uint8_t> body;
};

// Answers one request of the page to the application's own origin. `uri` is the whole request
// address (scheme, authority, path, query, fragment); `origin` is the requesting window's origin.
ServedResponse serve_embedded(const EmbeddedStore& store, std::string_view uri,
                              std::string_view origin);

// The path of a request address as the serving rules read it: cut at the first '?' or '#',
// authority dropped, one trailing '/' removed, percent-escapes decoded, invalid UTF-8 repaired.
std::string request_path(std::string_view uri);

// Content type of a served file: a known file signature first (except for ".svg" and when the
// signature says text/plain), then the requested path's last extension; unknown gives text/html.
std::string content_type_for(std::string_view requested_path, std::span<const uint8_t> bytes);

}  // namespace host
