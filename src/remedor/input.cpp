#include "remedor/input.hpp"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "utils/base64.hpp"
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
    void add(std::optional<std::string> path, uint8_t category) {
        if (!path) return;
        if (!seen_.insert(*path).second) return;
        entries_.push_back({std::move(*path), category});
    }
    std::vector<InputEntry> take() { return std::move(entries_); }

private:
    std::unordered_set<std::string> seen_;
    std::vector<InputEntry> entries_;
};

void read_plain(std::string_view text, bool base64, Collector& out) {
    for_each_line(text, [&](std::string_view line) { out.add(decode_path(line, base64, true), 0); });
}

void read_csv(std::string_view text, bool base64, Collector& out) {
    for_each_line(text, [&](std::string_view raw) {
        std::string_view line = utils::utf8::trim(raw);
        if (line.empty() || line.front() == '#') return;
        size_t comma = line.find(',');
        if (comma == std::string_view::npos) return;
        uint8_t category = category_code(utils::utf8::trim(line.substr(0, comma)));
        out.add(decode_path(line.substr(comma + 1), base64, true), category);
    });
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
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(Error(e.what()).context("Failed to parse JSON list"));
    }
    if (!doc.is_object()) return {};
    for (const auto& cat : CATEGORIES) {
        auto it = doc.find(std::string(cat.name));
        if (it == doc.end()) it = doc.find(std::string(cat.short_name));
        if (it == doc.end() || !it->is_array()) continue;
        for (const auto& element : *it) {
            if (const std::string* p = element_path(element)) out.add(decode_path(*p, base64, false), cat.code);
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

uint8_t category_code(std::string_view text) {
    for (const auto& c : CATEGORIES) {
        if (text == c.name || text == c.short_name) return c.code;
    }
    return 0;
}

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
    auto text = utils::read_utf8_file(source.path);
    if (!text) {
        return std::unexpected(std::move(text.error())
                                   .context(fmt::format("Failed to read {} list: {}", name,
                                                        utils::quoted_path(source.path))));
    }
    Collector out;
    switch (source.format) {
        case Format::Plain: read_plain(*text, base64, out); break;
        case Format::Csv: read_csv(*text, base64, out); break;
        case Format::Json:
            if (auto r = read_json(*text, base64, out); !r) return std::unexpected(std::move(r.error()));
            break;
    }
    auto entries = out.take();
    KLOG_DEBUG(TARGET, "Loaded {} entries from {} list", entries.size(), name);
    return entries;
}

}  // namespace kestrion::remedor::input
