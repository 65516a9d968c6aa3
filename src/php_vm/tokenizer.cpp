/*
 * Turns PHP source bytes into a flat list of compact tokens that ends in Eof.
 * Tokenizer::tokenize_with_deadline narrows UTF-16 input to one-byte text and gives it to a Lexer.
 * Its run() finds the first open tag, then in turn skips blanks and comments, lets dispatch()
 * choose a reader by the next byte, and appends the token to a TokenList. Longer payloads live in
 * that list's arena, so such tokens must not outlive it. Readers share the position pos_ and leave
 * follow-up tokens in queue_, which has to be emptied before the next token is added. A reader's
 * failure is dropped, while a passed deadline ends the run.
 */
#include "php_vm/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <new>
#include <utility>

#include "php_vm/builtins.hpp"
#include "php_vm/debug.hpp"
#include "utils/hex.hpp"
#include "utils/utf8.hpp"

namespace kestrion::php_vm::tokenizer {
namespace {

// Indexed by the numeric value of TokenKind, so the order must follow the enum's. One name too
// many fails to compile, but one too few compiles: the names after the gap shift by one and the
// last entry is empty.
constexpr std::array<std::string_view, TOKEN_KIND_COUNT> KIND_NAMES = {
    "IntLiteral", "FloatLiteral", "StringLiteral", "Identifier", "Variable",
    "VariableVariable",
    "If", "Else", "ElseIf", "While", "For", "ForEach", "As", "Do", "Return", "Function",
    "Eval", "Assert", "Echo", "Print", "Define", "List", "Switch", "Case", "Default", "Break",
    "Continue", "Goto", "Global", "Static", "Isset", "Unset", "Empty", "Die", "CreateFunction", "Class",
    "Interface", "Trait", "Abstract", "Extends", "Implements", "Try", "Catch", "Finally", "Throw", "Final",
    "Namespace", "Use", "Instanceof", "New", "Include", "IncludeOnce", "Require", "RequireOnce", "EndIf",
    "EndWhile", "EndFor", "EndForEach", "EndSwitch", "Public", "Private", "Protected", "Const",
    "KeywordAnd", "KeywordOr", "KeywordXor",
    "InlineHtml",
    "Backslash", "Ellipsis", "Plus", "Minus", "Star", "Power", "Slash", "Percent", "Dot", "Amp",
    "Pipe", "Caret", "Tilde", "Exclaim", "At", "DoubleAmp", "DoublePipe", "ShiftLeft", "ShiftRight", "Eq",
    "NotEq", "Identical", "NotIdentical", "Lt", "Gt", "LtEq", "GtEq", "Assign", "PlusAssign", "MinusAssign",
    "StarAssign", "SlashAssign", "DotAssign", "AmpAssign", "PipeAssign", "CaretAssign", "PercentAssign",
    "ShiftLeftAssign", "ShiftRightAssign", "PowerAssign", "NullCoalesceAssign", "Increment", "Decrement",
    "OpenParen", "CloseParen", "OpenBracket", "CloseBracket", "OpenBrace", "CloseBrace", "Semicolon", "Comma",
    "Arrow", "ObjectOp", "DoubleColon", "Question", "Colon", "DoubleQuestion",
    "OpenTag", "CloseTag", "Eof",
};

// Arena blocks grow from 4 KiB to 1 MiB; a payload larger than a quarter of
// the block size gets a block of its own.
constexpr std::size_t FIRST_BLOCK = 4096;
constexpr std::size_t MAX_BLOCK = 1 << 20;

}  // namespace

std::string_view kind_name(TokenKind kind) {
    auto i = static_cast<std::size_t>(kind);
    // A value beyond the table gives "?" instead of a read past its end.
    return i < KIND_NAMES.size() ? KIND_NAMES[i] : std::string_view("?");
}

// Payloads are compared by value and not by address, so tokens held by different lists can be
// equal. Floats follow the language's ==: a NaN token differs even from itself, and 0.0 equals
// -0.0. For kinds without a payload the same kind is enough.
bool operator==(const Token& a, const Token& b) noexcept {
    TokenKind k = a.kind();
    if (k != b.kind()) return false;
    switch (k) {
        case TokenKind::IntLiteral: return a.int_value() == b.int_value();
        case TokenKind::FloatLiteral: return a.float_value() == b.float_value();
        default: return !has_byte_payload(k) || a.bytes() == b.bytes();
    }
}

// Appends to the caller's string so that TokenList::debug() can build its whole list in one
// buffer. Names come out as quoted text, string literals and inline HTML as byte lists, and kinds
// without a case here as the bare kind name.
void Token::append_debug(std::string& out) const {
    TokenKind k = kind();
    out += kind_name(k);
    switch (k) {
        case TokenKind::IntLiteral: {
            // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot
            // run out of room and its error code needs no check.
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, int_value());
            out += '(';
            out.append(buf, r.ptr);
            out += ')';
            return;
        }
        case TokenKind::FloatLiteral:
            out += '(';
            debug::append_float(out, float_value());
            out += ')';
            return;
        case TokenKind::Identifier:
        case TokenKind::Variable:
            out += '(';
            debug::append_quoted(out, bytes());
            out += ')';
            return;
        case TokenKind::StringLiteral:
        case TokenKind::InlineHtml:
            out += '(';
            debug::append_byte_list(out, bytes());
            out += ')';
            return;
        default: return;
    }
}

std::string Token::debug() const {
    std::string out;
    append_debug(out);
    return out;
}

