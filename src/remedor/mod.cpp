/*
 * Goes through a list of files and leaves, rewrites, replaces or deletes each one, with rows for
 * the report. run() gathers the cloud answers into cloud_states_ first and loads the signatures
 * once a file needs them. process_file checks path, links and owner, then process_file_elevated
 * picks a single road for the file. Every change to a listed file goes through back_up first, and
 * a file whose backup fails is left alone; a test run takes the same decisions without changing
 * the file. cloud_states_ and blacklist_ are looked up by the path as lossy UTF-8, while files are
 * opened by the listed bytes.
 */
#include "remedor/mod.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "filters/filters.hpp"
#include "mu_plugins/mu_plugins.hpp"
#include "pcre2_utils/mod.hpp"
#include "remedor/crontab.hpp"
#include "remedor/encoding.hpp"
#include "scanner/php_tokenizer.hpp"
#include "utils/base64.hpp"
#include "utils/hash.hpp"
#include "utils/hex.hpp"
#include "utils/log.hpp"
#include "utils/quote.hpp"
#include "utils/text_file.hpp"
#include "utils/utf8.hpp"

namespace kestrion::remedor {

namespace {

constexpr const char* TARGET = "kestrion::remedor";

using report::CleanupEntry;
namespace status = report::status;
namespace action = report::action;

// Follows links, and gives none for any failure, not only for a missing file.
std::optional<struct ::stat> stat_of(const std::string& path) {
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// Something is at the path and it is no link: one status query that does
// not follow links answers both questions (following a name that is no link
// finds the same file).
bool exists_not_link(const std::string& path) {
    struct ::stat st {};
    return ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
}

// The same for a listed file, asked by the open that examines it where that
// succeeds (a regular file is no link).
bool opens_or_exists_not_link(file::RegularFile& f) { return f.open_regular_ahead() || exists_not_link(f.path()); }

// A ".." component could climb out of a directory the owner rule trusts
// ("/var/spool/cron/../../etc/x"), and a NUL byte would cut the path short
// at the system call.
bool is_unsafe_path(std::string_view path) {
    return file::has_dot_dot(path) || path.find('\0') != std::string_view::npos;
}

// Action code of a whole-file signature by its type.
uint8_t whole_file_action(uint8_t sig_type) {
    switch (sig_type) {
        case 1: return action::DELETED_TYPE1;
        case 3: return action::DELETED_TYPE3;
        default: return action::DELETED;
    }
}

// True for no bytes at all, so content that was removed completely counts as blank too.
bool is_blank(std::string_view bytes) {
    return std::ranges::all_of(bytes, [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; });
}

// The file name's extension is "php" in any letter case.
bool has_php_extension_any_case(std::string_view path) {
    std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    size_t dot = name.rfind('.');
    // A leading dot makes a hidden name, not an extension: "a.PHP" passes, ".php" and "a.php5" do
    // not. Setting bit 0x20 folds the letter case.
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view ext = name.substr(dot + 1);
    return ext.size() == 3 && (ext[0] | 0x20) == 'p' && (ext[1] | 0x20) == 'h' && (ext[2] | 0x20) == 'p';
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace

// Reads the file again, so the result reflects what is on disk now; the fallback stands in when it
// can't be opened or hashed.
std::string current_hash(const std::string& path, std::string fallback) {
    file::RegularFile f(path);
    if (!f.compute_hash()) return fallback;
    return f.state().hash;
}

int64_t current_mtime(const std::string& path, int64_t fallback) {
    auto st = stat_of(path);
    return st ? st->st_mtim.tv_sec : fallback;
}

// ---- Set-up ----

Remedor::Remedor(config::RemedorConfig config, std::string resolved_db_path,
                 std::optional<backup::BackupManager> backup)
    : config_(std::move(config)),
      resolved_db_path_(std::move(resolved_db_path)),
      report_(config_.db_location, config_.extended_report, config_.report_hashes),
      backup_(std::move(backup)) {}

Result<Remedor> Remedor::create(config::RemedorConfig config) {
    std::string db_path;
    // With a custom signature no database is looked up and the path stays empty; ensure_signatures
    // then loads from the signature text.
    if (!config.custom_signature) {
        if (config.db_location == "external") {
            db_path = config.db_path;
        } else {
            auto internal = signatures::resolve_internal_db_path();
            if (!internal) return std::unexpected(std::move(internal.error()));
            db_path = std::move(*internal);
        }
    }
    std::optional<backup::BackupManager> backup;
    // A backup that was asked for but can't be set up stops the run before it starts. From here on
    // an empty backup_ means that none was wanted.
    if (!config.nobackup) {
        auto b = backup::BackupManager::create(config.backup_dir);
        if (!b) return std::unexpected(std::move(b.error()));
        backup.emplace(std::move(*b));
    }
    Remedor run(std::move(config), std::move(db_path), std::move(backup));
    // The parameter was moved from just above, so the settings must be read from the new object.
    const auto& c = run.config_;
    if (c.cloud_assist_enabled) {
        run.cas_ = cloud_cas::ZurOvavoz::create(c.debug_ca.value_or(cloud_cas::DEFAULT_BASE_URL));
    }
    if (c.nimbus_enabled) {
        // A token in the settings goes before the one from the environment or the token file.
        // Without a token nimbus_ stays empty and the run goes on; download_copy then answers
        // Unavailable.
        std::optional<std::string> token = c.token ? c.token : read_cloud_token();
        if (token) {
            run.nimbus_ =
                cloud_clean::NimbusClient::create(c.debug_ca.value_or(cloud_clean::DEFAULT_BASE_URL), std::move(*token));
        }
    }
    return run;
}

// May be called as often as needed: after a success it returns at once, and after a failure it
// fails again without another load. signatures_failed_ is also what tells process_file to end the
// whole run instead of counting one more error.
Result<void> Remedor::ensure_signatures() {
    if (signatures_loaded_) return {};
    if (signatures_failed_) return fail("the signature set is unavailable: an earlier load failed");
    auto failed = [&](Error e) -> Result<void> {
        signatures_failed_ = true;
        KLOG_ERROR(TARGET, "Failed to load the signature set from {}: {:#}", utils::quoted_path(resolved_db_path_), e);
        return std::unexpected(std::move(e));
    };
    const auto& custom = config_.custom_signature;
    auto set = custom ? signatures::load_from_base64(*custom, config_.standard_only)
                      : signatures::load_signatures(resolved_db_path_, config_.standard_only);
    if (!set) return failed(std::move(set.error()));
    signatures_ = std::move(set->signatures);
    skipped_advanced_ids_ = std::move(set->skipped_advanced_ids);
    report_.set_db_version(std::move(set->version));
    // The rescan patterns are loaded only when a rescan is wanted, and failing to load them fails
    // the whole set.
    if (config_.rescan) {
        auto patterns = custom ? signatures::load_rescan_patterns_from_base64(*custom)
                               : signatures::load_rescan_patterns(resolved_db_path_);
        if (!patterns) return failed(std::move(patterns.error()));
        rescan_patterns_ = std::move(*patterns);
    }
    auto [black, white] = black_urls::load_url_dbs_from_avdb_dir(resolved_db_path_);
    black_urls_ = std::move(black);
    white_urls_ = std::move(white);
    // Set last, so that a load that broke off halfway never counts as done.
    signatures_loaded_ = true;
    return {};
}

// Needs config_.black_list to be set. Unlike a single bad line, text that is not UTF-8 refuses the
// whole list, and with it the run.
Result<std::vector<input::InputEntry>> Remedor::load_blacklist() {
    const std::string& list = *config_.black_list;
    auto text = utils::read_regular_file(list, input::MAX_LIST_SIZE);
    if (text && !utils::utf8::is_valid(*text)) text = fail(utils::INVALID_UTF8_MESSAGE);
    if (!text) {
        return std::unexpected(
            std::move(text.error()).context(fmt::format("Failed to read blacklist file: {}", utils::quoted_path(list))));
    }
    std::vector<input::InputEntry> entries;
    input::for_each_line(utils::strip_bom(*text), [&](std::string_view raw) {
        std::string_view line = utils::utf8::trim(raw);
        if (line.empty()) return;
        std::string path;
        if (config_.input_b64_encoded) {
            auto decoded = utils::base64::decode(line);
            // A line that does not decode is passed over without a message.
            if (!decoded || !utils::utf8::is_valid(*decoded)) return;
            path = std::move(*decoded);
        } else {
            path = std::string(line);
        }
        // Files that are gone are dropped here unless the caller wants a row for every listed
        // file. A dropped path does not enter blacklist_ either, so it has no effect on the main
        // list.
        if (!config_.forcibly_cleanup && !stat_of(path)) return;
        // The insert copies the path before it is moved into the entry, and a repeated line adds
        // nothing.
        if (blacklist_.insert(path).second) entries.push_back({std::move(path), 0});
    });
    KLOG_INFO(TARGET, "Loaded {} blacklisted files from {}", entries.size(), utils::quoted_path(list));
    return entries;
}

// Hashes every file that may be sent for, asks about each distinct digest once, and spreads the
// answers over the paths that share it. Two files with the same content give two items in
// `hashed`, one digest in `digests`, and the indexes 0 and 1 under that digest in `paths_of`.
void Remedor::cloud_preprocess(const std::vector<input::InputEntry>& entries) {
    KLOG_INFO(TARGET, "Cloud preprocessing {} files...", entries.size());
    struct Hashed {
        std::string path;  // the cloud_states_ key
        std::string digest;
        bool elf = false;
    };
    std::vector<Hashed> hashed;  // list order, one per path
    std::unordered_set<std::string> seen;
    std::unordered_map<std::string, std::vector<size_t>> paths_of;  // digest -> indexes into hashed
    std::vector<std::string> digests;                               // distinct, in order of first appearance
    for (const auto& e : entries) {
        std::string path = utils::utf8::to_string_lossy(e.path);
        // The paths that process_file would refuse or skip are left out, and so are crontabs,
        // which are not cleaned by their hash.
        if (e.invalid_name || seen.contains(path) || is_unsafe_path(e.path) || !exists_not_link(e.path) ||
            file::is_crontab_path(e.path)) {
            continue;
        }
        // The same no-follow open as every other read of a listed file.
        auto leaf = file::open_regular_no_follow(e.path, O_RDONLY);
        if (!leaf) continue;
        auto h = utils::stream_content_hash(std::move(leaf->fd), file::NO_CAP);
        // Unreadable and empty files get no cloud state; they meet their fate in process_file.
        if (!h || h->size == 0) continue;
        seen.insert(path);
        std::string digest =
            utils::hex::encode(std::string_view(reinterpret_cast<const char*>(h->digest.data()), h->digest.size()));
        auto [it, fresh] = paths_of.try_emplace(digest);
        if (fresh) digests.push_back(digest);
        // The index must be taken before the push below, while the size is still the place the new
        // item will get. The digest is moved only after both the map and the list hold their own
        // copy.
        it->second.push_back(hashed.size());
        hashed.push_back({std::move(path), std::move(digest), h->is_elf});
    }

    if (cas_) {
        for (auto& [digest, answer] : cas_->check_hashes(digests)) {
            auto it = paths_of.find(digest);
            // An answer for a digest that was not asked about is ignored.
            if (it == paths_of.end()) continue;
            for (size_t i : it->second) {
                CloudFileState& s = cloud_states_[hashed[i].path];
                s.is_black = answer.is_black;
                s.is_white = answer.is_white;
                s.is_vulnerable = answer.is_vulnerable;
                s.verdict = answer.verdict;
                s.vulnerability_ids = answer.vulnerability_ids;
            }
        }
        KLOG_INFO(TARGET, "VUD preprocessing: {} states from {} unique hashes", cloud_states_.size(), digests.size());
    }

    if (nimbus_) {
        // Settled by VUD (black, or white without a vulnerability) or an
        // executable: no clean copy is asked for.
        std::unordered_map<std::string, std::vector<size_t>> asked_paths;
        std::vector<std::string> asked;
        for (size_t i = 0; i < hashed.size(); ++i) {
            // A white file with a vulnerability is still asked about, since the answer may name a
            // patch for it. Files without a state from the first round are asked about as well.
            if (auto it = cloud_states_.find(hashed[i].path); it != cloud_states_.end()) {
                const CloudFileState& s = it->second;
                if (s.is_black || (s.is_white && !s.is_vulnerable)) continue;
            }
            if (hashed[i].elf) continue;
            auto [it, fresh] = asked_paths.try_emplace(hashed[i].digest);
            if (fresh) asked.push_back(hashed[i].digest);
            it->second.push_back(i);
        }
        for (auto& [digest, answer] : nimbus_->lookup_clean_hashes(asked)) {
            auto it = asked_paths.find(digest);
            if (it == asked_paths.end()) continue;
            for (size_t i : it->second) {
                CloudFileState& s = cloud_states_[hashed[i].path];
                s.clean_hash = answer.clean_hash;
                s.patch_hash = answer.patch_hash;
            }
        }
        KLOG_INFO(TARGET, "Nimbus preprocessing: {} total states", cloud_states_.size());
    }
}

// Callers tell DigestMismatch apart from the other failures: a copy with the wrong content is
// reported, while an unavailable one may leave other roads open.
std::expected<std::string, cloud_clean::DownloadFailure> Remedor::download_copy(std::string_view digest) {
    if (!nimbus_) return std::unexpected(cloud_clean::DownloadFailure::Unavailable);
    return nimbus_->download_file(digest);
}

// ---- The run ----

Result<RemedorResult> Remedor::run() {
    const auto start = std::chrono::steady_clock::now();
    // Set before the reports and the progress file are created, so that it applies to them.
    if (!config_.do_not_use_umask) ::umask(RUN_UMASK);
    // Before the file list makes this process large: every fork costs time
    // with every page mapped.
    if (config_.deobfuscate) content::start_sandbox_server();

    std::vector<input::InputEntry> entries;
    if (config_.black_list) {
        auto black = load_blacklist();
        if (!black) return std::unexpected(std::move(black.error()));
        entries = std::move(*black);
    }
    KLOG_INFO(TARGET, "Loading file list...");
    auto listed = input::load_input(config_.input, config_.input_b64_encoded);
    if (!listed) return std::unexpected(std::move(listed.error()));
    // With no blacklist, or one whose lines were all dropped, the list is taken as it is.
    // Otherwise the blacklisted files come first and are removed from the main list, so none is
    // processed twice.
    if (entries.empty()) {
        entries = std::move(*listed);
    } else {
        KLOG_INFO(TARGET, "Prepending {} blacklisted files", entries.size());
        for (auto& e : *listed) {
            if (!blacklist_.contains(utils::utf8::to_string_lossy(e.path))) entries.push_back(std::move(e));
        }
    }
    listed->clear();
    KLOG_INFO(TARGET, "Loaded {} files to process", entries.size());
    progress_.emplace(config_.progress_file, entries.size());

    if (has_cas() || has_nimbus()) cloud_preprocess(entries);
    // Without CAS the blacklist itself is the verdict. This must follow cloud_preprocess: a file
    // marked black earlier would not be asked about there, and process_file_elevated could not try
    // a clean copy before deleting it.
    if (!has_cas()) {
        for (const auto& p : blacklist_) cloud_states_[p].is_black = true;
    }

    // Load the signatures now unless the blacklist and the cloud answers
    // settle every file.
    for (const auto& e : entries) {
        std::string path = utils::utf8::to_string_lossy(e.path);
        if (blacklist_.contains(path)) continue;
        if (auto it = cloud_states_.find(path);
            it != cloud_states_.end() && (it->second.is_black || it->second.clean_hash)) {
            continue;
        }
        if (auto r = ensure_signatures(); !r) return std::unexpected(std::move(r.error()));
        break;
    }

    // Opened before the first file, as process_file appends the rows of each file when it is done
    // with it.
    if (config_.csv_result) {
        if (auto r = report_.open_csv_stream(*config_.csv_result); !r) return std::unexpected(std::move(r.error()));
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        // One file never ends the run: what escapes its processing outside
        // the elevated part (where it is caught first) is its failure alone.
        Result<void> r;
        std::optional<std::string> escaped;
        try {
            r = process_file(entries[i], i + 1);
        } catch (const std::exception& e) {
            escaped = e.what();
        } catch (...) {
            escaped = "unknown exception";
        }
        // The row is added after process_file has been left, so its own append to the CSV report
        // can't have covered it.
        if (escaped) {
            record_escaped(utils::utf8::to_string_lossy(entries[i].path), *escaped);
            if (auto s = report_.stream_pending(); !s) KLOG_WARN(TARGET, "Failed to append to the CSV report: {}", s.error());
        }
        // process_file returns an error only when the signature set failed to load. Every other
        // failure has been counted there, and the loop goes on.
        if (!r) return std::unexpected(std::move(r.error()));
    }

    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (config_.json_result) {
        if (auto r = report_.write_json(*config_.json_result, elapsed); !r) return std::unexpected(std::move(r.error()));
    }
    if (config_.csv_result) {
        if (auto r = report_.write_csv(*config_.csv_result); !r) return std::unexpected(std::move(r.error()));
    }
    // The files are already cleaned and their copies exist, so a failed archive is only a warning.
    if (backup_ && !backup_->copies().empty()) {
        if (auto z = backup_->create_zip(); !z) KLOG_WARN(TARGET, "Failed to create backup ZIP: {}", z.error());
    }
    (void)progress_->remove();
    stats_.print_summary();
    KLOG_INFO(TARGET, "Cleanup completed in {:.2f}s", elapsed);
    return RemedorResult{stats_.cleaned, stats_.deleted, stats_.errors, stats_.skipped, stats_.system_owner,
                         entries.size()};
}

Result<void> Remedor::process_file(const input::InputEntry& entry, uint64_t position) {
    stats_.processed += 1;
    // The index of the first row this file will add. fix_up_new_entries works on the rows from
    // here to the end, so rows of earlier files are not touched.
    const size_t first_new = report_.entries().size();
    const std::string path = utils::utf8::to_string_lossy(entry.path);
    progress_->update(path, position, stats_.cleaned, stats_.skipped, stats_.system_owner);
    KLOG_DEBUG(TARGET, "Processing file {}: {}", position, utils::quoted_path(path));

    file::FileHandle handle(entry.path);
    Result<void> outcome;
    // Must come first: the name is not one that can be opened, and each later branch asks the file
    // system about the path or relies on it.
    if (entry.invalid_name) {
        // Named in the list by bytes it could not be told by (logged when the list was read).
        report_.add_entry(new_entry(path, status::UNREADABLE, ""));
        stats_.errors += 1;
    } else if (is_unsafe_path(entry.path)) {
        KLOG_WARN(TARGET, "Refusing path with a \"..\" component or a NUL byte: {}", utils::quoted_path(path));
        report_.add_entry(new_entry(path, status::UNREADABLE, ""));
        stats_.errors += 1;
    } else if (handle.is_crontab() ? !handle.exists() : !opens_or_exists_not_link(*handle.regular())) {
        // A missing file or a link is always counted as skipped, but gets a row only when one is
        // wanted for every listed file. Before and after values are the same, as nothing was
        // changed; 0 and an empty hash stand for a file that is not there.
        if (config_.forcibly_cleanup) {
            if (handle.is_crontab()) {
                report_.add_entry(new_entry(path, status::NOT_CLEANED, REASON_NOT_CLEANED));
            } else {
                auto e = new_entry(path, status::NOT_EXISTS, REASON_NOT_EXISTS);
                int64_t mtime = current_mtime(entry.path, 0);
                std::string hash = config_.report_hashes ? current_hash(entry.path, "") : std::string();
                populate_report_stats(e, mtime, mtime, hash, hash);
                report_.add_entry(std::move(e));
            }
        }
        stats_.skipped += 1;
    } else {
        // A lambda, so that its early returns still reach the error count and the fix-up of the
        // rows below.
        outcome = [&]() -> Result<void> {
            // Has to run first: the owner check, the size limits and the backup all use the state
            // it fills in.
            if (auto r = handle.collect_stat(); !r) return r;
            const auto& st = handle.state();
            // Checked before any mode may be raised or any leftover removed, so nothing has been
            // done to a refused file.
            if (filters::is_refused_owner(st.uid, path, config_.uid_min)) {
                KLOG_WARN(TARGET, "Refusing to clean system-owned file (uid {} < UID_MIN {}): {}", st.uid,
                          config_.uid_min, utils::quoted_path(path));
                auto e = new_entry(path, status::SYSTEM_OWNER, REASON_SYSTEM_OWNER);
                populate_report_stats(e, st.mtime, st.mtime, "", "");
                report_.add_entry(std::move(e));
                stats_.skipped += 1;
                stats_.system_owner += 1;
                return {};
            }
            file::RegularFile* reg = handle.regular();
            // Modes are not raised for the whole file: each operation refused
            // for want of permission raises them for its own call only, so a
            // run killed at any moment leaves none raised (and root, never
            // refused, raises none). A dry run changes no mode at all.
            if (reg) {
                reg->set_may_raise(!config_.test);
                if (!config_.test) {
                    if (auto r = reg->remove_leftover_temporary(); !r)
                        KLOG_WARN(TARGET, "{:#}", r.error());
                }
            }
            Result<void> r;
            // Caught here rather than in run(), so that the failure row still passes through
            // fix_up_new_entries. r stays a success, because record_escaped has already counted
            // the error and it would be counted twice.
            try {
                r = process_file_elevated(handle, path);
            } catch (const std::exception& e) {
                record_escaped(path, e.what());
            } catch (...) {
                record_escaped(path, "unknown exception");
            }
            return r;
        }();
    }
    if (!outcome) {
        // Without signatures each remaining file would fail in the same way, so this error alone
        // is passed on to end the run.
        if (signatures_failed_) return std::unexpected(std::move(outcome.error()).context("cleanup aborted: no signature set"));
        KLOG_DEBUG(TARGET, "Error processing {}: {}", utils::quoted_path(path), outcome.error());
        stats_.errors += 1;
    }
    if (report_.entries().size() > first_new) fix_up_new_entries(handle, first_new);
    return {};
}

// Adds the row and counts the error; the caller must not count it again.
void Remedor::record_escaped(const std::string& path, std::string_view what) {
    KLOG_WARN(TARGET, "Processing {} failed: {}", utils::quoted_path(path), what);
    report_.add_entry(new_entry(path, status::WRITE_FAILED, what));
    stats_.errors += 1;
}

// Fills in the rescan result of the rows a file has added and sends them to the CSV report. With
// hashes reported, rows start at NONE, and a rescan then overwrites it.
void Remedor::fix_up_new_entries(file::FileHandle& handle, size_t first_new) {
    auto& entries = report_.entries();
    const auto fresh = [&] { return std::span(entries).subspan(first_new); };
    if (config_.report_hashes) {
        for (auto& e : fresh()) e.r = report::rescan::NONE;
    }
    // A test run has changed nothing, so rescanning would only find again what was found before.
    const bool rescan = config_.rescan && !config_.test;
    if (rescan && std::ranges::any_of(fresh(), [](const auto& e) { return e.e != status::SYSTEM_OWNER; })) {
        // The rescan result is needed only by some statuses; it is computed
        // at most once, and only then.
        std::optional<int32_t> computed;
        auto result = [&] {
            if (!computed) computed = rescan_result(handle, first_new);
            return *computed;
        };
        // Files that were not opened or not read count as still infected, and a missing one as
        // clean. A failed write is rescanned, except for the three reasons that condemn a file as
        // a whole: it is still there, and the patterns might not match it.
        for (auto& e : fresh()) {
            switch (e.e) {
                case status::TOO_LARGE:
                case status::UNREADABLE:
                case status::SYSTEM_OWNER: e.r = report::rescan::DETECTED; break;
                case status::NOT_EXISTS: e.r = report::rescan::CLEAN; break;
                case status::WRITE_FAILED:
                    e.r = (e.s == REASON_MU_PLUGIN || e.s == REASON_ELF || e.s == REASON_CLOUD)
                              ? report::rescan::DETECTED
                              : result();
                    break;
                default: e.r = result(); break;
            }
        }
    }
    // Rows of system-owned files end as DETECTED even when no rescan is made, replacing the NONE
    // set above.
    if (config_.report_hashes || rescan) {
        for (auto& e : fresh()) {
            if (e.e == status::SYSTEM_OWNER) e.r = report::rescan::DETECTED;
        }
    }
    if (auto r = report_.stream_pending(); !r) KLOG_WARN(TARGET, "Failed to append to the CSV report: {}", r.error());
}

// Answers for the file as a whole, after the cleaning. If the patterns can't be loaded, or the
// file is gone or can't be read, the answer is DETECTED, so a file that could not be checked is
// not shown as clean.
int32_t Remedor::rescan_result(file::FileHandle& handle, size_t first_new) {
    for (const auto& e : std::span(report_.entries()).subspan(first_new)) {
        // Deleted, truncated, replaced or patched: nothing left to rescan.
        if (e.e == status::OK && e.d && *e.d != action::CLEANED) return report::rescan::CLEAN;
    }
    if (!ensure_signatures()) return report::rescan::DETECTED;
    if (!handle.exists()) return report::rescan::DETECTED;
    auto content = handle.read(config_.max_file_size);
    if (!content) return report::rescan::DETECTED;
    if (!rescan_patterns_) return report::rescan::CLEAN;
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    auto first_hit = [&](std::string_view subject) -> const signatures::RescanPattern* {
        for (const auto& p : *rescan_patterns_) {
            auto m = p.pattern.find(subject, ctx);
            if (m && *m) return &p;
        }
        return nullptr;
    };
    const std::string normalized = scanner::php_tokenizer::PhpTokenizer::normalize_for_scanning(*content);
    // The normalized text is searched first, and the raw bytes only when they differ from it and
    // nothing was found. first_hit stops at the first pattern that matches, so the order of the
    // patterns decides whose id is looked up below.
    const signatures::RescanPattern* hit = first_hit(normalized);
    if (!hit && normalized != *content) hit = first_hit(*content);
    if (!hit) return report::rescan::CLEAN;
    // An id that was left out when the signatures were loaded explains why the cleaning did not
    // act on it; such a hit gets its own result.
    return skipped_advanced_ids_.contains(hit->id) ? report::rescan::ADVANCED_ONLY : report::rescan::DETECTED;
}

// ---- One file's road ----

Result<void> Remedor::process_file_elevated(file::FileHandle& handle, const std::string& path) {
    // The roads are tried in a fixed order and the first that settles the file returns: patch,
    // white, clean copy, black, ELF, oversized file under mu-plugins, size limit, and last the
    // signatures. Moving one changes what happens to a file that fits several.
    auto& st = handle.state();
    if (auto it = cloud_states_.find(path); it != cloud_states_.end()) {
        const CloudFileState& cloud = it->second;
        st.is_black = cloud.is_black;
        st.is_white = cloud.is_white;
        st.is_vulnerable = cloud.is_vulnerable;
        st.verdict = cloud.verdict;
        st.vulnerability_ids = cloud.vulnerability_ids;
        st.clean_hash = cloud.clean_hash;
        st.patch_hash = cloud.patch_hash;
    }
    if (!has_cas() && !st.is_black && blacklist_.contains(path)) st.is_black = true;
    file::RegularFile* reg = handle.regular();
    const bool hashes = config_.report_hashes;
    // These roads never read the content here, so the hash for the row has to be taken now, while
    // the file still has its old bytes. The signature road hashes the bytes it reads anyway.
    if (hashes && reg && (st.is_black || st.clean_hash || (config_.patch_vulnerabilities && st.patch_hash))) {
        (void)reg->compute_hash();
    }

    // Patching is a mode of its own: no other road is tried, whatever the cloud said about the
    // file.
    if (config_.patch_vulnerabilities) {
        patch_vulnerable(handle, path);
        return {};
    }
    if (st.is_white) {
        if (config_.forcibly_cleanup) report_.add_entry(new_entry(path, status::NOT_CLEANED, REASON_NOT_CLEANED));
        stats_.skipped += 1;
        return {};
    }
    // False means that no copy could be had and nothing was recorded, so a black file goes on to
    // deletion and another one to the checks below. True settles the file, even when the
    // replacement failed.
    if (st.clean_hash && has_nimbus() && cloud_clean_file(handle, path)) return {};
    if (st.is_black) {
        const std::string reason = st.verdict.value_or(std::string(REASON_CLOUD));
        delete_file(handle, path, action::CLOUD_BLACK, reason);
        return {};
    }
    if (reg) {
        // When the file's start can't be read, the answer has no value and the file goes on; the
        // read further down then reports the problem.
        auto elf = reg->is_elf();
        if (elf && *elf) {
            if (hashes) (void)reg->compute_hash();
            delete_file(handle, path, action::ELF, REASON_ELF);
            return {};
        }
    }
    // Above the lower bound and up to the upper one, the file is deleted for its size, place and
    // extension, without a look at its content. It must stand before the size limit, which would
    // otherwise skip such a file as too large when the limit is below its size.
    if (st.size > MU_PLUGIN_OVERSIZE_MIN && st.size <= MU_PLUGIN_OVERSIZE_MAX && has_php_extension_any_case(path) &&
        mu_plugins::is_under_mu_plugins(path)) {
        if (hashes && reg) (void)reg->compute_hash();
        delete_file(handle, path, action::MU_PLUGIN, REASON_MU_PLUGIN);
        return {};
    }
    if (st.size > config_.max_file_size) {
        auto e = new_entry(path, status::TOO_LARGE, "");
        populate_report_stats(e, st.mtime, st.mtime, "", "");
        report_.add_entry(std::move(e));
        stats_.skipped += 1;
        return {};
    }
    auto bytes = handle.read(config_.max_file_size);
    // A failed read counts as an error, while a file over the limit counts as skipped.
    if (!bytes) {
        KLOG_WARN(TARGET, "Read failed for {}: {}", utils::quoted_path(path), bytes.error());
        auto e = new_entry(path, status::UNREADABLE, "");
        populate_report_stats(e, st.mtime, st.mtime, "", "");
        report_.add_entry(std::move(e));
        stats_.errors += 1;
        return {};
    }
    if (hashes) st.hash = utils::sha256_hex(*bytes);
    // There is nothing for the signatures to look at; the file is left alone and reported as
    // unreadable.
    if (bytes->empty()) {
        report_.add_entry(new_entry(path, status::UNREADABLE, ""));
        stats_.errors += 1;
        return {};
    }
    // Reached also by files run() took for settled, such as one whose clean copy could not be
    // downloaded. The error returned here makes process_file end the run.
    if (auto r = ensure_signatures(); !r) return r;
    clean_with_signatures(handle, path, std::move(*bytes));
    return {};
}

// Runs the signatures and then the black URLs over the text, and picks one end: no match skips the
// file, a match that can't be cut leaves it as it was, content that remains is written back, and
// anything else is deleted.
void Remedor::clean_with_signatures(file::FileHandle& handle, const std::string& path, std::string original) {
    // UTF-16 and UTF-32 text is cleaned as UTF-8 and written back in its own
    // encoding; text that does not convert is cleaned as raw bytes.
    auto encoding = encoding::detect_encoding(original);
    std::optional<std::string> converted;
    if (encoding != encoding::TextEncoding::Utf8) {
        converted = encoding::to_utf8(original, encoding);
        // Setting the encoding back keeps the result from being converted on the way out, as it
        // was never converted on the way in.
        if (!converted) encoding = encoding::TextEncoding::Utf8;
    }
    // The cleaning may let go of the bytes it was given; the original of a
    // converted text stays here, as writing it back needs it.
    clean::OwnedInput input{converted ? std::move(*converted) : std::move(original), {}, false};
    converted.reset();
    const black_urls::WhiteUrlDb* white = white_urls_ ? &*white_urls_ : nullptr;
    // The links of a file that goes anyway are reported from its bytes.
    std::optional<std::vector<clean::MatchedSignature>> input_urls;
    // The callback holds references to locals of this function, so it must not be called after the
    // function returns. If the cleaning never calls it, input_urls stays unset and the bytes are
    // searched below instead.
    if (black_urls_) {
        input.last_look = [&](std::string& bytes) {
            input_urls = black_urls::remove_black_urls(bytes, *black_urls_, white);
        };
    }

    clean::CleanOutcome outcome =
        clean::clean_content(input, path, signatures_, config_.deobfuscate, handle.is_crontab(), clean_settings_);
    if (black_urls_) {
        if (outcome.content) {
            auto found = black_urls::remove_black_urls(*outcome.content, *black_urls_, white);
            if (!found.empty()) {
                // Taking out URLs may leave only white space, in which case the file is deleted
                // rather than rewritten. Without a finding the text is unchanged and the earlier
                // answer still holds.
                outcome.empty = is_blank(*outcome.content);
                outcome.matches.insert(outcome.matches.end(), found.begin(), found.end());
            }
        } else {
            // The file goes anyway; the pass only finds the URLs to report.
            if (!input_urls) input_urls = black_urls::remove_black_urls(input.bytes, *black_urls_, white);
            outcome.matches.insert(outcome.matches.end(), input_urls->begin(), input_urls->end());
        }
    }
    // Frees the memory before the new content is built, and has to wait until the URL search above
    // is done with the bytes. A plain clear() would keep the buffer.
    std::string().swap(input.bytes);
    for (const auto& m : outcome.matches) stats_.record_match(m.name);
    for (const auto& m : outcome.unremoved) stats_.record_match(m.name);

    // Only removable matches count here. VIEW_ONLY marks a file the cleaning called uncleanable;
    // other files get a row only when one is wanted for every listed file.
    if (outcome.matches.empty()) {
        if (outcome.uncleanable) report_.add_entry(new_entry(path, status::VIEW_ONLY, ""));
        else if (config_.forcibly_cleanup) report_.add_entry(new_entry(path, status::NOT_CLEANED, REASON_NOT_CLEANED));
        stats_.skipped += 1;
        return;
    }
    // No partial cleaning: with one match removed and another stuck, none of the new content is
    // written. A file that would be deleted is not held back by this, since the stuck match goes
    // with it.
    if (outcome.content && !outcome.empty && !outcome.unremoved.empty()) {
        // A match that could not be cut from the file's own bytes: the file
        // stays as it was, and its row names that signature.
        KLOG_DEBUG(TARGET, "{} left as it was: {} matched but could not be removed", utils::quoted_path(path),
                   outcome.unremoved.front().name);
        add_failure(handle, path, outcome.unremoved.front().name);
        return;
    }
    if (outcome.content && !outcome.empty) {
        // The original is needed for the way back to its encoding, so it may be released only
        // after this. Both texts can be large, and the write no longer needs the old one.
        std::string new_bytes = encoding != encoding::TextEncoding::Utf8
                                    ? encoding::from_utf8(*outcome.content, encoding, original)
                                    : std::move(*outcome.content);
        original.clear();
        original.shrink_to_fit();
        rewrite(handle, path, outcome, std::move(new_bytes));
        return;
    }
    delete_file_with_signatures(handle, path, outcome.matches);
}

// Backs up, writes, then records one row for each match. When the backup or the write fails, the
// only row is a failure that names the first match. In a test run the rows still say cleaned, but
// carry no values for afterwards.
void Remedor::rewrite(file::FileHandle& handle, const std::string& path, const clean::CleanOutcome& outcome,
                      std::string new_bytes) {
    const auto& st = handle.state();
    const std::string& first = outcome.matches.front().name;
    std::optional<std::string> ha;
    std::optional<int64_t> ma;
    if (!config_.test) {
        if (auto b = back_up(handle, path); !b) {
            KLOG_DEBUG(TARGET, "Backup failed for {}: {} (file left unchanged)", utils::quoted_path(path), b.error());
            add_failure(handle, path, first);
            return;
        }
        if (auto w = handle.write_content(new_bytes); !w) {
            KLOG_DEBUG(TARGET, "Write failed for {}: {:#}", utils::quoted_path(path), w.error());
            add_failure(handle, path, first);
            return;
        }
        if (config_.report_hashes && stat_of(handle.path())) {
            // Hashes the bytes just written instead of reading the file again.
            ha = utils::sha256_hex(new_bytes);
            if (auto again = stat_of(handle.path())) ma = again->st_mtim.tv_sec;
        }
    }
    for (const auto& m : outcome.matches) {
        auto e = new_entry(path, status::OK, m.name);
        e.d = action::CLEANED;
        e.t = m.sig_type;
        populate_report_stats(e, st.mtime, ma, st.hash, ha);
        report_.add_entry(std::move(e));
    }
    // Counted once for the file, however many rows it got.
    stats_.cleaned += 1;
}

// Replaces a vulnerable file by its patched copy. A file without a known vulnerability is skipped
// without a row; one without a patch is skipped with a row that names the ids, joined by commas,
// or UNKNOWN when there are none.
void Remedor::patch_vulnerable(file::FileHandle& handle, const std::string& path) {
    const auto& st = handle.state();
    if (!st.is_vulnerable) {
        stats_.skipped += 1;
        return;
    }
    const std::string ids = st.vulnerability_ids.empty() ? std::string("UNKNOWN") : join(st.vulnerability_ids, ",");
    if (!st.patch_hash) {
        report_.add_entry(new_entry(path, status::NOT_CLEANED, "patch_unavailable::" + ids));
        stats_.skipped += 1;
        return;
    }
    const std::string name = "VULN-DRAV-" + ids;
    // Downloaded in a test run too, so its row shows the same download failures as a real run.
    auto bytes = download_copy(*st.patch_hash);
    if (!bytes) {
        const bool mismatch = bytes.error() == cloud_clean::DownloadFailure::DigestMismatch;
        report_.add_entry(new_entry(
            path, status::UNREADABLE,
            (mismatch ? std::string(REASON_PATCH_MISMATCH) : std::string("patch_download_error::")) + name));
        stats_.errors += 1;
        return;
    }
    if (!config_.test) {
        // The result of the backup is used again for the write, so the write is tried only after a
        // backup that succeeded.
        auto written = back_up(handle, path);
        if (written) written = handle.write_content(*bytes);
        if (!written) {
            KLOG_DEBUG(TARGET, "Patch write failed for {}: {}", utils::quoted_path(path), written.error());
            report_.add_entry(new_entry(path, status::WRITE_FAILED, "patch_write_error::" + name));
            stats_.errors += 1;
            return;
        }
    }
    auto e = new_entry(path, status::OK, name);
    e.d = action::PATCHED;
    // The after values are left empty; the row names the patch by its hash in `ph` instead.
    populate_report_stats(e, st.mtime, std::nullopt, st.hash, std::nullopt);
    e.ph = st.patch_hash;
    report_.add_entry(std::move(e));
    stats_.cleaned += 1;
}

// Replaces the file by the clean copy the lookup named. It returns false only when the download
// failed for a reason other than a wrong digest, and then it has added no row and counted nothing,
// which lets the caller try another road.
bool Remedor::cloud_clean_file(file::FileHandle& handle, const std::string& path) {
    const auto& st = handle.state();
    auto bytes = download_copy(*st.clean_hash);
    if (!bytes) {
        if (bytes.error() != cloud_clean::DownloadFailure::DigestMismatch) return false;
        // Not the copy the lookup named: the file stays as it is.
        const std::string reason = std::string(REASON_COPY_MISMATCH) + std::string(REASON_NIMBUS);
        report_.add_entry(new_entry(path, status::UNREADABLE, reason));
        stats_.errors += 1;
        return true;
    }
    if (!config_.test) {
        auto written = back_up(handle, path);
        if (written) written = handle.write_content(*bytes);
        if (!written) {
            KLOG_DEBUG(TARGET, "Cloud clean write failed for {}: {}", utils::quoted_path(path), written.error());
            report_.add_entry(new_entry(path, status::WRITE_FAILED, REASON_NIMBUS));
            stats_.errors += 1;
            return true;
        }
    }
    auto e = new_entry(path, status::OK, REASON_NIMBUS);
    // An empty copy means that nothing of the file was worth keeping, so the row says CLOUD_BLACK
    // instead of CLEANED. rescan_result then takes the file as clean without reading it.
    e.d = bytes->empty() ? action::CLOUD_BLACK : action::CLEANED;
    populate_report_stats(e, st.mtime, std::nullopt, st.hash, std::nullopt);
    report_.add_entry(std::move(e));
    stats_.cleaned += 1;
    return true;
}

// ---- Deletion ----

void Remedor::delete_file(file::FileHandle& handle, const std::string& path, uint8_t kind, std::string_view reason) {
    // When this fails, the failure row has already been added and the error counted.
    if (!execute_delete_operation(handle, path, kind, reason)) return;
    auto [ha, ma] = post_delete_hash_and_mtime(handle, path);
    auto e = new_entry(path, status::OK, reason);
    e.d = kind;
    populate_report_stats(e, handle.state().mtime, ma, handle.state().hash, ha);
    report_.add_entry(std::move(e));
    stats_.deleted += 1;
}

void Remedor::delete_file_with_signatures(file::FileHandle& handle, const std::string& path,
                                          const std::vector<clean::MatchedSignature>& matches) {
    // A condemning signature of type 1 or 3 names the deletion alone.
    std::vector<const clean::MatchedSignature*> reported;
    // With matches A (inside the file, type 2) and B (whole file, type 3), only B is reported and
    // the kind is DELETED_TYPE3. If B had type 2, both would be reported. The pointers refer to
    // elements of `matches`, which must not change while they are used.
    for (const auto& m : matches) {
        if (m.whole_file && (m.sig_type == 1 || m.sig_type == 3)) {
            reported.push_back(&m);
            break;
        }
    }
    if (reported.empty()) {
        for (const auto& m : matches) reported.push_back(&m);
    }
    // The first reported whole-file match gives the kind. Without one, the file is deleted because
    // cleaning left nothing of it.
    uint8_t kind = action::DELETED;
    for (const auto* m : reported) {
        if (m->whole_file) {
            kind = whole_file_action(m->sig_type);
            break;
        }
    }
    // A failure is reported under the first match, even when that one is not among those reported
    // for a successful deletion.
    if (!execute_delete_operation(handle, path, kind, matches.front().name)) return;
    auto [ha, ma] = post_delete_hash_and_mtime(handle, path);
    for (const auto* m : reported) {
        auto e = new_entry(path, status::OK, m->name);
        // Each row tells what its own signature did: a match inside the file reads as cleaned,
        // with its type in `t`, although the file as a whole was deleted.
        if (m->whole_file) {
            e.d = whole_file_action(m->sig_type);
        } else {
            e.d = action::CLEANED;
            e.t = m->sig_type;
        }
        populate_report_stats(e, handle.state().mtime, ma, handle.state().hash, ha);
        report_.add_entry(std::move(e));
    }
    stats_.deleted += 1;
}

bool Remedor::execute_delete_operation(file::FileHandle& handle, const std::string& path, uint8_t kind,
                                       std::string_view reason) {
    // True without doing anything, so the caller adds the rows a real deletion would give.
    if (config_.test) return true;
    if (auto b = back_up(handle, path); !b) {
        KLOG_DEBUG(TARGET, "Backup failed for {}: {:#} (file left unchanged)", utils::quoted_path(path), b.error());
        add_failure(handle, path, reason);
        return false;
    }
    // An ELF executable is always removed, never truncated.
    if (auto r = handle.remove(config_.soft, kind == action::ELF); !r) {
        KLOG_DEBUG(TARGET, "Delete/truncate failed for {}: {:#}", utils::quoted_path(path), r.error());
        add_failure(handle, path, reason);
        return false;
    }
    return true;
}

std::pair<std::optional<std::string>, std::optional<int64_t>> Remedor::post_delete_hash_and_mtime(
    file::FileHandle& handle, const std::string&) const {
    const auto& st = handle.state();
    // In a test run the file is unchanged, so the values from before are given. A removed file
    // gives an empty hash and 0; a truncated one is still there and is read again.
    if (config_.test) return {st.hash, st.mtime};
    if (!stat_of(handle.path())) return {std::string(), 0};
    std::string ha = config_.report_hashes ? current_hash(handle.path(), "") : std::string();
    return {std::move(ha), current_mtime(handle.path(), 0)};
}

// Success means that the change may go ahead, not that a copy exists: with backups turned off, or
// nothing at the path, there is nothing to save. Every caller must stop when this fails.
Result<void> Remedor::back_up(file::FileHandle& handle, const std::string&) {
    if (!backup_ || !handle.exists()) return {};
    if (const auto* cron = handle.crontab()) {
        // Through the command: after a user switch the spool file can't be
        // opened, and a crontab that was not backed up is never changed.
        auto text = crontab::read_crontab(cron->username, std::max(config_.max_file_size, file::CRONTAB_READ_FLOOR));
        if (!text) return std::unexpected(std::move(text.error().error));
        return backup_->add_content(handle.path(), *text, 0600);
    }
    // Uses the size and mode from collect_stat, which must have run before.
    return backup_->add_file(handle.path(), handle.state().size, handle.state().mode, /*raise_to_read=*/true);
}

// Adds the failure row and counts the error, so callers only return. Hash and time are taken
// again, as a write that broke off may have changed the file; where an option is off, the old
// value is passed and populate_report_stats drops it.
void Remedor::add_failure(const file::FileHandle& handle, const std::string& path, std::string_view reason) {
    const auto& st = handle.state();
    auto e = new_entry(path, status::WRITE_FAILED, reason);
    const int64_t ma = config_.extended_report ? current_mtime(handle.path(), st.mtime) : st.mtime;
    const std::string ha = config_.report_hashes ? current_hash(handle.path(), st.hash) : st.hash;
    populate_report_stats(e, st.mtime, ma, st.hash, ha);
    report_.add_entry(std::move(e));
    stats_.errors += 1;
}

// ---- Report rows ----

report::CleanupEntry Remedor::new_entry(const std::string& path, uint8_t code, std::string_view reason) const {
    return CleanupEntry::new_error(path, code, std::string(reason));
}

// The settings decide here which values enter the row, so callers pass what they have without
// asking. An empty optional leaves the field without a value, which differs from 0 or an empty
// hash.
void Remedor::populate_report_stats(CleanupEntry& entry, std::optional<int64_t> mb, std::optional<int64_t> ma,
                                    std::optional<std::string> hb, std::optional<std::string> ha) const {
    if (config_.extended_report) {
        entry.mb = mb;
        entry.ma = ma;
    }
    if (config_.report_hashes) {
        entry.hb = std::move(hb);
        entry.ha = std::move(ha);
    }
}

// ---- Cloud token ----

std::optional<std::string> read_cloud_token(const char* token_file) {
    // A variable that is unset, not valid UTF-8 or only white space does not count, and the file
    // is tried next.
    if (const char* env = std::getenv(CLOUD_TOKEN_ENV); env && utils::utf8::is_valid(env)) {
        std::string_view t = utils::utf8::trim(env);
        if (!t.empty()) return std::string(t);
    }
    // A token file that can't be read is logged only at DEBUG, while one that exists but is blank
    // gives a warning.
    auto content = utils::read_utf8_file(token_file);
    if (!content) {
        KLOG_DEBUG(TARGET, "Failed to read token file {}: {}", utils::quoted_path(token_file), content.error());
        return std::nullopt;
    }
    std::string_view t = utils::utf8::trim(*content);
    if (t.empty()) {
        KLOG_WARN(TARGET, "Token file is empty: {}", utils::quoted_path(token_file));
        return std::nullopt;
    }
    return std::string(t);
}

}  // namespace kestrion::remedor
