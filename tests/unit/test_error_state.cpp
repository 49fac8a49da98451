// The error state's text: "ERROR:", the message of the failure and its
// detail, cut to what the text may hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error_state.h"
#include "unit_support.h"

using namespace shelfd;

namespace {

class ErrorState : public ::testing::Test {
protected:
    void SetUp() override { unit::clear_error_state(); }
    void TearDown() override { unit::clear_error_state(); }
};

struct error_case {
    error_code code;
    const char* detail;  // null: none
    std::string text;
};

TEST_F(ErrorState, TextOfEachFailure) {
    const std::vector<error_case> cases = {
        {error_code::select_failed, nullptr, "ERROR:error 2010 select error"},
        {error_code::listener_not_ready, nullptr, "ERROR:error 2011 FD_ISSET"},
        {error_code::accept_failed, "Too many open files", "ERROR:error 2012 accept Too many open files"},
        {error_code::data_dir_unreachable, nullptr, "ERROR:4002: chdir"},
        {error_code::data_dir_unreachable, "No such file or directory",
         "ERROR:4002: chdir No such file or directory"},
    };
    EXPECT_EQ(error_text(), nullptr) << "normal operation";
    // Each call replaces the text before it; the sanitizer build reports a
    // replaced text that was not released.
    for (const error_case& c : cases) {
        enter_error_state(c.code, c.detail);
        ASSERT_NE(error_text(), nullptr) << c.text;
        EXPECT_EQ(error_text(), error_state_text);
        EXPECT_EQ(std::string(error_text()), c.text);
    }
}

TEST_F(ErrorState, LongDetailIsCutToTheTextSize) {
    const std::string detail(300, 'd');
    enter_error_state(error_code::data_dir_unreachable, detail.c_str());
    const std::string text = error_text();
    EXPECT_EQ(text.size(), static_cast<size_t>(error_text_max));
    EXPECT_EQ(text, "ERROR:4002: chdir " + std::string(error_text_max - 18, 'd'));

    // A detail that fills the text exactly is kept whole.
    const std::string fitting(error_text_max - 18, 'f');
    enter_error_state(error_code::data_dir_unreachable, fitting.c_str());
    EXPECT_EQ(std::string(error_text()), "ERROR:4002: chdir " + fitting);
}

}  // namespace
