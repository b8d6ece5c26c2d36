// Password-file lookups and Basic credentials of the passwd_file module.
#include <crypt.h>
#include <gtest/gtest.h>

#include "passwd_text.h"

using namespace quib::passwd;

// A name matches when it fills a line from its start up to the first colon, so "lice" must not hit
// inside "alice:" and a user name that itself holds a colon gets no entry. The last line has
// neither a second colon nor a line end, so its hash runs to the end of the text.
TEST(PasswdFile, FindsTheHashOfAUser) {
    const std::string text =
        "\nalice:abNANd1rDfiNc:1000:x\n"
        "bob:abHASH\r\n"
        "carol:cc.hash rest\n"
        "dave:\n"
        "xalice:other\n"
        "erin:last";
    // An entry with an empty hash is not the same as no entry: dave has to come back as a present,
    // empty value.
    struct Case {
        const char *user;
        const char *hash;   // nullptr = no entry
    } cases[] = {
        {"alice", "abNANd1rDfiNc"},   // first line found through the leading newline
        {"bob", "abHASH"},            // CR ends the hash
        {"carol", "cc.hash"},
        {"dave", ""},
        {"erin", "last"},
        {"Alice", nullptr},           // letter case counts
        {"lice", nullptr},
        {"nobody", nullptr},
        {"", nullptr},
        {"alice:abNANd1rDfiNc", nullptr},
    };
    for (const Case &c : cases) {
        auto got = find_hash(text, c.user);
        if (c.hash) {
            ASSERT_TRUE(got.has_value()) << c.user;
            EXPECT_EQ(*got, c.hash) << c.user;
        } else {
            EXPECT_FALSE(got.has_value()) << c.user;
        }
    }
}

TEST(PasswdFile, HashIsCutAt128Characters) {
    const std::string text = "\nu:" + std::string(300, 'h') + "\n";
    auto got = find_hash(text, "u");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), kMaxHash);
}

// has_password tells a value without a colon from one with an empty password; in both, password
// would be an empty string.
TEST(PasswdCredentials, DecodesBasicValues) {
    struct Case {
        const char *value;
        bool        ok;
        const char *user, *password;
        bool        has_password;
    } cases[] = {
        {"Basic YWxpY2U6c2VjcmV0", true, "alice", "secret", true},
        {"basic   YWxpY2U6c2VjcmV0", true, "alice", "secret", true},
        {"BASIC YWxpY2U6Yjpj", true, "alice", "b:c", true},   // split at the first colon
        {"Basic YWxpY2U=", true, "alice", "", false},
        {"Basic ", false, "", "", false},
        {"Basic", false, "", "", false},
        {"Digest username=x", false, "", "", false},
    };
    for (const Case &c : cases) {
        auto got = basic_credentials(c.value);
        // This must be an ASSERT: got is dereferenced below, and a wrongly refused value would be
        // read while empty.
        ASSERT_EQ(got.has_value(), c.ok) << c.value;
        if (!got) continue;
        EXPECT_EQ(got->user, c.user) << c.value;
        EXPECT_EQ(got->password, c.password) << c.value;
        EXPECT_EQ(got->has_password, c.has_password) << c.value;
    }
    // is_basic judges the scheme word alone, so text after it need not decode.
    EXPECT_TRUE(is_basic("bAsIc xyz"));
    EXPECT_FALSE(is_basic("Bas"));
}

TEST(PasswdCredentials, CryptHashesCompare) {
    const char *hash = "abNANd1rDfiNc";
    EXPECT_TRUE(same_text(crypt("secret", hash), hash));
    const std::string eight = crypt("secret12", hash);   // crypt() reuses its buffer
    // Traditional crypt() takes its salt from the first two characters of its second argument, so
    // passing a stored hash reuses that hash's salt.
    EXPECT_TRUE(same_text(crypt("secret12-extra", eight.c_str()), eight));   // eight count
    EXPECT_FALSE(same_text(crypt("Secret", hash), hash));
    // A matching prefix is not enough; the lengths must agree too.
    EXPECT_FALSE(same_text("abc", "abcd"));
}
