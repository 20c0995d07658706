// Monitoring records delivered to a loopback HTTPS collector run by the test itself, with a
// certificate authority made for the test run and trusted as the extra certificate bundle.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "collector.hpp"
#include "core/log.hpp"
#include "json/json.hpp"
#include "monitoring/delivery.hpp"
#include "monitoring/pennoth.hpp"
#include "monitoring/report.hpp"
#include "monitoring/settings.hpp"
#include "protocol/records.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
namespace json = boost::json;
using asio::ip::tcp;
using namespace std::chrono_literals;
using tl::itest::Collector;
using tl::itest::ReceivedRequest;
using tl::itest::test_pki;

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 40s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string keys_of(const json::object& o) {
    std::string out;
    for (const auto& [k, v] : o) {
        if (!out.empty()) out += ' ';
        out += k;
    }
    return out;
}

// The body of the request whose payload has the given "type".
std::optional<json::object> body_of_type(const std::vector<ReceivedRequest>& reqs, std::string_view type) {
    for (const auto& r : reqs) {
        json::value body = json::parse(r.body);
        if (body.at("list").at(0).at("payload").at("type").as_string() == type) return body.as_object();
    }
    return std::nullopt;
}

class MonitoringDelivery : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tl::log::set_filter("off");
        ::setenv("no_proxy", "127.0.0.1", 1);
        ::setenv("NO_PROXY", "127.0.0.1", 1);
    }

    void SetUp() override {
        settings_ = {};
        // The delivery takes the extra bundle once, when it starts with the first record.
        settings_.ca_file = test_pki().ca_file;
        settings_.report.machine_id = "machine-7";
        // Nothing answers here: a record sent to the wrong endpoint never arrives anywhere.
        settings_.report.domestic_host = "127.0.0.1:1";
        settings_.report.overseas_host = "127.0.0.1:1";
        apply();
    }

    // Installs settings_ for the records sent from now on.
    void apply() { tl::monitoring::configure_monitoring(settings_); }

    void TearDown() override {
        // Leave no record behind for the next test (and no transfer using its settings).
        EXPECT_TRUE(wait_until([] { return tl::monitoring::records_in_flight() == 0; }));
    }

    tl::monitoring::MonitoringSettings settings_;
};

