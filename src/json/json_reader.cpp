// The JSON reader: validates host text and writes its canonical form in one pass.
//
// Nothing is built but the output text. Output never outgrows the input
// except at numbers ("1e5" becomes "100000.0"), so the buffer is sized to the
// input once and only a number can ask for more.
#include "json/json_reader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "json/json_writer.h"
#include "lib/utf8.h"

namespace orvo::json {

namespace {

// Objects with more members than this find repeated keys through a hash table.
constexpr std::size_t linear_member_limit = 16;
// Scratch kept between calls on a thread is dropped when it grew past these.
constexpr std::size_t kept_members = 1 << 14;
constexpr std::size_t kept_table_slots = 1 << 10;  // for each of the frames

struct Member {
    std::size_t key_begin;    // the key's opening quote in the output
    std::size_t key_size;     // quotes included
    std::size_t value_begin;  // the value, after the colon
    std::uint32_t hash;       // set once the object has a table
};

struct Frame {
    bool object = false;
    std::size_t member_base = 0;  // this object's first entry in `members`
    // A repeated key: the member whose value the new one replaces, and where
    // the repeat (its comma) and its value begin in the output.
    std::size_t repeat_of = SIZE_MAX;
    std::size_t repeat_begin = 0;
    std::size_t repeat_value_begin = 0;
    std::vector<std::uint32_t> table;  // member index + 1, open addressing
};

// Where the parts of a number lie in the text; no fraction: both at its end.
struct Number {
    const unsigned char* start;
    bool negative;
    const unsigned char* whole;
    const unsigned char* fraction;
    const unsigned char* fraction_end;
    long exponent = 0;
};

struct Scratch {
    Frame frames[max_depth];
    std::vector<Member> members;
};

// Nothing the reader calls can re-enter it, so one scratch per thread serves.
thread_local Scratch scratch;

std::uint32_t hash_bytes(const char* p, std::size_t n) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ull;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

void insert_slot(std::vector<std::uint32_t>& table, std::uint32_t hash, std::size_t index) noexcept {
    std::size_t mask = table.size() - 1;
    std::size_t slot = hash & mask;
    while (table[slot] != 0) slot = (slot + 1) & mask;
    table[slot] = static_cast<std::uint32_t>(index + 1);
}

// Equal texts of `size` bytes, both inside the output. Short keys compare as
// one word: the output always has 8 bytes past a key's first byte (its colon
// and the slack kept after the write position).
inline bool same_text(const char* a, const char* b, std::size_t size) noexcept {
    if (size > 8) return std::memcmp(a, b, size) == 0;
    std::uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    std::uint64_t mask = size == 8 ? ~0ull : (1ull << (size * 8)) - 1;
    return ((x ^ y) & mask) == 0;
}

inline bool is_digit(unsigned char c) noexcept {
    return static_cast<unsigned>(c - '0') < 10u;
}

inline int hex_value(unsigned char c) noexcept {
    if (is_digit(c)) return c - '0';
    c |= 0x20;
    if (static_cast<unsigned>(c - 'a') < 6u) return c - 'a' + 10;
    return -1;
}

inline char* encode_utf8(char* w, std::uint32_t cp) noexcept {
    if (cp < 0x800) {
        *w++ = static_cast<char>(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
        *w++ = static_cast<char>(0xE0 | (cp >> 12));
        *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    } else {
        *w++ = static_cast<char>(0xF0 | (cp >> 18));
        *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    return w;
}

inline bool is_special_in_string(unsigned char c) noexcept {
    return c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
}

// Which 8 bytes need more than a copy inside a string: a quote, a backslash,
// a control character or a non-ASCII byte. Bit 7 of each such byte is set;
// the lowest set bit is exact (carries only disturb the bytes above it).
inline std::uint64_t special_bytes(std::uint64_t v) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    std::uint64_t quote = v ^ (ones * '"');
    std::uint64_t backslash = v ^ (ones * '\\');
    std::uint64_t found = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | (v - ones * 0x20) | v;
    return found & highs;
}

class Reader {
public:
    Reader(std::string_view text, std::string& out, JsonFault& fault)
        : begin_(reinterpret_cast<const unsigned char*>(text.data())),
          p_(begin_),
          end_(begin_ + text.size()),
          out_(out),
          old_size_(out.size()),
          fault_(fault),
          frames_(scratch.frames),
          members_(scratch.members) {
        out_.resize(old_size_ + text.size() + max_double_chars);
        base_ = out_.data();
        w_ = base_ + old_size_;
        cap_ = base_ + out_.size();
    }

    bool run() {
        bool ok;
        try {
            ok = read();
        } catch (...) {
            abandon();
            throw;
        }
        if (ok) {
            out_.resize(static_cast<std::size_t>(w_ - base_));
        } else {
            abandon();
        }
        if (members_.capacity() > kept_members) std::vector<Member>().swap(members_);
        return ok;
    }

private:
    // Drops a partial value: the output as it was, the scratch clean.
    void abandon() noexcept {
        out_.resize(old_size_);
        while (depth_ > 0) close_frame();
    }

    bool read();
    // The common steps are forced inline so that the cursors stay in registers.
    [[gnu::always_inline]] inline bool read_string();
    bool read_escape();
    [[gnu::always_inline]] inline bool read_number();
    bool read_double(const Number& n);
    [[gnu::always_inline]] inline bool read_literal(const char* word, std::size_t size);
    [[gnu::always_inline]] inline bool open(bool object);
    [[gnu::always_inline]] inline void close_frame() noexcept;
    bool add_member(std::size_t key_begin);
    void splice_repeat(Frame& frame);

    bool fail(const unsigned char* at, const char* message) {
        fault_.message = message;
        fault_.offset = static_cast<std::size_t>(at - begin_);
        std::size_t line = 1;
        const unsigned char* line_start = begin_;
        for (const unsigned char* q = begin_; q != at; ++q) {
            if (*q == '\n') {
                ++line;
                line_start = q + 1;
            }
        }
        std::size_t column = 1;
        for (const unsigned char* q = line_start; q != at; ++q) column += (*q & 0xC0) != 0x80;
        fault_.line = line;
        fault_.column = column;
        return false;
    }

    [[gnu::always_inline]] inline void skip_whitespace() noexcept {
        constexpr std::uint64_t mask = (1ull << ' ') | (1ull << '\t') | (1ull << '\n') | (1ull << '\r');
        while (p_ != end_ && *p_ <= ' ' && ((mask >> *p_) & 1)) ++p_;
    }

    std::size_t offset() const noexcept { return static_cast<std::size_t>(w_ - base_); }

    // Room for `extra` bytes beyond what the rest of the input can produce.
    // Called with max_double_chars before each double, it keeps at least 8
    // bytes of slack past the output, which same_text relies on.
    void reserve_beyond_input(std::size_t extra) {
        std::size_t need = static_cast<std::size_t>(end_ - p_) + extra;
        if (static_cast<std::size_t>(cap_ - w_) >= need) return;
        std::size_t at = offset();
        out_.resize(std::max(out_.size() * 2, at + need));
        base_ = out_.data();
        w_ = base_ + at;
        cap_ = base_ + out_.size();
    }

    const unsigned char* const begin_;
    const unsigned char* p_;
    const unsigned char* const end_;
    std::string& out_;
    const std::size_t old_size_;
    JsonFault& fault_;
    Frame* const frames_;  // the thread's scratch, looked up once per call
    std::vector<Member>& members_;
    char* base_;
    char* w_;
    char* cap_;
    int depth_ = 0;
};

bool Reader::read() {
    skip_whitespace();
value:
    if (p_ == end_) return fail(p_, "EOF while parsing a value");
    switch (*p_) {
        case '{':
            if (!open(true)) return false;
            skip_whitespace();
            if (p_ == end_) return fail(p_, "EOF while parsing an object");
            if (*p_ == '}') {
                *w_++ = '}';
                ++p_;
                close_frame();
                goto after_value;
            }
            if (*p_ != '"') return fail(p_, "key must be a string");
            goto member;
        case '[':
            if (!open(false)) return false;
            skip_whitespace();
            if (p_ == end_) return fail(p_, "EOF while parsing a list");
            if (*p_ == ']') {
                *w_++ = ']';
                ++p_;
                close_frame();
                goto after_value;
            }
            goto value;
        case '"':
            if (!read_string()) return false;
            goto after_value;
        case 't':
            if (!read_literal("true", 4)) return false;
            goto after_value;
        case 'f':
            if (!read_literal("false", 5)) return false;
            goto after_value;
        case 'n':
            if (!read_literal("null", 4)) return false;
            goto after_value;
        default:
            if (*p_ == '-' || is_digit(*p_)) {
                if (!read_number()) return false;
                goto after_value;
            }
            return fail(p_, "expected value");
    }

member: {
    // At the key's opening quote.
    std::size_t key_begin = offset();
    if (!read_string()) return false;
    skip_whitespace();
    if (p_ == end_) return fail(p_, "EOF while parsing an object");
    if (*p_ != ':') return fail(p_, "expected `:`");
    ++p_;
    *w_++ = ':';
    if (!add_member(key_begin)) return false;
    skip_whitespace();
    goto value;
}

after_value:
    if (depth_ == 0) {
        skip_whitespace();
        if (p_ != end_) return fail(p_, "trailing characters");
        return true;
    }
    {
        Frame& frame = frames_[depth_ - 1];
        skip_whitespace();
        if (frame.object) {
            if (frame.repeat_of != SIZE_MAX) splice_repeat(frame);
            if (p_ == end_) return fail(p_, "EOF while parsing an object");
            if (*p_ == ',') {
                ++p_;
                skip_whitespace();
                if (p_ == end_) return fail(p_, "EOF while parsing an object");
                if (*p_ == '}') return fail(p_, "trailing comma");
                if (*p_ != '"') return fail(p_, "key must be a string");
                *w_++ = ',';
                goto member;
            }
            if (*p_ == '}') {
                ++p_;
                *w_++ = '}';
                close_frame();
                goto after_value;
            }
            return fail(p_, "expected `,` or `}`");
        }
        if (p_ == end_) return fail(p_, "EOF while parsing a list");
        if (*p_ == ',') {
            ++p_;
            skip_whitespace();
            if (p_ != end_ && *p_ == ']') return fail(p_, "trailing comma");
            *w_++ = ',';
            goto value;
        }
        if (*p_ == ']') {
            ++p_;
            *w_++ = ']';
            close_frame();
            goto after_value;
        }
        return fail(p_, "expected `,` or `]`");
    }
}

inline bool Reader::open(bool object) {
    if (depth_ == max_depth) return fail(p_, "recursion limit exceeded");
    Frame& frame = frames_[depth_++];
    frame.object = object;
    frame.member_base = members_.size();
    frame.repeat_of = SIZE_MAX;
    *w_++ = static_cast<char>(*p_++);
    return true;
}

inline void Reader::close_frame() noexcept {
    Frame& frame = frames_[--depth_];
    if (!frame.object) return;
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(frame.member_base), members_.end());
    if (frame.table.capacity() > kept_table_slots) {
        std::vector<std::uint32_t>().swap(frame.table);
    } else {
        frame.table.clear();
    }
}

// Records the member whose key was just written, or notes that it repeats an
// earlier key of the same object.
bool Reader::add_member(std::size_t key_begin) {
    Frame& frame = frames_[depth_ - 1];
    const char* key = base_ + key_begin;
    std::size_t key_size = offset() - 1 - key_begin;
    Member* first = members_.data() + frame.member_base;
    std::size_t count = members_.size() - frame.member_base;
    std::uint32_t hash = 0;

    if (count < linear_member_limit) {
        for (std::size_t i = 0; i < count; ++i) {
            if (first[i].key_size == key_size && same_text(base_ + first[i].key_begin, key, key_size)) {
                frame.repeat_of = i;
                frame.repeat_begin = key_begin - 1;  // its comma
                frame.repeat_value_begin = offset();
                return true;
            }
        }
    } else {
        hash = hash_bytes(key, key_size);
        std::size_t mask = frame.table.size() - 1;
        for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            std::uint32_t entry = frame.table[slot];
            if (entry == 0) break;
            const Member& m = first[entry - 1];
            if (m.hash == hash && m.key_size == key_size && same_text(base_ + m.key_begin, key, key_size)) {
                frame.repeat_of = entry - 1;
                frame.repeat_begin = key_begin - 1;
                frame.repeat_value_begin = offset();
                return true;
            }
        }
    }

