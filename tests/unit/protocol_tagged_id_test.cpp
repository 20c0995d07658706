#include <gtest/gtest.h>

#include "log_capture.hpp"

#include <functional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "protocol/tagged_id.hpp"

namespace {
using tl::testing::LogCapture;

using namespace tl::lsp;


TEST(TaggedId, FormatsAndReadsBack) {
    struct Case {
        RequestId inner;
        IdTag tag;
        std::string_view text;
    };
    const Case cases[] = {
        {RequestId(7), IdTag::Port{51234}, "port:51234:n:7"},
        {RequestId("a:b"), IdTag::Port{51234}, "port:51234:s:a:b"},
        {RequestId("drop:n:1"), IdTag::Port{1}, "port:1:s:drop:n:1"},
        {RequestId("abc"), IdTag::Drop{}, "drop:s:abc"},
        {RequestId(-5), IdTag::Forward{}, "forward:n:-5"},
        {RequestId(""), IdTag::Forward{}, "forward:s:"},
        {RequestId(INT64_MIN), IdTag::Port{65535}, "port:65535:n:-9223372036854775808"},
        {RequestId(INT64_MAX), IdTag::Port{0}, "port:0:n:9223372036854775807"},
    };
    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_tagged_id(c.inner, c.tag), c.text);
        TaggedId back = parse_tagged_id(RequestId(std::string(c.text)));
        EXPECT_EQ(back.tag, c.tag);
        EXPECT_EQ(back.inner, c.inner);
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST(TaggedId, AcceptedSpellings) {
    auto r = try_parse_tagged_id(RequestId("port:+80:n:+1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tag, IdTag(IdTag::Port{80}));
    EXPECT_EQ(r->inner, RequestId(1));
}

TEST(TaggedId, ErrorsTable) {
    struct Case {
        RequestId id;
        std::string_view report;
    };
    const Case cases[] = {
        {RequestId(5), "tagged id must be a String found `Number(5)`"},
        {RequestId("port:80"), "missing`:`"},
        {RequestId("port:65536:n:1"),
         "invalid port number\n\nCaused by:\n    number too large to fit in target type"},
        {RequestId("port::n:1"), "invalid port number\n\nCaused by:\n    cannot parse integer from empty string"},
        {RequestId("port:-1:n:1"), "invalid port number\n\nCaused by:\n    invalid digit found in string"},
        {RequestId("port: 80:n:1"), "invalid port number\n\nCaused by:\n    invalid digit found in string"},
        {RequestId("port:80:n:"),
         "failed to parse inner ID\n\nCaused by:\n    0: invalid numeric ID\n    1: cannot parse integer from empty string"},
        {RequestId("drop:n:x"),
         "failed to parse inner ID\n\nCaused by:\n    0: invalid numeric ID\n    1: invalid digit found in string"},
        {RequestId("forward:n:9223372036854775808"),
         "failed to parse inner ID\n\nCaused by:\n    0: invalid numeric ID\n    1: number too large to fit in target type"},
        {RequestId("forward:n:-9223372036854775809"),
         "failed to parse inner ID\n\nCaused by:\n    0: invalid numeric ID\n    1: number too small to fit in target type"},
        {RequestId("drop:x:1"), "failed to parse inner ID\n\nCaused by:\n    invalid tag type `x`"},
        {RequestId("port:80:abc"), "failed to parse inner ID\n\nCaused by:\n    missing `:`"},
        {RequestId("drop"), "unrecognized prefix: drop"},
        {RequestId("Port:80:n:1"), "unrecognized prefix: Port:80:n:1"},
        {RequestId("abc"), "unrecognized prefix: abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(tl::debug(c.id));
        auto r = try_parse_tagged_id(c.id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().report(), c.report);
    }
}

TEST(TaggedId, InvalidComesBackUntaggedWithWarning) {
    LogCapture log;
    TaggedId t = parse_tagged_id(RequestId(5));
    EXPECT_TRUE(t.tag.is_untagged());
    EXPECT_EQ(t.inner, RequestId(5));
    t = parse_tagged_id(RequestId("abc"));
    EXPECT_TRUE(t.tag.is_untagged());
    EXPECT_EQ(t.inner, RequestId("abc"));
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_NE(log.lines()[0].find("WARN"), std::string::npos);
    EXPECT_NE(log.lines()[0].find(tl::targets::lsp), std::string::npos);
    EXPECT_NE(log.lines()[0].find("invalid tagged ID"), std::string::npos);
    EXPECT_NE(log.lines()[0].find("err=tagged id must be a String found `Number(5)`"), std::string::npos)
        << log.lines()[0];
    EXPECT_NE(log.lines()[1].find("err=unrecognized prefix: abc"), std::string::npos) << log.lines()[1];
}

TEST(TaggedId, InnerId) {
    EXPECT_EQ(*parse_inner_id("s:"), RequestId(""));
    EXPECT_EQ(*parse_inner_id("s:a:b"), RequestId("a:b"));
    EXPECT_EQ(*parse_inner_id("n:-3"), RequestId(-3));
    EXPECT_EQ(parse_inner_id("n").error().report(), "missing `:`");
    EXPECT_EQ(parse_inner_id(":1").error().report(), "invalid tag type ``");
}

}  // namespace