// The arena blocks change owner without moving in memory, so the addresses packed into the tokens
// stay valid. The source ends up as an empty list that can be filled again.
TokenList& TokenList::operator=(TokenList&& o) noexcept {
    if (this == &o) return *this;
    std::free(data_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    blocks_ = std::move(o.blocks_);
    // A moved-from vector is only promised to be in some valid state. It has to be empty here to
    // agree with the zero block size below, which makes the next arena_alloc() start a fresh
    // block.
    o.blocks_.clear();
    block_used_ = std::exchange(o.block_used_, 0);
    block_size_ = std::exchange(o.block_size_, 0);
    arena_bytes_ = std::exchange(o.arena_bytes_, 0);
    halt_offset_ = std::exchange(o.halt_offset_, std::nullopt);
    return *this;
}

// Only the token array needs freeing by hand, as it comes from realloc; the arena blocks are
// released by their owners in blocks_.
TokenList::~TokenList() { std::free(data_); }

// Never shrinks. realloc moves the tokens as raw bytes, so Token must stay a type that can be
// copied that way, and pointers to tokens are invalid afterwards. When memory runs out, data_ and
// capacity_ keep their old values and the list is still usable.
void TokenList::reserve(std::size_t n) {
    if (n <= capacity_) return;
    void* p = std::realloc(data_, n * sizeof(Token));
    if (!p) throw std::bad_alloc();
    data_ = static_cast<Token*>(p);
    capacity_ = n;
}

void TokenList::shrink_to_fit() {
    // Spare room of up to an eighth of the size is left alone: with 800 tokens, a capacity of 900
    // stays and one of 901 is cut. The test for zero also keeps realloc from being called with a
    // size of 0.
    if (size_ == 0 || capacity_ - size_ <= size_ / 8) return;
    // Shrinking a large block remaps it in place; a failure keeps the old one.
    if (void* p = std::realloc(data_, size_ * sizeof(Token))) {
        data_ = static_cast<Token*>(p);
        capacity_ = size_;
    }
}

// Capacities run 64, 128, 256 and so on, so that appending stays cheap on average.
void TokenList::grow() { reserve(capacity_ < 64 ? 64 : capacity_ * 2); }

// Hands out n bytes that keep their address for as long as the block lives, since blocks are never
// resized. No alignment is applied, which is why callers write their records with memcpy. The last
// entry of blocks_ is the one being filled; block_used_ and block_size_ describe it.
unsigned char* TokenList::arena_alloc(std::size_t n) {
    if (n > MAX_BLOCK / 4) {
        // Own block, kept before the current one so that the current block
        // goes on taking small payloads.
        auto own = std::make_unique<unsigned char[]>(n);
        unsigned char* p = own.get();
        // With no block yet, this one becomes the last entry, but block_size_ is still 0, so the
        // next small payload opens a new block behind it and does not write into this one.
        blocks_.insert(blocks_.empty() ? blocks_.end() : blocks_.end() - 1, std::move(own));
        arena_bytes_ += n;
        return p;
    }
    // What is left of the old block stays unused. Block sizes double: a first payload of 100 bytes
    // opens 4096, the next block is 8192, and so on up to MAX_BLOCK.
    if (block_used_ + n > block_size_) {
        block_size_ = block_size_ == 0 ? FIRST_BLOCK : std::min(block_size_ * 2, MAX_BLOCK);
        // A payload larger than the doubled block gets a block of its own size.
        block_size_ = std::max(block_size_, n);
        blocks_.push_back(std::make_unique<unsigned char[]>(block_size_));
        block_used_ = 0;
        arena_bytes_ += block_size_;
    }
    unsigned char* p = blocks_.back().get() + block_used_;
    block_used_ += n;
    return p;
}

// Packs the record's address into the bits above PAYLOAD_SHIFT, next to the kind and the flags in
// the low bits. The record is not copied, so it must come from this list's arena or live as long.
Token TokenList::with_record(TokenKind kind, const unsigned char* record, uint64_t flags) {
    auto addr = reinterpret_cast<uintptr_t>(record);
    // User-space addresses fit in 56 bits on every Linux target.
    if (addr >> (64 - Token::PAYLOAD_SHIFT)) std::abort();
    Token t(kind);
    t.bits_ |= flags | (static_cast<uint64_t>(addr) << Token::PAYLOAD_SHIFT);
    return t;
}

// Copies the bytes into the arena behind a length prefix, so the caller's buffer may go away
// afterwards. An empty payload takes no arena space and is a token with no address; bytes given
// for a kind without a payload are ignored.
Token TokenList::store(TokenKind kind, std::string_view bytes) {
    if (!has_byte_payload(kind) || bytes.empty()) return Token(kind);
    // The length is written seven bits at a time, lowest first, with 0x80 set on each byte that
    // has a successor. A length of 300 becomes AC 02: 300 & 0x7F is 0x2C, plus 0x80, then 300 >> 7
    // is 2. Ten bytes are enough for 64 bits.
    unsigned char len[10];
    std::size_t n = 0;
    for (std::size_t v = bytes.size();; v >>= 7) {
        len[n++] = static_cast<unsigned char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
        if (v <= 0x7F) break;
    }
    unsigned char* p = arena_alloc(n + bytes.size());
    std::memcpy(p, len, n);
    std::memcpy(p + n, bytes.data(), bytes.size());
    return with_record(kind, p);
}

Token TokenList::store_int(int64_t v) {
    // The payload field has 64 - PAYLOAD_SHIFT bits, one of them the sign. With a shift of 8, say,
    // values from -2^55 up to 2^55 - 1 fit into the token itself.
    constexpr int64_t LIMIT = int64_t{1} << (63 - Token::PAYLOAD_SHIFT);
    if (v >= -LIMIT && v < LIMIT) {
        Token t(TokenKind::IntLiteral);
        // The cast to unsigned makes the shift of a negative value well defined. The bits shifted
        // out at the top are copies of the sign, so nothing is lost.
        t.bits_ |= static_cast<uint64_t>(v) << Token::PAYLOAD_SHIFT;
        return t;
    }
    unsigned char* p = arena_alloc(sizeof v);
    std::memcpy(p, &v, sizeof v);
    // BOXED tells the two forms of IntLiteral apart: with it the payload is the address of the
    // value, without it the value itself.
    return with_record(TokenKind::IntLiteral, p, Token::BOXED);
}

// A double needs all 64 bits, which leaves no room for the kind, so its value goes to the arena
// and needs no flag.
Token TokenList::store_float(double v) {
    unsigned char* p = arena_alloc(sizeof v);
    std::memcpy(p, &v, sizeof v);
    return with_record(TokenKind::FloatLiteral, p);
}

// Stores the payload again in this list's arena, so the result no longer depends on the list that
// t came from. An integer may need no arena space at all, as store_int() decides that anew. Kinds
// without a payload hold no address and can be returned as they are.
Token TokenList::copy(const Token& t) {
    TokenKind k = t.kind();
    if (k == TokenKind::IntLiteral) return store_int(t.int_value());
    if (k == TokenKind::FloatLiteral) return store_float(t.float_value());
    if (has_byte_payload(k)) return store(k, t.bytes());
    return t;
}

// Counts what is reserved and not just what is used: spare token slots, the unused tails of arena
// blocks and the vector that holds the blocks.
std::size_t TokenList::memory_bytes() const noexcept {
    return capacity_ * sizeof(Token) + arena_bytes_ + blocks_.capacity() * sizeof(blocks_[0]);
}

std::string TokenList::debug() const {
    std::string out = "[";
    for (std::size_t i = 0; i < size_; ++i) {
        if (i) out += ", ";
        data_[i].append_debug(out);
    }
    out += ']';
    return out;
}

namespace {

using value::VmError;
using K = TokenKind;

constexpr std::size_t NPOS = std::string_view::npos;

// Clock reads: once per this many main-loop turns and bytes of open-tag scan.
constexpr uint64_t TURNS_PER_CHECK = 1024;
constexpr std::size_t SCAN_BYTES_PER_CHECK = 4096;
// More turns in a row without progress than this end the run.
constexpr uint32_t MAX_STALLED_TURNS = 99;
// Strings inside code inside strings, at most this deep; deeper ones are text.
constexpr uint32_t MAX_EMBED_DEPTH = 64;

// Neither the vertical tab nor the NUL byte is a blank here; outside strings and comments
// dispatch() drops them as unexpected bytes.
inline bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// These tests take the int that Lexer::at() returns. Its -1 for a position past the end fails all
// of them, so loops built on at() stop there without a bounds check. A plain char must be cast to
// unsigned char first, or bytes from 0x80 up would turn negative and not count as name bytes.
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool is_octal(int c) { return c >= '0' && c <= '7'; }
// First byte of a name: letter, "_" or any byte from 0x80 up.
inline bool is_name_start(int c) { return is_alpha(c) || c == '_' || c >= 0x80; }
inline bool is_name_byte(int c) { return is_name_start(c) || is_digit(c); }
// Narrower than is_name_byte(): heredoc labels are read as ASCII only.
inline bool is_label_byte(int c) { return is_alpha(c) || is_digit(c) || c == '_'; }

struct Keyword {
    std::string_view word;
    TokenKind kind;
};

// Words must be in lower case, because keyword() lowers its input before comparing. Positions in
// this table are kept as uint8_t with 0xFF for "none", so it has to stay below 256 entries. Two
// words may share a kind, as "die" and "exit" do.
constexpr Keyword KEYWORDS[] = {
    {"if", K::If}, {"else", K::Else}, {"elseif", K::ElseIf}, {"while", K::While}, {"for", K::For},
    {"foreach", K::ForEach}, {"as", K::As}, {"do", K::Do}, {"return", K::Return}, {"function", K::Function},
    {"eval", K::Eval}, {"assert", K::Assert}, {"echo", K::Echo}, {"print", K::Print}, {"define", K::Define},
    {"list", K::List}, {"switch", K::Switch}, {"case", K::Case}, {"default", K::Default}, {"break", K::Break},
    {"continue", K::Continue}, {"goto", K::Goto}, {"global", K::Global}, {"static", K::Static},
    {"isset", K::Isset}, {"unset", K::Unset}, {"empty", K::Empty}, {"die", K::Die}, {"exit", K::Die},
    {"create_function", K::CreateFunction}, {"class", K::Class}, {"interface", K::Interface},
    {"trait", K::Trait}, {"abstract", K::Abstract}, {"extends", K::Extends}, {"implements", K::Implements},
    {"try", K::Try}, {"catch", K::Catch}, {"finally", K::Finally}, {"throw", K::Throw}, {"final", K::Final},
    {"namespace", K::Namespace}, {"use", K::Use}, {"instanceof", K::Instanceof}, {"new", K::New},
    {"include", K::Include}, {"include_once", K::IncludeOnce}, {"require", K::Require},
    {"require_once", K::RequireOnce}, {"endif", K::EndIf}, {"endwhile", K::EndWhile}, {"endfor", K::EndFor},
    {"endforeach", K::EndForEach}, {"endswitch", K::EndSwitch}, {"public", K::Public},
    {"private", K::Private}, {"protected", K::Protected}, {"const", K::Const}, {"and", K::KeywordAnd},
    {"or", K::KeywordOr}, {"xor", K::KeywordXor},
};
static_assert(std::size(KEYWORDS) == 61);
// The length of "create_function". It sizes both the index and the buffer in keyword(), so a
// longer keyword needs a larger value here.
constexpr std::size_t LONGEST_KEYWORD = 15;

// Keywords indexed by (first letter, length): at most a few candidates each.
struct KeywordIndex {
    // Indexed by letter, then by length, then by candidate. "echo" sits in slots[4][4] together
    // with "else", "eval" and "exit". That is the fullest slot, so a fifth entry of 0xFF is left
    // to end the search for a free place in the constructor.
    std::array<std::array<std::array<uint8_t, 5>, LONGEST_KEYWORD + 1>, 27> slots{};

    KeywordIndex() {
        for (auto& by_len : slots)
            for (auto& cands : by_len) cands.fill(0xFF);
        for (std::size_t i = 0; i < std::size(KEYWORDS); ++i) {
            std::string_view w = KEYWORDS[i].word;
            auto& cands = slots[letter(w[0])][w.size()];
            std::size_t k = 0;
            while (cands[k] != 0xFF) ++k;  // at most four share a slot in this table
            cands[k] = static_cast<uint8_t>(i);
        }
    }
    static std::size_t letter(char c) {
        if (c >= 'a' && c <= 'z') return static_cast<std::size_t>(c - 'a');
        if (c >= 'A' && c <= 'Z') return static_cast<std::size_t>(c - 'A');
        return 26;  // "_" and anything else
    }
};

// Looks a word up without regard to letter case: "ECHO" goes to the slot for (e, 4), is lowered
// once and compared with the candidates there. Candidates have the word's own length, so memcmp
// cannot read past either side.
std::optional<TokenKind> keyword(std::string_view word) {
    // Built on the first call and shared by later ones; the language makes this initialization
    // thread-safe.
    static const KeywordIndex index;
    // The upper bound keeps both the slot index and the buffer below within their sizes.
    if (word.size() < 2 || word.size() > LONGEST_KEYWORD) return std::nullopt;
    const auto& cands = index.slots[KeywordIndex::letter(word[0])][word.size()];
    if (cands[0] == 0xFF) return std::nullopt;
    char lower[LONGEST_KEYWORD];
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (uint8_t k : cands) {
        if (k == 0xFF) break;
        if (std::memcmp(KEYWORDS[k].word.data(), lower, word.size()) == 0) return KEYWORDS[k].kind;
    }
    return std::nullopt;
}

// The word is a keyword to PHP, whatever its letter case.
bool is_halt_compiler(std::string_view word) {
    // This word is not in KEYWORDS, so it arrives in run() as an Identifier and takes effect
    // there.
    constexpr std::string_view HALT = "__halt_compiler";
    if (word.size() != HALT.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != HALT[i]) return false;
    }
    return true;
}

// UTF-16LE text after its byte-order mark as one-byte text: a unit whose high
// byte is zero becomes its low byte, any other unit "?".
std::string utf16le_to_bytes(std::string_view s) {
    std::string out;
    // Relies on the caller having checked for the two-byte mark; with a shorter input the
    // subtraction would wrap around.
    out.reserve((s.size() - 2) / 2);
    for (std::size_t i = 2; i + 1 < s.size(); i += 2)
        out += s[i + 1] == 0 ? s[i] : '?';
    return out;
}

bool starts_utf16le(std::string_view s) {
    return s.size() >= 2 && static_cast<unsigned char>(s[0]) == 0xFF && static_cast<unsigned char>(s[1]) == 0xFE;
}

// A reader's failure; the main loop drops it (the message says what it was).
struct Dropped {
    const char* message;
};

// Reads one source once: run() moves the token list out at the end. The source is held as a view
// and must outlive the object. src_ is not fixed, as sniff_code() cuts its end off and
// read_heredoc() narrows it for a while.
class Lexer {
public:
    Lexer(std::string_view src, std::optional<Instant> deadline) : src_(src), deadline_(deadline) {}

    value::VmResult<TokenList> run();

private:
    // A successful run ends here, which is what guarantees the closing Eof. The explicit move is
    // needed because out_ is a member and would otherwise not be moved into the result.
    TokenList finish() {
        out_.push(K::Eof);
        out_.shrink_to_fit();
        return std::move(out_);
    }

    using Read = std::expected<Token, Dropped>;

    // Bytes come back as 0 to 255 and any position past the end as -1, so looking one or two bytes
    // ahead needs no bounds check.
    int at(std::size_t i) const { return i < src_.size() ? static_cast<unsigned char>(src_[i]) : -1; }
    bool has(std::size_t i, std::string_view s) const {
        // The first comparison has to come first: it keeps the subtraction from wrapping when i is
        // past the end.
        return i <= src_.size() && src_.size() - i >= s.size() && std::memcmp(src_.data() + i, s.data(), s.size()) == 0;
    }
    bool deadline_passed() const { return deadline_ && std::chrono::steady_clock::now() > *deadline_; }

    std::size_t skip_ws_comments(std::size_t p) const;
    // Remembers one search. With from at NPOS no real position passes the test for reuse, so a
    // default-made value means that nothing is known yet.
    struct Found {
        std::size_t from = NPOS;  // the search started here ...
        std::size_t found = NPOS;  // ... and found its first match here (or none)
    };
    std::size_t line_comment_end(std::size_t p) const;
    std::size_t find_from(std::size_t p, std::string_view needle, Found& memo) const;
    std::string_view skip_to_php_open(bool& found);
    bool sniff_code();
    bool halt_compiler();

    Read dispatch();
    Token name_token(TokenKind kind, std::string_view run);
    Read read_variable();
    Token read_identifier();
    Token read_number();
    TokenKind read_operator();
    Read read_single_quoted();
    std::optional<std::size_t> single_quoted_body(std::size_t p, std::string& out) const;
    std::size_t read_escape(std::size_t p, std::string& out, bool heredoc = false) const;
    Read read_double_quoted();
    Read read_interpolated(bool heredoc, std::size_t indent);
    std::size_t skip_indent(std::size_t p, std::size_t indent) const;
    std::optional<Token> read_simple_index();
    std::expected<bool, Dropped> read_dollar_part(std::vector<Token>& part);
    std::expected<bool, Dropped> read_brace_part(std::vector<Token>& part);
    std::expected<void, Dropped> lex_embedded(std::vector<Token>& out);
    Token read_backtick();
    Read read_heredoc();

    std::string_view src_;
    std::optional<Instant> deadline_;
    std::size_t pos_ = 0;
    TokenList out_;
    // Tokens produced but not yet delivered; payloads already in out_'s arena.
    std::vector<Token> queue_;
    // Set by skip_to_php_open() and lex_embedded(), which cannot return a timeout themselves.
    // run() looks at it at the top of each turn and reports the timeout from there.
    bool scan_timed_out_ = false;
    // Strings nested in code inside strings, and the tokens read there.
    uint32_t embed_depth_ = 0;
    // Counts on across strings and nesting levels, so that many short interpolations reach a clock
    // check just as one long one does.
    uint64_t embedded_turns_ = 0;
    mutable Found block_end_, line_end_, close_brace_;
};

// Returns the next position that holds neither a blank nor a comment, or the end. "#" starts a
// comment whatever follows it, so "#[...]" is skipped to the end of its line as well. A line
// comment that stops at "?>" returns the position of the "?", so the close tag is still seen.
std::size_t Lexer::skip_ws_comments(std::size_t p) const {
    const std::size_t n = src_.size();
    for (;;) {
        while (p < n && is_ws(static_cast<unsigned char>(src_[p]))) ++p;
        if (p >= n) return p;
        char c = src_[p];
        if (c == '#' || (c == '/' && at(p + 1) == '/')) {
            p = line_comment_end(p);
        } else if (c == '/' && at(p + 1) == '*') {
            std::size_t e = find_from(p + 2, "*/", block_end_);
            p = e == NPOS ? n : e + 2;
        } else {
            return p;
        }
    }
}

// A line comment ends before a line break or "?>".
std::size_t Lexer::line_comment_end(std::size_t p) const {
    // No comment end lies between the start of the last scan and its result, so for any position
    // in that range the answer is the same.
    if (p >= line_end_.from && p <= line_end_.found) return line_end_.found;
    const std::size_t n = src_.size(), from = p;
    while (p < n) {
        char d = src_[p];
        if (d == '\n' || d == '\r' || (d == '?' && at(p + 1) == '>')) break;
        ++p;
    }
    line_end_ = {from, p};
    return p;
}

// The first `needle` at or after p. Interpolation attempts that fail are read
// again from a later position; remembering the last answer keeps hostile
// strings ("{$a[/*" over and over) linear.
std::size_t Lexer::find_from(std::size_t p, std::string_view needle, Found& memo) const {
    // After a search from 10 that found 50, a request from 30 is answered with 50, while one from
    // 51 searches again. A search that found nothing also settles the matter for later positions.
    if (p >= memo.from && (memo.found == NPOS || p <= memo.found)) return memo.found;
    std::size_t f = src_.find(needle, p);
    memo = {p, f};
    return f;
}

// Returns the text before the next open tag and leaves pos_ just behind the tag. Without a tag the
// text is all that remains, found is false and pos_ is the end.
std::string_view Lexer::skip_to_php_open(bool& found) {
    const std::size_t start = pos_, n = src_.size();
    found = false;
    std::size_t p = start;
    while (p < n) {
        std::size_t lt = src_.find('<', p);
        std::size_t stop = lt == NPOS ? n : lt;
        // Clock reads are tied to multiples of 4096 so that text full of "<" does not cause one at
        // each of them. From p = 5000 with the next "<" at 9000, the boundary 8192 lies between
        // and the clock is read once; with the next "<" at 6000 it is not read.
        if (deadline_) {
            // The first multiple of the check interval past the scan's start
            // that lies in (p, stop].
            std::size_t boundary = (p / SCAN_BYTES_PER_CHECK + 1) * SCAN_BYTES_PER_CHECK;
            if (p > start && p % SCAN_BYTES_PER_CHECK == 0) boundary = p;
            if (boundary <= stop && boundary < n && deadline_passed()) {
                scan_timed_out_ = true;
                pos_ = boundary;
                return src_.substr(start, boundary - start);
            }
        }
        // A "<" in the last byte cannot open a tag.
        if (lt == NPOS || lt + 1 >= n) break;
        // The longer tags are tried first, as the test for a bare "<?" would match them too.
        if (has(lt, "<?php")) {
            pos_ = lt + 5;
            found = true;
            return src_.substr(start, lt - start);
        }
        if (has(lt, "<?=")) {
            pos_ = lt + 3;
            found = true;
            // Queued and not returned, so that run() can add the text before the tag first. The
            // Echo follows at the next turn.
            queue_.push_back(Token(K::Echo));
            return src_.substr(start, lt - start);
        }
        if (src_[lt + 1] == '?') {
            pos_ = lt + 2;
            found = true;
            return src_.substr(start, lt - start);
        }
        p = lt + 1;
    }
    pos_ = n;
    return src_.substr(start);
}

// Decides whether a source without an open tag is bare PHP code, judging by its first byte after
// an optional byte-order mark, blanks and one leading markup tag. A letter is enough, so "hello"
// counts as code. On true, pos_ is where lexing starts and src_ may have become shorter.
bool Lexer::sniff_code() {
    const std::size_t n = src_.size();
    std::size_t p = has(0, "\xEF\xBB\xBF") ? 3 : 0;
    while (p < n && is_ws(static_cast<unsigned char>(src_[p]))) ++p;
    std::size_t code_start = p;
    if (at(p) == '<' && at(p + 1) != '?') {
        std::size_t gt = src_.find('>', p);
        p = gt == NPOS ? n : gt + 1;
        code_start = p;
        while (p < n && is_ws(static_cast<unsigned char>(src_[p]))) ++p;
        if (at(p) == '<' && at(p + 1) == '?') return false;
    }
    int c = at(p);
    bool code = c == '$' || is_alpha(c) || c == '@' || c == '_' || c == '(' || c == '#' ||
                (c == '/' && at(p + 1) == '/');
    if (!code) return false;
    pos_ = code_start;
    // One closing tag at the end ("</script>") is cut off.
    std::size_t e = n;
    while (e > 0 && is_ws(static_cast<unsigned char>(src_[e - 1]))) --e;
    if (e > 0 && src_[e - 1] == '>') {
        std::size_t gt = e - 1;
        std::size_t lt = src_.rfind('<', gt);
        // Requires at least one byte between "</" and ">": in "</a>" the positions are 0 and 3,
        // which passes, while "</>" does not.
        if (lt != NPOS && at(lt + 1) == '/' && gt >= lt + 3) src_ = src_.substr(0, lt);
    }
    // The cut can fall before the start of the code: in "</x>a>" the code starts at 4, but the
    // last ">" is paired with the "<" at 0, which leaves an empty source.
    pos_ = std::min(pos_, src_.size());
    return true;
}

value::VmResult<TokenList> Lexer::run() {
    bool found = false;
    // The returned text is not used here, so what stands before the first open tag gives no token.
    skip_to_php_open(found);
    if (!found && !scan_timed_out_ && !sniff_code()) return finish();
    // Read only now, because sniff_code() may have shortened the source.
    const std::size_t n = src_.size();
    uint64_t turns = 0;
    std::size_t previous_start = NPOS;
    uint32_t stalled = 0;
    for (;;) {
        uint64_t before = turns;
        turns += queue_.empty() ? 1 : 2;
        if (scan_timed_out_) return std::unexpected(VmError::timeout());
        // A step of 2 can jump over a multiple of 1024, so quotients are compared instead of
        // testing for a remainder of 0: going from 1023 to 1025 changes the quotient from 0 to 1
        // and triggers the check.
        if (deadline_ && before / TURNS_PER_CHECK != turns / TURNS_PER_CHECK && deadline_passed())
            return std::unexpected(VmError::timeout());
        // Guards against an endless loop: a reader that leaves pos_ where the turn began is
        // tolerated for a while, then the run ends as a timeout even when no deadline was set.
        if (pos_ == previous_start) {
            if (stalled > MAX_STALLED_TURNS) return std::unexpected(VmError::timeout());
            ++stalled;
        } else {
            stalled = 0;
        }
        previous_start = pos_;

        // These belong right behind the token added in the previous turn, so they go out before
        // anything new is read, and also before finish() adds the Eof.
        for (const Token& t : queue_) out_.push_stored(t);
        queue_.clear();

        pos_ = skip_ws_comments(pos_);
        // Open tags inside code are consumed without a token.
        while (at(pos_) == '<' && at(pos_ + 1) == '?') {
            // "<?=" is left alone, since read_operator() makes an Echo of it. "<?" directly before
            // a letter, other than "<?php", is no tag inside code and is read as operators.
            if (has(pos_, "<?php")) {
                pos_ = skip_ws_comments(pos_ + 5);
            } else if (at(pos_) == '<' && at(pos_ + 1) == '?' && at(pos_ + 2) != '=' && !is_alpha(at(pos_ + 2))) {
                pos_ = skip_ws_comments(pos_ + 2);
            } else {
                break;
            }
        }
        if (pos_ >= n) return finish();

        Read r = dispatch();
        if (!r) continue;  // a reader's error: dropped, lexing goes on
        Token t = *r;
        if (t.is(K::CloseTag)) {
            // "?>" ends a statement: text after it does so by being a token
            // of its own, "?><?php" with nothing between by a semicolon.
            std::string_view html = skip_to_php_open(found);
            if (!html.empty()) out_.push(K::InlineHtml, html);
            else out_.push(K::Semicolon);
            continue;
        }
        out_.push_stored(t);
        // Checked after the token has been added, so the list ends with this Identifier and the
        // Eof, and nothing behind the statement is lexed.
        if (t.is(K::Identifier) && is_halt_compiler(t.text())) {
            halt_compiler();
            return finish();
        }
    }
}

// Steps over "(", ")" and the terminator, each of them optional, and records where the data behind
// the statement starts. In "<?php __halt_compiler();DATA" the name ends at 21, the parentheses at
// 23 and the ";" at 24, so the offset is 24. Blanks after the ";" already count as data.
bool Lexer::halt_compiler() {
    pos_ = skip_ws_comments(pos_);
    if (at(pos_) == '(') pos_ = skip_ws_comments(pos_ + 1);
    if (at(pos_) == ')') pos_ = skip_ws_comments(pos_ + 1);
    if (at(pos_) == ';') {
        ++pos_;
    } else if (at(pos_) == '?' && at(pos_ + 1) == '>') {
        // A close tag ends the statement with one line end of its own.
        pos_ += 2;
        if (at(pos_) == '\r') ++pos_;
        if (at(pos_) == '\n') ++pos_;
    }
    out_.set_halt_offset(pos_);
    return true;
}

// Expects pos_ on a byte that is neither blank nor the start of a comment. The reader chosen moves
// pos_ past what it read, returns the first token and may leave more in queue_. Both run() and
// lex_embedded() call this, so code inside strings follows the same rules as code outside.
Lexer::Read Lexer::dispatch() {
    int c = at(pos_);
    switch (c) {
        case '$': return read_variable();
        case '"': return read_double_quoted();
        case '\'': return read_single_quoted();
        case '`': return read_backtick();
        default: break;
    }
    // Must come before read_operator(), which would split "<<<" into ShiftLeft and Lt.
    if (c == '<' && at(pos_ + 1) == '<' && at(pos_ + 2) == '<') {
        pos_ += 3;
        return read_heredoc();
    }
    // A dot directly before a digit starts a number, as in ".5"; other dots are operators.
    if (is_digit(c) || (c == '.' && is_digit(at(pos_ + 1)))) return read_number();
    if (is_name_start(c)) return read_identifier();
    TokenKind op = read_operator();
    // Eof stands for "no operator" here. read_operator() has not moved then, so the byte is
    // stepped over to keep the loop going.
    if (op == K::Eof) {
        ++pos_;
        return std::unexpected(Dropped{"unexpected byte"});
    }
    return Token(op);
}

// Names keep their bytes: a name written in the source and the same name
// computed at run time (${"..."}, $GLOBALS["..."], a called string) must meet.
Token Lexer::name_token(TokenKind kind, std::string_view run) { return out_.store(kind, run); }

Lexer::Read Lexer::read_variable() {
    // "$$a" gives VariableVariable and leaves pos_ on the second "$", which the next call reads as
    // Variable a. For "${" the brace is likewise left in place and becomes an ordinary OpenBrace.
    std::size_t dollar = pos_++;
    // Each "$" before another "$" is one level of indirection.
    if (at(pos_) == '$') return Token(K::VariableVariable);
    std::size_t e = pos_;
    while (e < src_.size() && is_name_byte(static_cast<unsigned char>(src_[e]))) ++e;
    if (e > pos_) {
        std::string_view name = src_.substr(pos_, e - pos_);
        pos_ = e;
        return name_token(K::Variable, name);
    }
    if (at(pos_) == '{') return Token(K::VariableVariable);
    // Blanks and comments may stand between "$" and "{". If no brace follows, pos_ goes back to
    // just behind the "$", which becomes a string token of its own.
    std::size_t q = skip_ws_comments(pos_);
    if (at(q) == '{') {
        pos_ = q;
        return Token(K::VariableVariable);
    }
    pos_ = dollar + 1;
    return out_.store(K::StringLiteral, "$");
}

Token Lexer::read_identifier() {
    std::size_t e = pos_;
    while (e < src_.size() && is_name_byte(static_cast<unsigned char>(src_[e]))) ++e;
    std::string_view run = src_.substr(pos_, e - pos_);
    pos_ = e;
    // The lookup does not depend on what came before, so a keyword after "->" or "::" is returned
    // as that keyword and not as an Identifier.
    if (auto k = keyword(run)) return Token(*k);
    return name_token(K::Identifier, run);
}

Token Lexer::read_number() {
    const std::size_t start = pos_;
    auto int_of = [this](std::string_view digits, int base) {
        int64_t v = 0;
        if (digits.empty()) return out_.store_int(0);
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
        if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) v = 0;
        return out_.store_int(v);
    };
    // Prefixed forms are tested before plain digits, which would otherwise stop after the "0". The
    // prefix itself is not passed to int_of, because from_chars does not accept one.
    if (at(pos_) == '0' && (at(pos_ + 1) == 'b' || at(pos_ + 1) == 'B')) {
        std::size_t e = pos_ + 2;
        while (at(e) == '0' || at(e) == '1') ++e;
        Token t = int_of(src_.substr(pos_ + 2, e - pos_ - 2), 2);
        pos_ = e;
        return t;
    }
    if (at(pos_) == '0' && (at(pos_ + 1) == 'x' || at(pos_ + 1) == 'X')) {
        std::size_t e = pos_ + 2;
        while (is_hex(at(e))) ++e;
        Token t = int_of(src_.substr(pos_ + 2, e - pos_ - 2), 16);
        pos_ = e;
        return t;
    }
    // "017" is converted from its digits "17" in base 8, giving 15. A zero followed by 8 or 9 does
    // not come here and is read as decimal.
    if (at(pos_) == '0' && is_octal(at(pos_ + 1))) {
        std::size_t e = pos_ + 1;
        while (is_octal(at(e))) ++e;
        int next = at(e);
        if (next != '.' && next != 'e' && next != 'E') {
            Token t = int_of(src_.substr(pos_ + 1, e - pos_ - 1), 8);
            pos_ = e;
            return t;
        }
        // "017.5" and "017e1" are decimal after all.
    }
    std::size_t e = pos_;
    while (is_digit(at(e))) ++e;
    bool is_float = false;
    // The dot belongs to the number only when a digit follows. In "1.$a" it stays for
    // read_operator(), so the result is a 1, a Dot and a variable.
    if (at(e) == '.' && is_digit(at(e + 1))) {
        e += 1;
        while (is_digit(at(e))) ++e;
        is_float = true;
    }
    bool negative_exponent = false;
    if (at(e) == 'e' || at(e) == 'E') {
        ++e;
        // Steps over the sign and keeps it, since it is needed below when the value is out of
        // range.
        if (at(e) == '+' || at(e) == '-') negative_exponent = at(e++) == '-';
        while (is_digit(at(e))) ++e;
        is_float = true;
    }
    std::string_view text = src_.substr(start, e - start);
    pos_ = e;
    if (!is_float) return int_of(text, 10);
    double v = 0.0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars leaves v untouched when the value is out of range and does not say in which
    // direction. The exponent's sign decides: 1e999 becomes infinity and 1e-999 becomes 0.
    if (r.ec == std::errc::result_out_of_range && r.ptr == text.data() + text.size())
        v = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
    else if (r.ec != std::errc() || r.ptr != text.data() + text.size())
        v = 0.0;
    return out_.store_float(v);
}

