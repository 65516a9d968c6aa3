#include "php_vm/value.hpp"

#include "php_vm/debug.hpp"
#include "utils/utf8.hpp"

namespace kestrion::php_vm::value {

PhpString PhpString::empty() {
    thread_local const PhpString EMPTY{std::string()};
    return EMPTY;
}

PhpString PhpString::concat(const PhpString& a, const PhpString& b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a.bytes());
    out.append(b.bytes());
    return PhpString(std::move(out));
}

std::string& PhpString::as_mut_vec() {
    if (rep_->refs > 1) {
        Rep* own = new Rep{1, rep_->bytes};
        --rep_->refs;
        rep_ = own;
    }
    return rep_->bytes;
}

std::string PhpString::into_bytes() && {
    if (!rep_) return {};
    std::string out = rep_->refs == 1 ? std::move(rep_->bytes) : rep_->bytes;
    PhpString gone(std::move(*this));
    return out;
}

std::string PhpString::to_string_lossy() const { return utils::utf8::to_string_lossy(bytes()); }

PhpString PhpString::to_ascii_lowercase() const {
    std::string out(bytes());
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return PhpString(std::move(out));
}

std::string PhpString::debug() const {
    std::string out = "PhpString(";
    php_vm::debug::append_quoted(out, to_string_lossy());
    out += ')';
    return out;
}

std::string_view kind_name(VmError::Kind kind) {
    switch (kind) {
        case VmError::Kind::InstructionLimit: return "InstructionLimit";
        case VmError::Kind::EvalDepthLimit: return "EvalDepthLimit";
        case VmError::Kind::StringSizeLimit: return "StringSizeLimit";
        case VmError::Kind::ArraySizeLimit: return "ArraySizeLimit";
        case VmError::Kind::MemoryLimit: return "MemoryLimit";
        case VmError::Kind::ParseError: return "ParseError";
        case VmError::Kind::RuntimeError: return "RuntimeError";
        case VmError::Kind::TypeError: return "TypeError";
        case VmError::Kind::DivisionByZero: return "DivisionByZero";
        case VmError::Kind::Timeout: return "Timeout";
    }
    return "?";
}

std::string VmError::display() const {
    switch (kind_) {
        case Kind::InstructionLimit: return fmt::format("instruction limit exceeded ({})", count_);
        case Kind::EvalDepthLimit: return fmt::format("eval depth limit exceeded ({})", count_);
        case Kind::StringSizeLimit: return fmt::format("string size limit exceeded ({} bytes)", count_);
        case Kind::ArraySizeLimit: return fmt::format("array size limit exceeded ({} entries)", count_);
        case Kind::MemoryLimit: return fmt::format("memory limit exceeded ({} bytes)", count_);
        case Kind::ParseError: return fmt::format("parse error: {}", message());
        case Kind::RuntimeError: return fmt::format("runtime error: {}", message());
        case Kind::TypeError: return fmt::format("type error: {}", message());
        case Kind::DivisionByZero: return "division by zero";
        case Kind::Timeout: return "wall-clock timeout exceeded";
    }
    return {};
}

std::string VmError::debug() const {
    std::string out(kind_name(kind_));
    switch (kind_) {
        case Kind::DivisionByZero:
        case Kind::Timeout: return out;
        case Kind::ParseError:
        case Kind::RuntimeError:
        case Kind::TypeError:
            out += '(';
            php_vm::debug::append_quoted(out, message());
            out += ')';
            return out;
        default: return fmt::format("{}({})", out, count_);
    }
}

}  // namespace kestrion::php_vm::value
