#include "proxy/args.hpp"

#include <unistd.h>

#include <cstdlib>

#include <CLI/CLI.hpp>

#include "core/debug.hpp"
#include "core/text.hpp"
#include "version.hpp"

namespace tl::proxy {

void debug_fmt(std::string& out, ServiceMode m) {
    out += m == ServiceMode::Multiplex ? "Multiplex" : "Dedicated";
}

void debug_fmt(std::string& out, const TessaloomArgs& a) {
    DebugStruct(out, "TessaloomArgs")
        .field("mode", a.mode)
        .field("workspace_folder", a.workspace_folder)
        .field("port", a.port)
        .field("gc_interval", a.gc_interval)
        .field("instance_timeout", a.instance_timeout)
        .finish();
}

namespace {

// Numbers are plain decimal, on the command line and in the environment alike. The parser's own
// conversion reads a leading 0 as octal and 0x as hexadecimal, and an empty value as 0: "024002"
// would be port 10242. The value is checked here and handed on in its canonical form.
CLI::Validator decimal_u32() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            auto n = parse_decimal<std::uint32_t>(value);
            if (!n) return "invalid value '" + value + "': " + n.error().message();
            value = std::to_string(*n);
            return {};
        },
        "");
}

}  // namespace

std::variant<TessaloomArgs, ArgsExit> try_parse_args(int argc, const char* const* argv) {
    CLI::App app{"A ai completion server proxy for zElko", "tessaloom-proxy"};
    app.set_version_flag("-V,--version", std::string("tessaloom-proxy ") + build_info::version);
    app.option_defaults()->always_capture_default();

    std::vector<std::string> modes;
    std::string workspace_folder;
    TessaloomArgs args;

    app.add_option("-m,--mode", modes,
                   "refs: https://microsoft.github.io/language-server-protocol/specifications/lsp/3.17/"
                   "specification/#textDocumentItem service mode, support multiplex or dedicated, default is "
                   "multiplex")
        ->envname("MODE")
        ->check(CLI::IsMember({"multiplex", "dedicated"}))
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->default_str("multiplex");
    auto* folder = app.add_option("-w,--workspace-folder", workspace_folder,
                                  "which directory the ai completion server to run on")
                       ->envname("WORKSPACE_FOLDER");
    app.add_option("-p,--port", args.port, "which port the proxy should listen for requests on")
        ->envname("PORT")
        ->transform(decimal_u32());
    app.add_option("-g,--gc-interval", args.gc_interval, "interval to run ai completion server gc, default is 10s")
        ->envname("GC_INTERVAL")
        ->transform(decimal_u32());
    app.add_option("-i,--instance-timeout", args.instance_timeout,
                   "timeout for ai completion server instance, default is 5 minutes")
        ->envname("INSTANCE_TIMEOUT")
        ->transform(decimal_u32());

    try {
        // The parser passes over a variable that is set to an empty text, as if it were unset; set
        // is set, so an option that the command line leaves out and whose variable is empty is
        // parsed again with that empty value, as if given: an empty number or mode is a bad
        // command line, and an empty folder is the empty folder.
        app.parse(argc, argv);
        std::vector<std::string> given_empty;
        for (const CLI::Option* opt : app.get_options()) {
            const char* value = opt->get_envname().empty() ? nullptr : std::getenv(opt->get_envname().c_str());
            if (opt->count() == 0 && value && !*value) {
                given_empty.push_back("--" + opt->get_lnames().front());
                given_empty.emplace_back();
            }
        }
        if (!given_empty.empty()) {
            std::vector<std::string> again;
            // CLI11 takes a vector of arguments in reverse order, without the program name.
            for (int i = argc - 1; i >= 1; --i) again.emplace_back(argv[i]);
            again.insert(again.end(), given_empty.rbegin(), given_empty.rend());
            app.clear();
            app.parse(again);
        }
    } catch (const CLI::CallForHelp&) {
        return ArgsExit{0, app.help(), false};
    } catch (const CLI::CallForAllHelp&) {
        return ArgsExit{0, app.help("", CLI::AppFormatMode::All), false};
    } catch (const CLI::CallForVersion& e) {
        return ArgsExit{0, std::string(e.what()) + "\n", false};
    } catch (const CLI::ParseError& e) {
        return ArgsExit{2, fmt::format("error: {}\n\nFor more information, try '--help'.\n", e.what()), true};
    }

    if (modes.empty()) modes.push_back("multiplex");
    for (const auto& m : modes) args.mode.push_back(m == "dedicated" ? ServiceMode::Dedicated : ServiceMode::Multiplex);
    const char* folder_env = std::getenv("WORKSPACE_FOLDER");
    if (folder->count() > 0 || folder_env) args.workspace_folder = workspace_folder;
    return args;
}

TessaloomArgs parse_args(int argc, const char* const* argv) {
    auto r = try_parse_args(argc, argv);
    if (auto* exit = std::get_if<ArgsExit>(&r)) {
        std::FILE* stream = exit->to_stderr ? stderr : stdout;
        std::fwrite(exit->output.data(), 1, exit->output.size(), stream);
        std::fflush(stream);
        std::exit(exit->status);
    }
    return std::get<TessaloomArgs>(std::move(r));
}

}  // namespace tl::proxy
