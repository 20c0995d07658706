#include <gtest/gtest.h>

#include <regex>

#include "core/debug.hpp"
#include "core/log.hpp"

namespace {
using tl::log::Level;

struct FilterCase {
    std::optional<std::string_view> spec;
    Level level;
    std::string_view target;
    bool expected;
};

class LogFilter : public ::testing::TestWithParam<FilterCase> {
protected:
    void TearDown() override { tl::log::set_filter(std::nullopt); }
};

TEST_P(LogFilter, Decides) {
    const auto& c = GetParam();
    tl::log::set_filter(c.spec);
    EXPECT_EQ(tl::log::enabled(c.level, c.target), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogFilter,
    ::testing::Values(
        FilterCase{std::nullopt, Level::Info, "tessaloom_proxy", true},
        FilterCase{std::nullopt, Level::Debug, "tessaloom_proxy", false},
        FilterCase{"", Level::Error, "tessaloom_proxy", false},
        FilterCase{"debug", Level::Debug, "ai_config", true},
        FilterCase{"warn,tessaloom_proxy::tessaloom_server=trace", Level::Trace,
                   "tessaloom_proxy::tessaloom_server::instance", true},
        FilterCase{"warn,tessaloom_proxy::tessaloom_server=trace", Level::Info, "tessaloom_proxy", false},
        FilterCase{"tessaloom_proxy=debug", Level::Info, "pennoth::log", false},
        // One piece that does not parse discards the whole value for "info".
        FilterCase{"debug,tessaloom_proxy=debugg", Level::Debug, "tessaloom_proxy", false},
        FilterCase{"debug,tessaloom_proxy=debugg", Level::Info, "tessaloom_proxy", true},
        FilterCase{"DEBUG,,", Level::Debug, "x", true}));

TEST(LogLine, LayoutWithSpansFieldsAndNoColour) {
    auto outer = tl::log::Span::make(nullptr, tl::targets::proxy, "client", {tl::log::field("port", 5)});
    auto inner = tl::log::Span::make(outer, tl::targets::instance, "instance");
    inner->declare("pid");
    std::string line = tl::log::format_line(Level::Warn, inner.get(), "t::x", "hello",
                                            {tl::log::field("err", std::string("a\"b")), tl::log::display("n", "7")},
                                            false);
    std::regex re(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d  WARN client\{port=5\}:instance: t::x: hello err="a\\"b" n=7\n$)");
    EXPECT_TRUE(std::regex_match(line, re)) << line;
    inner->record("pid", "42");
    line = tl::log::format_line(Level::Error, inner.get(), "t", "m", {}, false);
    EXPECT_NE(line.find("ERROR client{port=5}:instance{pid=42}: t: m\n"), std::string::npos) << line;
}

TEST(LogLine, ColourMarksLevelAndSpans) {
    auto s = tl::log::Span::make(nullptr, tl::targets::proxy, "client");
    std::string line = tl::log::format_line(Level::Info, s.get(), "t", "m", {}, true);
    EXPECT_NE(line.find("\x1b[32m INFO\x1b[0m"), std::string::npos);
    EXPECT_NE(line.find("\x1b[1mclient\x1b[0m"), std::string::npos);
}

TEST(LogMacro, FilteredCallBuildsNoText) {
    tl::log::set_filter("error");
    int built = 0;
    auto text = [&] { ++built; return std::string("x"); };
    TL_DEBUG(nullptr, tl::targets::proxy, text());
    EXPECT_EQ(built, 0);
    tl::log::set_filter(std::nullopt);
}

TEST(DebugForm, QuotesEscapesAndOptionals) {
    EXPECT_EQ(tl::debug(std::string("a\"\\\n\t\x01é")), R"("a\"\\\n\t\u{1}é")");
    EXPECT_EQ(tl::debug(std::optional<int>()), "None");
    EXPECT_EQ(tl::debug(std::optional<std::string>("x")), R"(Some("x"))");
    EXPECT_EQ(tl::debug(std::vector<int>{1, 2}), "[1, 2]");
    EXPECT_EQ(tl::debug(std::map<std::string, std::string>{{"A", "b"}}), R"({"A": "b"})");
    EXPECT_EQ(tl::debug(1.0), "1.0");
}

}  // namespace
