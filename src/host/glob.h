// Glob patterns in the usual file-name wildcard syntax, matched against a whole text (a window's
// or a web view's label, a page address), case-sensitively, character by character:
//   ?        one character
//   *        any run of characters, the empty one included
//   **       a recursive wildcard: a whole path component of its own ("**", "a/**", "**/b");
//            "**/" also matches no component at all
//   [abc]    one of the listed characters; "a-z" is a range, and "]" or "-" first is literal
//   [!abc]   one character that is not listed
// There is no escape character: "[*]" matches a literal star.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct PatternError {
  std::string message;
  size_t position = 0;  // index of the offending character, counted in characters
  bool operator==(const PatternError&) const = default;
};

class GlobPattern {
 public:
  struct CharRange {
    char32_t first, last;  // inclusive; a single character has first == last
  };
  struct Token {
    enum class Kind { Char, AnyChar, AnySequence, AnyRecursiveSequence, AnyWithin, AnyExcept };
    Kind kind;
    char32_t ch = 0;               // Char
    std::vector<CharRange> ranges;  // AnyWithin, AnyExcept
  };

  static std::expected<GlobPattern, PatternError> compile(std::string_view text);

  bool matches(std::string_view text) const;

  const std::string& text() const { return text_; }
  const std::vector<Token>& tokens() const { return tokens_; }
  bool has_recursive_wildcard() const { return has_recursive_wildcard_; }
  bool has_wildcard() const { return has_wildcard_; }

 private:
  std::string text_;
  std::vector<Token> tokens_;
  bool has_recursive_wildcard_ = false;
  bool has_wildcard_ = false;
};

}  // namespace host
