// A strict JSON reader for tests (RFC 8259: one value, nothing after it, no trailing
// commas, strings of UTF-8 with their escapes), so that a test can check that a payload
// parses and look into it. Numbers are kept as their text.
#ifndef PLUGIN_HOST_TESTS_JSON_READER_H
#define PLUGIN_HOST_TESTS_JSON_READER_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Reads a JSON text by recursive descent into a tree of JsonValue nodes, whose kind tells which of
// the other fields is filled. ParseJson sets up one Reader holding the text and a single cursor;
// Value looks at the next character, hands strings, numbers and words to their own methods, and
// calls itself for what arrays and objects contain. A method that fails stores its reason and
// returns false, and its callers return at once without going on. Bytes from 0x80 up are copied
// unchecked, so a caller that cares about UTF-8 tests it separately.
struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a string's value, a number's digits
    std::vector<JsonValue> items;
    // Sorted by key, so the order in the text is not kept.
    std::map<std::string, JsonValue> members;

    bool Has(const std::string& key) const { return members.count(key) != 0; }
    // Throws std::out_of_range for a missing key, where a map's own operator[] would add one; ask
    // Has first when the key may be absent.
    const JsonValue& operator[](const std::string& key) const { return members.at(key); }
};

// Parses text as one JSON value; false with the offset of the fault in *error.
inline bool ParseJson(const std::string& text, JsonValue* out, std::string* error)
{
    struct Reader {
        const std::string& s;
        // The next character to read. It only moves forward and never passes s.size(), which
        // s.compare and s.substr rely on.
        size_t i = 0;
        std::string why;

        // Returns false so that a method can end with "return Fail(...)". The offset is the
        // cursor's, which may already be past the bad character.
        bool Fail(const char* what)
        {
            why = std::string(what) + " at offset " + std::to_string(i);
            return false;
        }
        void Blanks()
        {
            while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
                ++i;
        }
        bool Word(const char* word)
        {
            // compare() cuts its range at the end of the text, so "tr" is simply unequal. What
            // follows the word is left to the caller: "nullx" passes here and fails as text after
            // the value.
            std::string w(word);
            if (s.compare(i, w.size(), w) != 0) return Fail("bad literal");
            i += w.size();
            return true;
        }
        static void Utf8(uint32_t code, std::string* out)
        {
            // For e9 this takes the second branch: c0 | 3 = c3, then 80 | 29 = a9 (hex), the two
            // bytes of that letter.
            if (code < 0x80) {
                *out += (char)code;
            } else if (code < 0x800) {
                *out += (char)(0xC0 | (code >> 6));
                *out += (char)(0x80 | (code & 63));
            } else if (code < 0x10000) {
                *out += (char)(0xE0 | (code >> 12));
                *out += (char)(0x80 | ((code >> 6) & 63));
                *out += (char)(0x80 | (code & 63));
            } else {
                *out += (char)(0xF0 | (code >> 18));
                *out += (char)(0x80 | ((code >> 12) & 63));
                *out += (char)(0x80 | ((code >> 6) & 63));
                *out += (char)(0x80 | (code & 63));
            }
        }
        bool Hex4(uint32_t* code)
        {
            // Checked once up front, so the four reads below need no test of their own.
            if (i + 4 > s.size()) return Fail("short \\u escape");
            *code = 0;
            for (int k = 0; k < 4; ++k) {
                char c = s[i++];
                int v = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
                if (v < 0) return Fail("bad \\u escape");
                *code = *code * 16 + (uint32_t)v;
            }
            return true;
        }
        bool String(std::string* out)
        {
            if (i >= s.size() || s[i] != '"') return Fail("expected a string");
            ++i;
            while (true) {
                if (i >= s.size()) return Fail("unterminated string");
                // Unsigned, because where char is signed a byte from 0x80 up would be negative and
                // be taken for a control character below.
                unsigned char c = (unsigned char)s[i++];
                if (c == '"') return true;
                if (c < 0x20) return Fail("control character in a string");
                if (c != '\\') {
                    *out += (char)c;
                    continue;
                }
                if (i >= s.size()) return Fail("unterminated escape");
                char e = s[i++];
                switch (e) {
                case '"': *out += '"'; break;
                case '\\': *out += '\\'; break;
                case '/': *out += '/'; break;
                case 'b': *out += '\b'; break;
                case 'f': *out += '\f'; break;
                case 'n': *out += '\n'; break;
                case 'r': *out += '\r'; break;
                case 't': *out += '\t'; break;
                case 'u': {
                    uint32_t code = 0;
                    if (!Hex4(&code)) return false;
                    // A code point above FFFF comes as two escapes, high half first, and is joined
                    // before encoding. D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600 (hex).
                    if (code >= 0xD800 && code < 0xDC00) {
                        uint32_t low = 0;
                        if (s.compare(i, 2, "\\u") != 0) return Fail("lone surrogate");
                        i += 2;
                        // A second escape with bad digits ends here too, and this reason replaces
                        // the one from Hex4.
                        if (!Hex4(&low) || low < 0xDC00 || low > 0xDFFF)
                            return Fail("bad surrogate pair");
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code >= 0xDC00 && code < 0xE000) {
                        // A low half with no high half before it stands for no character.
                        return Fail("lone surrogate");
                    }
                    Utf8(code, out);
                    break;
                }
                default: return Fail("bad escape");
                }
            }
        }
        bool Number(std::string* out)
        {
            size_t start = i;
            if (i < s.size() && s[i] == '-') ++i;
            auto digits = [&] {
                size_t from = i;
                while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
                return i > from;
            };
            // A leading 0 stands alone: "01" is read as "0", and the 1 left over is refused by the
            // caller.
            if (i < s.size() && s[i] == '0') ++i;
            else if (!digits()) return Fail("bad number");
            if (i < s.size() && s[i] == '.') {
                ++i;
                // JSON wants a digit after the point, so "1." fails here; the exponent follows the
                // same rule.
                if (!digits()) return Fail("bad fraction");
            }
            if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
                ++i;
                if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
                if (!digits()) return Fail("bad exponent");
            }
            *out = s.substr(start, i - start);
            return true;
        }
        bool Value(JsonValue* v, int depth)
        {
            // Bounds the recursion so that deep nesting gives an error, not a stack overflow. The
            // outermost value has depth 0, so one inside 65 containers is refused.
            if (depth > 64) return Fail("nested too deeply");
            Blanks();
            if (i >= s.size()) return Fail("expected a value");
            char c = s[i];
            if (c == '{') {
                v->kind = JsonValue::Kind::Object;
                ++i;
                Blanks();
                // Steps over the brace and returns true. The empty object is handled before the
                // loop, which insists on a key.
                if (i < s.size() && s[i] == '}') return ++i, true;
                while (true) {
                    Blanks();
                    std::string key;
                    if (!String(&key)) return false;
                    // Must come before members[key] below, which creates the entry. A repeated key
                    // is an error here, so no value is silently lost.
                    if (v->members.count(key)) return Fail("duplicate key");
                    Blanks();
                    if (i >= s.size() || s[i] != ':') return Fail("expected ':'");
                    ++i;
                    if (!Value(&v->members[key], depth + 1)) return false;
                    Blanks();
                    if (i < s.size() && s[i] == ',') {
                        ++i;
                        // After a comma the loop wants another key, so {"a":1,} fails with
                        // "expected a string".
                        continue;
                    }
                    if (i < s.size() && s[i] == '}') return ++i, true;
                    return Fail("expected ',' or '}'");
                }
            }
            if (c == '[') {
                v->kind = JsonValue::Kind::Array;
                ++i;
                Blanks();
                if (i < s.size() && s[i] == ']') return ++i, true;
                while (true) {
                    // The element is added first and filled in place. The pointer stays valid,
                    // since the nested call grows only the element's own lists. In [1,] the ']'
                    // after the comma reaches Number and fails as a bad number.
                    v->items.emplace_back();
                    if (!Value(&v->items.back(), depth + 1)) return false;
                    Blanks();
                    if (i < s.size() && s[i] == ',') {
                        ++i;
                        continue;
                    }
                    if (i < s.size() && s[i] == ']') return ++i, true;
                    return Fail("expected ',' or ']'");
                }
            }
            if (c == '"') return v->kind = JsonValue::Kind::String, String(&v->text);
            if (c == 't') return v->kind = JsonValue::Kind::Bool, v->boolean = true, Word("true");
            if (c == 'f') return v->kind = JsonValue::Kind::Bool, Word("false");
            // Needs no kind: a new JsonValue is Null already.
            if (c == 'n') return Word("null");
            // Takes each remaining character, so stray text such as "x" is reported as a bad
            // number.
            return v->kind = JsonValue::Kind::Number, Number(&v->text);
        }
    } reader{text, 0, std::string()};
    // Filled apart from *out, which keeps its old content when the parse fails.
    JsonValue value;
    if (!reader.Value(&value, 0)) return *error = reader.why, false;
    // Blanks after the value are allowed, such as a final newline; anything else there is an
    // error.
    reader.Blanks();
    if (reader.i != text.size()) return *error = "text after the value", false;
    *out = value;
    return true;
}

#endif  // PLUGIN_HOST_TESTS_JSON_READER_H
