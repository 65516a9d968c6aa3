#pragma once
// The cleanup run: set-up from the configuration, the loop over the file list
// and the road of one file through it, the reports, the backup archive and
// the summary; and the cloud service token.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "remedor/backup.hpp"
#include "remedor/black_urls.hpp"
#include "remedor/clean.hpp"
#include "remedor/cloud_cas.hpp"
#include "remedor/cloud_clean.hpp"
#include "remedor/config.hpp"
#include "remedor/file.hpp"
#include "remedor/input.hpp"
#include "remedor/progress.hpp"
#include "remedor/report.hpp"
#include "remedor/signatures.hpp"
#include "remedor/stats.hpp"
#include "utils/error.hpp"

namespace kestrion::remedor {

inline constexpr const char* CLOUD_TOKEN_ENV = "CLOUD_TOKEN";
inline constexpr const char* TOKEN_FILE = "/var/corvanta360/nxid-token";

// Oversized PHP files under a mu-plugins directory are deleted, not skipped.
inline constexpr uint64_t MU_PLUGIN_OVERSIZE_MIN = 10485760;  // exclusive
inline constexpr uint64_t MU_PLUGIN_OVERSIZE_MAX = 104857600;
inline constexpr mode_t RUN_UMASK = 027;

// Fixed reasons of report rows.
inline constexpr std::string_view REASON_NOT_CLEANED = "not_cleanedup";
inline constexpr std::string_view REASON_NOT_EXISTS = "not_exists";
inline constexpr std::string_view REASON_SYSTEM_OWNER = "system_owner";
inline constexpr std::string_view REASON_CLOUD = "cld";
inline constexpr std::string_view REASON_ELF = "KVD-HEUR-ELF";
inline constexpr std::string_view REASON_MU_PLUGIN = "KVD-HEUR-MUPLUGIN-OVERSIZE";
inline constexpr std::string_view REASON_NIMBUS = "KVD-NIMBUS";
// A downloaded copy whose SHA-256 is not the digest the lookup named.
inline constexpr std::string_view REASON_COPY_MISMATCH = "copy_digest_mismatch::";
inline constexpr std::string_view REASON_PATCH_MISMATCH = "patch_digest_mismatch::";

// The counters the run hands back to the entry.
struct RemedorResult {
    uint64_t cleaned = 0;
    uint64_t deleted = 0;
    uint64_t errors = 0;
    uint64_t skipped = 0;
    uint64_t system_owner = 0;
    uint64_t total = 0;

    bool operator==(const RemedorResult&) const = default;
};

// What the cloud lookups settled for one path.
struct CloudFileState {
    std::vector<std::string> vulnerability_ids;
    std::optional<std::string> verdict;
    std::optional<std::string> clean_hash;
    std::optional<std::string> patch_hash;
    bool is_black = false;
    bool is_white = false;
    bool is_vulnerable = false;
};

// One cleanup run, owned by the worker thread.
class Remedor {
public:
    // Resolves the signature database and creates the backup directory (also
    // in a dry run) and the empty report; the signatures load on first need.
    static Result<Remedor> create(config::RemedorConfig config);

    // Called once: the whole run from the file list to the summary.
    Result<RemedorResult> run();

    // Loads the signature set, the rescan patterns and the URL lists once;
    // later calls return the first outcome.
    Result<void> ensure_signatures();

    const stats::RemedorStats& stats() const { return stats_; }
    const report::RemedorReport& report() const { return report_; }
    // Tests put fake content views here.
    void set_clean_settings(clean::CleanSettings settings) { clean_settings_ = std::move(settings); }

private:
    explicit Remedor(config::RemedorConfig config, std::string resolved_db_path,
                     std::optional<backup::BackupManager> backup);

    Result<std::vector<input::InputEntry>> load_blacklist();

