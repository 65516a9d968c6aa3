/*
 * Collects the rows of a run and turns them into CSV and JSON. kept_positions() decides which rows
 * survive, and the streamed CSV, the final CSV and the JSON all pass through it, so a change there
 * alters all three. The stream sees one batch of new rows at a time, while write_csv() and
 * write_json() see the whole list; the final files can therefore hold fewer rows than were
 * streamed. The in-memory rows stay as they were added.
 */
#include "remedor/report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/atomic_write.hpp"
#include "utils/log.hpp"
#include "utils/number.hpp"
#include "utils/quote.hpp"
#include "utils/text_file.hpp"

namespace kestrion::remedor::report {
namespace {

constexpr const char* TARGET = "kestrion::remedor::report";

// Positions of the rows that survive normalisation, in input order.
std::vector<size_t> kept_positions(std::span<const CleanupEntry> entries) {
    // Two passes are needed because a later row can cancel an earlier one. The keys and reasons
    // are views into `entries`, which must not change while they are in use.
    std::unordered_map<std::string_view, std::string_view> first_reason;  // failed paths
    std::unordered_set<std::string_view> has_action;
    for (const auto& e : entries) {
        // try_emplace leaves an existing reason alone, so the first failure of a path is the one
        // that counts.
        if (e.e != status::OK) first_reason.try_emplace(e.f, e.s);
        else if (!e.d || *e.d != action::CLEANED) has_action.insert(e.f);
    }
    std::vector<size_t> kept;
    kept.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        auto failed = first_reason.find(e.f);
        if (e.e != status::OK) {
            // The first pass stored every failed path, so `failed` is valid here. With failures
            // "x", "y", "x" for one path, the first and third rows stay.
            if (failed->second != e.s) continue;
        } else {
            if (failed != first_reason.end()) continue;
            // CLEANED followed by DELETED leaves just DELETED, in either order; two CLEANED rows
            // alone both stay. A successful row without an action code counts as another action.
            if (e.d && *e.d == action::CLEANED && has_action.contains(e.f)) continue;
        }
        kept.push_back(i);
    }
    return kept;
}

// Unset optional fields are left out of the object, while csv_row() keeps a column for most of
// them.
nlohmann::ordered_json entry_json(const CleanupEntry& e) {
    nlohmann::ordered_json j;
    j["f"] = e.f;
    j["e"] = e.e;
    if (e.d) j["d"] = *e.d;
    j["s"] = e.s;
    if (e.t) j["t"] = *e.t;
    if (e.r) j["r"] = *e.r;
    if (e.mb) j["mb"] = *e.mb;
    if (e.ma) j["ma"] = *e.ma;
    if (e.hb) j["hb"] = *e.hb;
    if (e.ha) j["ha"] = *e.ha;
    if (e.ph) j["ph"] = *e.ph;
    return j;
}

bool needs_quotes(std::string_view field) { return field.find_first_of(",\"\r\n") != std::string_view::npos; }

void append_record(std::string& out, std::span<const std::string> fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out.push_back(',');
        const std::string& f = fields[i];
        if (!needs_quotes(f)) {
            out += f;
            continue;
        }
        out.push_back('"');
        for (char c : f) {
            // The extra quote goes before the original: a"b becomes "a""b".
            if (c == '"') out.push_back('"');
            out.push_back(c);
        }
        out.push_back('"');
    }
    out.push_back('\n');
}

}  // namespace

CleanupEntry CleanupEntry::new_error(std::string path, uint8_t status, std::string reason) {
    CleanupEntry e;
    e.f = std::move(path);
    e.e = status;
    e.s = std::move(reason);
    return e;
}

// The value is taken as KiB: "VmPeak:   2048 kB" gives 2048 * 1024 = 2097152. A line whose number
// can't be parsed is passed over and the search goes on.
uint64_t mem_peak_from_status(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.starts_with("VmPeak:")) continue;
        // The second white-space separated word.
        constexpr std::string_view WS = " \t\r\v\f";
        size_t a = line.find_first_of(WS);
        if (a == std::string_view::npos) continue;
        a = line.find_first_not_of(WS, a);
        if (a == std::string_view::npos) continue;
        size_t b = line.find_first_of(WS, a);
        auto kib = utils::parse_u64(line.substr(a, b == std::string_view::npos ? line.npos : b - a));
        if (kib) return *kib * 1024;
    }
    return 0;
}

uint64_t mem_peak() {
    auto text = utils::read_file("/proc/self/status");
    return text ? mem_peak_from_status(*text) : 0;
}

std::string render_record(std::span<const std::string> fields) {
    std::string out;
    append_record(out, fields);
    return out;
}

std::vector<CleanupEntry> RemedorReport::normalize(std::span<const CleanupEntry> entries) {
    std::vector<CleanupEntry> out;
    for (size_t i : kept_positions(entries)) out.push_back(entries[i]);
    return out;
}

