/*
 * Gives scripts one readable file, the stored script, and constant answers for much other file
 * work. Functions that take a path to read, such as file_get_contents, go through script_for,
 * which matches the path; stream functions check only the handle and share one position,
 * VM_FILE_POINTER. fopen resets that position and the fseek flag and returns 1 for whatever path
 * it is given, so two opened streams are the same stream. Reads move the position, and
 * stream_get_contents stays empty until fseek has set the flag. basename, dirname and pathinfo
 * work on the path's text alone.
 */
#include "php_vm/builtins/files.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "php_vm/builtins.hpp"
#include "php_vm/builtins/args.hpp"

namespace kestrion::php_vm::builtins {

namespace {

// The stored script when the first argument names it.
const PhpString* script_for(Args a) {
    // Null covers three cases alike: no path, no stored script, and a path that is_script_path
    // refuses.
    if (!has_arg(a, 0) || !VM_FILE_SOURCE) return nullptr;
    const PhpString path = str_arg(a, 0);
    if (!is_script_path(path.bytes())) return nullptr;
    return &*VM_FILE_SOURCE;
}

Answer php_file_get_contents(Args a) {
    const PhpString* s = script_for(a);
    if (!s) return PhpValue(false);
    return PhpValue(*s);
}

Answer php_filesize(Args a) {
    const PhpString* s = script_for(a);
    if (!s) return PhpValue(false);
    return PhpValue(static_cast<int64_t>(s->size()));
}

// The lines with their line feeds; no empty last line.
Answer php_file(Args a) {
    const PhpString* s = script_for(a);
    if (!s) return PhpValue(PhpArray());
    std::string_view src = s->bytes();
    // Held to the run's array size, like every array cut from a string.
    uint64_t count = static_cast<uint64_t>(std::count(src.begin(), src.end(), '\n'));
    // Text after the last line feed counts as a line: a, line feed, b gives 1 + 1 = 2.
    if (!src.empty() && src.back() != '\n') ++count;
    if (count > VM_BUILTIN_LIMITS.max_array_size) return PhpValue(false);
    std::vector<PhpValue> lines;
    lines.reserve(count);
    std::size_t start = 0;
    for (std::size_t i = src.find('\n'); i != std::string_view::npos; i = src.find('\n', start)) {
        lines.push_back(PhpValue::from_bytes(src.substr(start, i + 1 - start)));
        start = i + 1;
    }
    if (start < src.size()) lines.push_back(PhpValue::from_bytes(src.substr(start)));
    return list_value(std::move(lines));
}

// Only the Int 1 itself is the stream's handle.
bool valid_handle(Args a) { return has_arg(a, 0) && a[0].is_int() && a[0].int_value() == 1; }

Answer php_fopen(Args) {
    VM_FILE_POINTER = 0;
    VM_FSEEK_CALLED = false;
    return PhpValue(int64_t{1});
}

Answer php_fread(Args a) {
    if (!valid_handle(a) || !VM_FILE_SOURCE) return PhpValue(false);
    std::string_view src = VM_FILE_SOURCE->bytes();
    uint64_t n = static_cast<uint64_t>(std::max<int64_t>(int_arg_or(a, 1, 0), 0));
    uint64_t pos = VM_FILE_POINTER;
    // The sum stops at UINT64_MAX instead of wrapping. With 10 bytes, position 8 and n 5, end is
    // 10 and two bytes are read.
    uint64_t end = std::min<uint64_t>(pos > UINT64_MAX - n ? UINT64_MAX : pos + n, src.size());
    // Also taken when a seek went past the end; it keeps substr from throwing on such a position,
    // which is left as it is.
    if (end <= pos) return PhpValue(PhpString::empty());
    VM_FILE_POINTER = end;
    return PhpValue::from_bytes(src.substr(pos, end - pos));
}

Answer php_fseek(Args a) {
    if (!valid_handle(a) || !VM_FILE_SOURCE) return PhpValue(int64_t{-1});
    // Unsigned arithmetic wraps where signed overflow would be undefined: whence 2 with offset -3
    // on 10 bytes gives 7.
    uint64_t offset = static_cast<uint64_t>(int_arg_or(a, 1, 0));
    int64_t whence = int_arg_or(a, 2, 0);
    uint64_t pos = VM_FILE_POINTER;
    if (whence == 0)
        pos = offset;
    else if (whence == 1)
        pos += offset;
    else if (whence == 2)
        pos = VM_FILE_SOURCE->size() + offset;
    // Read as signed: a position before the start is the start.
    if (static_cast<int64_t>(pos) < 0) pos = 0;
    // A position past the end is stored as it is, and the readers check for it. An unknown whence
    // keeps the position yet still sets the flag.
    VM_FILE_POINTER = pos;
    VM_FSEEK_CALLED = true;
    return PhpValue(int64_t{0});
}

Answer php_rewind(Args a) {
    // Leaves VM_FSEEK_CALLED alone, so a rewind by itself does not make stream_get_contents return
    // text. The answer is true even for a wrong handle.
    if (valid_handle(a)) VM_FILE_POINTER = 0;
    return PhpValue(true);
}

// Up to and with the next line feed, at most length - 1 bytes; false at the
// end of the file or for a length below 1.
Answer php_fgets(Args a) {
    if (!valid_handle(a) || !VM_FILE_SOURCE) return PhpValue(false);
    std::string_view src = VM_FILE_SOURCE->bytes();
    const uint64_t pos = VM_FILE_POINTER;
    if (pos >= src.size()) return PhpValue(false);
    std::size_t end = src.size();
    if (has_arg(a, 1)) {
        const int64_t length = int_arg(a, 1);
        if (length < 1) return PhpValue(false);
        // Comparing with the bytes left avoids an overflow for a large length. At position 0 of
        // seven bytes, length 3 gives end 2, and length 10 leaves end at 7.
        if (static_cast<uint64_t>(length) - 1 < end - pos) end = static_cast<std::size_t>(pos + static_cast<uint64_t>(length) - 1);
    }
    // A line feed inside the limit shortens the result and is included in it; one beyond the limit
    // is ignored.
    if (std::size_t nl = src.find('\n', pos); nl != std::string_view::npos && nl < end) end = nl + 1;
    if (end <= pos) return PhpValue(false);
    VM_FILE_POINTER = end;
    return PhpValue::from_bytes(src.substr(pos, end - pos));
}

Answer php_fgetc(Args a) {
    if (!valid_handle(a) || !VM_FILE_SOURCE || VM_FILE_POINTER >= VM_FILE_SOURCE->size()) return PhpValue(false);
    return PhpValue::from_bytes(VM_FILE_SOURCE->bytes().substr(VM_FILE_POINTER++, 1));
}

// At or past the end, or with no file to read.
Answer php_feof(Args a) {
    if (!valid_handle(a) || !VM_FILE_SOURCE) return PhpValue(true);
    return PhpValue(VM_FILE_POINTER >= VM_FILE_SOURCE->size());
}

Answer php_ftell(Args a) {
    if (!valid_handle(a)) return PhpValue(false);
    return PhpValue(static_cast<int64_t>(VM_FILE_POINTER));
}

// Only after an fseek since the last fopen, as the scripts that use it expect.
Answer php_stream_get_contents(Args a) {
    if (!valid_handle(a) || !VM_FSEEK_CALLED || !VM_FILE_SOURCE) return PhpValue(PhpString::empty());
    std::string_view src = VM_FILE_SOURCE->bytes();
    if (VM_FILE_POINTER >= src.size()) return PhpValue(PhpString::empty());
    std::string_view rest = src.substr(VM_FILE_POINTER);
    // The rest is used up, so a second call gives an empty string until the position is moved
    // back.
    VM_FILE_POINTER = src.size();
    return PhpValue::from_bytes(rest);
}

// Both views point into the text given to split_path, or at a literal, so that text must outlive
// them.
struct PathPieces {
    std::string_view dirname, basename;
};

PathPieces split_path(std::string_view p) {
    std::size_t sep = p.find_last_of("/\\");
    if (sep == std::string_view::npos) return {".", p};
    // A separator at index 0 stays as the directory: /a gives / and a, while a/b gives a and b.
    // Both kinds of slash count, whichever comes last.
    return {sep == 0 ? p.substr(0, 1) : p.substr(0, sep), p.substr(sep + 1)};
}

Answer php_basename(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    const PhpString path = str_arg(a, 0);
    return bytes_answer(split_path(path.bytes()).basename);
}

Answer php_dirname(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    const PhpString path = str_arg(a, 0);
    return bytes_answer(split_path(path.bytes()).dirname);
}

// Closing, writing, locking and truncating have constant answers, so they touch neither the stored
// script nor the position; handle 1 still reads after fclose.
constexpr BuiltinCase CASES[] = {
    // The virtual script file
    {"file_get_contents", php_file_get_contents},
    {"filesize", php_filesize},
    {"file", php_file},
    // The stream
    {"fopen", php_fopen},
    {"fread", php_fread},
    {"fseek", php_fseek},
    {"rewind", php_rewind},
    {"stream_get_contents", php_stream_get_contents},
    {"ftell", php_ftell},
    {"feof", php_feof},
    {"fgets", php_fgets},
    {"fgetc", php_fgetc},
    {"fclose", answer_bool<true>},
    {"fflush", answer_int<0>},
    {"flock", answer_int<0>},
    {"ftruncate", answer_int<0>},
    // Every other file: absent, unreadable, unwritable
    {"file_exists", answer_bool<false>},
    {"fileatime", answer_bool<false>},
    {"filectime", answer_bool<false>},
    {"filegroup", answer_bool<false>},
    {"filemtime", answer_bool<false>},
    {"fileowner", answer_bool<false>},
    {"fileperms", answer_bool<false>},
    {"is_dir", answer_bool<false>},
    {"is_executable", answer_bool<false>},
    {"is_file", answer_bool<false>},
    {"is_link", answer_bool<false>},
    {"is_readable", answer_bool<false>},
    {"is_uploaded_file", answer_bool<false>},
    {"is_writable", answer_bool<false>},
    {"is_writeable", answer_bool<false>},
    {"opendir", answer_bool<false>},
    {"readdir", answer_bool<false>},
    {"readlink", answer_bool<false>},
    {"realpath", answer_bool<false>},
    {"readfile", answer_int<0>},
    {"file_put_contents", answer_int<0>},
    {"fputs", answer_int<0>},
    {"fwrite", answer_int<0>},
    {"closedir", answer_null},
    {"glob", answer_empty_array},
    {"scandir", answer_empty_array},
    // Paths
    {"basename", php_basename},
    {"dirname", php_dirname},
    {"pathinfo", builtin_pathinfo},
};

}  // namespace

// "/tmp/file.php" is one of these.
bool is_script_path(std::string_view path) { return path.ends_with("/file.php"); }

Answer builtin_pathinfo(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    const PhpString path = str_arg(a, 0);
    PathPieces p = split_path(path.bytes());
    // Searched in the basename, so dots in directories do not count. The last dot splits: a.tar.gz
    // gives extension gz and filename a.tar, and .x gives x and an empty filename.
    std::size_t dot = p.basename.rfind('.');
    value::PhpMap map;
    map.emplace(PhpArrayKey::from_bytes("dirname"), PhpValue::from_bytes(p.dirname));
    map.emplace(PhpArrayKey::from_bytes("basename"), PhpValue::from_bytes(p.basename));
    if (dot != std::string_view::npos)
        map.emplace(PhpArrayKey::from_bytes("extension"), PhpValue::from_bytes(p.basename.substr(dot + 1)));
    map.emplace(PhpArrayKey::from_bytes("filename"), PhpValue::from_bytes(p.basename.substr(0, dot)));
    return PhpValue(PhpArray(std::move(map)));
}

BuiltinTable file_builtins() { return CASES; }

}  // namespace kestrion::php_vm::builtins
