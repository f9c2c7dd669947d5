/*
 * Encodes bytes in two ways: one works byte by byte and leaves only printable ASCII, the other
 * asks utf8_sequence at each position and copies valid multi-byte characters through whole. Times
 * go through strftime in UTC, with the bare number as the fallback when the calendar cannot show
 * them.
 */
#include "display_text.hpp"

#include <cstdio>
#include <ctime>

#include "numbers.hpp"

namespace ostrel {

// `at` must be a valid index, since the lead byte is read first. For the bytes c3 a9 the lead
// gives length 2 and bits 3, and the second byte makes the code (3 << 6) | 0x29 = 0xe9.
std::size_t utf8_sequence(const std::string& text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    unsigned int code = 0;
    // 0xc0 and 0xc1 are left out because they could only begin overlong forms.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1fU;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0fU;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07U;
    } else {
        return 0;
    }
    // Checked before the loop, which would otherwise read past the end of a character cut short.
    if (text.size() - at < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xc0U) != 0x80) {
            return 0;
        }
        code = (code << 6) | (next & 0x3fU);
    }
    // No overlong form, no surrogate, nothing past U+10FFFF.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xd800 && code <= 0xdfff;
    return overlong || surrogate || code > 0x10ffff ? 0 : length;
}

const char* kind_name(file_kind kind) {
    switch (kind) {
        case file_kind::regular:
            return "a regular file";
        case file_kind::directory:
            return "a directory";
        case file_kind::fifo:
            return "a FIFO";
        case file_kind::socket:
            return "a socket";
        case file_kind::character_device:
        case file_kind::block_device:
            return "a device";
        case file_kind::link:
            return "a symbolic link";
        default:
            return "of an unknown kind";
    }
}

std::string escaped(const std::string& bytes) {
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            text += '\\';
            text += c;
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\t') {
            text += "\\t";
        } else if (c == '\r') {
            text += "\\r";
        } else if (byte < 0x20 || byte >= 0x7f) {
            char code[8];
            // Four characters and the final NUL, so 8 bytes are enough.
            static_cast<void>(std::snprintf(code, sizeof code, "\\x%02x", byte));
            text += code;
        } else {
            text += c;
        }
    }
    return text;
}

std::string json_string(const std::string& text) {
    std::string json = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        const std::size_t sequence = utf8_sequence(text, i);
        if (sequence > 1) {
            json.append(text, i, sequence);
            // The loop's own ++i steps over the last byte of the sequence.
            i += sequence - 1;
        } else if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            char code[8];
            static_cast<void>(std::snprintf(code, sizeof code, "\\u%04x", byte));
            json += code;
        } else {
            json += c;
        }
    }
    return json + "\"";
}

bool format_utc(std::int64_t ms, const char* format, std::string& text) {
    const auto seconds = static_cast<time_t>(ms / 1000);
    tm parts{};
    char formatted[64];
    // strftime gives 0 when the text does not fit the buffer, so a format whose result is longer
    // than 63 characters fails too.
    if (gmtime_r(&seconds, &parts) == nullptr ||
        std::strftime(formatted, sizeof formatted, format, &parts) == 0) {
        return false;
    }
    text = formatted;
    return true;
}

std::string format_wall_time(std::int64_t ms) {
    std::string text;
    return format_utc(ms, "%Y-%m-%d %H:%M:%S UTC", text) ? text
                                                         : decimal(ms) + " ms after the epoch";
}

}  // namespace ostrel
