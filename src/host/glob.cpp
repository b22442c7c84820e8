/*
 * compile decodes the pattern's UTF-8 into code points and scans them once into a token list,
 * folding "**" and a following "/" into one recursive token and each bracket class into a range
 * list; errors carry a character index. matches decodes the text the same way and walks the tokens
 * in order, keeping the set of text positions the tokens so far can end at, so it needs no
 * backtracking. Invalid bytes become U+FFFD on both sides and count as one character each.
 */
#include "glob.h"

#include <algorithm>

namespace host {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// UTF-8 to characters; a byte that starts no valid sequence counts as one U+FFFD.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = s[i];
    // The lead byte's high bits give the length: 0xxxxxxx one, 110xxxxx two, 1110xxxx three,
    // 11110xxx four; a continuation byte or 0xF8 and above gets 0 and is invalid.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] >> 6) != 0x2) ok = false;
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values past U+10FFFF and surrogates: C0 80 decodes to 0, below the
    // two-byte minimum 0x80, so it fails.
    if (ok && (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(kReplacement);
      // Advancing one byte re-reads what follows, so E2 41 gives U+FFFD and then 'A'.
      i += 1;
    } else {
      out.push_back(c);
      i += len;
    }
  }
  return out;
}

std::unexpected<PatternError> error(const char* message, size_t position) {
  return std::unexpected(PatternError{message, position});
}

bool in_ranges(const std::vector<GlobPattern::CharRange>& ranges, char32_t c) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [c](const GlobPattern::CharRange& r) { return r.first <= c && c <= r.last; });
}

}  // namespace

std::expected<GlobPattern, PatternError> GlobPattern::compile(std::string_view text) {
  using Kind = Token::Kind;
  const std::u32string chars = decode(text);
  const size_t n = chars.size();
  GlobPattern pattern;
  pattern.text_ = std::string(text);

  for (size_t i = 0; i < n;) {
    const char32_t c = chars[i];
    if (c == '?') {
      pattern.tokens_.push_back({Kind::AnyChar});
      ++i;
    } else if (c == '*') {
      size_t run = 1;
      while (i + run < n && chars[i + run] == '*') ++run;
      // With three or more stars the error points at the third, so "a***" reports index 3.
      if (run > 2) return error("wildcards are either regular `*` or recursive `**`", i + 2);
      if (run == 1) {
        pattern.tokens_.push_back({Kind::AnySequence});
        i += 1;
        continue;
      }
      const bool starts_component = i == 0 || chars[i - 1] == '/';
      const bool ends_component = i + 2 == n || chars[i + 2] == '/';
      if (!starts_component || !ends_component)
        return error("recursive wildcards must form a single path component", i);
      // "**/" takes its slash along, so that it can also match no component at all.
      const bool with_slash = i + 2 < n;
      pattern.tokens_.push_back({Kind::AnyRecursiveSequence, with_slash ? U'/' : U'\0'});
      pattern.has_recursive_wildcard_ = true;
      i += with_slash ? 3 : 2;
    } else if (c == '[') {
      size_t j = i + 1;
      const bool negated = j < n && chars[j] == '!';
      if (negated) ++j;
      const size_t first = j;
      std::vector<CharRange> ranges;
      // The first character of a class is always a member, so "[]]" and "[!]]" work.
      while (j < n && (chars[j] != ']' || j == first)) {
        // A '-' makes a range only when a character other than ']' follows it, so "[a-]" holds 'a'
        // and '-'.
        if (j + 2 < n && chars[j + 1] == '-' && chars[j + 2] != ']') {
          // A reversed range such as "[z-a]" is an error.
          if (chars[j + 2] < chars[j]) return error("invalid range pattern", j);
          ranges.push_back({chars[j], chars[j + 2]});
          j += 3;
        } else {
          ranges.push_back({chars[j], chars[j]});
          j += 1;
        }
      }
      // No closing ']' was found; the error points at the '['.
      if (j >= n) return error("invalid range pattern", i);
      pattern.tokens_.push_back({negated ? Kind::AnyExcept : Kind::AnyWithin, 0, std::move(ranges)});
      i = j + 1;
    } else {
      pattern.tokens_.push_back({Kind::Char, c});
      ++i;
    }
  }
  pattern.has_wildcard_ = std::any_of(pattern.tokens_.begin(), pattern.tokens_.end(),
                                      [](const Token& t) { return t.kind != Kind::Char; });
  return pattern;
}

bool GlobPattern::matches(std::string_view text) const {
  using Kind = Token::Kind;
  const std::u32string chars = decode(text);
  const size_t n = chars.size();
  // reached[j]: the tokens so far can match the first j characters exactly.
  std::vector<char> reached(n + 1, 0), next(n + 1, 0);
  reached[0] = 1;
  for (const Token& t : tokens_) {
    std::fill(next.begin(), next.end(), 0);
    switch (t.kind) {
      case Kind::AnySequence:
      case Kind::AnyRecursiveSequence: {
        const bool component_prefix = t.kind == Kind::AnyRecursiveSequence && t.ch == '/';
        bool any = false;
        for (size_t j = 0; j <= n; ++j) {
          if (component_prefix) {
            // Nothing, or any run that ends with a slash.
            next[j] = reached[j] || (j > 0 && chars[j - 1] == '/' && any);
          } else {
            // A single star, and a trailing "**", reach every position from the first reached one
            // onward, '/' included.
            next[j] = any || reached[j];
          }
          any = any || reached[j];
        }
        break;
      }
      default:
        for (size_t j = 0; j < n; ++j) {
          if (!reached[j]) continue;
          const char32_t c = chars[j];
          const bool one = t.kind == Kind::AnyChar || (t.kind == Kind::Char && c == t.ch) ||
                           (t.kind == Kind::AnyWithin && in_ranges(t.ranges, c)) ||
                           (t.kind == Kind::AnyExcept && !in_ranges(t.ranges, c));
          if (one) next[j + 1] = 1;
        }
    }
    reached.swap(next);
  }
  // With no tokens only position 0 is reached, so an empty pattern matches only the empty text.
  return reached[n] != 0;
}

}  // namespace host
