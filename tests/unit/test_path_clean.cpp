// Cleaning of request names. clean_path does each of its five rules in one
// pass; the result must be that of applying the rules literally, one
// first-occurrence edit at a time, which reference_clean (shared with the
// fuzz targets) does.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "reference_clean.h"
#include "request/path_clean.h"

using namespace shelfd;

namespace {

// clean_path on a copy in a block of exactly the name's size, so that a
// write or read past the end shows under the address sanitizer.
std::string clean(const std::string& name) {
    std::unique_ptr<char[]> text(new char[name.size() + 1]);
    memcpy(text.get(), name.c_str(), name.size() + 1);
    clean_path(text.get());
    return std::string(text.get());
}

struct clean_case {
    const char* name;
    const char* cleaned;
    const char* note;
};

TEST(CleanPath, DocumentedCases) {
    const std::vector<clean_case> cases = {
        {"a/b/../c", "a/c", "segment before /../ goes"},
        {"b/../c", "c", "segment at the start"},
        {"a/b/..", "a", "final /.. cuts the last segment"},
        {"ab/..", "ab/..", "final /.. without a / before it stays"},
        {"a/..", "a/..", "short form of the same"},
        {"", "", "empty"},
        {"P//book.epub", "P/book.epub", "run of slashes"},
        {"P////book.epub", "P/book.epub", "long run of slashes"},
        {"./a", "a", "leading ./"},
        {"././a", "a", "repeated leading ./"},
        {".//a", "a", "slashes collapse before ./ is looked at"},
        {"P/./book.epub", "P/book.epub", "/./"},
        {"a/././b", "a/b", "overlapping /./"},
        {"a/./../b", "b", "/./ first, then /../"},
        {"../a", "a", "leading ../"},
        {"../../a", "a", "repeated leading ../"},
        {"x/../P/c.txt", "P/c.txt", "x/../ before the prefix"},
        {"a/b/../../c", "c", "two segments up"},
        {"a/../../b", "b", "up past the start: the leading ../ goes next"},
        {"a/b/c/../..", "a", "/../ then final /.."},
        {"a/b/c/..", "a/b", "one final /.."},
        {"..", "..", "two dots alone"},
        {"../", "", "leading ../ alone"},
        {"../..", "..", "leading ../ then two dots"},
        {"/..", "/..", "three characters are left alone"},
        {"/../x", "x", "/../ at the start has an empty segment"},
        {"/./x", "/x", "/./ at the start"},
        {".", ".", "one dot"},
        {"./", "", "./ alone"},
        {".../a", ".../a", "three dots are a name"},
        {"a/..b/c", "a/..b/c", "..b is a name"},
        {"a/b../c", "a/b../c", "b.. is a name"},
        {"a/.hidden", "a/.hidden", "dot files stay"},
        {"dir/", "dir/", "final slash stays"},
        {"dir//", "dir/", "final run of slashes"},
        {"a/b/..//..", "a/..", "slashes collapse first, then /../ leaves a/.."},
    };
    for (const clean_case& c : cases) {
        EXPECT_EQ(reference_clean(c.name), c.cleaned) << "reference: " << c.note;
        EXPECT_EQ(clean(c.name), c.cleaned) << c.name << " (" << c.note << ")";
    }
}

std::string name_from_index(unsigned long index, int length) {
    static const char alphabet[] = {'a', '.', '/'};
    std::string name(static_cast<size_t>(length), 'a');
    for (int i = 0; i < length; i++) {
        name[static_cast<size_t>(i)] = alphabet[index % 3];
        index /= 3;
    }
    return name;
}

// Every name over {a . /} up to 10 characters.
TEST(CleanPath, MatchesTheRulesForAllShortNames) {
    unsigned long total = 1;
    for (int length = 0; length <= 10; length++, total *= 3) {
        for (unsigned long index = 0; index < total; index++) {
            std::string name = name_from_index(index, length);
            ASSERT_EQ(clean(name), reference_clean(name)) << "name '" << name << "'";
        }
    }
}

// Random names over {a . /} of 11 to 14 characters, with a fixed seed.
TEST(CleanPath, MatchesTheRulesForLongerNames) {
    std::mt19937 random(4711);
    for (int round = 0; round < 200000; round++) {
        int length = 11 + static_cast<int>(random() % 4);
        std::string name;
        for (int i = 0; i < length; i++) name += "a./"[random() % 3];
        ASSERT_EQ(clean(name), reference_clean(name)) << "name '" << name << "'";
    }
}

struct illegal_case {
    const char* name;
    bool illegal;
};

TEST(CleanPath, IllegalNames) {
    const std::vector<illegal_case> cases = {
        {"/x", true},    {"/", true},      {"..", true},    {"../", true},  {"../x", true},
        {"...", false},  {"..x", false},   {"a/..", false}, {"", false},    {"./", false},
        {".", false},    {"a/../b", false}, {"x/", false},  {"..a/b", false},
    };
    for (const illegal_case& c : cases) EXPECT_EQ(is_illegal_name(c.name), c.illegal) << c.name;
}

// The name after the access prefix is a cut of a cleaned name, not cleaned
// again, and may begin with "./": whether it climbs above the data directory
// is decided one component at a time. This table came from fuzzing: a
// request for "/P../.." left "./.." after the skipped byte, which none of the
// three illegal forms matches, and the parent of the data directory was
// looked up.
TEST(CleanPath, ClimbsAboveStart) {
    const std::vector<illegal_case> cases = {
        {"./..", true},
        {"./../x", true},
        {"./a/../..", true},
        {"a/./../../b", true},
        {"..", true},
        {"../x", true},
        {"a/../..", true},
        {"/..", true},
        {"", false},
        {".", false},
        {"./", false},
        {"./.", false},
        {"a", false},
        {"a/..", false},
        {"ab/..", false},
        {"./a/..", false},
        {"a/b/../..", false},
        {"...", false},
        {"..a", false},
        {"a/..b", false},
        {"/x", false},
    };
    for (const illegal_case& c : cases) EXPECT_EQ(climbs_above_start(c.name), c.illegal) << c.name;
}

}  // namespace
