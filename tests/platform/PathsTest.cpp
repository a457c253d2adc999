/*
 * Table checks of the path helpers: containment that compares whole components, splitting a path
 * into folder and name, extensions, and ASCII-only case changes.
 */
#include "platform/Paths.h"

#include <gtest/gtest.h>

namespace {

using namespace pelmora;

struct TBelowCase {
    const char* Path;
    const char* Dir;
    bool AtOrBelow;
    bool Below;
};

TEST(Paths, AtOrBelowComparesWholeComponents) {
    // "/ab" is not below "/a" because "ab" is a different component. A path is at, but not below,
    // itself. An empty path or folder is never matched, and neither is a relative path.
    const TBelowCase cases[] = {
        {"/a", "/a", true, false},       {"/a/b", "/a", true, true}, {"/ab", "/a", false, false},
        {"/a", "/a/b", false, false},    {"/", "/", true, false},    {"/x", "/", true, true},
        {"relative", "/", false, false}, {"", "/", false, false},    {"/a", "", false, false},
        {"", "", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsAtOrBelow(c.Path, c.Dir), c.AtOrBelow) << c.Path << " in " << c.Dir;
        EXPECT_EQ(IsBelow(c.Path, c.Dir), c.Below) << c.Path << " in " << c.Dir;
    }
}

TEST(Paths, SplitsAndStripsNames) {
    EXPECT_EQ(WithoutTrailingSlashes("/a/b//"), "/a/b");
    // Stripping stops at the root, so "///" keeps one slash.
    EXPECT_EQ(WithoutTrailingSlashes("///"), "/");
    EXPECT_EQ(WithoutTrailingSlashes(""), "");
    EXPECT_EQ(NamePart("/a/b.jp2"), "b.jp2");
    EXPECT_EQ(NamePart("b.jp2"), "b.jp2");
    EXPECT_EQ(NamePart("/a/"), "");
    EXPECT_EQ(FolderPart("/a/b.jp2"), "/a/");
    EXPECT_EQ(FolderPart("b.jp2"), "");
    EXPECT_EQ(LowerExtension("/a/B.JP2"), ".jp2");
    // Only a dot in the name part counts: the dot of "/a.d" is in the folder, so there is no
    // extension.
    EXPECT_EQ(LowerExtension("/a.d/readme"), "");
    EXPECT_EQ(LowerExtension("x.tar.GZ"), ".gz");
    // Only ASCII letters change case; the UTF-8 bytes of the accented letter pass through
    // unchanged.
    EXPECT_EQ(AsciiUpper("a.Jp2-\xc3\xa9"), "A.JP2-\xc3\xa9");
    EXPECT_EQ(AsciiLower("A.Jp2-\xc3\x89"), "a.jp2-\xc3\x89");
}

} // namespace
