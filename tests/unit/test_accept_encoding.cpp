// Whether gzip is acceptable under a client's Accept-Encoding header.
#include <gtest/gtest.h>

#include <vector>

#include "content/accept_encoding.h"

using namespace shelfd;

namespace {

// Whether a client whose Accept-Encoding value is value (null: none sent)
// takes a gzip-coded answer: the header read as the parser reads it.
bool gzip_acceptable(const char* value) {
    coding_weights weights;
    if (value != nullptr) read_accept_encoding(value, weights);
    return weights_take_gzip(weights);
}

struct accept_case {
    const char* value;  // null: no header
    bool gzip;
    const char* note;
};

TEST(AcceptEncoding, Gzip) {
    const std::vector<accept_case> cases = {
        {nullptr, true, "no header: any coding"},
        {"", false, "empty: no coding wanted"},
        {"gzip", true, "gzip alone"},
        {"gzip, deflate, br", true, "a browser's list"},
        {"deflate, gzip;q=1.0, *;q=0.5", true, "gzip with full weight"},
        {"GZip", true, "names ignore case"},
        {"x-gzip", true, "the old name"},
        {"identity", false, "identity alone"},
        {"br", false, "only another coding"},
        {"gzip;q=0", false, "gzip refused"},
        {"gzip; q=0.000", false, "zero with decimals"},
        {"gzip;Q=0", false, "Q in upper case"},
        {"gzip ; q = 0", false, "blanks around the parameter"},
        {"gzip;q=0.001", true, "the smallest weight above zero"},
        {"gzip;q=0, *", false, "gzip named and refused: the wildcard does not count"},
        {"*", true, "any coding"},
        {"*;q=0", false, "no coding"},
        {"*;q=0, identity", false, "no coding but identity"},
        {"br, *;q=0.1", true, "the wildcard takes gzip"},
        {"identity;q=0, *", true, "only identity refused"},
        {"gzip;q=0, gzip", true, "the higher of two weights"},
        {"gzip;level=9", true, "other parameters are passed over"},
        {"gzip;level=9;q=0", false, "a weight after another parameter"},
        {"gzip;q=2", false, "weight above 1 is malformed: gzip not listed"},
        {"gzip;q=1.5", false, "malformed weight"},
        {"gzip;q=0.0001", false, "four decimals are malformed"},
        {"gzip;q=", false, "weight without digits"},
        {"gzip;q", false, "q without a value"},
        {"gzip;q=x, *", true, "a malformed gzip member leaves the wildcard"},
        {"gzipx", false, "a longer name"},
        {"gzi", false, "a shorter name"},
        {",, ,gzip,,", true, "empty members"},
        {"\tgzip\t", true, "tabs around the name"},
        {"compress, gzip;q=0.5", true, "weights below 1"},
    };
    for (const accept_case& c : cases)
        EXPECT_EQ(gzip_acceptable(c.value), c.gzip) << (c.value ? c.value : "(none)") << ": " << c.note;
}

}  // namespace
