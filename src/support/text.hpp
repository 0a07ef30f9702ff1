#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrimond {

// Decodes bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);
// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);
// Removes Unicode white space at both ends (the input is decoded lossily first).
std::string trim_unicode(std::string_view text);
// The first `max_chars` code points of the text (no trim).
std::string take_chars(std::string_view text, std::size_t max_chars);
// Trims Unicode white space at both ends, then keeps the first `max_chars` code points, with no second trim
// after the cut. An empty result is nullopt.
std::optional<std::string> clean_text(std::string_view text, std::size_t max_chars);
// The same, for a value that may be absent.
std::optional<std::string> clean_text(const std::optional<std::string>& text, std::size_t max_chars);
// The same again: without these two, a std::string or a literal would match both forms above.
std::optional<std::string> clean_text(const std::string& text, std::size_t max_chars);
std::optional<std::string> clean_text(const char* text, std::size_t max_chars);
// The last two characters of a pairing code behind "***" (the whole code when it is shorter).
std::string mask_code(std::string_view code);

} // namespace kestrimond