// Takes the longest operator that matches, by testing three bytes before two and two before one:
// ">>=" is ShiftRightAssign and not ShiftRight with Assign. On a byte that starts no operator it
// returns Eof and does not move pos_.
TokenKind Lexer::read_operator() {
    int c = at(pos_), c1 = at(pos_ + 1), c2 = at(pos_ + 2);
    auto take = [&](std::size_t n, TokenKind k) {
        pos_ += n;
        return k;
    };
    switch (c) {
        case '+':
            if (c1 == '+') return take(2, K::Increment);
            if (c1 == '=') return take(2, K::PlusAssign);
            return take(1, K::Plus);
        case '-':
            if (c1 == '-') return take(2, K::Decrement);
            if (c1 == '=') return take(2, K::MinusAssign);
            if (c1 == '>') return take(2, K::ObjectOp);
            return take(1, K::Minus);
        case '*':
            if (c1 == '*') return c2 == '=' ? take(3, K::PowerAssign) : take(2, K::Power);
            if (c1 == '=') return take(2, K::StarAssign);
            return take(1, K::Star);
        case '/': return c1 == '=' ? take(2, K::SlashAssign) : take(1, K::Slash);
        case '%': return c1 == '=' ? take(2, K::PercentAssign) : take(1, K::Percent);
        case '.':
            if (c1 == '.' && c2 == '.') return take(3, K::Ellipsis);
            if (c1 == '=') return take(2, K::DotAssign);
            return take(1, K::Dot);
        case '&':
            if (c1 == '&') return take(2, K::DoubleAmp);
            if (c1 == '=') return take(2, K::AmpAssign);
            return take(1, K::Amp);
        case '|':
            if (c1 == '|') return take(2, K::DoublePipe);
            if (c1 == '=') return take(2, K::PipeAssign);
            return take(1, K::Pipe);
        case '^': return c1 == '=' ? take(2, K::CaretAssign) : take(1, K::Caret);
        case '~': return take(1, K::Tilde);
        case '!':
            if (c1 == '=') return c2 == '=' ? take(3, K::NotIdentical) : take(2, K::NotEq);
            return take(1, K::Exclaim);
        case '@': return take(1, K::At);
        case '<':
            if (c1 == '?' && c2 == '=') return take(3, K::Echo);
            if (c1 == '<') return c2 == '=' ? take(3, K::ShiftLeftAssign) : take(2, K::ShiftLeft);
            if (c1 == '=') return take(2, K::LtEq);
            if (c1 == '>') return take(2, K::NotEq);
            return take(1, K::Lt);
        case '>':
            if (c1 == '>') return c2 == '=' ? take(3, K::ShiftRightAssign) : take(2, K::ShiftRight);
            if (c1 == '=') return take(2, K::GtEq);
            return take(1, K::Gt);
        case '=':
            if (c1 == '=') return c2 == '=' ? take(3, K::Identical) : take(2, K::Eq);
            if (c1 == '>') return take(2, K::Arrow);
            return take(1, K::Assign);
        case '?':
            if (c1 == '?') return c2 == '=' ? take(3, K::NullCoalesceAssign) : take(2, K::DoubleQuestion);
            // run() never puts this token into the list; it adds InlineHtml or Semicolon in its
            // place. Inside an interpolation it ends the string.
            if (c1 == '>') return take(2, K::CloseTag);
            return take(1, K::Question);
        case ':': return c1 == ':' ? take(2, K::DoubleColon) : take(1, K::Colon);
        case ';': return take(1, K::Semicolon);
        case ',': return take(1, K::Comma);
        case '(': return take(1, K::OpenParen);
        case ')': return take(1, K::CloseParen);
        case '[': return take(1, K::OpenBracket);
        case ']': return take(1, K::CloseBracket);
        case '{': return take(1, K::OpenBrace);
        case '}': return take(1, K::CloseBrace);
        case '\\': return take(1, K::Backslash);
        default: return K::Eof;  // not an operator
    }
}