TEST_F(MonitoringDelivery, LogAndEventArriveWithExactRequest) {
    Collector collector(Collector::Mode::Answer);
    settings_.report.domestic_host = collector.host();
    settings_.report.run_in_remote = "true";
    settings_.report.app_version = "1.2.3";
    apply();

    tl::monitoring::send_pennoth_log(
        {.level = "info", .content = "hello", .user_id = "u1", .user_name = "Ann", .session_id = "s1",
         .extra_context = json::object{}, .use_brindvel_scope = true},
        json::parse(R"({"name":"zelko_aicc_loom_message_log","status":"success","type_name":"c2p"})"));
    tl::monitoring::send_pennoth_event({.user_id = "u2", .user_name = "Bo"},
                                       json::parse(R"({"name":"process_runtime_panic","n":1})"));

    auto reqs = collector.wait_for(2);
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/monitor_browser/collect/batch/?biz_id=vorn_cn");
        std::vector<std::pair<std::string, std::string>> expected = {
            {"Host", collector.host()},
            {"authority", collector.host()},
            {"accept", "*/*"},
            {"accept-language", "zh-CN"},
            {"content-type", "application/json"},
            {"origin", "vscode-file://vscode-app"},
            {"sec-ch-ua", "\"Not.A/Brand\";v=\"8\", \"Chromium\";v=\"114\""},
            {"sec-ch-ua-mobile", "?0"},
            {"sec-fetch-dest", "\"macOS\""},
            {"sec-fetch-mode", "\"cors\""},
            {"sec-fetch-site", "\"cross-site\""},
            {"user-agent",
             "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
             "code-oss-dev/1.84.1 Chrome/114.0.5735.289 Electron/25.9.2 Safari/537.36"},
            {"Content-Length", std::to_string(r.body.size())},
        };
        EXPECT_EQ(r.headers, expected);
    }

    auto log = body_of_type(reqs, "log");
    auto event = body_of_type(reqs, "event");
    ASSERT_TRUE(log && event);

    for (const json::object* body : {&*log, &*event}) {
        EXPECT_EQ(keys_of(*body), "ev_type list");
        EXPECT_EQ(body->at("ev_type").as_string(), "batch");
        ASSERT_EQ(body->at("list").as_array().size(), 1u);
        const auto& item = body->at("list").at(0).as_object();
        EXPECT_EQ(keys_of(item), "ev_type payload common");
        EXPECT_EQ(item.at("ev_type").as_string(), "custom");
        const auto& common = item.at("common").as_object();
        EXPECT_EQ(keys_of(common),
                  "bid user_id device_id session_id env timestamp sdk_version sdk_name pid view_id context");
        EXPECT_EQ(common.at("bid").as_string(), "vorn_cn");
        EXPECT_EQ(common.at("device_id").as_string(), "machine-7");
        EXPECT_TRUE(common.at("timestamp").is_number() && !common.at("timestamp").is_double());
        EXPECT_TRUE(std::regex_match(std::string(common.at("view_id").as_string()),
                                     std::regex("AI Assistant_[0-9]{13}")));
        const auto& context = common.at("context").as_object();
        EXPECT_EQ(keys_of(context),
                  "machine_id user_id user_name build_version build_time quality arch system app_version scope "
                  "is_ssh");
        EXPECT_EQ(context.at("is_ssh").as_string(), "true");
        EXPECT_EQ(context.at("app_version").as_string(), "1.2.3");
        EXPECT_EQ(context.at("build_version").as_string(), "unknown_version");
    }

    const auto& log_common = log->at("list").at(0).at("common").as_object();
    EXPECT_EQ(log_common.at("session_id").as_string(), "s1");
    EXPECT_EQ(log_common.at("user_id").as_string(), "u1");
    EXPECT_EQ(log_common.at("context").at("scope").as_string(), "brindvel");
    const auto& log_payload = log->at("list").at(0).at("payload").as_object();
    EXPECT_EQ(keys_of(log_payload),
              "name type metrics categories system_total_memory system_used_memory system_system_name "
              "system_kernel_version system_os_version system_num_cpu machine_id level content");
    EXPECT_EQ(log_payload.at("metrics").as_object().size(), 0u);
    EXPECT_EQ(json::serialize(log_payload.at("categories")), R"({"status":"success","type_name":"c2p"})");
    EXPECT_EQ(log_payload.at("level").as_string(), "info");
    EXPECT_EQ(log_payload.at("content").as_string(), "hello");

    const auto& ev_common = event->at("list").at(0).at("common").as_object();
    EXPECT_TRUE(std::regex_match(std::string(ev_common.at("session_id").as_string()),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(ev_common.at("context").at("scope").as_string(), "orvantide");
    const auto& ev_payload = event->at("list").at(0).at("payload").as_object();
    EXPECT_EQ(keys_of(ev_payload),
              "name type metrics categories system_total_memory system_used_memory system_system_name "
              "system_kernel_version system_os_version system_num_cpu machine_id");
    EXPECT_EQ(json::serialize(ev_payload.at("metrics")), R"({"n":1})");
}

TEST_F(MonitoringDelivery, ProviderVellamySelectsOverseasEndpoint) {
    Collector domestic(Collector::Mode::Answer);
    Collector overseas(Collector::Mode::Answer);
    settings_.report.domestic_host = domestic.host();
    settings_.report.overseas_host = overseas.host();
    settings_.report.provider = "Vellamy";
    apply();

    tl::monitoring::send_pennoth_event({.user_id = "u", .user_name = "u"}, json::parse(R"({"name":"e"})"));
    auto reqs = overseas.wait_for(1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/monitor_browser/collect/batch/?biz_id=brindvel_nativeide_us");
    EXPECT_EQ(reqs[0].headers.at(1), (std::pair<std::string, std::string>{"authority", overseas.host()}));
    EXPECT_EQ(json::parse(reqs[0].body).at("list").at(0).at("common").at("bid").as_string(),
              "brindvel_nativeide_us");
    EXPECT_TRUE(wait_until([] { return tl::monitoring::records_in_flight() == 0; }));
    EXPECT_EQ(domestic.request_count(), 0u);

    // Any other spelling keeps the domestic endpoint.
    settings_.report.provider = "vellamy";
    apply();
    tl::monitoring::send_pennoth_event({.user_id = "u", .user_name = "u"}, json::parse(R"({"name":"e"})"));
    reqs = domestic.wait_for(1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/monitor_browser/collect/batch/?biz_id=vorn_cn");
}

// Captures log lines while alive.
class LogCapture {
public:
    LogCapture() {
        tl::log::set_filter("pennoth=debug");
        tl::log::set_color(false);
        tl::log::set_sink(&sink_);
    }
    ~LogCapture() {
        tl::log::set_sink(nullptr);
        tl::log::set_filter("off");
    }
    std::size_t count_containing(std::string_view text) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& l : lines_) n += l.find(text) != std::string::npos;
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::function<void(std::string_view)> sink_ = [this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    };
};

TEST_F(MonitoringDelivery, HungCollectorHoldsAtMost64Records) {
    // Generous time-outs: 64 handshakes at once may be slow on a loaded machine, and no record may
    // end by time-out before the 65th is tried.
    tl::monitoring::set_delivery_timeouts({.connect = 60s, .total = 120s});
    auto hung = std::make_unique<Collector>(Collector::Mode::Hang);
    settings_.report.domestic_host = hung->host();
    apply();
    auto send = [] {
        tl::monitoring::send_pennoth_event({.user_id = "u", .user_name = "u"}, json::parse(R"({"name":"e"})"));
    };
    for (int i = 0; i < 64; ++i) send();
    ASSERT_EQ(hung->wait_for(64).size(), 64u);
    EXPECT_EQ(tl::monitoring::records_in_flight(), 64u);

    {
        LogCapture capture;
        for (int i = 0; i < 10; ++i) send();
        EXPECT_EQ(capture.count_containing("DEBUG send_pennoth_event{user_id=\"u\" user_name=\"u\" session_id="), 10u);
        EXPECT_EQ(capture.count_containing("pennoth::event: record dropped: too many records in flight limit=64"),
                  10u);
    }
    EXPECT_EQ(tl::monitoring::records_in_flight(), 64u);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(hung->request_count(), 64u);
    EXPECT_LE(hung->connection_count(), 64u);

    // Once the collector is gone the stuck records end, and records flow again.
    hung.reset();
    ASSERT_TRUE(wait_until([] { return tl::monitoring::records_in_flight() == 0; }));
    Collector collector(Collector::Mode::Answer);
    settings_.report.domestic_host = collector.host();
    apply();
    send();
    EXPECT_EQ(collector.wait_for(1).size(), 1u);
    tl::monitoring::set_delivery_timeouts({});
}

// A loopback collector that accepts connections and never reads from them: a record sent there
// stays in flight, whatever its size, until the listener goes, which resets every connection.
class SilentListener {
public:
    SilentListener() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SilentListener() {
        boost::asio::post(io_, [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            for (auto& socket : sockets_) {
                socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
                socket.close(ignored);
            }
        });
        thread_.join();
    }
    [[nodiscard]] std::string host() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
            if (ec) return;
            sockets_.push_back(std::move(socket));
            accept();
        });
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<boost::asio::ip::tcp::socket> sockets_;
    std::thread thread_;
};

