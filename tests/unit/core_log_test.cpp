#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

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

// Lines far longer than a pipe holds, from several threads into a non-blocking pipe read slowly:
// each comes out whole.
TEST(LogWrite, LongLinesFromSeveralThreadsStayWhole) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    constexpr int kThreads = 4;
    constexpr int kLines = 5;
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            std::string line(100 * 1024, static_cast<char>('a' + t));
            line += '\n';
            for (int i = 0; i < kLines; ++i) tl::log::write_whole(fds[1], line);
        });
    }
    for (auto& w : writers) w.join();
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    std::vector<int> per_thread(kThreads);
    std::size_t start = 0;
    while (start < got.size()) {
        std::size_t end = got.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        std::string_view line(got.data() + start, end - start);
        ASSERT_EQ(line.size(), 100u * 1024);
        ASSERT_EQ(line.find_first_not_of(line[0]), std::string_view::npos) << "a line was cut into";
        ++per_thread[line[0] - 'a'];
        start = end + 1;
    }
    EXPECT_EQ(per_thread, std::vector<int>(kThreads, kLines));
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