// The body of a single-quoted string from just after its opening quote; the
// position after the closing quote, or none when there is none.
std::optional<std::size_t> Lexer::single_quoted_body(std::size_t p, std::string& out) const {
    const std::size_t n = src_.size();
    while (p < n) {
        char c = src_[p];
        if (c == '\'') return p + 1;
        // Only these two escapes exist here; a backslash before any other byte is kept, so 'a\nb'
        // is four bytes long. Taking both bytes at once keeps an escaped quote from ending the
        // string.
        if (c == '\\' && p + 1 < n && (src_[p + 1] == '\'' || src_[p + 1] == '\\')) {
            out += src_[p + 1];
            p += 2;
        } else {
            out += c;
            ++p;
        }
    }
    return std::nullopt;
}

Lexer::Read Lexer::read_single_quoted() {
    // Fast path: no backslash before the closing quote.
    std::size_t close = src_.find('\'', pos_ + 1);
    // With a backslash in between, the quote that was found may be an escaped one, so the slow
    // path has to decide. An unclosed string goes there as well.
    if (close != NPOS && src_.substr(pos_ + 1, close - pos_ - 1).find('\\') == NPOS) {
        Token t = out_.store(K::StringLiteral, src_.substr(pos_ + 1, close - pos_ - 1));
        pos_ = close + 1;
        return t;
    }
    std::string buf;
    auto end = single_quoted_body(pos_ + 1, buf);
    if (!end) {
        pos_ = src_.size();
        return std::unexpected(Dropped{"unterminated single-quoted string"});
    }
    pos_ = *end;
    return out_.store(K::StringLiteral, buf);
}

