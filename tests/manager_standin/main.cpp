// zelko-manager-standin: a stand-in for the manager process, to run the proxy by hand against.
//
//   zelko-manager-standin [port] [true|false]
//
// Listens on 127.0.0.1 (port 8999 unless given) and answers every ExecuteCommand with the
// dynamic configuration whose "enableRemoteDCDNDomain" is the second argument (default true).
// Runs until interrupted; prints one line per call.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include "../unit/manager_standin.hpp"

int main(int argc, char** argv) {
    using namespace tl;
    unsigned long port = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8999;
    bool flag = argc > 2 ? std::string_view(argv[2]) != "false" : true;
    if (port == 0 || port > 65535) {
        std::fprintf(stderr, "usage: zelko-manager-standin [port] [true|false]\n");
        return 2;
    }
    std::string output = std::string(R"({"zElkoApp":{"featureGates":{"enableRemoteDCDNDomain":)") +
                         (flag ? "true" : "false") + "}}}";
    // Blocked before the server's threads start, so that they inherit the mask and only the
    // wait below takes the signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    testing::StandinManager manager(
        [&](const testing::ManagerCall& call) {
            std::printf("call %d: %s session_id=%s\n", call.message.seq_id, call.request.command.c_str(),
                        call.request.session_id.c_str());
            std::fflush(stdout);
            manager::ExecuteCommandResponse response;
            response.command_result = manager::CommandResultPayload{.output = output};
            auto message = testing::reply_message(manager::Protocol::binary, call.message.seq_id, response);
            return testing::ManagerAction{testing::ManagerAction::Reply,
                                          testing::with_rpc_header(testing::framed(message), call.header_seq_id)};
        },
        static_cast<std::uint16_t>(port));
    std::printf("manager stand-in on 127.0.0.1:%u, enableRemoteDCDNDomain=%s\n", manager.port(),
                flag ? "true" : "false");
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    return 0;
}