// Large records are bounded by their bytes as well: behind a silent collector, a record that would
// take the bytes in flight past the budget is dropped, while small ones still get in.
TEST_F(MonitoringDelivery, SilentCollectorHoldsABoundedNumberOfBytes) {
    tl::monitoring::set_delivery_timeouts({.connect = 60s, .total = 120s});
    auto send = [](std::size_t size) {
        json::object payload{{"name", "e"}, {"content", std::string(size, 'x')}};
        tl::monitoring::send_pennoth_event({.user_id = "u", .user_name = "u"}, payload);
    };
    const std::size_t budget = tl::monitoring::kMaxBytesInFlight;
    auto silent = std::make_unique<SilentListener>();
    settings_.report.domestic_host = silent->host();
    apply();
    // A record heavier than the whole budget is never taken, even with nothing in flight.
    {
        LogCapture capture;
        send(budget * 2);
        EXPECT_EQ(capture.count_containing("pennoth::event: record dropped: too many bytes in flight limit=8388608"), 1u);
    }
    EXPECT_EQ(tl::monitoring::records_in_flight(), 0u);
    EXPECT_FALSE(tl::monitoring::record_fits(budget * 2));

    send(budget * 3 / 4);
    send(16);
    EXPECT_EQ(tl::monitoring::records_in_flight(), 2u);
    EXPECT_GE(tl::monitoring::bytes_in_flight(), budget * 3 / 4);
    {
        LogCapture capture;
        send(budget / 2);
        EXPECT_EQ(capture.count_containing("record dropped: too many bytes in flight"), 1u);
    }
    EXPECT_EQ(tl::monitoring::records_in_flight(), 2u);
    silent.reset();
    ASSERT_TRUE(wait_until([] { return tl::monitoring::records_in_flight() == 0; }));
    EXPECT_EQ(tl::monitoring::bytes_in_flight(), 0u);
    tl::monitoring::set_delivery_timeouts({});
}