    if (count >= UINT32_MAX - 1) return fail(p_, "too many object members");
    members_.push_back(Member{key_begin, key_size, offset(), hash});
    ++count;
    first = members_.data() + frame.member_base;
    if (count < linear_member_limit) return true;
    if (count == linear_member_limit) {
        // From here on every key has its hash; the earlier ones get theirs now.
        for (std::size_t i = 0; i < count; ++i)
            first[i].hash = hash_bytes(base_ + first[i].key_begin, first[i].key_size);
    }
    if (count == linear_member_limit || count * 2 > frame.table.size()) {
        // (Re)build, so that the table stays at most half full.
        std::size_t size = 64;
        while (size < count * 4) size *= 2;
        frame.table.assign(size, 0);
        for (std::size_t i = 0; i < count; ++i) insert_slot(frame.table, first[i].hash, i);
    } else {
        insert_slot(frame.table, hash, count - 1);
    }
    return true;
}

// The value of a repeated key replaces the earlier member's value in place,
// and the repeat itself is dropped. Rare, so it may move text around.
void Reader::splice_repeat(Frame& frame) {
    Member* first = members_.data() + frame.member_base;
    std::size_t count = members_.size() - frame.member_base;
    std::size_t j = frame.repeat_of;
    std::size_t old_begin = first[j].value_begin;
    std::size_t old_end = j + 1 < count ? first[j + 1].key_begin - 1 : frame.repeat_begin;
    std::size_t new_begin = frame.repeat_value_begin;
    std::size_t new_size = offset() - new_begin;
    std::size_t old_size = old_end - old_begin;
    std::size_t between = frame.repeat_begin - old_end;  // the later members

    // [old value][later members][,"key":][new value] becomes
    // [new value][later members].
    std::rotate(base_ + old_begin, base_ + new_begin, w_);
    std::memmove(base_ + old_begin + new_size, base_ + old_begin + new_size + old_size, between);
    w_ = base_ + old_begin + new_size + between;
    for (std::size_t i = j + 1; i < count; ++i) {
        first[i].key_begin = first[i].key_begin - old_size + new_size;
        first[i].value_begin = first[i].value_begin - old_size + new_size;
    }
    frame.repeat_of = SIZE_MAX;
}

inline bool Reader::read_literal(const char* word, std::size_t size) {
    if (static_cast<std::size_t>(end_ - p_) < size || std::memcmp(p_, word, size) != 0) {
        return fail(p_, "expected value");
    }
    std::memcpy(w_, word, size);
    w_ += size;
    p_ += size;
    return true;
}

inline bool Reader::read_string() {
    ++p_;  // the opening quote
    *w_++ = '"';
    for (;;) {
        // Plain runs are copied eight bytes at a time; the output has room
        // for as much as the input still holds.
        for (;;) {
            if (end_ - p_ < 8) {
                while (p_ != end_ && !is_special_in_string(*p_)) *w_++ = static_cast<char>(*p_++);
                break;
            }
            std::uint64_t v;
            std::memcpy(&v, p_, 8);
            std::memcpy(w_, p_, 8);
            std::uint64_t special = special_bytes(v);
            if (special != 0) {
                int plain = std::countr_zero(special) / 8;
                p_ += plain;
                w_ += plain;
                break;
            }
            p_ += 8;
            w_ += 8;
        }
        if (p_ == end_) return fail(p_, "EOF while parsing a string");
        unsigned char c = *p_;
        if (c == '"') {
            ++p_;
            *w_++ = '"';
            return true;
        }
        if (c == '\\') {
            if (!read_escape()) return false;
        } else if (c < 0x20) {
            return fail(p_, "control character (\\u0000-\\u001F) found while parsing a string");
        } else if (c >= 0x80) {
            bool valid = false;
            const std::size_t n = utf8::sequence_at(p_, end_, valid);
            if (!valid) return fail(p_, "invalid UTF-8");
            std::memcpy(w_, p_, n);
            w_ += n;
            p_ += n;
        }
    }
}

bool Reader::read_escape() {
    const unsigned char* start = p_;  // the backslash
    ++p_;
    if (p_ == end_) return fail(p_, "EOF while parsing a string");
    char simple = 0;
    switch (*p_) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': break;
        default: return fail(p_, "invalid escape");
    }
    if (simple != 0) {
        ++p_;
        unsigned char s = static_cast<unsigned char>(simple);
        if (string_escape[s] != 0) {
            w_ = write_escape(w_, s);
        } else {
            *w_++ = simple;
        }
        return true;
    }

