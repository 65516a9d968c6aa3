#include "scanner/base64_expand.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <zlib.h>

#include "utils/base64.hpp"
#include "utils/deflate.hpp"

using namespace kestrion::scanner::base64_expand;

namespace {

std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(MALVORN_SOURCE_DIR) + "/tests/fixtures/base64_expand/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using kestrion::utils::base64::encode;
using kestrion::utils::deflate::deflate_raw;

std::string zlib_compress(std::string_view bytes) {
    uLongf len = compressBound(bytes.size());
    std::string out(len, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(bytes.data()),
                        bytes.size(), 9),
              Z_OK);
    out.resize(len);
    return out;
}

std::string plain_layer(std::string_view code) { return "eval(base64_decode('" + encode(code) + "'));"; }
std::string gzinflate_layer(std::string_view code) {
    return "eval(gzinflate(base64_decode('" + encode(deflate_raw(code)) + "')));";
}

}  // namespace

TEST(Base64Expand, NestedFixturesMadeWithPhp) {
    EXPECT_EQ(expand_inline_base64_evals(read_fixture("nested_base64.php")),
              read_fixture("nested_base64.expanded.php"));
    EXPECT_EQ(expand_inline_base64_evals(read_fixture("nested_gzinflate.php")),
              read_fixture("nested_gzinflate.expanded.php"));
}

TEST(Base64Expand, WhichStatementsExpand) {
    const std::string zlib_layer = "eval(gzuncompress(base64_decode('" + encode(zlib_compress("echo 2;")) + "')));";
    struct {
        std::string in, out;
    } cases[] = {
        {"eval(base64_decode('ZWNobyAxOw=='));", "echo 1;"},
        {"a eval(base64_decode(\"ZWNobyAxOw==\")) b", "a echo 1; b"},  // no ";" to consume
        {"x" + zlib_layer + "y", "xecho 2;y"},
        {"eval(base64_decode('YWJj'));", "eval(base64_decode('YWJj'));"},  // shorter than 11
        {"eval(base64_decode( 'ZWNobyAxOw==' ));", "eval(base64_decode( 'ZWNobyAxOw==' ));"},
        {"eval(base64_decode('ZWNobyAxOw==' ));", "eval(base64_decode('ZWNobyAxOw==' ));"},
        {"eval(base64_decode('ZWNobyAx Ow=='));", "eval(base64_decode('ZWNobyAx Ow=='));"},
        {"eval(base64_decode('ZWNob'.'yAxOw=='));", "eval(base64_decode('ZWNob'.'yAxOw=='));"},
        {"eval(base64_decode('ZWNobyAxOw==\"));", "eval(base64_decode('ZWNobyAxOw==\"));"},  // quotes must pair
        {"eval(base64_decode('ZWNobyAxOw=='));x", "echo 1;x"},
        {"eval(base64_decode('ZWNobyAxOw==')", "eval(base64_decode('ZWNobyAxOw==')"},  // one ")" short
        {"EVAL(BASE64_DECODE('ZWNobyAxOw=='));", "EVAL(BASE64_DECODE('ZWNobyAxOw=='));"},
        {"$x = base64_decode('ZWNobyAxOw==');", "$x = base64_decode('ZWNobyAxOw==');"},
        {"eval(gzinflate(base64_decode('ZWNobyAxOw==')));", "eval(gzinflate(base64_decode('ZWNobyAxOw==')));"},
        {"eval(base64_decode('!!!!!!!!!!!!'));", "eval(base64_decode('!!!!!!!!!!!!'));"},
        // An opening without a quote is kept and the walk goes on five bytes
        // later, so the inner opening is still found.
        {"eval(base64_decode(eval(base64_decode('ZWNobyAxOw==')));", "eval(base64_decode(echo 1;);"},
        {"", ""},
        {"no eval here", "no eval here"},
    };
    for (auto& c : cases) EXPECT_EQ(expand_inline_base64_evals(c.in), c.out) << c.in;
}

TEST(Base64Expand, RoundLimit) {
    // layers[k] peels to layers[k - 1]; one layer per round, at most 20 rounds.
    std::vector<std::string> layers{"echo 1;"};
    for (int k = 1; k <= MAX_ROUNDS + 1; ++k) layers.push_back(plain_layer(layers.back()));
    EXPECT_EQ(expand_inline_base64_evals(layers[MAX_ROUNDS]), layers[0]);
    EXPECT_EQ(expand_inline_base64_evals(layers[MAX_ROUNDS + 1]), layers[1]);
    // A gzinflate layer inside a plain layer takes two rounds.
    EXPECT_EQ(expand_inline_base64_evals(plain_layer(gzinflate_layer("echo 3;"))), "echo 3;");
}

TEST(Base64Expand, DecompressedLiteralBounds) {
    std::string exact(MAX_INFLATED_LITERAL, 'a');
    std::string over(MAX_INFLATED_LITERAL + 1, 'a');
    EXPECT_EQ(expand_inline_base64_evals(gzinflate_layer(exact)), exact);
    EXPECT_EQ(expand_inline_base64_evals(gzinflate_layer(over)), gzinflate_layer(over));
    EXPECT_EQ(expand_inline_base64_evals(gzinflate_layer("")), gzinflate_layer(""));
    // The plain form is not bounded per literal.
    std::string big(2 * MAX_INFLATED_LITERAL, 'b');
    EXPECT_EQ(expand_inline_base64_evals(plain_layer(big)), big);
}

TEST(Base64Expand, TotalGrowthIsBoundedWithoutFailing) {
    // Seventeen small bombs of nearly 1 MB each would add more than the
    // growth bound; the first ones are expanded, the rest stay as written.
    const std::string payload(MAX_INFLATED_LITERAL, 'x');
    const std::string bomb = gzinflate_layer(payload);
    const std::size_t count = MAX_TOTAL_GROWTH / payload.size() + 2;
    std::string in;
    for (std::size_t i = 0; i < count; ++i) in += bomb + "\n";
    std::string out = expand_inline_base64_evals(in);
    EXPECT_LE(out.size(), in.size() + MAX_TOTAL_GROWTH);
    std::size_t expanded = 0, kept = 0;
    for (std::size_t p = out.find(payload); p != std::string::npos; p = out.find(payload, p + payload.size()))
        ++expanded;
    for (std::size_t p = out.find(bomb); p != std::string::npos; p = out.find(bomb, p + 1)) ++kept;
    EXPECT_GE(expanded, MAX_TOTAL_GROWTH / payload.size() - 1);
    EXPECT_GE(kept, 1u);
    EXPECT_EQ(expanded + kept, count);
    // The kept statements are whole: the text after the last expansion is untouched.
    EXPECT_TRUE(out.ends_with(bomb + "\n"));
}

TEST(Base64Expand, TotalDecompressionWorkIsBounded) {
    // Rejected bombs would otherwise be inflated again in every round; past
    // the work bound nothing more is expanded, not even the plain layer after them.
    const std::string bomb = gzinflate_layer(std::string(MAX_INFLATED_LITERAL + 1, 'z'));
    const std::size_t count = MAX_TOTAL_INFLATED / MAX_INFLATED_LITERAL + 2;
    std::string in = plain_layer("echo 0;");
    for (std::size_t i = 0; i < count; ++i) in += bomb;
    in += plain_layer("echo 1;");
    std::string out = expand_inline_base64_evals(in);
    EXPECT_TRUE(out.starts_with("echo 0;" + bomb));
    EXPECT_TRUE(out.ends_with(plain_layer("echo 1;")));
}