    // The cloud clients; a step that needs a missing one is passed over.
    bool has_cas() const { return cas_.has_value(); }
    bool has_nimbus() const { return nimbus_.has_value(); }
    // Hashes the listed files once and fills cloud_states_ from the answers.
    void cloud_preprocess(const std::vector<input::InputEntry>& entries);
    std::expected<std::string, cloud_clean::DownloadFailure> download_copy(std::string_view digest);

    // The run aborts only when the signature set failed to load.
    Result<void> process_file(const input::InputEntry& entry, uint64_t position);
    Result<void> process_file_elevated(file::FileHandle& handle, const std::string& path);
    // A failure that escaped one file's processing (an exception,
    // std::bad_alloc among them): a failure row with its text.
    void record_escaped(const std::string& path, std::string_view what);
    void fix_up_new_entries(file::FileHandle& handle, size_t first_new);
    int32_t rescan_result(file::FileHandle& handle, size_t first_new);

    void patch_vulnerable(file::FileHandle& handle, const std::string& path);
    // True when the file was settled by a clean copy (success or failure, or a
    // copy refused because it is not the one the lookup named).
    bool cloud_clean_file(file::FileHandle& handle, const std::string& path);
    void clean_with_signatures(file::FileHandle& handle, const std::string& path, std::string bytes);
    void rewrite(file::FileHandle& handle, const std::string& path, const clean::CleanOutcome& outcome,
                 std::string new_bytes);

    void delete_file(file::FileHandle& handle, const std::string& path, uint8_t kind, std::string_view reason);
    void delete_file_with_signatures(file::FileHandle& handle, const std::string& path,
                                     const std::vector<clean::MatchedSignature>& matches);
    bool execute_delete_operation(file::FileHandle& handle, const std::string& path, uint8_t kind,
                                  std::string_view reason);
    std::pair<std::optional<std::string>, std::optional<int64_t>> post_delete_hash_and_mtime(
        file::FileHandle& handle, const std::string& path) const;
    // Copies the original before a change. A copy that fails leaves the file
    // as it is (the error is returned for the caller's failure row).
    Result<void> back_up(file::FileHandle& handle, const std::string& path);
    void add_failure(const file::FileHandle& handle, const std::string& path, std::string_view reason);

    void populate_report_stats(report::CleanupEntry& entry, std::optional<int64_t> mb, std::optional<int64_t> ma,
                               std::optional<std::string> hb, std::optional<std::string> ha) const;
    report::CleanupEntry new_entry(const std::string& path, uint8_t status, std::string_view reason) const;

    config::RemedorConfig config_;
    std::string resolved_db_path_;  // empty with custom signature text
    std::vector<signatures::CleanSignature> signatures_;
    report::RemedorReport report_;
    std::optional<backup::BackupManager> backup_;
    std::optional<std::vector<signatures::RescanPattern>> rescan_patterns_;
    std::optional<black_urls::BlackUrlDb> black_urls_;
    std::optional<black_urls::WhiteUrlDb> white_urls_;
    std::unordered_set<std::string> skipped_advanced_ids_;
    stats::RemedorStats stats_;
    clean::CleanSettings clean_settings_;
    std::unordered_set<std::string> blacklist_;
    std::optional<cloud_cas::ZurOvavoz> cas_;
    std::optional<cloud_clean::NimbusClient> nimbus_;
    std::unordered_map<std::string, CloudFileState> cloud_states_;
    std::optional<progress::ProgressWriter> progress_;
    bool signatures_loaded_ = false;
    bool signatures_failed_ = false;
};

// The current content's SHA-256 (links followed, no size limit); `fallback`
// when it can't be read.
std::string current_hash(const std::string& path, std::string fallback);
// The modification time in Unix seconds (links followed); `fallback` when the
// metadata can't be read.
int64_t current_mtime(const std::string& path, int64_t fallback);

// The Nimbus token: $CLOUD_TOKEN when it is valid UTF-8 and not only white
// space, else the trimmed content of TOKEN_FILE; none when neither gives one.
// Reads both anew on every call and never logs the token.
std::optional<std::string> read_cloud_token(const char* token_file = TOKEN_FILE);

}  // namespace kestrion::remedor