// A row has 5 fields, one more with a rescan result and four more with hashes, so 5, 6, 9 or 10.
// An unset "r" adds no empty column, which shifts the hash columns; write_csv() refuses to mix
// widths.
std::vector<std::string> RemedorReport::csv_row(const CleanupEntry& e) const {
    std::vector<std::string> row;
    row.reserve(10);
    row.push_back(e.f);
    row.push_back(fmt::format("{}", e.e));
    row.push_back(e.d ? fmt::format("{}", *e.d) : std::string());
    row.push_back(e.s);
    row.push_back(e.t ? fmt::format("{}", *e.t) : std::string());
    if (e.r) row.push_back(fmt::format("{}", *e.r));
    if (report_hashes_) {
        row.push_back(fmt::format("{}", e.mb.value_or(0)));
        row.push_back(fmt::format("{}", e.ma.value_or(0)));
        row.push_back(e.hb.value_or(""));
        row.push_back(e.ha.value_or(""));
    }
    return row;
}

Result<void> RemedorReport::open_csv_stream(const std::string& path) {
    // Closed first, so a failed open leaves no stream at all and stream_pending() then does
    // nothing.
    csv_stream_.reset();
    auto ctx = [&](Error e) {
        return std::unexpected(std::move(e).context(fmt::format("Failed to create CSV writer: {}", utils::quoted_path(path))));
    };
    // Never through a link planted at the name, and nothing is truncated
    // before its type is known: a FIFO would stall the run or take the rows.
    utils::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
    // With O_NONBLOCK a FIFO without a reader fails at once instead of waiting for one.
    if (!fd) return ctx(system_error(errno));
    struct ::stat st {};
    if (::fstat(fd.get(), &st) != 0) return ctx(system_error(errno));
    // A FIFO that already has a reader does open, so its type must still be checked.
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return ctx(Error("not a regular file"));
    if (S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) return ctx(system_error(errno));
    // The flag was needed for the open alone; left on, a write could fail with EAGAIN where it
    // should wait.
    if (int fl = ::fcntl(fd.get(), F_GETFL); fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    csv_stream_ = std::move(fd);
    // The new stream starts empty, so the next stream_pending() writes the rows from the first one
    // on.
    streamed_ = 0;
    return {};
}

Result<void> RemedorReport::stream_pending() {
    if (!csv_stream_) return {};
    // entries() hands out a mutable list that may have shrunk since the last call; without the
    // limit the subtraction below would wrap.
    size_t from = std::min(streamed_, entries_.size());
    std::span<const CleanupEntry> pending(entries_.data() + from, entries_.size() - from);
    // Rows are normalised within this batch alone: a failure added later can't take back a success
    // already streamed.
    for (size_t i : kept_positions(pending)) {
        std::string record = render_record(csv_row(pending[i]));
        if (int err = utils::write_all(csv_stream_.get(), record)) {
            // Part of the batch may be on disk by now, and a retry would repeat it. With the
            // stream closed, later calls return success without writing.
            csv_stream_.reset();
            return std::unexpected(system_error(err));
        }
    }
    streamed_ = entries_.size();
    return {};
}

// The extended form wraps the rows in an object with a summary; the plain form is the bare array.
Result<void> RemedorReport::write_json(const std::string& path, double cleanup_seconds) const {
    auto kept = kept_positions(entries_);
    nlohmann::ordered_json result = nlohmann::ordered_json::array();
    for (size_t i : kept) result.push_back(entry_json(entries_[i]));
    nlohmann::ordered_json doc;
    if (extended_) {
        doc["result"] = std::move(result);
        nlohmann::ordered_json summary;
        summary["db_location"] = db_location_;
        summary["db_version"] = db_version_;
        summary["mem_peak"] = mem_peak();
        summary["cleanup_time"] = cleanup_seconds;
        summary["result_count"] = kept.size();
        doc["summary"] = std::move(summary);
    } else {
        doc = std::move(result);
    }
    // Paths may hold bytes that are not UTF-8; they are replaced, where the default handler would
    // throw.
    std::string text = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (auto r = utils::atomic_write(path, text); !r) {
        return std::unexpected(
            std::move(r.error()).context(fmt::format("Failed to write JSON report: {}", utils::quoted_path(path))));
    }
    KLOG_INFO(TARGET, "Wrote JSON report: {} ({} entries)", utils::quoted_path(path), kept.size());
    return {};
}

Result<void> RemedorReport::write_csv(const std::string& path) {
    // Ends streaming before the whole report takes the place of the streamed rows, also when a
    // step below fails.
    csv_stream_.reset();
    auto kept = kept_positions(entries_);
    std::string doc;
    size_t width = 0;
    for (size_t n = 0; n < kept.size(); ++n) {
        auto row = csv_row(entries_[kept[n]]);
        // The first kept row sets the width. If it has 5 fields and the third has 6, the error
        // names record 3 and no file is written.
        if (n == 0) width = row.size();
        if (row.size() != width) {
            return std::unexpected(Error(fmt::format("CSV record {} has {} fields, but the first has {}", n + 1,
                                                     row.size(), width))
                                       .context("Failed to render CSV row"));
        }
        append_record(doc, row);
    }
    if (auto r = utils::atomic_write(path, doc); !r) {
        return std::unexpected(
            std::move(r.error()).context(fmt::format("Failed to write CSV report: {}", utils::quoted_path(path))));
    }
    KLOG_INFO(TARGET, "Wrote CSV report: {} ({} entries)", utils::quoted_path(path), kept.size());
    return {};
}

}  // namespace kestrion::remedor::report
