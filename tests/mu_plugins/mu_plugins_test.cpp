/*
 * Checks that a path counts as under mu-plugins just when a directory above its last component has
 * exactly that name, case included, by running a table of paths through one predicate.
 */
#include "mu_plugins/mu_plugins.hpp"

#include <gtest/gtest.h>

TEST(MuPlugins, ParentComponentsOnly) {
    struct Case {
        const char* path;
        bool under;
    } cases[] = {
        {"wp-content/mu-plugins/x.php", true},
        {"mu-plugins/x.php", true},
        {"/var/www/site/wp-content/mu-plugins/sub/dir/x.php", true},
        {"/mu-plugins/x.php", true},
        {"a//mu-plugins//x.php", true},
        {"wp-content/mu-plugins", false},  // its parent is wp-content
        {"wp-content/mu-plugins/", false},
        {"wp-content/mu-plugins2/x.php", false},
        {"wp-content/Mu-Plugins/x.php", false},
        {"wp-content/xmu-plugins/x.php", false},
        {"mu-plugins", false},
        {"x.php", false},
        {"", false},
        {"/", false},
    };
    // The path is printed on failure, as nothing else tells the rows apart.
    for (const auto& c : cases) EXPECT_EQ(kestrion::mu_plugins::is_under_mu_plugins(c.path), c.under) << c.path;
}