    auto hex4 = [&](std::uint32_t& cp) {
        // p_ at the 'u'
        ++p_;
        cp = 0;
        for (int i = 0; i < 4; ++i, ++p_) {
            if (p_ == end_) return fail(p_, "EOF while parsing a string");
            int v = hex_value(*p_);
            if (v < 0) return fail(p_, "invalid escape");
            cp = cp * 16 + static_cast<std::uint32_t>(v);
        }
        return true;
    };
    std::uint32_t cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp < 0xE000) return fail(start, "lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp < 0xDC00) {
        const unsigned char* second = p_;
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
            if (end_ - p_ < 2 && (p_ == end_ || p_[0] == '\\')) return fail(end_, "EOF while parsing a string");
            return fail(p_, "lone leading surrogate in hex escape");
        }
        ++p_;
        std::uint32_t low;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low >= 0xE000) return fail(second, "invalid surrogate pair in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (cp < 0x80) {
        unsigned char s = static_cast<unsigned char>(cp);
        if (string_escape[s] != 0) {
            w_ = write_escape(w_, s);
        } else {
            *w_++ = static_cast<char>(s);
        }
    } else {
        w_ = encode_utf8(w_, cp);
    }
    return true;
}

inline bool Reader::read_number() {
    Number n;
    n.start = p_;
    n.negative = *p_ == '-';
    if (n.negative) ++p_;
    n.whole = p_;
    if (p_ == end_ || !is_digit(*p_)) return fail(p_, "invalid number");
    if (*p_ == '0') {
        ++p_;
        if (p_ != end_ && is_digit(*p_)) return fail(p_, "invalid number");
    } else {
        while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    n.fraction = n.fraction_end = p_;
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
        ++p_;
        n.fraction = p_;
        if (p_ == end_ || !is_digit(*p_)) return fail(p_, "invalid number");
        while (p_ != end_ && is_digit(*p_)) ++p_;
        n.fraction_end = p_;
        integer = false;
    }
    if (p_ != end_ && (*p_ | 0x20) == 'e') {
        ++p_;
        bool negative_exponent = p_ != end_ && *p_ == '-';
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_ || !is_digit(*p_)) return fail(p_, "invalid number");
        for (; p_ != end_ && is_digit(*p_); ++p_) {
            if (n.exponent < 100000000) n.exponent = n.exponent * 10 + (*p_ - '0');  // saturates
        }
        if (negative_exponent) n.exponent = -n.exponent;
        integer = false;
    }

    if (integer) {
        // An integer that fits its 64-bit type is already canonical.
        std::size_t size = static_cast<std::size_t>(p_ - n.whole);
        bool fits;
        if (!n.negative) {
            fits = size < 20 || (size == 20 && std::memcmp(n.whole, "18446744073709551615", 20) <= 0);
        } else if (size == 1 && *n.whole == '0') {
            fits = false;  // "-0" is the double -0.0
        } else {
            fits = size < 19 || (size == 19 && std::memcmp(n.whole, "9223372036854775808", 19) <= 0);
        }
        if (fits) {
            for (const unsigned char* q = n.start; q != p_; ++q) *w_++ = static_cast<char>(*q);
            return true;
        }
    }
    return read_double(n);
}

