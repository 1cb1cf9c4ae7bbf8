/*
 * Trims, replaces, transcodes and escapes text, holding nothing between calls. The UTF-16
 * conversions work one code point at a time: Utf16FromUtf8 refuses malformed input, while
 * Utf8FromUtf16 substitutes and so has no failure to report. Hex output for HexEncode and
 * PercentEncode comes from AppendHex, and PercentDecode reads digits back through HexValue.
 * TrimSpace returns a view into its argument, so the caller's text must outlive the result.
 */
#include "base/text.h"

#include <cctype>
#include <cstring>

#include "base/format.h"

namespace quorvel {

std::string_view TrimSpace(std::string_view text) {
  constexpr const char* kBlanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(kBlanks);
  // Without this return, blank-only text would pass npos to substr, which throws.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  // Searching resumes after the inserted text; replacing "a" with "aa" would otherwise find its
  // own output and never end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string SystemErrorText(int error_number) {
  std::string text = std::strerror(error_number);
  // The cast to unsigned char matters: std::tolower is undefined for a negative char other than
  // EOF.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<std::u16string> Utf16FromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code = 0;
    // Smallest code point that needs this length; it exposes overlong forms such as C0 80, which
    // decodes to 0 but claims two bytes.
    char32_t minimum = 0;
    if (lead < 0x80) {
      length = 1, code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
      return Fail(Error::Plain(Sprintf("invalid UTF-8 at byte %d", i)));
    }
    // Checked before the loop below reads text[i + k], so a lead byte near the end cannot cause a
    // read past it.
    if (i + length > text.size())
      return Fail(Error::Plain(Sprintf("truncated UTF-8 at byte %d", i)));
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return Fail(Error::Plain(Sprintf("invalid UTF-8 at byte %d", i)));
      code = (code << 6) | (next & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return Fail(Error::Plain(Sprintf("invalid UTF-8 at byte %d", i)));
    }
    // Above the basic plane a code point takes two units: U+1F600 leaves 0xF600, giving 0xD800 +
    // 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
    i += length;
  }
  return out;
}

// A lone surrogate, which the server should never send, becomes U+FFFD.
std::string Utf8FromUtf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t code = text[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Reverses the split: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra ++i skips the second unit.
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

namespace {

// Returns -1 for a character that is no hex digit, which PercentDecode tests before it consumes
// anything.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void AppendHex(std::string& out, unsigned char byte, HexCase letters) {
  const std::string_view digits =
      letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[byte >> 4];
  out += digits[byte & 0x0F];
}

std::string HexEncode(std::string_view bytes, HexCase letters) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) AppendHex(out, static_cast<unsigned char>(c), letters);
  return out;
}

std::string PercentEncode(std::string_view text, std::string_view also_kept, BlankAs blank) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The 0x80 bound keeps bytes of multi-byte characters from matching also_kept. A blank listed
    // there is kept, because this test comes before the blank choice.
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' ||
                      (c < 0x80 && also_kept.find(ch) != std::string_view::npos);
    if (kept) {
      out += ch;
    } else if (c == ' ' && blank == BlankAs::kPlus) {
      out += '+';
    } else {
      out += '%';
      AppendHex(out, c, HexCase::kUpper);
    }
  }
  return out;
}

std::string PercentDecode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // One pass, so "%2541" yields "%41" and is not decoded again; likewise a '+' that came from
    // "%2B" stays a plus.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else if (plus_is_blank && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace quorvel
