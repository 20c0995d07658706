// ide-aiserver stand-in: a small AI completion server for the proxy's integration tests and the
// relay benchmark.
//
// It speaks JSON-RPC 2.0 with Content-Length framing on stdin/stdout, one message at a time,
// synchronously. It shares no code with the proxy's protocol layer on purpose: it is an independent
// peer, so a framing or id bug in the proxy cannot cancel itself out on both ends.
//
// Behaviour
//   initialize      answered with {"capabilities": {...}, "serverInfo": {"name": "ide-aiserver",
//                   "version": "0.1.0"}}, the id echoed exactly. The capabilities carry a
//                   "standin" member with this process's pid and arguments, so that tests can tell
//                   instances apart and see how the server was started.
//   other requests  answered at once with {"method": <method>, "echo": <params>}.
//   notifications   ignored, except the test commands below.
//   everything      recorded in arrival order (see "test/received").
//
// Test commands
//   notification "test/emit"       params: array of messages; each is written as its own frame.
//   notification "test/emitBatch"  params: array of messages; written as one batch body.
//   notification "test/emitMany"   params: {"method": m, "count": n, "size": s}; n notifications
//                                  of method m, each with params {"index": i, "pad": s bytes}.
//   notification "test/emitRaw"    params: {"data": text}; the text is written to stdout as it is
//                                  (for malformed frames).
//   notification "test/stderr"     params: {"line": text} or {"hex": bytes in hex}; the line (or
//                                  the bytes, as they are) is written to stderr.
//   notification "test/exit"       params: {"code": n}; the process exits with status n.
//   notification "test/pauseInput" params: {"until": path}; stops reading its input until that
//                                  file exists (a server that falls behind, or stops for good).
//   notification "test/closeStdout" its standard output is closed; it goes on reading its input.
//   notification "test/closeStdin"  its standard input is closed; it stays a minute, then exits.
//   notification "test/stall"      the server stops reading its input (so the proxy's queue for
//                                  it fills up) and exits once the proxy closes that input.
//   request "test/received"        answered with the array of every message received so far
//                                  (the "test/received" requests themselves left out).
//
// Environment
//   STANDIN_MODE    how the initialize handshake goes:
//                   (unset)        answer at once;
//                   notify-first   two notifications, then the answer;
//                   error          an error response;
//                   request-first  a server request ("window/workDoneProgress/create"), then the
//                                  answer;
//                   exit           exit with status 3 without answering;
//                   hang           never answer (but keep reading, so end of input still ends it);
//                   wrong-id       a success response with another string id;
//                   numeric-id     a success response with the id 1;
//                   no-capabilities a success response whose result lacks "capabilities".
//                   An initialize request whose params.locale is "standin-<mode>" uses that mode
//                   instead, so that one proxy can run servers that behave differently.
//   STANDIN_RECORD  "0" turns the record off (the benchmark sends megabytes through it).
//
// The process ends at end of input. Its arguments are ignored apart from being reported.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cstdint>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json = boost::json;

namespace {

// The id the proxy uses for its initialize request; "wrong-id" answers with a near miss.
constexpr std::string_view initialize_id_hint = "zelko:tessaloomproxy:initialize_request";

// --- framing ---------------------------------------------------------------------------------

// Buffered reader over file descriptor 0.
class Input {
public:
    // One header line without its line ending; nullopt at end of input.
    std::optional<std::string> line() {
        std::string out;
        for (;;) {
            if (pos_ == len_ && !fill()) {
                if (out.empty()) return std::nullopt;
                return out;
            }
            char c = buf_[pos_++];
            if (c == '\n') {
                if (!out.empty() && out.back() == '\r') out.pop_back();
                return out;
            }
            out.push_back(c);
        }
    }

    bool read_exact(std::string& out, std::size_t n) {
        out.clear();
        out.reserve(n);
        while (out.size() < n) {
            if (pos_ == len_ && !fill()) return false;
            std::size_t take = std::min(n - out.size(), len_ - pos_);
            out.append(buf_ + pos_, take);
            pos_ += take;
        }
        return true;
    }

private:
    bool fill() {
        for (;;) {
            ssize_t r = ::read(0, buf_, sizeof buf_);
            if (r > 0) {
                pos_ = 0;
                len_ = static_cast<std::size_t>(r);
                return true;
            }
            if (r < 0 && errno == EINTR) continue;
            return false;
        }
    }

