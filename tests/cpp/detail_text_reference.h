// The "Key: value, Key: value" text of a detail object's JSON, by reading
// the JSON back: the reference the detail decoders' text form must equal.
#pragma once

#include <string>
#include <string_view>

namespace reference {

inline void append_detail_text(std::string& out, std::string_view json) {
    out.reserve(out.size() + json.size());
    size_t i = 0;
    const size_t n = json.size();
    auto skip_blanks = [&] {
        while (i < n && (json[i] == ' ' || json[i] == '\t' || json[i] == '\n' || json[i] == '\r')) ++i;
    };
    auto append_code_point = [&](unsigned cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    };
    // Appends the JSON string at i, unescaped; false when it is not one.
    auto read_string = [&]() -> bool {
        if (i >= n || json[i] != '"') return false;
        ++i;
        while (i < n && json[i] != '"') {
            const size_t run = json.find_first_of("\\\"", i);
            const size_t stop = run == std::string_view::npos ? n : run;
            out.append(json.data() + i, stop - i);
            i = stop;
            if (i >= n || json[i] == '"') break;
            if (++i >= n) return false;  // a backslash: its escape follows
            const char e = json[i++];
            switch (e) {
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'u': {
                    if (i + 4 > n) return false;
                    unsigned cp = 0;
                    for (int k = 0; k < 4; ++k) {
                        const char h = json[i++];
                        cp <<= 4;
                        if (h >= '0' && h <= '9') cp |= static_cast<unsigned>(h - '0');
                        else if (h >= 'a' && h <= 'f') cp |= static_cast<unsigned>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F') cp |= static_cast<unsigned>(h - 'A' + 10);
                        else return false;
                    }
                    append_code_point(cp);
                    break;
                }
                default: out.push_back(e); break;  // \" \\ \/
            }
        }
        if (i >= n) return false;
        ++i;
        return true;
    };
    skip_blanks();
    if (i >= n || json[i] != '{') return;
    ++i;
    bool first = true;
    while (true) {
        skip_blanks();
        if (i >= n || json[i] == '}') break;
        const size_t whole = out.size();  // where to cut back to if this member is broken
        if (!first) {
            if (json[i] != ',') break;
            ++i;
            skip_blanks();
            out.append(", ");
        }
        bool ok = read_string();
        if (ok) {
            skip_blanks();
            ok = i < n && json[i] == ':';
        }
        if (ok) {
            ++i;
            skip_blanks();
            out.append(": ");
            if (i < n && json[i] == '"') {
                ok = read_string();
            } else {
                const size_t start = i;
                while (i < n && json[i] != ',' && json[i] != '}' && json[i] != ' ') ++i;
                ok = i > start;
                out.append(json.data() + start, i - start);
            }
        }
        if (!ok) {
            out.resize(whole);
            break;
        }
        first = false;
    }
}

// The detail object is flat: keys are plain texts of the decoders, values
// are JSON strings (with the builder's escapes) or bare numbers. Anything
// else ends the rendering after the last whole member.
inline std::string detail_text(std::string_view json) {
    std::string out;
    append_detail_text(out, json);
    return out;
}

}  // namespace reference