TEST_F(MonitoringDelivery, TotalTimeoutEndsRecordAtSilentCollector) {
    // Long enough for the whole request to arrive in a slow (sanitizer) build.
    tl::monitoring::set_delivery_timeouts({.connect = 5000ms, .total = 3000ms});
    Collector hung(Collector::Mode::Hang);
    settings_.report.domestic_host = hung.host();
    apply();
    tl::monitoring::send_pennoth_event({.user_id = "u", .user_name = "u"}, json::parse(R"({"name":"e"})"));
    ASSERT_EQ(hung.wait_for(1).size(), 1u);
    // The collector still holds the connection open and silent: only the time-out ends the record.
    EXPECT_TRUE(wait_until([] { return tl::monitoring::records_in_flight() == 0; }));
    tl::monitoring::set_delivery_timeouts({});
}

}  // namespace

namespace {

tl::lsp::InitializeParams client_params(std::optional<std::string> user_id, std::optional<bool> external) {
    tl::lsp::InitializeParams p;
    p.user_id = std::move(user_id);
    p.client_info.x_app_id = "app";
    p.client_info.session_id = "sess";
    p.client_info.is_ide_external = external;
    return p;
}

TEST_F(MonitoringDelivery, MessageLogRecords) {
    Collector collector(Collector::Mode::Answer);
    settings_.report.domestic_host = collector.host();
    apply();

    // Scope by isIDEExternal; the session is ZELKO_CODEMAIN_SESSION, empty when unset.
    // Each record is sent once its predecessor is done, when that one's connection could be reused.
    auto done = [] { return wait_until([] { return tl::monitoring::records_in_flight() == 0; }); };
    tl::monitoring::report_message(client_params("u-1", std::nullopt), "first", "c2p", "success");
    ASSERT_EQ(collector.wait_for(1).size(), 1u);
    ASSERT_TRUE(done());
    settings_.codemain_session = "code-sess";
    apply();
    tl::monitoring::report_message(client_params("u-1", true), "second", "p2c", "success");
    ASSERT_EQ(collector.wait_for(2).size(), 2u);
    ASSERT_TRUE(done());
    tl::monitoring::report_message(client_params("u-1", false), "third", "p2c", "success");
    auto reqs = collector.wait_for(3);
    ASSERT_EQ(reqs.size(), 3u);
    // Each record came on a connection of its own: one reused, should it die before the answer,
    // would have the record sent twice.
    EXPECT_EQ(collector.connection_count(), 3u);

    struct Expected {
        const char* text;
        const char* type_name;
        const char* scope;
        const char* session;
    };
    const Expected expected[] = {
        {"first", "c2p", "brindvel", ""},
        {"second", "p2c", "orvantide", "code-sess"},
        {"third", "p2c", "brindvel", "code-sess"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.text);
        std::optional<json::object> body;
        for (const auto& r : reqs) {
            auto b = json::parse(r.body).as_object();
            std::string content(b.at("list").at(0).at("payload").at("content").as_string());
            if (content.ends_with(std::string(" - ") + e.text)) body = b;
        }
        ASSERT_TRUE(body);
        const auto& payload = body->at("list").at(0).at("payload").as_object();
        EXPECT_EQ(payload.at("name").as_string(), "zelko_aicc_loom_message_log");
        EXPECT_EQ(payload.at("type").as_string(), "log");
        EXPECT_EQ(payload.at("level").as_string(), "info");
        EXPECT_EQ(tl::lsp::to_json_text(payload.at("categories")),
                  std::string(R"({"status":"success","type_name":")") + e.type_name + "\"}");
        EXPECT_TRUE(std::regex_match(std::string(payload.at("content").as_string()),
                                     std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} - " +
                                                std::string(e.text))));
        const auto& common = body->at("list").at(0).at("common").as_object();
        EXPECT_EQ(common.at("user_id").as_string(), "u-1");
        EXPECT_EQ(common.at("session_id").as_string(), e.session);
        EXPECT_EQ(common.at("context").at("user_name").as_string(), "u-1");
        EXPECT_EQ(common.at("context").at("scope").as_string(), e.scope);
        EXPECT_EQ(keys_of(common.at("context").as_object()),
                  "machine_id user_id user_name build_version build_time quality arch system app_version scope "
                  "is_ssh");
    }
}

TEST_F(MonitoringDelivery, ClientWithoutUserIdProducesNothing) {
    LogCapture capture;
    tl::monitoring::report_message(client_params(std::nullopt, std::nullopt), "text", "c2p", "success");
    EXPECT_EQ(capture.count_containing("pennoth"), 0u);
    EXPECT_EQ(tl::monitoring::records_in_flight(), 0u);
}

}  // namespace
