#include "support/text.hpp"

#include <cstdint>

namespace kestrimond {

namespace {

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// One step of the decoder: the code point that starts at a position and the number of bytes it takes. An
// invalid sequence yields `valid == false` and the length of its maximal subpart (at least one byte), so the
// caller replaces exactly that subpart with one U+FFFD and goes on after it.
struct DecodeStep {
    char32_t code_point;
    std::size_t length;
    bool valid;
};

DecodeStep decode_at(std::string_view bytes, std::size_t pos)
{
    auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte_at(pos);
    if (lead < 0x80)
        return {lead, 1, true};

    // The second byte has a narrower range after some lead bytes: that range is what rules out overlong
    // forms (E0, F0), the surrogates (ED) and code points above U+10FFFF (F4).
    std::size_t needed = 0;
    char32_t code_point = 0;
    std::uint8_t lower = 0x80;
    std::uint8_t upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        code_point = lead & 0x0F;
        if (lead == 0xE0)
            lower = 0xA0;
        else if (lead == 0xED)
            upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        code_point = lead & 0x07;
        if (lead == 0xF0)
            lower = 0x90;
        else if (lead == 0xF4)
            upper = 0x8F;
    } else {
        return {REPLACEMENT_CHARACTER, 1, false};
    }

    std::size_t length = 1;
    for (std::size_t seen = 0; seen < needed; ++seen) {
        if (pos + length >= bytes.size())
            return {REPLACEMENT_CHARACTER, length, false};
        const std::uint8_t next = byte_at(pos + length);
        if (next < lower || next > upper)
            return {REPLACEMENT_CHARACTER, length, false};
        code_point = (code_point << 6) | (next & 0x3F);
        ++length;
        lower = 0x80;
        upper = 0xBF;
    }
    return {code_point, length, true};
}

void append_utf8(std::string& out, char32_t code_point)
{
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

bool is_continuation_byte(char byte)
{
    return (static_cast<std::uint8_t>(byte) & 0xC0) == 0x80;
}

// The start of the code point that ends at `end` in valid UTF-8.
std::size_t previous_code_point_start(std::string_view text, std::size_t end)
{
    std::size_t start = end - 1;
    while (start > 0 && is_continuation_byte(text[start]))
        --start;
    return start;
}

// The trimmed range of text that is known to be valid UTF-8.
std::string_view trim_valid(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        const DecodeStep step = decode_at(text, begin);
        if (!is_unicode_white_space(step.code_point))
            break;
        begin += step.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = previous_code_point_start(text, end);
        if (!is_unicode_white_space(decode_at(text, start).code_point))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// The first `max_chars` code points of text that is known to be valid UTF-8.
std::string_view take_valid(std::string_view text, std::size_t max_chars)
{
    std::size_t end = 0;
    for (std::size_t taken = 0; taken < max_chars && end < text.size(); ++taken)
        end += decode_at(text, end).length;
    return text.substr(0, end);
}

} // namespace

std::string decode_utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const DecodeStep step = decode_at(bytes, pos);
        if (step.valid)
            out.append(bytes.substr(pos, step.length));
        else
            append_utf8(out, REPLACEMENT_CHARACTER);
        pos += step.length;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes)
{
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const DecodeStep step = decode_at(bytes, pos);
        if (!step.valid)
            return false;
        pos += step.length;
    }
    return true;
}

bool is_unicode_white_space(char32_t code_point)
{
    switch (code_point) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return code_point >= 0x2000 && code_point <= 0x200A;
    }
}

std::string trim_unicode(std::string_view text)
{
    return std::string(trim_valid(decode_utf8_lossy(text)));
}

std::string take_chars(std::string_view text, std::size_t max_chars)
{
    return std::string(take_valid(decode_utf8_lossy(text), max_chars));
}

std::optional<std::string> clean_text(std::string_view text, std::size_t max_chars)
{
    const std::string decoded = decode_utf8_lossy(text);
    const std::string_view cleaned = take_valid(trim_valid(decoded), max_chars);
    if (cleaned.empty())
        return std::nullopt;
    return std::string(cleaned);
}

std::optional<std::string> clean_text(const std::optional<std::string>& text, std::size_t max_chars)
{
    if (!text)
        return std::nullopt;
    return clean_text(std::string_view(*text), max_chars);
}

std::optional<std::string> clean_text(const std::string& text, std::size_t max_chars)
{
    return clean_text(std::string_view(text), max_chars);
}

std::optional<std::string> clean_text(const char* text, std::size_t max_chars)
{
    return clean_text(std::string_view(text), max_chars);
}

std::string mask_code(std::string_view code)
{
    const std::string decoded = decode_utf8_lossy(code);
    std::size_t start = decoded.size();
    for (int kept = 0; kept < 2 && start > 0; ++kept)
        start = previous_code_point_start(decoded, start);
    return "***" + decoded.substr(start);
}

} // namespace kestrimond