// p is the position after the backslash. Appends the decoded bytes to out and returns where
// reading goes on. An unknown escape such as "\q" keeps its backslash.
std::size_t Lexer::read_escape(std::size_t p, std::string& out, bool heredoc) const {
    const std::size_t n = src_.size();
    if (p >= n) {
        out += '\\';
        return p;
    }
    char c = src_[p];
    switch (c) {
        case '"':
            if (heredoc) break;  // a quote needs no escape in a heredoc, so the backslash stays
            out += '"';
            return p + 1;
        case '$': out += '$'; return p + 1;
        case '\\': out += '\\'; return p + 1;
        case 'e': out += '\x1b'; return p + 1;
        case 'f': out += '\f'; return p + 1;
        case 'n': out += '\n'; return p + 1;
        case 'r': out += '\r'; return p + 1;
        case 't': out += '\t'; return p + 1;
        case 'v': out += '\v'; return p + 1;
        case '\n':
        case '\r':
            // The line break is the reader's: a heredoc strips the next line's indentation.
            out += '\\';
            return p;
        case 'x':
        case 'X':
            // Takes one or two hex digits: "\x41" is "A", while "\x4g" is the byte 4 followed by
            // "g". Without any digit the text is kept as written.
            if (is_hex(at(p + 1))) {
                int v = utils::hex::digit_value(static_cast<char>(at(p + 1)));
                std::size_t e = p + 2;
                if (is_hex(at(e))) v = v * 16 + utils::hex::digit_value(static_cast<char>(at(e++)));
                out += static_cast<char>(v);
                return e;
            }
            break;
        case 'u':
            if (at(p + 1) == '{') {
                std::size_t close = find_from(p + 2, "}", close_brace_);
                std::size_t digits_end = close == NPOS ? n : close;
                std::string_view digits = src_.substr(p + 2, digits_end - (p + 2));
                uint32_t cp = 0;
                auto r = std::from_chars(digits.data(), digits.data() + digits.size(), cp, 16);
                bool ok = !digits.empty() && r.ec == std::errc() && r.ptr == digits.data() + digits.size();
                utils::utf8::append_code_point(out, ok ? cp : utils::utf8::REPLACEMENT);
                return close == NPOS ? n : close + 1;
            }
            break;
        default:
            if (is_octal(c)) {
                unsigned v = 0;
                std::size_t e = p;
                while (e < p + 3 && is_octal(at(e))) v = v * 8 + (src_[e++] - '0');
                // Three octal digits can exceed a byte, in which case the upper bits are dropped:
                // "\777" is 511 and becomes 255.
                out += static_cast<char>(v & 0xFF);
                return e;
            }
            break;
    }
    out += '\\';
    out += c;
    return p + 1;
}

