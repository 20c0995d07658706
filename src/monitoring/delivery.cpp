#include "monitoring/delivery.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "monitoring/settings.hpp"

namespace tl::monitoring {
namespace {

std::atomic<long> g_connect_timeout_ms{5000};
std::atomic<long> g_total_timeout_ms{15000};
std::atomic<std::size_t> g_in_flight{0};
// Set once the delivery has been torn down at process exit; later records are not taken.
std::atomic<bool> g_closed{false};

std::optional<std::string> read_whole_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

// The certificates to trust when the settings name an extra bundle, given to libcurl in
// memory. Such a bundle replaces libcurl's default bundle file but not its default directory: when
// the system's certificates come from a directory the extra bundle alone is given (certificates in
// a directory are read only when needed), otherwise the default bundle file goes in first.
// Empty: libcurl's defaults alone.
std::string trusted_certificates(const std::string& extra_path) {
    if (extra_path.empty()) return {};
    auto extra = read_whole_file(extra_path.c_str());
    if (!extra) {
        TL_WARN(nullptr, targets::pennoth_event, "cannot read the extra certificate bundle",
                log::field("path", extra_path));
        return {};
    }
    std::string bundle;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info && !info->capath && info->cainfo) {
        if (auto system = read_whole_file(info->cainfo)) bundle = std::move(*system) + "\n";
    }
    bundle += *extra;
    return bundle;
}

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

struct Queued {
    PennothBatch batch;
    log::SpanPtr span;
};

// One POST in progress: owns everything libcurl points into until the transfer ends.
struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    PennothPost post;
    log::SpanPtr span;

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (headers) curl_slist_free_all(headers);
    }
};

class Delivery {
public:
    Delivery() : ca_bundle_(trusted_certificates(monitoring_settings()->ca_file)) {
        init_http_client_global();
        multi_ = curl_multi_init();
        if (multi_) thread_ = std::thread([this] { run(); });
    }

    ~Delivery() {
        g_closed.store(true);
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        if (multi_) curl_multi_wakeup(multi_);
        if (thread_.joinable()) thread_.join();
        for (auto& [easy, transfer] : active_) curl_multi_remove_handle(multi_, easy);
        active_.clear();
        if (multi_) curl_multi_cleanup(multi_);
    }

    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    bool enqueue(PennothBatch batch, log::SpanPtr span) {
        {
            std::lock_guard lock(mutex_);
            if (!multi_ || stopping_ || g_in_flight.load() >= kMaxRecordsInFlight) return false;
            g_in_flight.fetch_add(1);
            queue_.push_back(Queued{std::move(batch), std::move(span)});
        }
        curl_multi_wakeup(multi_);
        return true;
    }

private:
    void release_slot() {
        std::lock_guard lock(mutex_);
        g_in_flight.fetch_sub(1);
    }

    void run() {
        std::vector<Queued> taken;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                taken.swap(queue_);
            }
            for (auto& q : taken) start(std::move(q));
            taken.clear();

            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                // The collector's answer, or the failure, is of no interest: the record is done.
                if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle);
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    void start(Queued q) {
        auto timestamp = now_millis();
        auto view_millis = now_millis();
        if (!timestamp || !view_millis) {
            TL_DEBUG(q.span.get(), targets::pennoth_event, "record dropped: Time went backwards");
            release_slot();
            return;
        }
        PennothEndpoint endpoint = choose_endpoint(q.batch.env);
        TL_DEBUG(q.span.get(), targets::pennoth_event,
                 "send_pennoth_event, host: " + endpoint.host + ", bid: " + endpoint.bid);

        auto t = std::make_unique<Transfer>();
        t->span = std::move(q.span);
        t->post = build_pennoth_post(q.batch, *timestamp, *view_millis);
        for (const auto& [name, value] : t->post.headers) {
            std::string line = name + ": " + value;
            t->headers = curl_slist_append(t->headers, line.c_str());
        }
        // libcurl would otherwise add "Expect: 100-continue" to larger bodies and wait for the
        // collector's go-ahead; the request is sent as it is, in one go.
        t->headers = curl_slist_append(t->headers, "Expect:");
        t->easy = curl_easy_init();
        if (!t->easy || !t->headers) {
            release_slot();
            return;
        }
        CURL* e = t->easy;
        curl_easy_setopt(e, CURLOPT_URL, t->post.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->post.body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->post.body.size()));
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, g_connect_timeout_ms.load());
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, g_total_timeout_ms.load());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard_body);
        if (!ca_bundle_.empty()) {
            curl_blob blob{ca_bundle_.data(), ca_bundle_.size(), CURL_BLOB_NOCOPY};
            curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
        }
        curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
        if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
            release_slot();
            return;
        }
        active_.emplace(e, std::move(t));
    }

    void finish(CURL* easy) {
        curl_multi_remove_handle(multi_, easy);
        active_.erase(easy);
        release_slot();
    }

    std::string ca_bundle_;  // outlives every transfer that points into it
    CURLM* multi_ = nullptr;

    std::mutex mutex_;  // guards queue_, stopping_ and changes of g_in_flight
    std::vector<Queued> queue_;
    bool stopping_ = false;

    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;  // delivery thread only
    std::thread thread_;
};

Delivery& delivery() {
    static Delivery instance;
    return instance;
}

}  // namespace

void init_http_client_global() {
    static std::once_flag once;
    std::call_once(once, [] {
        CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
        if (rc != CURLE_OK) {
            std::fprintf(stderr, "failed to initialise libcurl: %s\n", curl_easy_strerror(rc));
            std::exit(1);
        }
    });
}

bool enqueue_record(PennothBatch batch, log::SpanPtr span) {
    if (g_closed.load() || g_in_flight.load() >= kMaxRecordsInFlight) return false;
    return delivery().enqueue(std::move(batch), std::move(span));
}

std::size_t records_in_flight() { return g_in_flight.load(); }

void set_delivery_timeouts(DeliveryTimeouts timeouts) {
    g_connect_timeout_ms.store(static_cast<long>(timeouts.connect.count()));
    g_total_timeout_ms.store(static_cast<long>(timeouts.total.count()));
}

}  // namespace tl::monitoring