bool Reader::read_double(const Number& n) {
    reserve_beyond_input(max_double_chars);

    // The significant digits, first to last nonzero, and the decimal exponent
    // of the first.
    const unsigned char* first = n.whole;
    long lead;
    if (*first != '0') {
        lead = static_cast<long>(n.fraction_end == n.fraction ? n.fraction - n.whole : n.fraction - 1 - n.whole) - 1;
    } else {
        for (first = n.fraction; first != n.fraction_end && *first == '0'; ++first) {
        }
        if (first == n.fraction_end) {  // zero, whatever its exponent
            std::memcpy(w_, n.negative ? "-0.0" : "0.0", n.negative ? 4 : 3);
            w_ += n.negative ? 4 : 3;
            return true;
        }
        lead = -1 - static_cast<long>(first - n.fraction);
    }
    lead += n.exponent;
    const unsigned char* last = (n.fraction_end != n.fraction ? n.fraction_end : n.fraction) - 1;
    while (*last == '0' || *last == '.') --last;
    bool split = first < n.fraction && last >= n.fraction;  // the point lies between
    long count = static_cast<long>(last - first + 1) - (split ? 1 : 0);

    // At most 15 significant digits in the normal range are the shortest
    // text of the double nearest to them: every 15-digit decimal survives a
    // round trip through a double, so no shorter or other 15-digit text
    // reads as the same double. Such digits are written as they stand.
    if (count <= 15 && lead >= -300 && lead <= 300) {
        char digits[16];
        if (split) {
            std::size_t whole = static_cast<std::size_t>(n.fraction - 1 - first);
            std::memcpy(digits, first, whole);
            std::memcpy(digits + whole, n.fraction, static_cast<std::size_t>(count) - whole);
        } else {
            std::memcpy(digits, first, static_cast<std::size_t>(count));
        }
        w_ = format_decimal(w_, n.negative, digits, static_cast<int>(count), static_cast<int>(lead));
        return true;
    }

    double value = 0;
    const char* text = reinterpret_cast<const char*>(n.start);
    auto result = std::from_chars(text, reinterpret_cast<const char*>(p_), value);
    if (result.ec == std::errc::result_out_of_range) {
        // libstdc++ reports underflow like overflow: the magnitude tells.
        if (lead >= 0) return fail(n.start, "number out of range");
        value = n.negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc() || result.ptr != reinterpret_cast<const char*>(p_)) {
        return fail(n.start, "invalid number");  // not expected after the checks above
    }
    w_ = format_double(w_, value);
    return true;
}

}  // namespace

std::string JsonFault::describe() const {
    std::string text = message;
    text += " at line ";
    text += std::to_string(line);
    text += " column ";
    text += std::to_string(column);
    return text;
}

bool read_json_value(std::string_view text, std::string& out, JsonFault& fault) {
    return Reader(text, out, fault).run();
}

}  // namespace orvo::json
