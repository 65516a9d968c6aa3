/*
 * Turns a list of paths in plain, CSV or JSON form into entries that pair a path with a category
 * code. load_input reads the whole list, strips a byte order mark and hands the text to the reader
 * for its format. The readers pass usable text through decode_path into one Collector, which drops
 * repeats and keeps list order, while text that is not UTF-8 becomes a flagged entry and a warning
 * with its line number. One bad entry therefore doesn't stop the list; only a failed read or a
 * JSON syntax error does.
 */
#include "remedor/input.hpp"

#include <cstdlib>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "utils/base64.hpp"
#include "utils/hex.hpp"
#include "utils/log.hpp"
#include "utils/quote.hpp"
#include "utils/text_file.hpp"
#include "utils/utf8.hpp"

namespace kestrion::remedor::input {
namespace {

constexpr const char* TARGET = "kestrion::remedor::input";

using Format = config::InputSource::Format;

class Collector {
public:
    // The first listing of a path wins, category included: "/a" listed under code 2 and again
    // under code 1 stays 2. No path (an empty line or a failed decode) adds nothing.
    void add(std::optional<std::string> path, uint8_t category) {
        if (!path) return;
        // The set takes a copy here, so the string can still be moved into the entry below.
        if (!seen_.insert(*path).second) return;
        entries_.push_back({std::move(*path), category});
    }
    // Each such line is reported on its own; nothing is deduplicated.
    void add_invalid(const char* format, size_t line, std::string path, uint8_t category) {
        KLOG_WARN(TARGET, "Skipping line {} of the {} list: the path is not valid UTF-8: {}", line, format,
                  utils::quoted_path(path));
        entries_.push_back({std::move(path), category, true});
    }
    std::vector<InputEntry> take() { return std::move(entries_); }

private:
    std::unordered_set<std::string> seen_;
    std::vector<InputEntry> entries_;
};

void read_plain(std::string_view text, bool base64, Collector& out) {
    size_t number = 0;
    for_each_line(text, [&](std::string_view line) {
        ++number;
        // Checked on the raw line, before any base64 decoding, so that the entry and the warning
        // can show the text as it stands in the list.
        if (!utils::utf8::is_valid(line)) {
            out.add_invalid("plain", number, std::string(utils::utf8::trim(line)), 0);
            return;
        }
        out.add(decode_path(line, base64, true), 0);
    });
}

void read_csv(std::string_view text, bool base64, Collector& out) {
    size_t number = 0;
    for_each_line(text, [&](std::string_view raw) {
        // Counted before blank lines and "#" lines are skipped, so that a reported number matches
        // the line in the list.
        ++number;
        std::string_view line = utils::utf8::trim(raw);
        if (line.empty() || line.front() == '#') return;
        // Only the first comma separates, so a path may hold commas itself: "x,/a,b" gives the
        // path "/a,b". A line without a comma is skipped silently.
        size_t comma = line.find(',');
        if (comma == std::string_view::npos) return;
        uint8_t category = category_code(utils::utf8::trim(line.substr(0, comma)));
        std::string_view path = line.substr(comma + 1);
        if (!utils::utf8::is_valid(path)) {
            out.add_invalid("CSV", number, std::string(utils::utf8::trim(path)), category);
            return;
        }
        out.add(decode_path(path, base64, true), category);
    });
}

// The JSON reader refuses a whole document for one string that is not UTF-8
// or holds a lone surrogate escape (Python's json.dumps writes one for each
// byte of a name that is not UTF-8). Such a string is rewritten as MARK, the
// number of its line, MARK and its text with U+FFFD in place of each fault,
// so that only its entry is left out. MARK is an escaped NUL, which no path
// can hold; a NUL escape of the list counts as a fault too.
constexpr std::string_view MARK_ESCAPE = "\\u0000";
constexpr std::string_view FAULT_ESCAPE = "\\ufffd";

// The value of the four hex digits at `at`, or none when the text ends first or another character
// is among them.
std::optional<unsigned> hex4(std::string_view text, size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned v = 0;
    for (size_t i = at; i < at + 4; ++i) {
        int d = utils::hex::digit_value(text[i]);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
}

std::string mark_faulty_strings(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t line = 1, i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\n') ++line;
        if (c != '"') {
            out += c;
            ++i;
            continue;
        }
        // A string: its body, with faults replaced, then the closing quote.
        const size_t start_line = line;
        std::string body;
        bool faulty = false;
        ++i;
        while (i < text.size() && text[i] != '"') {
            unsigned char b = static_cast<unsigned char>(text[i]);
            if (b == '\n') ++line;
            if (b == '\\' && i + 1 < text.size()) {
                // Both characters are copied together, so that an escaped quote doesn't end the
                // string and the second half of an escaped backslash doesn't start another escape.
                if (text[i + 1] != 'u') {
                    body.append(text.substr(i, 2));
                    i += 2;
                    continue;
                }
                auto v = hex4(text, i + 2);
                if (!v) {  // not an escape the reader accepts: it fails the document
                    body.append(text.substr(i, 2));
                    i += 2;
                    continue;
                }
                size_t len = 6;
                // A low surrogate met here is alone, since one that follows a high surrogate is
                // consumed with it below.
                bool bad = *v == 0 || (*v >= 0xDC00 && *v <= 0xDFFF);
                if (*v >= 0xD800 && *v <= 0xDBFF) {
                    auto low = text.substr(i + 6).starts_with("\\u") ? hex4(text, i + 8) : std::nullopt;
                    if (low && *low >= 0xDC00 && *low <= 0xDFFF) len = 12;
                    else bad = true;
                }
                if (bad) body.append(FAULT_ESCAPE);
                else body.append(text.substr(i, len));
                faulty |= bad;
                i += len;
                continue;
            }
            if (b < 0x80) {
                body += static_cast<char>(b);
                ++i;
                continue;
            }
            char32_t cp;
            size_t len = utils::utf8::sequence_at(text, i, cp);
            if (len == 0) {
                body.append(FAULT_ESCAPE);
                faulty = true;
                // Only one byte is skipped, so valid text right after a broken sequence is kept.
                ++i;
            } else {
                body.append(text.substr(i, len));
                i += len;
            }
        }
        out += '"';
        if (faulty) {
            out.append(MARK_ESCAPE);
            out += std::to_string(start_line);
            out.append(MARK_ESCAPE);
        }
        out += body;
        // A string that the text ends inside gets no closing quote, so the reader still refuses
        // the document.
        if (i < text.size()) {
            out += '"';
            ++i;
        }
    }
    return out;
}

// The path text of one array element: a string, or an object's string under
// "fn" (or, only without "fn", under "f").
const std::string* element_path(const nlohmann::json& element) {
    if (element.is_string()) return element.get_ptr<const std::string*>();
    if (!element.is_object()) return nullptr;
    auto it = element.find("fn");
    if (it == element.end()) it = element.find("f");
    if (it == element.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

Result<void> read_json(std::string_view text, bool base64, Collector& out) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(mark_faulty_strings(text));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(Error(e.what()).context("Failed to parse JSON list"));
    }
    // Valid JSON that isn't an object yields an empty list, not an error.
    if (!doc.is_object()) return {};
    for (const auto& cat : CATEGORIES) {
        auto it = doc.find(std::string(cat.name));
        // The short name is tried only when the full one is absent; a full name whose value is not
        // an array hides the short one.
        if (it == doc.end()) it = doc.find(std::string(cat.short_name));
        if (it == doc.end() || !it->is_array()) continue;
        for (const auto& element : *it) {
            const std::string* p = element_path(element);
            if (!p) continue;
            // A leading NUL can only come from the marking: NUL escapes of the list were replaced,
            // and the reader refuses a raw NUL byte in a string.
            if (p->starts_with('\0')) {
                size_t end = p->find('\0', 1);
                size_t line = std::strtoul(p->c_str() + 1, nullptr, 10);
                out.add_invalid("JSON", line, end == std::string::npos ? std::string() : p->substr(end + 1), cat.code);
                continue;
            }
            // Not trimmed, because the quotes already delimit the path: spaces at its ends belong
            // to the name unless it is base64.
            out.add(decode_path(*p, base64, false), cat.code);
        }
    }
    return {};
}

const char* format_name(Format f) {
    switch (f) {
        case Format::Plain: return "plain";
        case Format::Csv: return "CSV";
        case Format::Json: return "JSON";
    }
    return "plain";
}

}  // namespace

// An exact, case-sensitive match on either name; unknown text gives 0, the code that plain lists
// use for each entry.
uint8_t category_code(std::string_view text) {
    for (const auto& c : CATEGORIES) {
        if (text == c.name || text == c.short_name) return c.code;
    }
    return 0;
}

// None means there is nothing to add: the text is empty, or its base64 or the decoded bytes are
// invalid. Those last two are only logged and leave no flagged entry, unlike invalid UTF-8 in the
// list itself.
std::optional<std::string> decode_path(std::string_view text, bool base64, bool trim) {
    if (trim || base64) text = utils::utf8::trim(text);
    if (text.empty()) return std::nullopt;
    if (!base64) return std::string(text);
    auto decoded = utils::base64::decode(text);
    if (!decoded) {
        KLOG_WARN(TARGET, "Invalid base64 in path: {}", text);
        return std::nullopt;
    }
    if (!utils::utf8::is_valid(*decoded)) {
        KLOG_WARN(TARGET, "Invalid UTF-8 in base64-decoded path: {}", text);
        return std::nullopt;
    }
    return std::move(*decoded);
}

Result<std::vector<InputEntry>> load_input(const config::InputSource& source, bool base64) {
    const char* name = format_name(source.format);
    auto text = utils::read_regular_file(source.path, MAX_LIST_SIZE);
    if (!text) {
        return std::unexpected(std::move(text.error())
                                   .context(fmt::format("Failed to read {} list: {}", name,
                                                        utils::quoted_path(source.path))));
    }
    // A view into `text`, which must outlive the readers; the entries own their strings.
    const std::string_view body = utils::strip_bom(*text);
    Collector out;
    switch (source.format) {
        case Format::Plain: read_plain(body, base64, out); break;
        case Format::Csv: read_csv(body, base64, out); break;
        case Format::Json:
            if (auto r = read_json(body, base64, out); !r) return std::unexpected(std::move(r.error()));
            break;
    }
    auto entries = out.take();
    KLOG_DEBUG(TARGET, "Loaded {} entries from {} list", entries.size(), name);
    return entries;
}

}  // namespace kestrion::remedor::input