Lexer::Read Lexer::read_double_quoted() {
    ++pos_;
    return read_interpolated(false, 0);
}

// Up to `indent` blanks (spaces and tabs) from p.
std::size_t Lexer::skip_indent(std::size_t p, std::size_t indent) const {
    for (std::size_t k = 0; k < indent && (at(p) == ' ' || at(p) == '\t'); ++k) ++p;
    return p;
}

// The text of a double-quoted string from the position after its opening
// quote, or of a heredoc body (the source then ends where the body does): the
// literal runs and the interpolated parts joined by Dot, grouped in
// parentheses when there are two or more, so that "a$b"(...) and 1 + "a$b"
// keep the string together. The first token is returned, the others queued.
Lexer::Read Lexer::read_interpolated(bool heredoc, std::size_t indent) {
    const std::size_t n = src_.size();
    std::vector<Token> parts;
    std::size_t part_count = 0;
    std::string buf;
    std::vector<Token> var;
    // Each part added here is followed by a Dot, and the end of the function settles the last one.
    // "a$b c" builds "a" Dot $b Dot, then " c" closes the row; the count of 3 brings the
    // parentheses. For "a$b" the trailing Dot is removed.
    auto add_variable = [&] {
        if (!buf.empty()) {
            parts.push_back(out_.store(K::StringLiteral, buf));
            parts.push_back(Token(K::Dot));
            buf.clear();
            ++part_count;
        }
        parts.insert(parts.end(), var.begin(), var.end());
        parts.push_back(Token(K::Dot));
        ++part_count;
    };
    if (indent) pos_ = skip_indent(pos_, indent);
    for (;;) {
        // Copy a run of ordinary bytes at once.
        std::size_t e = pos_;
        // Line breaks stop the run only when there is indentation to strip; otherwise they are
        // ordinary bytes and are copied with the rest.
        while (e < n && src_[e] != '\\' && src_[e] != '$' && src_[e] != '{' && (heredoc || src_[e] != '"') &&
               (!indent || (src_[e] != '\n' && src_[e] != '\r')))
            ++e;
        buf.append(src_.substr(pos_, e - pos_));
        pos_ = e;
        if (pos_ >= n) {
            // The end of the source is the normal end of a heredoc body, because read_heredoc()
            // has narrowed src_ to it. For a quoted string it means that the closing quote is
            // missing.
            if (heredoc) break;
            return std::unexpected(Dropped{"unterminated double-quoted string"});
        }
        char c = src_[pos_];
        if (c == '"') {
            ++pos_;
            break;
        }
        if (c == '\n' || c == '\r') {
            // "\r\n" counts as one break, so that indentation is stripped after the "\n" and not
            // between the two bytes.
            std::size_t len = (c == '\r' && at(pos_ + 1) == '\n') ? 2 : 1;
            buf.append(src_.substr(pos_, len));
            pos_ = skip_indent(pos_ + len, indent);
            continue;
        }
        if (c == '\\') {
            pos_ = read_escape(pos_ + 1, buf, heredoc);
            continue;
        }
        var.clear();
        auto got = c == '$' ? read_dollar_part(var) : read_brace_part(var);
        if (!got) return std::unexpected(got.error());
        if (*got) {
            add_variable();
        } else {
            // A part reader that answers false has changed neither var nor pos_, so the byte can
            // be taken as text and stepped over.
            buf += c;
            ++pos_;
        }
    }
    if (part_count == 0) return out_.store(K::StringLiteral, buf);
    if (!buf.empty()) {
        parts.push_back(out_.store(K::StringLiteral, buf));
        ++part_count;
    } else {
        parts.pop_back();  // the trailing Dot
    }
    if (part_count >= 2) {
        parts.insert(parts.begin(), Token(K::OpenParen));
        parts.push_back(Token(K::CloseParen));
    }
    // Overwriting the queue loses nothing: run() empties it before it reads, and lex_embedded()
    // empties it after each token of nested code.
    queue_.assign(parts.begin() + 1, parts.end());
    return parts.front();
}