    char buf_[64 * 1024];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t w = ::write(fd, data.data(), data.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            // The proxy is gone: nobody is left to talk to.
            std::_Exit(0);
        }
        data.remove_prefix(static_cast<std::size_t>(w));
    }
}

void write_body(std::string_view body) {
    std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    frame.append(body);
    write_all(1, frame);
}

void write_message(const json::value& message) { write_body(json::serialize(message)); }

// Next body; nullopt at end of input. Unreadable headers are reported on stderr and skipped.
std::optional<std::string> read_body(Input& in) {
    for (;;) {
        std::optional<std::size_t> length;
        for (;;) {
            auto line = in.line();
            if (!line) return std::nullopt;
            if (line->empty()) break;
            auto colon = line->find(':');
            if (colon == std::string::npos) continue;
            std::string name = line->substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name == "content-length") length = std::strtoull(line->c_str() + colon + 1, nullptr, 10);
        }
        if (!length) {
            std::fputs("ide-aiserver: header block without content-length\n", stderr);
            continue;
        }
        std::string body;
        if (!in.read_exact(body, *length)) return std::nullopt;
        return body;
    }
}

// --- server ----------------------------------------------------------------------------------

json::object response(const json::value& id, json::value result) {
    return json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json::object notification(std::string_view method, json::value params) {
    return json::object{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

class Server {
public:
    Server(int argc, char** argv) {
        for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i]);
        if (const char* m = std::getenv("STANDIN_MODE")) mode_ = m;
        if (const char* r = std::getenv("STANDIN_RECORD")) record_ = std::string_view(r) != "0";
    }

    void handle(json::value&& message) {
        if (message.is_array()) {
            for (auto& m : message.as_array()) handle(std::move(m));
            return;
        }
        if (!message.is_object()) {
            std::fputs("ide-aiserver: ignoring a message that is not an object\n", stderr);
            return;
        }
        json::object& m = message.as_object();
        const json::value* method = m.if_contains("method");
        const json::value* id = m.if_contains("id");
        bool is_received_query =
            method && id && method->is_string() && method->get_string() == "test/received";
        if (record_ && !is_received_query) received_.push_back(m);

        if (!method || !method->is_string()) return;  // a response to one of our requests
        std::string_view name = method->get_string();
        const json::value& params = m.contains("params") ? m.at("params") : null_;
        if (id) {
            answer_request(name, *id, params);
        } else {
            handle_notification(name, params);
        }
    }

private:
    void answer_request(std::string_view method, const json::value& id, const json::value& params) {
        if (method == "initialize") {
            if (const auto* locale = text_member(params, "locale"); locale && locale->starts_with("standin-"))
                mode_ = std::string(locale->subview(8));
            return answer_initialize(id);
        }
        if (method == "test/received") return write_message(response(id, received_));
        write_message(response(id, json::object{{"method", method}, {"echo", params}}));
    }

    void answer_initialize(const json::value& id) {
        json::array args;
        for (const auto& a : args_) args.emplace_back(a);
        json::object capabilities{
            {"textDocumentSync", 1},
            {"completionProvider", json::object{}},
            {"standin", json::object{{"pid", static_cast<std::int64_t>(::getpid())},
                                     {"args", std::move(args)}}},
        };
        json::object result{
            {"capabilities", std::move(capabilities)},
            {"serverInfo", json::object{{"name", "ide-aiserver"}, {"version", "0.1.0"}}},
        };

        if (mode_ == "notify-first") {
            write_message(notification("window/logMessage",
                                       json::object{{"type", 3}, {"message", "standin starting"}}));
            write_message(notification("$/progress", json::object{{"token", "init"}}));
        } else if (mode_ == "error") {
            return write_message(json::object{
                {"jsonrpc", "2.0"},
                {"id", id},
                {"error", json::object{{"code", -32603}, {"message", "standin refuses initialize"}}}});
        } else if (mode_ == "request-first") {
            write_message(json::object{{"jsonrpc", "2.0"},
                                       {"id", 1},
                                       {"method", "window/workDoneProgress/create"},
                                       {"params", json::object{{"token", "init"}}}});
        } else if (mode_ == "exit") {
            std::exit(3);
        } else if (mode_ == "hang") {
            return;
        } else if (mode_ == "slow") {
            ::usleep(500 * 1000);
        } else if (mode_ == "wrong-id") {
            return write_message(response(json::string(std::string(initialize_id_hint) + "-other"), result));
        } else if (mode_ == "numeric-id") {
            return write_message(response(1, result));
        } else if (mode_ == "no-capabilities") {
            result.erase("capabilities");
        }
        write_message(response(id, std::move(result)));
    }

    void handle_notification(std::string_view method, const json::value& params) {
        if (method == "test/emit") {
            if (const auto* list = params.if_array())
                for (const auto& m : *list) write_message(m);
        } else if (method == "test/emitBatch") {
            if (params.is_array()) write_message(params);
        } else if (method == "test/emitMany") {
            const auto* o = params.if_object();
            const auto* m = text_member(params, "method");
            if (!o || !m) return;
            std::int64_t count = o->contains("count") ? o->at("count").to_number<std::int64_t>() : 0;
            std::size_t size = o->contains("size") ? o->at("size").to_number<std::size_t>() : 0;
            json::string pad(size, 'x');
            for (std::int64_t i = 0; i < count; ++i)
                write_message(notification(*m, json::object{{"index", i}, {"pad", pad}}));
        } else if (method == "test/emitRaw") {
            if (const auto* data = text_member(params, "data")) write_all(1, *data);
        } else if (method == "test/stderr") {
            if (const auto* line = text_member(params, "line")) {
                std::string text(*line);
                text.push_back('\n');
                write_all(2, text);
            } else if (const auto* hex = text_member(params, "hex")) {
                std::string digits(*hex);
                std::string bytes;
                for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
                    bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
                write_all(2, bytes);
            }
        } else if (method == "test/pauseInput") {
            if (const auto* gate = text_member(params, "until")) {
                std::string path(*gate);
                // Also ends once its input has gone (the proxy, or a test, gave up on it): a test that
                // failed before making the gate must not leave it behind for good.
                while (::access(path.c_str(), F_OK) != 0) {
                    pollfd in{0, POLLIN, 0};
                    if (::poll(&in, 1, 0) == 1 && (in.revents & (POLLHUP | POLLERR))) std::exit(0);
                    ::usleep(10 * 1000);
                }
            }
        } else if (method == "test/closeStdout") {
            // Later writes go nowhere instead of failing, so the process keeps running.
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::close(null);
        } else if (method == "test/closeStdin") {
            // Its input goes, the process stays (for a while): a server that can take no more.
            ::close(0);
            ::sleep(60);
            std::exit(0);
        } else if (method == "test/exit") {
            int code = 0;
            if (const auto* o = params.if_object())
                if (const auto* c = o->if_contains("code"); c && c->is_int64())
                    code = static_cast<int>(c->get_int64());
            std::exit(code);
        } else if (method == "test/stall") {
            // With no event asked for, poll reports only the hang-up of the pipe's last writer.
            pollfd input{0, 0, 0};
            while (::poll(&input, 1, -1) >= 0 && (input.revents & (POLLHUP | POLLERR)) == 0) {
            }
            std::exit(0);
        }
    }

    static const json::string* text_member(const json::value& params, std::string_view key) {
        const auto* o = params.if_object();
        if (!o) return nullptr;
        const auto* v = o->if_contains(key);
        return v ? v->if_string() : nullptr;
    }

    std::vector<std::string> args_;
    std::string mode_;
    bool record_ = true;
    json::array received_;
    json::value null_;
};

}  // namespace

int main(int argc, char** argv) {
    // A write to a proxy that has gone away fails with EPIPE and ends the process quietly.
    std::signal(SIGPIPE, SIG_IGN);
    // Large bodies come and go one after another; keep the heap instead of handing it back to the
    // kernel after each one (trimming and regrowing it cost more than the message itself).
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    if (std::getenv("STANDIN_DEAF") != nullptr) {
        // Never reads its input, and leaves a process of its own holding both pipes, so that
        // killing this one ends neither (its pid goes to stderr for the test to end it).
        pid_t helper = ::fork();
        if (helper == 0) {
            ::sleep(60);
            ::_exit(0);
        }
        std::string line = "standin deaf helper " + std::to_string(helper) + "\n";
        write_all(2, line);
        ::sleep(60);
        return 0;
    }
    Server server(argc, argv);
    Input in;
    json::parse_options options;
    options.max_depth = 1024;
    while (auto body = read_body(in)) {
        json::error_code ec;
        json::value message = json::parse(*body, ec, {}, options);
        if (ec) {
            std::fprintf(stderr, "ide-aiserver: unreadable body (%s)\n", ec.message().c_str());
            continue;
        }
        server.handle(std::move(message));
    }
    return 0;
}
