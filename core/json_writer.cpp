/*
 * Serialises a JSON document by walking it recursively and appending to one string. Strings are
 * escaped here instead of by the library, so the ASCII-only choice and malformed UTF-8 are handled
 * in one place, for keys and values alike. Numbers may be overridden by the format's callback;
 * other scalars use the library's own text.
 */
#include "core/json_writer.h"

#include "core/text.h"

namespace wvl {

namespace {

// Takes one UTF-16 unit, at most 0xFFFF, and hands its high byte over first: 0xE9 goes as the
// bytes 00 and E9.
void append_u_escape(std::string& out, unsigned unit) {
    const char bytes[] = {static_cast<char>((unit >> 8) & 0xFF), static_cast<char>(unit & 0xFF)};
    out += "\\u";
    out += to_hex(std::string_view(bytes, 2));
}

// Decodes one UTF-8 sequence at text[i]; returns U+FFFD and advances one byte
// on a malformed sequence.
char32_t next_code_point(std::string_view text, size_t& i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    // The lead byte's top bits give the length: 0xC3 is 110xxxxx, so 2. A stray continuation byte
    // such as 0x80 gives 0.
    int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // The bounds test comes before any continuation byte is read, so a sequence cut off by the end
    // of the text counts as malformed.
    if (length == 0 || i + length > text.size()) {
        ++i;
        return 0xFFFD;
    }
    // The mask keeps the lead's payload bits: for length 2, 0x7F >> 2 is 0x1F, so C3 A9 gives 3,
    // then 3 << 6 | 0x29 = 0xE9.
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            // Moves past the lead only, so the byte that broke the sequence is looked at again as
            // a possible start of its own.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    i += length;
    return cp;
}

void append_string(std::string& out, std::string_view text, bool ascii_only) {
    out += '"';
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // Bytes are copied unchanged in this mode, malformed ones included; only the ASCII
            // mode decodes, and so puts U+FFFD in their place.
            if (!ascii_only) {
                out += static_cast<char>(c);
                ++i;
                continue;
            }
            char32_t cp = next_code_point(text, i);
            if (cp >= 0x10000) {
                // Beyond 16 bits a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, whose
                // upper bits 0x3D give D83D and lower ten bits 0x200 give DE00.
                cp -= 0x10000;
                append_u_escape(out, 0xD800 + (cp >> 10));
                append_u_escape(out, 0xDC00 + (cp & 0x3FF));
            } else {
                append_u_escape(out, cp);
            }
            continue;
        }
        ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Control characters without a short form must be escaped in JSON; DEL need not
                // be, and is escaped only in ASCII mode.
                if (c < 0x20 || (ascii_only && c == 0x7F)) append_u_escape(out, c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
}

// Keeps a reference to the format, which must outlive the writer. take moves the text out, so it
// is called once, at the end.
class Writer {
public:
    explicit Writer(const JsonFormat& format) : _format(format) {}

    // The key serves only the number callback; it is empty for array elements and for the root.
    void write(const Json& value, std::string_view key, int depth) {
        switch (value.type()) {
            case Json::value_t::object: write_container(value, depth, '{', '}', true); break;
            case Json::value_t::array: write_container(value, depth, '[', ']', false); break;
            case Json::value_t::string:
                append_string(_out, value.get_ref<const std::string&>(), _format.ascii_only);
                break;
            case Json::value_t::number_integer:
            case Json::value_t::number_unsigned:
            case Json::value_t::number_float:
                if (_format.number_text) {
                    if (auto text = _format.number_text(key, value)) {
                        _out += *text;
                        break;
                    }
                }
                _out += value.dump();
                break;
            default: _out += value.dump(); break;  // null, true, false
        }
    }

    std::string take() { return std::move(_out); }

private:
    // Called only for an indent of zero or more, as a negative one would turn huge in the cast.
    // Indent 2 at depth 3 gives 6 spaces.
    void line_break(int depth) {
        _out += _format.newline;
        _out.append(static_cast<size_t>(depth) * static_cast<size_t>(_format.indent), ' ');
    }

    void write_container(const Json& value, int depth, char open, char close, bool is_object) {
        _out += open;
        // An empty container stays {} or [] even when indented, with no line break inside.
        if (value.empty()) {
            _out += close;
            return;
        }
        const bool indented = _format.indent >= 0;
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            // When indented, the line break follows the comma, so a space there would be left
            // trailing.
            if (!first) _out += indented ? "," : ", ";
            first = false;
            if (indented) line_break(depth + 1);
            if (is_object) {
                append_string(_out, it.key(), _format.ascii_only);
                _out += ": ";
                write(it.value(), it.key(), depth + 1);
            } else {
                write(*it, {}, depth + 1);
            }
        }
        if (indented) line_break(depth);
        _out += close;
    }

    const JsonFormat& _format;
    std::string _out;
};

}  // namespace

void append_json_string(std::string& out, std::string_view text, bool ascii_only) {
    append_string(out, text, ascii_only);
}

std::string write_json(const Json& value, const JsonFormat& format) {
    Writer writer(format);
    writer.write(value, {}, 0);
    return writer.take();
}

}  // namespace wvl
