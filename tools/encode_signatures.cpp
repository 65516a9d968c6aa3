// Encodes a signature table into the database file format that
// `decode_database` reads:  encode_signatures TABLE.tsv OUT.db
// Fails (and writes nothing) when the table is not UTF-8, does not decode
// back to itself, or holds a row that loading would skip.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "remedor/signatures.hpp"
#include "utils/log.hpp"
#include "utils/text_file.hpp"
#include "utils/utf8.hpp"

using namespace kestrion;

int main(int argc, char** argv) {
    if (argc != 3) {
        fmt::print(stderr, "usage: {} TABLE.tsv OUT.db\n", argv[0]);
        return 2;
    }
    const std::string in = argv[1], out = argv[2];
    auto table = utils::read_file(in);
    if (!table) {
        fmt::print(stderr, "cannot read {}: {}\n", in, table.error());
        return 1;
    }
    if (!utils::utf8::is_valid(*table)) {
        fmt::print(stderr, "{}: not valid UTF-8\n", in);
        return 1;
    }

    // Every skipped row is a mistake in the table: loading logs it at DEBUG
    // (WARN for a bad mask).
    std::vector<std::string> problems;
    log::set_filter("kestrion::remedor::signatures=debug,warn");
    log::set_capture([&](log::Level level, std::string_view, std::string_view message) {
        if (level >= log::Level::Warn || message.starts_with("Skipping") || message.starts_with("Failed"))
            problems.emplace_back(message);
    });
    remedor::signatures::parse_tsv_signatures(*table, false);
    log::set_capture(nullptr);
    if (!problems.empty()) {
        fmt::print(stderr, "{}: {} row(s) would be skipped when loading (see above)\n", in, problems.size());
        return 1;
    }

    std::string encoded = remedor::signatures::encode_database(*table);
    auto back = remedor::signatures::decode_database(encoded);
    if (!back || *back != *table) {
        fmt::print(stderr, "{}: encoding does not round-trip\n", in);
        return 1;
    }
    std::string tmp = out + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
        if (!f.good()) {
            fmt::print(stderr, "cannot write {}\n", tmp);
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), out.c_str()) != 0) {
        fmt::print(stderr, "cannot rename {} to {}\n", tmp, out);
        return 1;
    }
    return 0;
}
