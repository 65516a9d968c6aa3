/*
 * Turns text into a JSON tree through the library's event parser, and turns a tree back into
 * compact text. Parser events reach a builder that hangs each value under the innermost open
 * container; a handler that returns false ends the parse, and its message becomes the caller's
 * error.
 */
#include "utils/json.hpp"

#include <set>
#include <string>
#include <vector>

namespace kestrion::utils::json {
namespace {

using nlohmann::json;

// Builds the value like the library's own reader, but stops at a repeated
// key or at nesting beyond MAX_DEPTH.
class StrictBuilder : public nlohmann::json_sax<json> {
public:
    json root;
    std::string error;

    bool null() override { return put(nullptr) != nullptr; }
    bool boolean(bool v) override { return put(v) != nullptr; }
    bool number_integer(number_integer_t v) override { return put(v) != nullptr; }
    bool number_unsigned(number_unsigned_t v) override { return put(v) != nullptr; }
    bool number_float(number_float_t v, const string_t&) override { return put(v) != nullptr; }
    bool string(string_t& v) override { return put(std::move(v)) != nullptr; }
    bool binary(binary_t& v) override { return put(json::binary(std::move(v))) != nullptr; }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override {
        keys_.pop_back();
        stack_.pop_back();
        return true;
    }
    bool end_array() override {
        keys_.pop_back();
        stack_.pop_back();
        return true;
    }
    bool key(string_t& k) override {
        // The key set is separate from the tree because assigning through top[key_] would silently
        // overwrite the earlier value.
        if (!keys_.back().insert(k).second) {
            error = "duplicate key \"" + k + "\"";
            return false;
        }
        key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string_view what = ex.what();
        // "[json.exception.parse_error.101] parse error at …": keep the readable part.
        if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
        error = std::string(what);
        return false;
    }

private:
    // Places a value as the root, under the pending key or at the end of the open array, and
    // returns its address in the tree so that open() can descend into it.
    json* put(json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json& top = *stack_.back();
        if (top.is_object()) {
            json& slot = top[key_];
            slot = std::move(v);
            return &slot;
        }
        top.push_back(std::move(v));
        return &top.back();
    }
    // The check comes before the push: with MAX_DEPTH at 512, the 512th nested container opens and
    // the 513th is refused.
    bool open(json container) {
        if (stack_.size() >= MAX_DEPTH) {
            error = "nesting deeper than " + std::to_string(MAX_DEPTH) + " levels";
            return false;
        }
        json* slot = put(std::move(container));
        stack_.push_back(slot);
        keys_.emplace_back();
        return true;
    }

    // Path of open containers, innermost last. The pointers stay valid because a parent gets no
    // new element while its child is open.
    std::vector<json*> stack_;
    // One set per open container. Arrays get an unused one, so both stacks are pushed and popped
    // together.
    std::vector<std::set<std::string>> keys_;
    std::string key_;
};

}  // namespace

Result<nlohmann::json> parse_strict(std::string_view text) {
    StrictBuilder b;
    if (!json::sax_parse(text, &b)) return fail(b.error.empty() ? std::string("invalid JSON") : b.error);
    return std::move(b.root);
}

std::string dump_compact(const nlohmann::json& value) {
    // Indent -1 keeps the text on one line; the replace handler avoids the exception the library
    // throws by default on invalid UTF-8.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kestrion::utils::json
