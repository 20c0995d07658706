#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "core/debug.hpp"
#include "proxy/args.hpp"

namespace {

using tl::proxy::ArgsExit;
using tl::proxy::ServiceMode;
using tl::proxy::TessaloomArgs;

// Runs the parser with a clean environment for the variables it reads.
struct ArgsFixture : ::testing::Test {
    void SetUp() override {
        for (const char* v : {"MODE", "WORKSPACE_FOLDER", "PORT", "GC_INTERVAL", "INSTANCE_TIMEOUT"}) unsetenv(v);
    }
    void TearDown() override { SetUp(); }

    static std::variant<TessaloomArgs, ArgsExit> parse(std::vector<const char*> argv) {
        argv.insert(argv.begin(), "tessaloom-proxy");
        return tl::proxy::try_parse_args(static_cast<int>(argv.size()), argv.data());
    }
};

TEST_F(ArgsFixture, DefaultsHaveTheDocumentedDebugForm) {
    auto r = parse({});
    ASSERT_TRUE(std::holds_alternative<TessaloomArgs>(r));
    EXPECT_EQ(tl::debug(std::get<TessaloomArgs>(r)),
              "TessaloomArgs { mode: [Multiplex], workspace_folder: None, port: 24002, gc_interval: 10, "
              "instance_timeout: 300 }");
}

TEST_F(ArgsFixture, CommandLineBeatsEnvironmentWhichBeatsDefault) {
    setenv("PORT", "25000", 1);
    EXPECT_EQ(std::get<TessaloomArgs>(parse({})).port, 25000u);
    EXPECT_EQ(std::get<TessaloomArgs>(parse({"--port", "26000"})).port, 26000u);
    EXPECT_EQ(std::get<TessaloomArgs>(parse({"-p", "70000"})).port, 70000u);
    // Plain decimal: a leading zero is not octal, and a plus sign is allowed.
    EXPECT_EQ(std::get<TessaloomArgs>(parse({"--port", "024002"})).port, 24002u);
    EXPECT_EQ(std::get<TessaloomArgs>(parse({"-g", "+08"})).gc_interval, 8u);
    setenv("INSTANCE_TIMEOUT", "0300", 1);
    EXPECT_EQ(std::get<TessaloomArgs>(parse({})).instance_timeout, 300u);
    setenv("WORKSPACE_FOLDER", "/env/w", 1);
    EXPECT_EQ(std::get<TessaloomArgs>(parse({})).workspace_folder, "/env/w");
    // A variable set to the empty text is set: the empty folder, given by the environment alone or
    // beside options on the command line.
    setenv("WORKSPACE_FOLDER", "", 1);
    EXPECT_EQ(std::get<TessaloomArgs>(parse({})).workspace_folder, "");
    auto beside = std::get<TessaloomArgs>(parse({"-p", "1", "--mode", "dedicated"}));
    EXPECT_EQ(beside.workspace_folder, "");
    EXPECT_EQ(beside.port, 1u);
    EXPECT_EQ(beside.mode, std::vector<ServiceMode>{ServiceMode::Dedicated});
    EXPECT_EQ(std::get<TessaloomArgs>(parse({"-w", "/w"})).workspace_folder, "/w");
}

TEST_F(ArgsFixture, AnEmptyNumberOrModeInTheEnvironmentIsABadCommandLine) {
    struct Case {
        const char* variable;
        const char* option;
        const char* value;
    };
    for (const auto& c : std::vector<Case>{{"PORT", "--port", "5"},
                                           {"GC_INTERVAL", "--gc-interval", "5"},
                                           {"INSTANCE_TIMEOUT", "--instance-timeout", "5"},
                                           {"MODE", "--mode", "multiplex"}}) {
        SCOPED_TRACE(c.variable);
        setenv(c.variable, "", 1);
        auto r = parse({});
        ASSERT_TRUE(std::holds_alternative<ArgsExit>(r));
        EXPECT_EQ(std::get<ArgsExit>(r).status, 2);
        EXPECT_TRUE(std::get<ArgsExit>(r).to_stderr);
        // The command line still beats the variable.
        EXPECT_TRUE(std::holds_alternative<TessaloomArgs>(parse({c.option, c.value})));
        unsetenv(c.variable);
    }
    setenv("PORT", "", 1);
    EXPECT_NE(std::get<ArgsExit>(parse({})).output.find("invalid value '': cannot parse integer from empty string"),
              std::string::npos);
}

TEST_F(ArgsFixture, RepeatedModesKeepTheirOrderAndFolderIsQuoted) {
    auto a = std::get<TessaloomArgs>(parse({"--mode", "dedicated", "-m", "multiplex", "-w", "/a \"b\""}));
    EXPECT_EQ(tl::debug(a),
              "TessaloomArgs { mode: [Dedicated, Multiplex], workspace_folder: Some(\"/a \\\"b\\\"\"), port: 24002, "
              "gc_interval: 10, instance_timeout: 300 }");
}

TEST_F(ArgsFixture, BadCommandLinesExitWithStatusTwoOnStderr) {
    for (auto argv : std::vector<std::vector<const char*>>{
             {"--mode", "Multiplex"}, {"--port", "4294967296"}, {"--port", "-1"}, {"--bogus"}, {"--port"},
             {"--port", "0x10"}, {"--port", ""}, {"--port", " 5"}, {"--gc-interval", "1e3"}}) {
        auto r = parse(argv);
        ASSERT_TRUE(std::holds_alternative<ArgsExit>(r)) << argv[0];
        EXPECT_EQ(std::get<ArgsExit>(r).status, 2);
        EXPECT_TRUE(std::get<ArgsExit>(r).to_stderr);
    }
    for (const char* bad : {"ten", "0x10", "010 "}) {
        setenv("GC_INTERVAL", bad, 1);
        EXPECT_EQ(std::get<ArgsExit>(parse({})).status, 2) << bad;
    }
}

TEST_F(ArgsFixture, HelpAndVersionExitZero) {
    auto help = std::get<ArgsExit>(parse({"--help"}));
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("which port the proxy should listen for requests on"), std::string::npos);
    auto version = std::get<ArgsExit>(parse({"-V"}));
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.output.find("0.1.0"), std::string::npos);
}

}  // namespace
