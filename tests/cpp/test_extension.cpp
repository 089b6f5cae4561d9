/*
 * Holds the text rules of the module to tables of literal input and expected output: the extension
 * of a local path, the extension of a path or URL, the masking of secrets in a URL, and the
 * message for a mismatched Python version. The tables run as parameterised tests, one test per
 * row, and each body makes a single call and compares the result. No file, network or interpreter
 * is used, and no state passes between rows, so they may run in any order. Two suites share one
 * row type but call different functions, so the same text could give different results in each.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/image.hpp"
#include "python/version.hpp"
#include "remote/url.hpp"

namespace {

// The path is handed over exactly as written, and in the registry suite it may be a URL. An empty
// extension means that none is found, which differs from "." for a name ending in a dot.
struct Case {
  const char* path;
  const char* extension;
};

// gtest prints a failing row with this, so that it names its case.
void PrintTo(const Case& c, std::ostream* os) {
  *os << '"' << c.path << "\" -> \"" << c.extension << '"';
}

class Extension : public testing::TestWithParam<Case> {};

TEST_P(Extension, FollowsDriveStreamAndSeparatorRules) {
  EXPECT_EQ(qv::extension_of(GetParam().path), GetParam().extension) << GetParam().path;
}

// The root name has to go before the stream name is cut. "C:slide.tif" loses "C:" and keeps
// ".tif", while "slide:x.tif" has no drive, is cut to "slide" and has no extension. A lone leading
// dot starts a name, not an extension, so "C:.tif" gives "".
INSTANTIATE_TEST_SUITE_P(
    Paths, Extension,
    testing::Values(Case{"slide.svs", ".svs"}, Case{"slide.tif", ".tif"},
                    Case{"slide.tiff", ".tiff"}, Case{"slide.SVS", ".SVS"},
                    Case{"slide.tif.gz", ".gz"}, Case{".tif", ""}, Case{"slide.", "."},
                    Case{"..", ""}, Case{".", ""}, Case{"a", ""}, Case{"", ""}, Case{"dir/", ""},
                    Case{"dir\\", ""}, Case{"dir.tif/", ""}, Case{"/data/slides/a.svs", ".svs"},
                    Case{"C:\\slides\\a.tiff", ".tiff"}, Case{"dir.x/slide", ""},
                    Case{"dir.x\\slide", ""},
                    // A drive is a root name, also without a separator after it.
                    Case{"C:slide.tif", ".tif"}, Case{"C:", ""}, Case{"C:.tif", ""},
                    // A stream name is cut off at the first colon.
                    Case{"slide.svs:meta", ".svs"}, Case{"slide:x.tif", ""},
                    Case{"a.b:c.d:e", ".b"}, Case{"dir/:x.tif", ""},
                    // Device prefixes take three characters, the fourth is a separator.
                    Case{"\\\\?\\C:\\a.tif", ".tif"}, Case{"\\\\.\\x.svs", ".svs"},
                    Case{"\\??\\x.tif", ".tif"}, Case{"//?/x.tif", ".tif"},
                    // A network name runs up to the next separator.
                    Case{"\\\\server.tif", ""}, Case{"//server.tif", ""},
                    Case{"//server/share.tif", ".tif"}, Case{"\\\\server\\share\\a.svs", ".svs"},
                    // Other leading separators belong to no root name.
                    Case{"///x.tif", ".tif"}, Case{"\\\\\\x.svs", ".svs"}));

class RegistryExtension : public testing::TestWithParam<Case> {};

TEST_P(RegistryExtension, OfAUrlIsThatOfItsPath) {
  EXPECT_EQ(qv::registry_extension(GetParam().path), GetParam().extension) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Names, RegistryExtension,
    testing::Values(Case{"https://h/a/slide.svs", ".svs"},
                    Case{"HTTP://h/slide.tif?x=1.svs", ".tif"},
                    Case{"s3://bucket/key/slide.tiff#part.svs", ".tiff"},
                    Case{"http://h/slide.txt?name=a.tif", ".txt"}, Case{"http://h.tif", ""},
                    Case{"http://h/?x.tif", ""}, Case{"https://h/slide.TIF", ".TIF"},
                    // Other schemes, or "://" elsewhere: a local path.
                    Case{"ftp://h/slide.tif?x", ".tif?x"}, Case{"a://b.tif?c", ".tif?c"},
                    Case{"dir/http://x.svs", ".svs"}, Case{"s3:/x.tif?y", ".tif?y"}));

struct Masked {
  const char* url;
  const char* shown;
};
void PrintTo(const Masked& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class MaskedUrl : public testing::TestWithParam<Masked> {};

TEST_P(MaskedUrl, HidesCredentialsAndSignatures) {
  EXPECT_EQ(qv::remote::masked(GetParam().url), GetParam().shown);
}

// Parameter names match in any case and only their values are replaced, so order, host and port
// survive. A "sig=" after "#" belongs to the fragment, not the query, and stays.
INSTANTIATE_TEST_SUITE_P(
    Urls, MaskedUrl,
    testing::Values(
        Masked{"https://h/a.svs", "https://h/a.svs"},
        Masked{"https://user:pw@h:8/a.svs", "https://***@h:8/a.svs"},
        Masked{"https://h/a.svs?X-Amz-Signature=ab&X-Amz-Date=1&x-amz-security-token=t#f",
               "https://h/a.svs?X-Amz-Signature=***&X-Amz-Date=1&x-amz-security-token=***#f"},
        Masked{"https://h/a.svs?sv=1&sig=zz", "https://h/a.svs?sv=1&sig=***"},
        Masked{"https://h/a.svs#sig=zz", "https://h/a.svs#sig=zz"},
        Masked{"s3://bucket/a.svs", "s3://bucket/a.svs"}));

// An empty string means accepted. Only major and minor are compared, so the patch number and the
// text after it may be anything.
TEST(VersionGate, AcceptsAnyPatchOfTheBuiltVersion) {
  EXPECT_EQ(qv::version_refusal("3.7.17 (default, ...)", 3, 7), "");
  EXPECT_EQ(qv::version_refusal("3.11.7 (main, ...)", 3, 11), "");
}

TEST(VersionGate, RefusesOtherVersionsAndUnreadableText) {
  EXPECT_EQ(qv::version_refusal("3.8.1 (default)", 3, 7),
            "Python version mismatch: module was compiled for version 3.7, while the "
            "interpreter is running version 3.8.");
  EXPECT_EQ(qv::version_refusal("4.7.0", 3, 7),
            "Python version mismatch: module was compiled for version 3.7, while the "
            "interpreter is running version 4.7.");
  // Both numbers are needed: "3" has a major version but no minor one, and gets the parse message
  // instead of the mismatch message.
  EXPECT_EQ(qv::version_refusal("three", 3, 7), "Can't parse Python version.");
  EXPECT_EQ(qv::version_refusal("3", 3, 7), "Can't parse Python version.");
}

}  // namespace
