/*
 * Turns two JSON texts, a device index and a table of npm packages, into structs, or into one
 * error with a line and column. parse_whole makes a Reader for the text, runs the chosen read
 * method and then requires the text to end. The record and container readers handle brackets,
 * commas and keys and call back for each value; a callback reads exactly one value from the shared
 * position. A false return means that an error has been recorded, and callers pass it straight up;
 * the first error recorded is the one reported.
 */
#include "velmora/assets/catalogue.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>
#include <span>

#include "velmora/base/text.hpp"

namespace velmora::assets {
namespace {

// A position-tracking reader over the whole body. Syntax errors carry the position where
// they are found; errors about the content (types, missing or repeated fields, lengths) get
// theirs when the value that contains them has been closed, so the column points past it.
class Reader {
  public:
    // Keeps a view, not a copy, so the text must outlive the reader.
    explicit Reader(std::string_view text) : s_(text) {}

    // --- error state ---
    bool failed() const { return error_.has_value(); }
    // Call it only after a read has returned false: error_ is dereferenced without a test and
    // moved out.
    JsonError take_error() {
        fix_position();
        return std::move(*error_);
    }

    // --- the records ---
    bool read_index(Index& out);
    bool read_npm_routes(NpmRoutes& out);
    // White space after the value is accepted; a further byte of another kind is an error.
    bool end() {
        if (parse_ws() >= 0) return peek_error("trailing characters");
        return true;
    }

  private:
    // Only the member that matches `kind` is set. I64 is used for negative numbers alone, so a
    // plain 5 arrives as U64.
    struct Number {
        enum class Kind { U64, I64, F64 } kind = Kind::U64;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
    };

