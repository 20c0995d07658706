#include "proxy/child_process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace tl::proxy {
namespace {

namespace fs = std::filesystem;

// Two directories: `a` holds a plain file named "tool", `b` an executable one.
class FindProgram : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "tl-find-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        fs::create_directories(root_ / "a");
        fs::create_directories(root_ / "b");
        std::ofstream(root_ / "a" / "tool") << "#!/bin/sh\n";
        std::ofstream(root_ / "b" / "tool") << "#!/bin/sh\n";
        ::chmod((root_ / "b" / "tool").c_str(), 0755);
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string dir(const char* d) const { return (root_ / d).string(); }

    fs::path root_;
};

TEST_F(FindProgram, TakesTheFirstExecutableAlongThePath) {
    EXPECT_EQ(find_program("tool", dir("a") + ":" + dir("b")), dir("b") + "/tool");
    EXPECT_EQ(find_program("tool", dir("a")), std::nullopt);
    EXPECT_EQ(find_program("missing", dir("a") + ":" + dir("b")), std::nullopt);
    // A name with a slash is not looked up.
    EXPECT_EQ(find_program("./x/tool", ""), "./x/tool");
}

TEST_F(FindProgram, AnEmptyEntryIsTheCurrentDirectory) {
    const char* tool = "tl-find-program-probe";
    std::ofstream(root_ / "b" / tool) << "#!/bin/sh\n";
    ::chmod((root_ / "b" / tool).c_str(), 0755);
    auto cwd = fs::current_path();
    fs::current_path(root_ / "b");
    auto in_empty_path = find_program(tool, "");
    auto in_leading = find_program(tool, ":" + dir("a"));
    auto in_middle = find_program(tool, dir("a") + "::" + dir("a"));
    auto in_trailing = find_program(tool, dir("a") + ":");
    fs::current_path(cwd);
    EXPECT_EQ(in_empty_path, std::string("./") + tool);
    EXPECT_EQ(in_leading, std::string("./") + tool);
    EXPECT_EQ(in_middle, std::string("./") + tool);
    EXPECT_EQ(in_trailing, std::string("./") + tool);
}

// For a program that runs in another directory, the relative entries are taken from there (where
// the program starts), not from the proxy's own directory, and what is found is named absolutely.
TEST_F(FindProgram, RelativeEntriesAreTakenFromTheDirectoryItRunsIn) {
    const char* tool = "tl-find-program-probe";
    std::ofstream(root_ / "b" / tool) << "#!/bin/sh\n";
    ::chmod((root_ / "b" / tool).c_str(), 0755);
    auto cwd = fs::current_path();
    fs::current_path(root_ / "a");
    auto in_run_dir = find_program(tool, "/nonexistent:", dir("b"));
    auto relative_entry = find_program(tool, "../b", dir("b"));
    auto from_own_dir = find_program(tool, "", dir("a"));
    auto relative_run_dir = find_program(tool, ".", "../b");
    fs::current_path(cwd);
    ASSERT_TRUE(in_run_dir);
    EXPECT_TRUE(fs::path(*in_run_dir).is_absolute());
    EXPECT_TRUE(fs::equivalent(*in_run_dir, root_ / "b" / tool));
    ASSERT_TRUE(relative_entry);
    EXPECT_TRUE(fs::equivalent(*relative_entry, root_ / "b" / tool));
    EXPECT_EQ(from_own_dir, std::nullopt);
    ASSERT_TRUE(relative_run_dir);
    EXPECT_TRUE(fs::path(*relative_run_dir).is_absolute());
    EXPECT_TRUE(fs::equivalent(*relative_run_dir, root_ / "b" / tool));
    // A directory whose name holds a colon is one directory, not two entries.
    fs::create_directories(root_ / "c:d" / "bin");
    fs::create_directories(root_ / "c");
    for (const auto& p : {root_ / "c:d" / "bin" / tool, root_ / "c" / tool}) {
        std::ofstream(p) << "#!/bin/sh\n";
        ::chmod(p.c_str(), 0755);
    }
    auto in_colon_dir = find_program(tool, "bin:/nonexistent", (root_ / "c:d").string());
    ASSERT_TRUE(in_colon_dir);
    EXPECT_TRUE(fs::equivalent(*in_colon_dir, root_ / "c:d" / "bin" / tool));
        // Absolute entries are looked up as they are.
    EXPECT_EQ(find_program("tool", dir("a") + ":" + dir("b"), dir("a")), dir("b") + "/tool");
}

// Watches an I/O context for the fork notices a launcher gives it.
struct ForkWatch : boost::asio::execution_context::service {
    using key_type = ForkWatch;
    static inline boost::asio::execution_context::id id;
    explicit ForkWatch(boost::asio::execution_context& ctx) : service(ctx) {}
    void shutdown() override {}
    void notify_fork(boost::asio::execution_context::fork_event) override { ++notices; }
    int notices = 0;
};

// The context a child is handed to is the one other threads use at the same time (accepts,
// connections moving between threads): the start must not give it fork notices, whose work in
// the child (building the context's event queue anew) races with those threads and can keep the
// child from ever reaching its exec.
TEST(LaunchChild, LeavesTheCallersContextOutOfTheFork) {
    boost::asio::io_context ctx;
    auto& watch = boost::asio::use_service<ForkWatch>(ctx);
    boost::system::error_code ec;
    auto proc = launch_child(ctx.get_executor(), ec, "/bin/sh", std::vector<std::string>{"-c", "exit 3"});
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(watch.notices, 0);
    // The child is the caller's all the same: waited for on its context, with its status.
    EXPECT_EQ(proc.wait(), 3);

    auto missing = launch_child(ctx.get_executor(), ec, "/no/such/program", std::vector<std::string>{});
    EXPECT_TRUE(ec);
    EXPECT_EQ(watch.notices, 0);
}

}  // namespace
}  // namespace tl::proxy
