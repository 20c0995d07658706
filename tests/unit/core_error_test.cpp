#include <gtest/gtest.h>

#include "core/error.hpp"

namespace {

TEST(ErrorReport, SingleTextHasNoCauses) {
    EXPECT_EQ(tl::Error("boom").report(), "boom");
}

TEST(ErrorReport, OneCauseIsIndentedByFourSpaces) {
    auto e = tl::Error("inner").context("outer");
    EXPECT_EQ(e.report(), "outer\n\nCaused by:\n    inner");
    EXPECT_EQ(e.message(), "outer");
}

TEST(ErrorReport, SeveralCausesAreNumberedRightAligned) {
    auto e = tl::Error("root").context("middle").context("top");
    EXPECT_EQ(e.report(), "top\n\nCaused by:\n    0: middle\n    1: root");
}

TEST(ErrorReport, WithContextLeavesSuccessAlone) {
    tl::Result<int> ok = 5;
    EXPECT_EQ(*tl::with_context(ok, "ctx"), 5);
    tl::Result<int> bad = tl::fail("x");
    EXPECT_EQ(tl::with_context(bad, "ctx").error().chain(), (std::vector<std::string>{"ctx", "x"}));
}

}  // namespace
