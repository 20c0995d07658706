#pragma once
// The service's command line.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tl::proxy {

enum class ServiceMode { Multiplex, Dedicated };

struct TessaloomArgs {
    std::vector<ServiceMode> mode;
    std::optional<std::string> workspace_folder;
    std::uint32_t port = 24002;
    std::uint32_t gc_interval = 10;
    std::uint32_t instance_timeout = 300;
};

void debug_fmt(std::string& out, ServiceMode m);
void debug_fmt(std::string& out, const TessaloomArgs& a);

// Outcome of reading a command line that does not go on to run the service.
struct ArgsExit {
    int status;          // 0 for help and version, 2 for a bad command line
    std::string output;  // what to print
    bool to_stderr;
};

// Reads the arguments, falling back to the environment (MODE, WORKSPACE_FOLDER, PORT,
// GC_INTERVAL, INSTANCE_TIMEOUT) and then to the defaults.
[[nodiscard]] std::variant<TessaloomArgs, ArgsExit> try_parse_args(int argc, const char* const* argv);

// As try_parse_args, but prints and ends the process for help, version and bad command lines.
[[nodiscard]] TessaloomArgs parse_args(int argc, const char* const* argv);

}  // namespace tl::proxy