    // The cast keeps bytes from 0x80 up positive; as a signed char, 0xFF would be mistaken for the
    // -1 that means end of input.
    int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
    void eat() { ++i_; }
    int next() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : -1; }
    // Returns the byte it stopped at, still unread, or -1 at the end, so callers can branch on the
    // result without another peek.
    int parse_ws() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
            ++i_;
        }
        return peek();
    }

    // Lines count from 1, and the column is the number of bytes, not characters, between the last
    // newline and `at`. The scan from the start is affordable because it runs for the first error
    // only; later ones return at once.
    void set_error(std::string message, std::size_t at) {
        if (error_) return;
        JsonError e{std::move(message), 1, 0};
        for (std::size_t k = 0; k < at && k < s_.size(); ++k) {
            if (s_[k] == '\n') {
                ++e.line;
                e.column = 0;
            } else {
                ++e.column;
            }
        }
        error_ = std::move(e);
        positioned_ = true;
    }
    // For a byte that has already been consumed: i_ is past it, so the column counts it. Returning
    // false lets callers write `return error(...)`.
    bool error(std::string message) {
        set_error(std::move(message), i_);
        return false;
    }
    bool peek_error(std::string message) {
        set_error(std::move(message), std::min(i_ + 1, s_.size()));
        return false;
    }
    // Records the message without a position. The close_seq or close_map call that follows, or an
    // explicit fix_position, fills it in from where the reader stands by then.
    bool custom(std::string message) {
        if (!error_) {
            error_ = JsonError{std::move(message), 0, 0};
            positioned_ = false;
        }
        return false;
    }
    // The error has to be cleared before it is set again, because set_error ignores a call while
    // one is present. An error that already has its position is left alone, so enclosing
    // containers can call this again without moving it.
    void fix_position() {
        if (error_ && !positioned_) {
            std::string message = std::move(error_->message);
            error_.reset();
            set_error(std::move(message), i_);
        }
    }

    // Starting from 128, this lets 127 containers nest and refuses the 128th, which bounds the
    // recursion of the typed readers. A refused call is not paired with leave(); the parse is over
    // by then. ignore_value does not count here.
    bool enter() {
        if (--depth_ == 0) return peek_error("recursion limit exceeded");
        return true;
    }
    void leave() { ++depth_; }

    // --- lexical pieces ---
    bool parse_ident(std::string_view rest) {
        // The caller has consumed the first letter and passes the rest, "ull" for null. A wrong
        // byte is consumed before it is compared, so the reported column includes it.
        for (const char expected : rest) {
            const int c = next();
            if (c < 0) return error("EOF while parsing a value");
            if (c != static_cast<unsigned char>(expected)) return error("expected ident");
        }
        return true;
    }

    bool decode_hex(std::uint16_t& out) {
        // The subtraction cannot wrap because i_ never passes the end. With fewer than four bytes
        // left, the reader jumps to the end so that the error points there.
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            return error("EOF while parsing a string");
        }
        std::uint16_t v = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_ + k];
            int d = -1;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            // A bad digit is only noted; all four bytes are consumed first, so the error points
            // past the whole group.
            if (d < 0) ok = false;
            v = static_cast<std::uint16_t>((v << 4) | (d < 0 ? 0 : d));
        }
        i_ += 4;
        if (!ok) return error("invalid escape");
        out = v;
        return true;
    }

    // Encodes one code point in one to four bytes: 0xE9 becomes 0xC3 0xA9. Surrogate halves are
    // not refused here, so callers must have paired or rejected them.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // After the opening quote. `out` null: validate and skip only.
    bool parse_str(std::string* out) {
        // `start` marks the beginning of the run not yet copied. Plain bytes are appended a run at
        // a time, at an escape or at the closing quote, and the run restarts after each escape.
        // Text is appended to `out`, so callers pass it in empty.
        std::size_t start = i_;
        for (;;) {
            while (i_ < s_.size()) {
                const unsigned char c = static_cast<unsigned char>(s_[i_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++i_;
            }
            if (i_ == s_.size()) return error("EOF while parsing a string");
            const char c = s_[i_];
            if (c == '"') {
                if (out) out->append(s_.substr(start, i_ - start));
                ++i_;
                // Bytes from 0x80 up pass through the scan unexamined; the finished string is
                // checked once as a whole. Skipped strings do not get this check.
                if (out && !base::is_valid_utf8(*out)) return error("invalid unicode code point");
                return true;
            }
            if (c == '\\') {
                if (out) out->append(s_.substr(start, i_ - start));
                ++i_;
                if (!parse_escape(out)) return false;
                start = i_;
                continue;
            }
            // Step past the control character first, so that the column includes it.
            ++i_;
            return error("control character (\\u0000-\\u001F) found while parsing a string");
        }
    }

    bool parse_escape(std::string* out) {
        const int c = next();
        if (c < 0) return error("EOF while parsing a string");
        char simple = 0;
        switch (c) {
            case '"':
                simple = '"';
                break;
            case '\\':
                simple = '\\';
                break;
            case '/':
                simple = '/';
                break;
            case 'b':
                simple = '\b';
                break;
            case 'f':
                simple = '\f';
                break;
            case 'n':
                simple = '\n';
                break;
            case 'r':
                simple = '\r';
                break;
            case 't':
                simple = '\t';
                break;
            case 'u':
                break;
            default:
                return error("invalid escape");
        }
        if (c != 'u') {
            if (out) *out += simple;
            return true;
        }
        std::uint16_t n1 = 0;
        if (!decode_hex(n1)) return false;
        if (!out) return true;  // skipped strings are not checked for pairing
        // A low surrogate cannot come first, and a high one must be followed by a low one.
        // Everything else in the 16-bit range is a code point by itself.
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error("lone leading surrogate in hex escape");
        if (n1 < 0xD800 || n1 > 0xDBFF) {
            append_utf8(*out, n1);
            return true;
        }
        // The second escape must follow directly. Each byte is consumed before it is compared, so
        // a mismatch is reported just past the offending byte.
        for (const char expected : {'\\', 'u'}) {
            const int p = peek();
            if (p < 0) return error("EOF while parsing a string");
            eat();
            if (p != expected) return error("unexpected end of hex escape");
        }
        std::uint16_t n2 = 0;
        if (!decode_hex(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
        append_utf8(*out,
                    ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        return true;
    }

    // After a '-' for negative numbers; at the first digit otherwise.
    bool parse_integer(bool positive, Number& out) {
        // Start of the whole number, including a minus sign the caller has just consumed, so that
        // parse_float_tail can convert the full text again from there.
        const std::size_t start = positive ? i_ : i_ - 1;
        const int c = next();
        if (c < 0) return error("EOF while parsing a value");
        std::uint64_t significand = 0;
        if (c == '0') {
            // JSON allows no leading zeros: 0 and 0.5 pass, 01 is refused.
            const int p = peek();
            if (p >= '0' && p <= '9') return peek_error("invalid number");
        } else if (c >= '1' && c <= '9') {
            significand = static_cast<std::uint64_t>(c - '0');
            for (;;) {
                const int p = peek();
                if (p < '0' || p > '9') break;
                const auto digit = static_cast<std::uint64_t>(p - '0');
                // Tests significand * 10 + digit for overflow before computing it. After
                // 1844674407370955161, a digit 5 still fits and gives UINT64_MAX, while a 6
                // exceeds the limit and turns the number into a float.
                if (significand > (UINT64_MAX - digit) / 10) {
                    // Too long for an integer: read the rest as a float.
                    while (peek() >= '0' && peek() <= '9') eat();
                    return parse_float_tail(start, out);
                }
                eat();
                significand = significand * 10 + digit;
            }
        } else {
            return error("invalid number");
        }
        const int p = peek();
        if (p == '.' || p == 'e' || p == 'E') return parse_float_tail(start, out);
        if (positive) {
            out.kind = Number::Kind::U64;
            out.u = significand;
        } else {
            // The negation wraps modulo 2^64, and its sign shows whether the result fits. 5 gives
            // -5 and 2^63 gives the smallest i64; 2^63 + 1 wraps to a positive value, and 0 stays
            // 0, so both take the float branch.
            const auto neg = static_cast<std::int64_t>(0 - significand);
            if (neg >= 0) {  // -0 and magnitudes beyond i64 become floats
                out.kind = Number::Kind::F64;
                out.f = -static_cast<double>(significand);
            } else {
                out.kind = Number::Kind::I64;
                out.i = neg;
            }
        }
        return true;
    }

    // Takes over at a '.', an exponent or the end of an overlong run of digits. It checks the form
    // by hand first, since a dot or an exponent mark needs at least one digit after it, then
    // converts everything from `start` in one go.
    bool parse_float_tail(std::size_t start, Number& out) {
        if (peek() == '.') {
            eat();
            bool digit = false;
            while (peek() >= '0' && peek() <= '9') {
                eat();
                digit = true;
            }
            if (!digit) {
                if (peek() >= 0) return peek_error("invalid number");
                return peek_error("EOF while parsing a value");
            }
        }
        bool negative_exponent = false;
        if (peek() == 'e' || peek() == 'E') {
            eat();
            if (peek() == '+' || peek() == '-') {
                negative_exponent = peek() == '-';
                eat();
            }
            const int c = next();
            if (c < 0) return error("EOF while parsing a value");
            if (c < '0' || c > '9') return error("invalid number");
            while (peek() >= '0' && peek() <= '9') eat();
        }
        const std::string_view lexeme = s_.substr(start, i_ - start);
        double value = 0;
        const char* first = lexeme.data();
        // The sign is taken off here and put back at the end, so -1e-400 comes out as -0.0.
        const bool negative = !lexeme.empty() && lexeme.front() == '-';
        if (negative) ++first;
        const auto [ptr, ec] = std::from_chars(first, lexeme.data() + lexeme.size(), value);
        (void)ptr;
        // from_chars gives the same code for overflow and underflow and leaves `value` unset by
        // the text, so the sign of the exponent decides: 1e400 is refused, 1e-400 becomes 0.
        if (ec == std::errc::result_out_of_range) {
            // A skipped number is only checked for its form, not its range.
            if (!negative_exponent && !skipping_) return error("number out of range");
            value = 0;  // underflow rounds to zero
        } else if (ec != std::errc()) {
            return error("invalid number");
        }
        out.kind = Number::Kind::F64;
        out.f = negative ? -value : value;
        return true;
    }

    // `f` must be finite, as the numbers built by this reader are; infinity has no exponent to
    // find. 1.5 stays "1.5", 1e3 becomes "1000.0" and 0.025, written as 2.5e-02, becomes "0.", one
    // zero and then "25".
    static std::string float_text(double f) {
        // Shortest round-trip digits, written without an exponent and with a decimal point.
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
        std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
        std::string out;
        if (sci.front() == '-') {
            out += '-';
            sci.remove_prefix(1);
        }
        const std::size_t e = sci.find('e');
        std::string digits;
        for (const char c : sci.substr(0, e))
            if (c != '.') digits += c;
        int exponent = 0;
        // from_chars does not accept a leading plus sign, so it is stepped over; a minus is left
        // for it to read.
        std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                        exponent);
        if (exponent >= 0) {
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            // The digits end before the decimal point does: pad with zeros up to it and add ".0",
            // so that the text still reads as a float.
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, int_len);
                out += '.';
                out += digits.substr(int_len);
            }
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        }
        return out;
    }

    static std::string unexpected_number(const Number& n) {
        switch (n.kind) {
            case Number::Kind::U64:
                return fmt::format("integer `{}`", n.u);
            case Number::Kind::I64:
                return fmt::format("integer `{}`", n.i);
            case Number::Kind::F64:
                return fmt::format("floating point `{}`", float_text(n.f));
        }
        return {};
    }

    // The error for a value of the wrong kind where `expected` was wanted.
    bool peek_invalid_type(std::string_view expected) {
        // Scalars are read in full so that the message can quote them, and a syntax error inside
        // one is reported in place of the type error. Brackets are only peeked at, so the contents
        // of a wrong array or object are never read.
        std::string unexpected;
        switch (peek()) {
            case 'n':
                eat();
                if (!parse_ident("ull")) return false;
                unexpected = "null";
                break;
            case 't':
                eat();
                if (!parse_ident("rue")) return false;
                unexpected = "boolean `true`";
                break;
            case 'f':
                eat();
                if (!parse_ident("alse")) return false;
                unexpected = "boolean `false`";
                break;
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9': {
                const bool positive = peek() != '-';
                if (!positive) eat();
                Number n;
                if (!parse_integer(positive, n)) return false;
                unexpected = unexpected_number(n);
                break;
            }
            case '"': {
                eat();
                std::string text;
                if (!parse_str(&text)) return false;
                unexpected = "string " + base::debug_quoted(text);
                break;
            }
            case '[':
                unexpected = "sequence";
                break;
            case '{':
                unexpected = "map";
                break;
            default:
                return peek_error("expected value");
        }
        // The position is fixed here, right after the scalar, not when the container closes. A 7
        // where a string is wanted gives "invalid type: integer `7`, expected a string".
        custom(fmt::format("invalid type: {}, expected {}", unexpected, expected));
        fix_position();
        return false;
    }

    // --- skipping values of unknown keys (iterative: depth costs no stack) ---
    bool ignore_number() {
        const bool positive = peek() != '-';
        if (!positive) eat();
        Number n;
        // Tells parse_float_tail to let an overflow such as 1e400 pass. It is reset on failure as
        // well as on success, before the result is returned.
        skipping_ = true;
        const bool ok = parse_integer(positive, n);
        skipping_ = false;
        return ok;
    }

    // Checks one value of whatever kind and drops it. Each pass of the outer loop reads a scalar
    // or an opening bracket; the inner loop then closes finished containers and moves on to the
    // next element. For [1,{"a":2}] the '[' is pushed when '{' opens and popped when '}' closes,
    // and the last ']' finds the stack empty and ends the call.
    bool ignore_value() {
        // `stack` holds the open brackets outside `enclosing`; 0 stands for none.
        std::vector<char> stack;
        char enclosing = 0;
        for (;;) {
            const int peeked = parse_ws();
            if (peeked < 0) return peek_error("EOF while parsing a value");
            char frame = 0;
            switch (peeked) {
                case 'n':
                    eat();
                    if (!parse_ident("ull")) return false;
                    break;
                case 't':
                    eat();
                    if (!parse_ident("rue")) return false;
                    break;
                case 'f':
                    eat();
                    if (!parse_ident("alse")) return false;
                    break;
                case '"':
                    eat();
                    if (!parse_str(nullptr)) return false;
                    break;
                case '[':
                case '{':
                    // A nested container opens: the one around it goes on the stack until the new
                    // one has been closed.
                    if (enclosing != 0) stack.push_back(enclosing);
                    enclosing = 0;
                    eat();
                    frame = static_cast<char>(peeked);
                    break;
                default:
                    if (peeked == '-' || (peeked >= '0' && peeked <= '9')) {
                        if (!ignore_number()) return false;
                        break;
                    }
                    return peek_error("expected value");
            }
            // Stays false right after an opening bracket, where only the closing bracket or a
            // first element may follow; a comma is valid only once a value has been read.
            bool accept_comma = false;
            char current = 0;
            if (frame != 0) {
                current = frame;
            } else if (enclosing != 0) {
                accept_comma = true;
                current = enclosing;
                enclosing = 0;
            } else if (!stack.empty()) {
                accept_comma = true;
                current = stack.back();
                stack.pop_back();
            } else {
                return true;
            }
            for (;;) {
                const int c = parse_ws();
                if (c == ',' && accept_comma) {
                    eat();
                    break;
                }
                if ((c == ']' && current == '[') || (c == '}' && current == '{')) {
                    eat();
                    // An empty stack means that the outermost container was just closed. Otherwise
                    // the closed container was itself a value of its parent, so the parent becomes
                    // current and may take a comma.
                    if (stack.empty()) return true;
                    current = stack.back();
                    stack.pop_back();
                    accept_comma = true;
                    continue;
                }
                if (c < 0)
                    return peek_error(current == '[' ? "EOF while parsing a list"
                                                     : "EOF while parsing an object");
                if (accept_comma)
                    return peek_error(current == '[' ? "expected `,` or `]`"
                                                     : "expected `,` or `}`");
                break;
            }
            // In an object, the key and colon are consumed here, so the next pass of the outer
            // loop starts at the value. Keys are not kept, so repeated ones go unnoticed.
            if (current == '{') {
                const int c = parse_ws();
                if (c == '"') {
                    eat();
                } else if (c < 0) {
                    return peek_error("EOF while parsing an object");
                } else {
                    return peek_error("key must be a string");
                }
                if (!parse_str(nullptr)) return false;
                const int colon = parse_ws();
                if (colon == ':') {
                    eat();
                } else if (colon < 0) {
                    return peek_error("EOF while parsing an object");
                } else {
                    return peek_error("expected `:`");
                }
            }
            if (enclosing != 0) stack.push_back(enclosing);
            enclosing = current;
        }
    }

    // --- containers ---
    // One step of an array: `has` false at the closing bracket (left unread).
    bool next_element(bool& first, bool& has) {
        // The bracket is tested before the comma and stays unread for close_seq. A repeated call
        // at the end gives the same answer, which read_record relies on when several trailing
        // fields are absent.
        int c = parse_ws();
        if (c == ']') {
            has = false;
            return true;
        }
        if (c == ',' && !first) {
            eat();
            c = parse_ws();
        } else if (c < 0) {
            return peek_error("EOF while parsing a list");
        } else if (!first) {
            return peek_error("expected `,` or `]`");
        }
        // A comma before the first element gets this far and is reported as an element; the
        // element's reader then refuses it with "expected value".
        first = false;
        if (c == ']') return peek_error("trailing comma");
        if (c < 0) return peek_error("EOF while parsing a value");
        has = true;
        return true;
    }

    // One step of an object: `has` false at the closing brace (left unread); else the key
    // has been read, the colon not yet.
    bool next_key(bool& first, bool& has, std::string& key) {
        int c = parse_ws();
        if (c == '}') {
            has = false;
            return true;
        }
        if (c == ',' && !first) {
            eat();
            c = parse_ws();
        } else if (c < 0) {
            return peek_error("EOF while parsing an object");
        } else if (!first) {
            return peek_error("expected `,` or `}`");
        }
        first = false;
        if (c == '"') {
            eat();
            // parse_str appends, so the previous key must go first.
            key.clear();
            if (!parse_str(&key)) return false;
            has = true;
            return true;
        }
        if (c == '}') return peek_error("trailing comma");
        if (c < 0) return peek_error("EOF while parsing a value");
        return peek_error("key must be a string");
    }

    // Kept apart from next_key so that read_record can report a duplicate field before it looks at
    // what follows the key.
    bool object_colon() {
        const int c = parse_ws();
        if (c == ':') {
            eat();
            return true;
        }
        if (c < 0) return peek_error("EOF while parsing an object");
        return peek_error("expected `:`");
    }

    // Closes an array or object after its body was read (`ok`) or failed: a failure keeps
    // its own error, but the closing bracket is still consumed so that content errors point
    // past it.
    bool close_seq(bool ok) {
        const int c = parse_ws();
        if (!ok) {
            if (c == ']') {
                eat();
            } else if (c == ',') {
                eat();
                parse_ws();
            }
            fix_position();
            return false;
        }
        if (c == ']') {
            eat();
            return true;
        }
        // Reached when a record written as an array has had its last field read and a comma
        // follows: a bare extra comma and surplus values get different messages.
        if (c == ',') {
            eat();
            if (parse_ws() == ']') return peek_error("trailing comma");
            return peek_error("trailing characters");
        }
        if (c < 0) return peek_error("EOF while parsing a list");
        return peek_error("trailing characters");
    }

    // In {"name":"a"} read as a FileEntry, the missing sha256 is noticed with the brace still
    // unread. Consuming the brace before fixing the position gives column 12, just past the
    // object.
    bool close_map(bool ok) {
        const int c = parse_ws();
        if (!ok) {
            if (c == '}') eat();
            fix_position();
            return false;
        }
        if (c == '}') {
            eat();
            return true;
        }
        if (c == ',') return peek_error("trailing comma");
        if (c < 0) return peek_error("EOF while parsing an object");
        return peek_error("trailing characters");
    }

    // --- typed values ---
    bool read_string(std::string& out) {
        const int c = parse_ws();
        if (c < 0) return peek_error("EOF while parsing a value");
        if (c == '"') {
            eat();
            out.clear();
            return parse_str(&out);
        }
        return peek_invalid_type("a string");
    }

    // Accepts only integers written without a fraction or exponent, from 0 to `max`; `out` is
    // untouched otherwise. -5 and, for u32, 4294967296 are reported as invalid values. 1.0, -0 and
    // numbers above UINT64_MAX arrive as floats and are reported as invalid types.
    bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
        const int c = parse_ws();
        if (c < 0) return peek_error("EOF while parsing a value");
        Number n;
        if (c == '-') {
            eat();
            if (!parse_integer(false, n)) return false;
        } else if (c >= '0' && c <= '9') {
            if (!parse_integer(true, n)) return false;
        } else {
            return peek_invalid_type(expected);
        }
        switch (n.kind) {
            case Number::Kind::U64:
                if (n.u <= max) {
                    out = n.u;
                    return true;
                }
                custom(
                    fmt::format("invalid value: {}, expected {}", unexpected_number(n), expected));
                break;
            case Number::Kind::I64:
                custom(
                    fmt::format("invalid value: {}, expected {}", unexpected_number(n), expected));
                break;
            case Number::Kind::F64:
                custom(
                    fmt::format("invalid type: {}, expected {}", unexpected_number(n), expected));
                break;
        }
        // As in peek_invalid_type, the error points just past the number itself.
        fix_position();
        return false;
    }
    bool read_u32(std::uint32_t& out) {
        std::uint64_t v = 0;
        if (!read_unsigned(v, UINT32_MAX, "u32")) return false;
        out = static_cast<std::uint32_t>(v);
        return true;
    }
    bool read_u64(std::uint64_t& out) { return read_unsigned(out, UINT64_MAX, "u64"); }

    // `read_element` must consume one element and return false only with an error recorded. When
    // it fails, close_seq still runs, so that a content error gets its position after the bracket
    // if that comes next.
    template <class F>
    bool read_seq(F&& read_element) {
        const int c = parse_ws();
        if (c < 0) return peek_error("EOF while parsing a value");
        if (c != '[') return peek_invalid_type("a sequence");
        if (!enter()) return false;
        eat();
        bool first = true;
        bool ok = true;
        for (;;) {
            bool has = false;
            if (!next_element(first, has)) {
                ok = false;
                break;
            }
            if (!has) break;
            if (!read_element()) {
                ok = false;
                break;
            }
        }
        leave();
        return close_seq(ok);
    }

    // The callback receives the key by move and must consume the value. Repeated keys are not
    // detected here; what happens to them is up to the callback.
    template <class F>
    bool read_map(F&& read_value) {
        const int c = parse_ws();
        if (c < 0) return peek_error("EOF while parsing a value");
        if (c != '{') return peek_invalid_type("a map");
        if (!enter()) return false;
        eat();
        bool first = true;
        bool ok = true;
        std::string key;
        for (;;) {
            bool has = false;
            if (!next_key(first, has, key)) {
                ok = false;
                break;
            }
            if (!has) break;
            if (!object_colon() || !read_value(std::move(key))) {
                ok = false;
                break;
            }
            // The key was moved from, so start the next round with a fresh string.
            key = std::string();
        }
        leave();
        return close_map(ok);
    }

    // A record, from an object or from an array of its values in field order. `read_field`
    // reads the value of field i; `optional` marks fields that default when absent.
    template <std::size_t N, class F>
    bool read_record(std::string_view name, const std::array<std::string_view, N>& fields,
                     const std::array<bool, N>& optional, F&& read_field) {
        const int c = parse_ws();
        if (c < 0) return peek_error("EOF while parsing a value");
        if (c == '[') {
            if (!enter()) return false;
            eat();
            bool first = true;
            bool ok = true;
            for (std::size_t k = 0; k < N && ok; ++k) {
                bool has = false;
                if (!next_element(first, has)) {
                    ok = false;
                } else if (!has) {
                    // Values are matched by place, so an absent optional field can only be passed
                    // over at the end. ["x"] read as a DeviceEntry skips modelIds at k = 1 and
                    // fails at k = 2 with "invalid length 2, expected struct DeviceEntry with 6
                    // elements".
                    if (!optional[k])
                        ok =
                            custom(fmt::format("invalid length {}, expected struct {} with {} "
                                               "elements",
                                               k, name, N));
                } else {
                    ok = read_field(k);
                }
            }
            leave();
            return close_seq(ok);
        }
        if (c == '{') {
            if (!enter()) return false;
            eat();
            std::array<bool, N> seen{};
            bool first = true;
            bool ok = true;
            std::string key;
            for (;;) {
                bool has = false;
                if (!next_key(first, has, key)) {
                    ok = false;
                    break;
                }
                if (!has) break;
                std::size_t k = 0;
                while (k < N && fields[k] != key) ++k;
                // Only known fields are tracked. A second "name" is an error before its value is
                // read, while an unknown key may repeat.
                if (k < N && seen[k]) {
                    ok = custom(fmt::format("duplicate field `{}`", fields[k]));
                    break;
                }
                if (!object_colon()) {
                    ok = false;
                    break;
                }
                // Unknown keys are tolerated, but their values must still be well-formed JSON.
                if (k == N) {
                    ok = ignore_value();
                } else {
                    seen[k] = true;
                    ok = read_field(k);
                }
                if (!ok) break;
            }
            if (ok) {
                // Runs only after the closing brace was seen, and names the first absent field in
                // `fields` order, not in the order of the text. An absent optional field leaves
                // its target as it was.
                for (std::size_t k = 0; k < N; ++k) {
                    if (!seen[k] && !optional[k]) {
                        ok = custom(fmt::format("missing field `{}`", fields[k]));
                        break;
                    }
                }
            }
            leave();
            return close_map(ok);
        }
        return peek_invalid_type(fmt::format("struct {}", name));
    }

    // The case numbers are indexes into kFields, and the same order applies to the array form.
    // Reordering the names without the cases would store values in the wrong members.
    bool read_file_entry(FileEntry& out) {
        static constexpr std::array<std::string_view, 3> kFields{"name", "sha256", "bytes"};
        return read_record("FileEntry", kFields, {false, false, false}, [&](std::size_t k) {
            switch (k) {
                case 0:
                    return read_string(out.name);
                case 1:
                    return read_string(out.sha256);
                default:
                    return read_u64(out.bytes);
            }
        });
    }

    bool read_device_entry(DeviceEntry& out) {
        static constexpr std::array<std::string_view, 6> kFields{
            "modelId", "modelIds", "displayName", "type", "asset_path", "files"};
        // Only modelIds may be left out. An explicit null is not the same as absence: read_seq
        // refuses it with "expected a sequence".
        return read_record("DeviceEntry", kFields, {false, true, false, false, false, false},
                           [&](std::size_t k) {
                               switch (k) {
                                   case 0:
                                       return read_string(out.model_id);
                                   case 1:
                                       out.model_ids.clear();
                                       return read_seq([&] {
                                           // The element is added first and read in place. A
                                           // failure leaves it half-filled, but parse_whole then
                                           // discards the whole result.
                                           out.model_ids.emplace_back();
                                           return read_string(out.model_ids.back());
                                       });
                                   case 2:
                                       return read_string(out.display_name);
                                   case 3:
                                       return read_string(out.type);
                                   case 4:
                                       return read_string(out.asset_path);
                                   default:
                                       out.files.clear();
                                       return read_seq([&] {
                                           out.files.emplace_back();
                                           return read_file_entry(out.files.back());
                                       });
                               }
                           });
    }

    std::string_view s_;
    // Next unread byte; it never exceeds s_.size().
    std::size_t i_ = 0;
    // Containers that may still be opened, plus one.
    int depth_ = 128;
    std::optional<JsonError> error_;
    // Has meaning only while error_ is set.
    bool positioned_ = false;
    // True only while ignore_number runs.
    bool skipping_ = false;
};

