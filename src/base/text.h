// Small text helpers shared by the layers.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel {

// The text without white space at either end.
std::string_view TrimSpace(std::string_view text);

enum class HexCase { kLower, kUpper };

// Appends the two hexadecimal digits of `byte`, high half first.
void AppendHex(std::string& out, unsigned char byte, HexCase letters = HexCase::kLower);
// Two hexadecimal digits for each byte of `bytes`.
std::string HexEncode(std::string_view bytes, HexCase letters = HexCase::kLower);

// What a blank becomes in PercentEncode: "%20", or "+" as in a form or query.
enum class BlankAs { kPercent, kPlus };

// ASCII letters and digits, "-._~" and the ASCII characters of `also_kept` stay as they are; a
// blank becomes what `blank` says; every other byte is written %XX with upper-case digits.
std::string PercentEncode(std::string_view text, std::string_view also_kept = {},
                          BlankAs blank = BlankAs::kPercent);

// "%41" becomes "A" (and "+" a blank when `plus_is_blank`, as in a query); a '%' without two
// hexadecimal digits after it stays as written.
std::string PercentDecode(std::string_view text, bool plus_is_blank = false);

// `text` with every occurrence of `from` replaced by `to`, left to right; what `to` brings in is
// not searched again. An empty `from` changes nothing.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to);

// The system's description of an error number, starting in lower case ("address already in use")
// so that it reads well inside a longer message.
std::string SystemErrorText(int error_number);

// UTF-8 to UTF-16; text that is not valid UTF-8 is refused with the byte offset where it breaks.
Result<std::u16string> Utf16FromUtf8(std::string_view text);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf8FromUtf16(std::u16string_view text);

}  // namespace quorvel