// The key of "$a[...]" after its "[", as PHP reads it there: a name is a
// string key, a decimal integer an integer key, any other number its text;
// none when what follows is no such key closed by "]".
std::optional<Token> Lexer::read_simple_index() {
    // Looks ahead with p and moves pos_ only on success, so the caller can treat the "[" as text
    // when no key is found.
    const std::size_t n = src_.size();
    std::size_t p = pos_;
    int c = at(p);
    std::optional<Token> key;
    if (c == '$' && is_name_start(at(p + 1))) {
        std::size_t e = p + 1;
        while (e < n && is_name_byte(static_cast<unsigned char>(src_[e]))) ++e;
        key = name_token(K::Variable, src_.substr(p + 1, e - p - 1));
        p = e;
    } else if (is_name_start(c)) {
        std::size_t e = p;
        while (e < n && is_name_byte(static_cast<unsigned char>(src_[e]))) ++e;
        key = out_.store(K::StringLiteral, src_.substr(p, e - p));
        p = e;
    } else if (is_digit(c) || (c == '-' && is_digit(at(p + 1)))) {
        std::size_t e = p + (c == '-' ? 1 : 0);
        while (e < n && is_name_byte(static_cast<unsigned char>(src_[e]))) ++e;
        std::string_view text = src_.substr(p, e - p);
        std::string_view digits = c == '-' ? text.substr(1) : text;
        int64_t v = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        // Only the form PHP would print for an integer becomes an integer key. "7" and "-7" do;
        // "08", "-0", "0x1A" and numbers beyond int64_t stay strings, as array keys written that
        // way are.
        bool canonical = (digits[0] != '0' || digits.size() == 1) && text != "-0" && r.ec == std::errc() &&
                         r.ptr == text.data() + text.size();
        key = canonical ? out_.store_int(v) : out_.store(K::StringLiteral, text);
        p = e;
    }
    if (!key || at(p) != ']') return std::nullopt;
    pos_ = p + 1;
    return key;
}

// At a "$" inside a string: the tokens of an interpolated variable, or false
// when the "$" is an ordinary byte.
std::expected<bool, Dropped> Lexer::read_dollar_part(std::vector<Token>& part) {
    const std::size_t n = src_.size();
    const std::size_t dollar = pos_;
    // Returns p itself when no name starts there, so an empty name shows as an unchanged position.
    auto name_end = [&](std::size_t p) {
        if (!is_name_start(at(p))) return p;
        while (p < n && is_name_byte(static_cast<unsigned char>(src_[p]))) ++p;
        return p;
    };
    int c1 = at(dollar + 1);
    if (is_name_start(c1)) {
        // "$name", with one index "$name[key]" or one property "$name->p".
        std::size_t e = name_end(dollar + 1);
        part.push_back(name_token(K::Variable, src_.substr(dollar + 1, e - dollar - 1)));
        pos_ = e;
        if (at(e) == '[') {
            // Just one index is read: in "$a[0][1]" the "[1]" is text. When the bracket holds no
            // simple key, pos_ goes back to it and it is copied as text too.
            pos_ = e + 1;
            if (auto key = read_simple_index()) {
                part.push_back(Token(K::OpenBracket));
                part.push_back(*key);
                part.push_back(Token(K::CloseBracket));
            } else {
                pos_ = e;
            }
        } else if (at(e) == '-' && at(e + 1) == '>' && is_name_start(at(e + 2))) {
            std::size_t m = name_end(e + 2);
            part.push_back(Token(K::ObjectOp));
            // Stored directly as an Identifier, without the keyword lookup, so "$a->list" in a
            // string names the property list.
            part.push_back(name_token(K::Identifier, src_.substr(e + 2, m - e - 2)));
            pos_ = m;
        }
        return true;
    }
    if (c1 != '{') return false;
    std::size_t p = dollar + 2;
    int c2 = at(p);
    if (is_name_start(c2)) {
        std::size_t e = name_end(p);
        if (at(e) == '}') {
            part.push_back(name_token(K::Variable, src_.substr(p, e - p)));
            pos_ = e + 1;
            return true;
        }
        if (at(e) == '[') {
            // "${name[expr]}" is $name[expr].
            if (embed_depth_ >= MAX_EMBED_DEPTH) return false;
            part.push_back(Token(K::OpenParen));
            part.push_back(name_token(K::Variable, src_.substr(p, e - p)));
            // Reading starts at the "[", so lex_embedded() returns the brackets along with the
            // index expression and consumes the final "}".
            pos_ = e;
            if (auto r = lex_embedded(part); !r) return std::unexpected(r.error());
            part.push_back(Token(K::CloseParen));
            return true;
        }
    }
    // "${expr}": the variable named by the expression's value. A blank or a
    // "}" right after "${" leaves the text alone.
    if (c2 == -1 || c2 == '}' || is_ws(static_cast<unsigned char>(c2)) || embed_depth_ >= MAX_EMBED_DEPTH)
        return false;
    part.push_back(Token(K::VariableVariable));
    part.push_back(Token(K::OpenBrace));
    pos_ = p;
    if (auto r = lex_embedded(part); !r) return std::unexpected(r.error());
    // lex_embedded() swallows the brace that closes the interpolation, so it is added here to
    // match the OpenBrace above.
    part.push_back(Token(K::CloseBrace));
    return true;
}

