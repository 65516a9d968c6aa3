// Operator grouping against PHP itself: random expressions over integer
// literals are evaluated by a small evaluator over our tree and by php; the
// results must agree. Concatenation is left out (its grouping with + and -
// follows PHP before version 8 on purpose), and so are division and
// assignments.

#include "php_vm/parser.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

using namespace kestrion::php_vm;
using namespace kestrion::php_vm::ast;

namespace {

// The factories leave the field that does not belong to the type at zero or false. The identity
// test in binary relies on this when it compares all three fields.
struct Value {
    enum class Type { Int, Bool, Null } type = Type::Null;
    std::int64_t i = 0;
    bool b = false;

    static Value of_int(std::int64_t v) { return {Type::Int, v, false}; }
    static Value of_bool(bool v) { return {Type::Bool, 0, v}; }
    bool truthy() const { return type == Type::Int ? i != 0 : type == Type::Bool && b; }
    // Spells null and the booleans as PHP's var_export does, since the result is compared with
    // that output as text.
    std::string exported() const {
        if (type == Type::Null) return "NULL";
        if (type == Type::Bool) return b ? "true" : "false";
        return std::to_string(i);
    }
};

using Maybe = std::optional<Value>;  // none: outside what this evaluator models

// PHP's arithmetic view of an int or bool; null takes no part here.
std::optional<std::int64_t> number(const Value& v) {
    if (v.type == Value::Type::Int) return v.i;
    if (v.type == Value::Type::Bool) return v.b ? 1 : 0;
    return std::nullopt;
}

Maybe compare(BinOp op, const Value& a, const Value& b) {
    // Null has comparison rules of its own in PHP, so such cases count as outside the model.
    if (a.type == Value::Type::Null || b.type == Value::Type::Null) return std::nullopt;
    int c;
    // As in PHP, one boolean operand turns the comparison into one of truth values: 5 == true
    // holds, since both sides count as 1 and c is 0.
    if (a.type == Value::Type::Bool || b.type == Value::Type::Bool) {
        c = int(a.truthy()) - int(b.truthy());
    } else {
        c = a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
    }
    switch (op) {
        case BinOp::Equal: return Value::of_bool(c == 0);
        case BinOp::NotEqual: return Value::of_bool(c != 0);
        case BinOp::Less: return Value::of_bool(c < 0);
        case BinOp::Greater: return Value::of_bool(c > 0);
        case BinOp::LessEq: return Value::of_bool(c <= 0);
        case BinOp::GreaterEq: return Value::of_bool(c >= 0);
        // Also reached for operators that are not comparisons; binary takes the empty result as a
        // sign to go on to arithmetic.
        default: return std::nullopt;
    }
}

// Declared ahead because binary and eval call each other.
Maybe eval(const Expr& e);

Maybe binary(const expr::BinaryOp& n) {
    Maybe l = eval(*n.left);
    if (!l) return std::nullopt;
    switch (n.op) {  // the short-circuit operators first
        case BinOp::LogicalAnd:
        case BinOp::KeywordAnd: {
            // The right side is not evaluated here, so it may lie outside the model: false && 1 %
            // 0 is false, in PHP too.
            if (!l->truthy()) return Value::of_bool(false);
            Maybe r = eval(*n.right);
            return r ? Maybe(Value::of_bool(r->truthy())) : std::nullopt;
        }
        case BinOp::LogicalOr:
        case BinOp::KeywordOr: {
            if (l->truthy()) return Value::of_bool(true);
            Maybe r = eval(*n.right);
            return r ? Maybe(Value::of_bool(r->truthy())) : std::nullopt;
        }
        default: break;
    }
    Maybe r = eval(*n.right);
    if (!r) return std::nullopt;
    // Unlike and and or, xor needs both sides, so it comes after the right operand is evaluated.
    if (n.op == BinOp::LogicalXor) return Value::of_bool(l->truthy() != r->truthy());
    if (n.op == BinOp::Identical || n.op == BinOp::NotIdentical) {
        bool same = l->type == r->type && l->i == r->i && l->b == r->b;
        // Covers both operators: for === the result is same, for !== the right-hand comparison is
        // false and the result is its opposite.
        return Value::of_bool(same == (n.op == BinOp::Identical));
    }
    // An empty result means either an operator that is no comparison or a null operand. In the
    // second case number fails just below, so a comparison with null never reaches the arithmetic.
    if (Maybe c = compare(n.op, *l, *r)) return c;
    auto a = number(*l), b = number(*r);
    if (!a || !b) return std::nullopt;
    std::int64_t out;
    switch (n.op) {
        case BinOp::Add:
            // PHP turns an integer overflow into a float, which Value cannot hold, so the case is
            // left out. Sub, Mul and Pow do the same.
            if (__builtin_add_overflow(*a, *b, &out)) return std::nullopt;
            return Value::of_int(out);
        case BinOp::Sub:
            if (__builtin_sub_overflow(*a, *b, &out)) return std::nullopt;
            return Value::of_int(out);
        case BinOp::Mul:
            if (__builtin_mul_overflow(*a, *b, &out)) return std::nullopt;
            return Value::of_int(out);
        case BinOp::Mod:
            // PHP throws on a zero divisor, and INT64_MIN % -1 is undefined in C++. Otherwise both
            // languages give the result the sign of the left operand: -7 % 3 is -1.
            if (*b == 0 || (*b == -1 && *a == INT64_MIN)) return std::nullopt;
            return Value::of_int(*a % *b);
        case BinOp::Pow: {
            if (*b < 0) return std::nullopt;  // a float in PHP
            std::int64_t acc = 1;
            // The early exits keep huge exponents cheap. Bases 0 and 1 settle after one round, and
            // a base of 2 or more in size overflows within 64. An exponent of 0 skips the loop and
            // gives 1.
            for (std::int64_t k = 0; k < *b; ++k) {
                if (__builtin_mul_overflow(acc, *a, &acc)) return std::nullopt;
                if (acc == 0 || acc == 1) break;
                // Reached for base -1 in the first round, with *b - k - 1 factors still to come.
                // An odd rest flips the sign: (-1) ** 2 has 1 left and gives 1, (-1) ** 3 has 2
                // left and gives -1.
                if (acc == -1) return Value::of_int((*b - k - 1) % 2 ? -acc : acc);
            }
            return Value::of_int(acc);
        }
        case BinOp::BitAnd: return Value::of_int(*a & *b);
        case BinOp::BitOr: return Value::of_int(*a | *b);
        case BinOp::BitXor: return Value::of_int(*a ^ *b);
        case BinOp::ShiftLeft:
            // A negative shift count throws in PHP.
            if (*b < 0) return std::nullopt;
            // C++ leaves shifts by 64 or more undefined, while PHP gives 0, or -1 for a right
            // shift of a negative number. The unsigned detour makes bits drop off the top without
            // signed overflow.
            return Value::of_int(*b >= 64 ? 0 : std::int64_t(std::uint64_t(*a) << *b));
        case BinOp::ShiftRight:
            if (*b < 0) return std::nullopt;
            return Value::of_int(*b >= 64 ? (*a < 0 ? -1 : 0) : *a >> *b);
        default: return std::nullopt;
    }
}

Maybe eval(const Expr& e) {
    if (auto* n = e.get_if<expr::IntLiteral>()) return Value::of_int(n->value);
    if (e.is<expr::Null>()) return Value{};
    if (e.is<expr::True>()) return Value::of_bool(true);
    if (e.is<expr::False>()) return Value::of_bool(false);
    if (auto* n = e.get_if<expr::BinaryOp>()) return binary(*n);
    // The @ operator silences messages and leaves the value as it is.
    if (auto* n = e.get_if<expr::ErrorSuppress>()) return eval(*n->expr);
    if (auto* n = e.get_if<expr::NullCoalesce>()) {
        Maybe l = eval(*n->left);
        if (!l) return std::nullopt;
        return l->type == Value::Type::Null ? eval(*n->right) : l;
    }
    if (auto* n = e.get_if<expr::Ternary>()) {
        Maybe c = eval(*n->condition);
        if (!c) return std::nullopt;
        // The short form a ?: b has no then_expr and yields the condition's own value, not its
        // truth value: 5 ?: 7 is 5.
        if (c->truthy()) return n->then_expr ? eval(*n->then_expr) : c;
        return eval(*n->else_expr);
    }
    if (auto* n = e.get_if<expr::Cast>()) {
        Maybe v = eval(*n->expr);
        if (!v || v->type == Value::Type::Null) return std::nullopt;
        if (n->type == CastType::Bool) return Value::of_bool(v->truthy());
        // The dereference relies on the null check above, since number has a value for both
        // remaining types.
        if (n->type == CastType::Int) return Value::of_int(*number(*v));
        return std::nullopt;
    }
    if (auto* n = e.get_if<expr::UnaryOp>()) {
        Maybe v = eval(*n->operand);
        if (!v) return std::nullopt;
        // Handled before number because ! also accepts null, and !null is true.
        if (n->op == UnaryOp::Not) return Value::of_bool(!v->truthy());
        auto x = number(*v);
        if (!x) return std::nullopt;
        switch (n->op) {
            case UnaryOp::Negate:
                if (*x == INT64_MIN) return std::nullopt;
                return Value::of_int(-*x);
            case UnaryOp::Plus: return Value::of_int(*x);
            case UnaryOp::BitwiseNot:
                if (v->type != Value::Type::Int) return std::nullopt;  // a TypeError in PHP
                return Value::of_int(~*x);
            default: return std::nullopt;
        }
    }
    // Any other node kind makes the whole expression count as outside the model.
    return std::nullopt;
}

// Random expressions; tokens always stand apart, so "- -1" never lexes as "--".
class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    // Joins one to three operands without parentheses around the chain, so the grouping is left to
    // precedence and associativity, which is what the test compares.
    std::string expression(int depth) {
        std::string s = operand(depth);
        int more = pick(3);
        for (int k = 0; k < more; ++k) {
            s += ' ';
            s += binop();
            s += ' ';
            s += operand(depth);
        }
        return s;
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    std::string binop() {
        static const char* ops[] = {"+",  "-",  "*",   "%",   "**", "&",  "|",  "^",  "<<",
                                    ">>", "==", "!=",  "===", "!==", "<", ">",  "<=", ">=",
                                    "&&", "||", "and", "or",  "xor", "??"};
        return ops[pick(std::size(ops))];
    }

    std::string operand(int depth) {
        // At depth 0 only cases 0 to 7 can come up, and none of them goes through expression.
        // Cases 8 and up pass depth - 1, which bounds the nesting. Case 6 keeps its depth and ends
        // by chance, as it is one pick in at least eight.
        int r = pick(depth > 0 ? 14 : 8);
        switch (r) {
            case 0: return pick(3) ? std::to_string(pick(10)) : "null";
            case 1: return pick(2) ? "true" : "false";
            // Gives 10 to 79, so shift counts of 64 and more turn up as well.
            case 2: return std::to_string(pick(70) + 10);
            case 3:
            case 4:
            case 5: return std::to_string(pick(10));
            case 6: {
                static const char* prefix[] = {"-", "+", "!", "~", "@", "(int)", "(bool)"};
                return std::string(prefix[pick(std::size(prefix))]) + " " + operand(depth);
            }
            case 7: return std::to_string(pick(4));
            case 8:
            case 9: return "( " + expression(depth - 1) + " )";
            case 10:
            case 11:
                // PHP refuses nested conditionals without parentheses.
                return "( " + expression(depth - 1) + " ? " + expression(depth - 1) + " : " +
                       expression(depth - 1) + " )";
            case 12: {
                std::string s = "( " + expression(depth - 1) + " ?: " + expression(depth - 1);
                // Chained ?: is the one nested conditional PHP accepts without parentheses, so its
                // grouping can be tested too.
                if (pick(2)) s += " ?: " + expression(depth - 1);
                return s + " )";
            }
            default: {
                static const char* prefix[] = {"-", "!", "~", "(int)"};
                return std::string(prefix[pick(std::size(prefix))]) + " ( " +
                       expression(depth - 1) + " )";
            }
        }
    }

    std::mt19937 rng_;
};

// Evaluates all expressions in one php process and returns one line for each, in the same order,
// so that the caller can pair them by index.
std::vector<std::string> php_results(const std::vector<std::string>& exprs) {
    char path[] = "/tmp/malvorn-grouping-XXXXXX.php";
    // The 4 is the length of the ".php" suffix, which mkstemps keeps while it fills in the X
    // characters before it.
    int fd = mkstemps(path, 4);
    EXPECT_GE(fd, 0);
    std::string script = "<?php\n$cases = [\n";
    // No escaping is needed, because the generator emits neither quotes nor backslashes.
    for (auto& e : exprs) script += "'" + e + "',\n";
    // Each case is compiled by its own eval, so a syntax error in one prints REJECTED and the rest
    // still run.
    script +=
        "];\nforeach ($cases as $c) {\n"
        "  try { echo var_export(eval(\"return $c;\"), true), \"\\n\"; }\n"
        "  catch (\\ParseError $e) { echo \"REJECTED\\n\"; }\n"
        "  catch (\\Throwable $e) { echo \"THROWS\\n\"; }\n}\n";
    EXPECT_EQ(write(fd, script.data(), script.size()), ssize_t(script.size()));
    close(fd);
    // Warnings and deprecation notices are switched off because they would add lines to the output
    // and shift the pairing.
    std::string cmd = std::string("php -n -d error_reporting=0 -d display_errors=0 ") + path;
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    unlink(path);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

}  // namespace

TEST(ParserGrouping, RandomIntegerExpressionsAgreeWithPhp) {
    FILE* probe = popen("command -v php", "r");
    char c;
    bool have_php = probe && fread(&c, 1, 1, probe) == 1;
    if (probe) pclose(probe);
    if (!have_php) GTEST_SKIP() << "php is not installed (./test.sh installs php8.2-cli)";

    constexpr int CASES = 3000;
    Generator gen(20261221);
    std::vector<std::string> exprs;
    for (int i = 0; i < CASES; ++i) exprs.push_back(gen.expression(3));
    std::vector<std::string> php = php_results(exprs);
    // If the script dies part way, the output is short; this stops the test before php[i] is read
    // past the end.
    ASSERT_EQ(php.size(), exprs.size());

    int agreed = 0, unmodelled = 0, rejected = 0;
    for (int i = 0; i < CASES; ++i) {
        if (php[i] == "REJECTED") {  // non-associative chains and the like
            ++rejected;
            continue;
        }
        std::string src = "<?php " + exprs[i] + ";";
        auto tokens = tokenizer::Tokenizer(src).tokenize_with_deadline(std::nullopt);
        ASSERT_TRUE(tokens.has_value());
        auto stmts = parser::parse(*tokens);
        ASSERT_TRUE(stmts.has_value());
        // Exactly one statement must come back: a skipped or split expression fails here, before
        // its value is looked at.
        ASSERT_EQ(stmts->size(), 1u) << exprs[i];
        auto* s = (*stmts)[0].get_if<stmt::Expression>();
        ASSERT_NE(s, nullptr) << exprs[i];
        Maybe ours = eval(s->expr);
        // An expression that PHP answers with THROWS should end up here. If the evaluator gave it
        // a value, the comparison below would fail.
        if (!ours) {
            ++unmodelled;
            continue;
        }
        EXPECT_EQ(ours->exported(), php[i]) << exprs[i] << "\n  tree: " << debug(s->expr);
        ++agreed;
    }
    std::cout << "grouping: " << agreed << " agreed, " << unmodelled << " outside the model, "
              << rejected << " rejected by php\n";
    // Keeps the test meaningful: if most cases fell outside the model or were rejected, few
    // groupings would have been compared. With 3000 cases, more than 1000 must get as far as the
    // comparison.
    EXPECT_GT(agreed, CASES / 3);
}