// The devices map is keyed by the object's own keys. Each entry is read into a new DeviceEntry, so
// an omitted modelIds cannot pick up values from the device before it.
bool Reader::read_index(Index& out) {
    static constexpr std::array<std::string_view, 2> kFields{"schema_version", "devices"};
    return read_record("Index", kFields, {false, false}, [&](std::size_t k) {
        if (k == 0) return read_u32(out.schema_version);
        out.devices.clear();
        return read_map([&](std::string key) {
            DeviceEntry entry;
            if (!read_device_entry(entry)) return false;
            // A repeated device key is not an error: the later entry replaces the earlier one.
            out.devices.insert_or_assign(std::move(key), std::move(entry));
            return true;
        });
    });
}

// Same shape as read_index, but each device maps to a plain string, and here too the last of
// several equal keys wins.
bool Reader::read_npm_routes(NpmRoutes& out) {
    static constexpr std::array<std::string_view, 3> kFields{"schema_version", "package_version",
                                                             "devices"};
    return read_record("NpmRoutes", kFields, {false, false, false}, [&](std::size_t k) {
        if (k == 0) return read_u32(out.schema_version);
        if (k == 1) return read_string(out.package_version);
        out.devices.clear();
        return read_map([&](std::string key) {
            std::string package;
            if (!read_string(package)) return false;
            out.devices.insert_or_assign(std::move(key), std::move(package));
            return true;
        });
    });
}

template <class T, class Read>
std::expected<T, JsonError> parse_whole(std::string_view body, Read read) {
    Reader reader(body);
    T out;
    if (!(reader.*read)(out) || !reader.end()) return std::unexpected(reader.take_error());
    return out;
}

}  // namespace

// The body is needed only during the call, as strings are copied out of it. Either a complete
// Index or an error comes back, never a partial one.
std::expected<Index, JsonError> parse_index(std::string_view body) {
    return parse_whole<Index>(body, &Reader::read_index);
}

std::expected<NpmRoutes, JsonError> parse_npm_routes(std::string_view body) {
    return parse_whole<NpmRoutes>(body, &Reader::read_npm_routes);
}

}  // namespace velmora::assets