// At a "{" inside a string: "{$expr}", any expression that starts with a
// variable, or false when the brace is an ordinary byte.
std::expected<bool, Dropped> Lexer::read_brace_part(std::vector<Token>& part) {
    const std::size_t brace = pos_;
    int c2 = at(brace + 2);
    if (at(brace + 1) != '$' || !(is_name_start(c2) || c2 == '$' || c2 == '{') || embed_depth_ >= MAX_EMBED_DEPTH)
        return false;
    // The parentheses keep the expression together, since Dot tokens will stand beside it.
    part.push_back(Token(K::OpenParen));
    // The brace itself is skipped, so that its "}" is the unmatched one at which lex_embedded()
    // stops.
    pos_ = brace + 1;
    if (auto r = lex_embedded(part); !r) return std::unexpected(r.error());
    part.push_back(Token(K::CloseParen));
    return true;
}

// The tokens of code inside a string, from the position up to the "}" that
// closes it (consumed, not a token). The string is lost when the source or
// the PHP block ends first. Nothing is read twice: no failure goes back.
std::expected<void, Dropped> Lexer::lex_embedded(std::vector<Token>& out) {
    ++embed_depth_;
    // Lowers the depth again on each way out. The depth bounds real recursion, as a string in
    // embedded code comes back here through dispatch() and read_interpolated().
    struct Leave {
        uint32_t& depth;
        ~Leave() { --depth; }
    } leave{embed_depth_};
    constexpr Dropped UNTERMINATED{"unterminated interpolation"};
    std::size_t braces = 0;
    for (;;) {
        // The main loop's turn counter stands still while this loop runs, so the clock has to be
        // checked here as well.
        if (++embedded_turns_ % TURNS_PER_CHECK == 0 && deadline_passed()) {
            scan_timed_out_ = true;
            pos_ = src_.size();
            return std::unexpected(UNTERMINATED);
        }
        pos_ = skip_ws_comments(pos_);
        if (pos_ >= src_.size()) return std::unexpected(UNTERMINATED);
        const std::size_t start = pos_;
        Read r = dispatch();
        if (!r) continue;
        Token t = *r;
        if (t.is(K::CloseTag)) {
            pos_ = start;  // the main loop reads the close tag
            return std::unexpected(UNTERMINATED);
        }
        // In "{${$a}}" the inner "{" raises the count to 1, the first "}" lowers it to 0 and is
        // kept as a token, and the second one ends the interpolation.
        if (t.is(K::CloseBrace) && braces == 0) return {};
        if (t.is(K::OpenBrace)) ++braces;
        if (t.is(K::CloseBrace)) --braces;
        out.push_back(t);
        // A nested string may have queued its remaining tokens. They belong directly behind t;
        // left in the queue they would end up outside this string or be overwritten.
        out.insert(out.end(), queue_.begin(), queue_.end());
        queue_.clear();
    }
}

Token Lexer::read_backtick() {
    const std::size_t n = src_.size();
    std::size_t p = pos_ + 1;
    while (p < n && src_[p] != '`') p = src_[p] == '\\' ? std::min(p + 2, n) : p + 1;
    // The text is stored as written, with its backslashes. They only keep an escaped backtick from
    // ending it. A missing closing backtick is no failure: the text then runs to the end of the
    // source.
    Token t = out_.store(K::StringLiteral, src_.substr(pos_ + 1, p - pos_ - 1));
    pos_ = p < n ? p + 1 : n;
    return t;
}

// After "<<<". The closing label is the first line that holds, after blanks,
// the label not followed by a name byte; its blanks are the indentation taken
// from every line of the body. A nowdoc's body is raw; a heredoc's body reads
// like a double-quoted string in which a quote needs no escape.
Lexer::Read Lexer::read_heredoc() {
    const std::size_t n = src_.size();
    std::size_t p = pos_;
    while (at(p) == ' ' || at(p) == '\t') ++p;
    int quote = at(p);
    if (quote == '"' || quote == '\'') ++p;
    else quote = -1;
    std::size_t e = p;
    while (is_label_byte(at(e))) ++e;
    if (e == p) {
        // The "<<<" is given up, and lexing goes on behind the blanks and the opening quote, if
        // any.
        pos_ = p;
        return std::unexpected(Dropped{"Empty heredoc label"});
    }
    std::string_view label = src_.substr(p, e - p);
    if (e >= n) {
        pos_ = n;
        return out_.store(K::StringLiteral, "");
    }
    p = e;
    if (quote != -1 && at(p) == quote) ++p;
    while (p < n && src_[p] != '\n' && src_[p] != '\r') ++p;
    if (p >= n) {
        pos_ = n;
        return out_.store(K::StringLiteral, "");
    }
    p += (src_[p] == '\r' && at(p + 1) == '\n') ? 2 : 1;
    const std::size_t body = p;
    // These values stand when no closing label is found: the body then runs to the end of the
    // source and nothing is stripped.
    std::size_t body_end = n, after = n, indent = 0;
    while (p < n) {
        std::size_t r = p;
        while (r < n && (src_[r] == ' ' || src_[r] == '\t')) ++r;
        // compare() clips at the end of the source, so a label cut short there does not match. The
        // test of the next byte keeps "EOTX" from closing an "EOT" heredoc, while "EOT;" closes it
        // and leaves the ";" to be lexed.
        if (src_.compare(r, label.size(), label) == 0 && !is_name_byte(at(r + label.size()))) {
            body_end = p;
            after = r + label.size();
            indent = r - p;
            break;
        }
        while (p < n && src_[p] != '\n' && src_[p] != '\r') ++p;
        if (p < n) p += (src_[p] == '\r' && at(p + 1) == '\n') ? 2 : 1;
    }
    // One final line break belongs to the closing line.
    std::size_t content_end = body_end;
    // For a body of "a\r\n" the first step drops the "\n" and the second the "\r". The comparison
    // with body keeps both from reaching back into the opening line when the heredoc is empty.
    if (content_end > body && src_[content_end - 1] == '\n') --content_end;
    if (content_end > body && src_[content_end - 1] == '\r' && (content_end == body_end || src_[content_end] == '\n'))
        --content_end;
    if (quote == '\'') {
        std::string content;
        // Goes line by line, removing up to indent blanks from each and copying the line with its
        // break. A line with less indentation loses just what it has.
        for (std::size_t q = skip_indent(body, indent); q < content_end;) {
            std::size_t l = q;
            while (l < content_end && src_[l] != '\n' && src_[l] != '\r') ++l;
            if (l < content_end) l += (src_[l] == '\r' && l + 1 < content_end && src_[l + 1] == '\n') ? 2 : 1;
            content.append(src_.substr(q, l - q));
            q = skip_indent(l, indent);
        }
        pos_ = after;
        return out_.store(K::StringLiteral, content);
    }
    // The body alone is the source while it is read, so that nothing in it
    // runs past its end.
    const std::string_view whole = src_;
    // Cut at the end only, so that positions keep their meaning in both views and pos_ needs no
    // conversion.
    src_ = src_.substr(0, content_end);
    // Remembered matches may lie beyond the body. The same reset is needed after widening the
    // source again, because "not found" in the body says nothing about the text behind it.
    block_end_ = line_end_ = close_brace_ = Found{};
    pos_ = body;
    Read r = read_interpolated(true, indent);
    src_ = whole;
    block_end_ = line_end_ = close_brace_ = Found{};
    // run() reports the timeout at its next turn, so there is no need to go on behind the label.
    if (scan_timed_out_) return r;
    // Set for a failed body too: an unterminated interpolation costs this string alone, and lexing
    // resumes behind the closing label.
    pos_ = after;
    return r;
}

}  // namespace

value::VmResult<TokenList> Tokenizer::tokenize_with_deadline(std::optional<Instant> deadline) {
    deadline_ = deadline;
    std::string converted;
    std::string_view src = source_;
    // The converted text can start with the mark again, as FF FE FF 00 FE 00 does, hence a loop.
    // Each pass leaves less than half the bytes, so it ends. src views converted, which must
    // therefore live until the Lexer is done.
    while (starts_utf16le(src)) {
        converted = utf16le_to_bytes(src);
        src = converted;
    }
    builtins::store_vm_file_source_if_empty(src);
    value::VmResult<TokenList> tokens = Lexer(src, deadline_).run();
    // Offsets into a converted text are none of the source's.
    if (tokens && src.data() != source_.data()) tokens->set_halt_offset(std::nullopt);
    return tokens;
}

}  // namespace kestrion::php_vm::tokenizer
