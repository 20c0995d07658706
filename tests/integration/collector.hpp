#pragma once
// A loopback HTTPS collector for monitoring records, with a certificate authority made for the test
// run (trust it through ZELKO_MONITOR_CA_FILE).

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace tl::itest {

namespace collector_detail {
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A certificate authority and a server certificate for 127.0.0.1, made once per test process.
struct TestPki {
    std::filesystem::path dir;
    std::string ca_file, cert_file, key_file;
};

inline const TestPki& test_pki() {
    static const TestPki pki = [] {
        std::string templ = (std::filesystem::temp_directory_path() / "tl-monitoring-XXXXXX").string();
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        TestPki p;
        p.dir = templ;
        p.ca_file = (p.dir / "ca.pem").string();
        p.cert_file = (p.dir / "server.pem").string();
        p.key_file = (p.dir / "server.key").string();
        std::ofstream(p.dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                            "extendedKeyUsage=serverAuth\n";
        std::string script = "cd '" + p.dir.string() +
                             "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                             "-keyout ca.key -out ca.pem -days 2 -subj /CN=tessaloom-test-ca"
                             " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                             "-keyout server.key -out server.csr -subj /CN=127.0.0.1"
                             " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                             "-out server.pem -days 2 -extfile ext.cnf";
        script = "(" + script + ") >/dev/null 2>&1";
        if (std::system(script.c_str()) != 0) throw std::runtime_error("openssl failed: " + script);
        return p;
    }();
    return pki;
}

struct ReceivedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// A loopback HTTPS collector: answers every POST with 200, or (hanging) reads requests and never
// answers while it lives.
class Collector {
public:
    enum class Mode { Answer, Hang };

    explicit Collector(Mode mode) : mode_(mode), tls_(ssl::context::tls_server), acceptor_(io_) {
        tls_.use_certificate_chain_file(test_pki().cert_file);
        tls_.use_private_key_file(test_pki().key_file, ssl::context::pem);
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(ep);
        acceptor_.listen(256);
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }

    ~Collector() {
        io_.stop();
        thread_.join();
    }

    [[nodiscard]] std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    // The requests received so far, once there are at least `n` (or when the wait runs out).
    std::vector<ReceivedRequest> wait_for(std::size_t n, std::chrono::seconds limit = 30s) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
        return requests_;
    }
    std::size_t request_count() {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }
    std::size_t connection_count() {
        std::lock_guard lock(mutex_);
        return connections_;
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
            {
                std::lock_guard lock(mutex_);
                ++connections_;
            }
            asio::co_spawn(io_, session(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        try {
            ssl::stream<tcp::socket> stream(std::move(socket), tls_);
            co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
            boost::beast::flat_buffer buffer;
            for (;;) {
                http::request<http::string_body> req;
                co_await http::async_read(stream, buffer, req, asio::use_awaitable);
                ReceivedRequest r;
                r.method = std::string(req.method_string());
                r.target = std::string(req.target());
                for (const auto& f : req) r.headers.emplace_back(f.name_string(), f.value());
                r.body = req.body();
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(std::move(r));
                }
                cv_.notify_all();
                if (mode_ == Mode::Hang) continue;  // never answers; the next read waits for the client
                http::response<http::string_body> res(http::status::ok, 11);
                res.prepare_payload();
                co_await http::async_write(stream, res, asio::use_awaitable);
            }
        } catch (const std::exception&) {
            // The client went away.
        }
    }

    Mode mode_;
    ssl::context tls_;
    asio::io_context io_;  // destroyed before tls_: its sessions hold streams of that context
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<ReceivedRequest> requests_;
    std::size_t connections_ = 0;
    std::thread thread_;
};

}  // namespace collector_detail

using collector_detail::Collector;
using collector_detail::ReceivedRequest;
using collector_detail::test_pki;
using collector_detail::TestPki;

}  // namespace tl::itest
