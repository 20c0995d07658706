#include "monitoring/delivery.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "json/slot.hpp"
#include "monitoring/settings.hpp"

namespace tl::monitoring {
namespace {

std::atomic<long> g_connect_timeout_ms{5000};
std::atomic<long> g_total_timeout_ms{15000};
std::atomic<std::size_t> g_in_flight{0};
std::atomic<std::size_t> g_bytes_in_flight{0};
// Set once the delivery has been torn down at process exit; later records are not taken.
std::atomic<bool> g_closed{false};

// libcurl and the TLS, Kerberos and LDAP libraries it pulls in are several MiB of resident pages,
// and most runs never send a record (only clients that give a user id do). The library is therefore
// opened when the first record is due, and called through this table; the header still supplies
// the types, constants and signatures.
struct CurlApi {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_version_info) version_info;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_wakeup) multi_wakeup;
};

// The system's libcurl by its run-time name on each platform; replaced only by tests, before the
// first record.
#if defined(__APPLE__)
std::string g_curl_library = "libcurl.4.dylib";
#else
std::string g_curl_library = "libcurl.so.4";
#endif

// Starts of the delivery thread that tests make fail.
std::atomic<int> g_failing_thread_starts{0};

template <typename Fn>
bool resolve(void* lib, const char* name, Fn& out, std::string& error) {
    void* sym = ::dlsym(lib, name);
    if (!sym) {
        error = std::string("missing symbol ") + name;
        return false;
    }
    out = reinterpret_cast<Fn>(sym);
    return true;
}

// Opens libcurl and initialises it for the process; the error text when either fails. The library
// stays loaded until the process ends.
std::variant<CurlApi, std::string> open_curl() {
    void* lib = ::dlopen(g_curl_library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* err = ::dlerror();
        return std::string(err ? err : "cannot open " + g_curl_library);
    }
    CurlApi api{};
    std::string error;
    bool ok = resolve(lib, "curl_global_init", api.global_init, error) &&
              resolve(lib, "curl_easy_strerror", api.easy_strerror, error) &&
              resolve(lib, "curl_version_info", api.version_info, error) &&
              resolve(lib, "curl_easy_init", api.easy_init, error) &&
              resolve(lib, "curl_easy_setopt", api.easy_setopt, error) &&
              resolve(lib, "curl_easy_cleanup", api.easy_cleanup, error) &&
              resolve(lib, "curl_slist_append", api.slist_append, error) &&
              resolve(lib, "curl_slist_free_all", api.slist_free_all, error) &&
              resolve(lib, "curl_multi_init", api.multi_init, error) &&
              resolve(lib, "curl_multi_cleanup", api.multi_cleanup, error) &&
              resolve(lib, "curl_multi_add_handle", api.multi_add_handle, error) &&
              resolve(lib, "curl_multi_remove_handle", api.multi_remove_handle, error) &&
              resolve(lib, "curl_multi_perform", api.multi_perform, error) &&
              resolve(lib, "curl_multi_info_read", api.multi_info_read, error) &&
              resolve(lib, "curl_multi_poll", api.multi_poll, error) &&
              resolve(lib, "curl_multi_wakeup", api.multi_wakeup, error);
    if (!ok) return error;
    // libcurl 7.84 and later initialise their globals under a lock of their own, so this may run
    // while other threads of the process are already going.
    if (CURLcode rc = api.global_init(CURL_GLOBAL_ALL); rc != CURLE_OK) return std::string(api.easy_strerror(rc));
    return api;
}

// The loaded library, or nullptr when it cannot be used; the first call opens it and reports a
// failure, once, in the log.
const CurlApi* curl_api() {
    static const std::variant<CurlApi, std::string> loaded = [] {
        auto opened = open_curl();
        if (const auto* error = std::get_if<std::string>(&opened)) {
            TL_ERROR(nullptr, targets::pennoth_event, "cannot load libcurl, monitoring records are dropped",
                     log::field("library", g_curl_library), log::field("error", *error));
        }
        return opened;
    }();
    return std::get_if<CurlApi>(&loaded);
}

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
std::string trusted_certificates(const CurlApi& curl, const std::string& extra_path) {
    if (extra_path.empty()) return {};
    auto extra = read_whole_file(extra_path.c_str());
    if (!extra) {
        TL_WARN(nullptr, targets::pennoth_event, "cannot read the extra certificate bundle",
                log::field("path", extra_path));
        return {};
    }
    std::string bundle;
    const curl_version_info_data* info = curl.version_info(CURLVERSION_NOW);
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
    std::size_t weight = 0;
};

// Why a record of `weight` bytes may not join the ones in flight now, or nothing when it may.
std::optional<Refused> no_room(std::size_t weight) {
    const std::size_t records = g_in_flight.load();
    if (records >= kMaxRecordsInFlight) return Refused::TooManyRecords;
    if (g_bytes_in_flight.load() + weight > kMaxBytesInFlight) return Refused::TooManyBytes;
    return std::nullopt;
}

// One POST in progress: owns everything libcurl points into until the transfer ends.
struct Transfer {
    const CurlApi* curl = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    PennothPost post;
    log::SpanPtr span;
    // What the record counts for in the bytes in flight.
    std::size_t weight = 0;

    explicit Transfer(const CurlApi& api) : curl(&api) {}
    ~Transfer() {
        if (easy) curl->easy_cleanup(easy);
        if (headers) curl->slist_free_all(headers);
    }
};

class Delivery {
public:
    // libcurl is opened here, on the thread that queues the first record, before the delivery
    // exists: initialising it registers its TLS library's clean-up at process exit, and the
    // delivery, registered after, is then torn down (its thread joined) before that clean-up runs.
    Delivery() : curl_(curl_api()) {
        if (curl_) {
            ca_bundle_ = trusted_certificates(*curl_, monitoring_settings()->ca_file);
            multi_ = curl_->multi_init();
            if (!multi_) {
                TL_ERROR(nullptr, targets::pennoth_event,
                         "cannot create a libcurl multi handle, monitoring records are dropped");
            }
        }
    }

    ~Delivery() {
        g_closed.store(true);
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        if (multi_) curl_->multi_wakeup(multi_);
        if (thread_.joinable()) thread_.join();
        for (auto& [easy, transfer] : active_) curl_->multi_remove_handle(multi_, easy);
        active_.clear();
        if (multi_) curl_->multi_cleanup(multi_);
    }

    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    bool enqueue(PennothBatch batch, log::SpanPtr span, std::size_t weight, Refused* why) {
        // Without a usable libcurl the record fails like a send that fails: taken, and gone.
        if (!multi_) return true;
        {
            std::lock_guard lock(mutex_);
            std::optional<Refused> refused = stopping_ ? std::optional(Refused::Closing) : no_room(weight);
            if (refused) {
                if (why) *why = *refused;
                return false;
            }
            // The thread starts with the first record. A process out of threads loses the record
            // (a report never fails towards its sender) and the next record tries again.
            if (!thread_.joinable()) {
                try {
                    if (g_failing_thread_starts.load() > 0) {
                        g_failing_thread_starts.fetch_sub(1);
                        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                    }
                    thread_ = std::thread([this] { run(); });
                } catch (const std::exception& e) {
                    TL_DEBUG(span.get(), targets::pennoth_event,
                             std::string("record dropped: cannot start the delivery thread: ") + e.what());
                    return true;
                }
            }
            g_in_flight.fetch_add(1);
            g_bytes_in_flight.fetch_add(weight);
            queue_.push_back(Queued{std::move(batch), std::move(span), weight});
        }
        curl_->multi_wakeup(multi_);
        return true;
    }

private:
    void release_slot(std::size_t weight) {
        std::lock_guard lock(mutex_);
        g_in_flight.fetch_sub(1);
        g_bytes_in_flight.fetch_sub(weight);
    }

    void run() {
        const CurlApi& curl = *curl_;
        std::vector<Queued> taken;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                taken.swap(queue_);
            }
            for (auto& q : taken) {
                // A record that cannot even be built (out of memory) is lost alone; the thread,
                // which has nobody to hand the failure to, goes on with the others.
                log::SpanPtr span = q.span;
                const std::size_t weight = q.weight;
                try {
                    start(std::move(q));
                } catch (const std::exception& e) {
                    TL_DEBUG(span.get(), targets::pennoth_event, std::string("record dropped: ") + e.what());
                    release_slot(weight);
                }
            }
            taken.clear();

            int running = 0;
            curl.multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl.multi_info_read(multi_, &left)) {
                // The collector's answer, or the failure, is of no interest: the record is done.
                if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle);
            }
            // With nothing under way there is nothing to time: the thread sleeps until a record
            // (or the end) wakes it, so that an idle service does not wake once a second.
            const int wait_ms = active_.empty() ? std::numeric_limits<int>::max() : 1000;
            curl.multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
        }
    }

    void start(Queued q) {
        const CurlApi& curl = *curl_;
        auto timestamp = now_millis();
        auto view_millis = now_millis();
        if (!timestamp || !view_millis) {
            TL_DEBUG(q.span.get(), targets::pennoth_event, "record dropped: Time went backwards");
            release_slot(q.weight);
            return;
        }
        PennothEndpoint endpoint = choose_endpoint(q.batch.env);
        TL_DEBUG(q.span.get(), targets::pennoth_event,
                 "send_pennoth_event, host: " + endpoint.host + ", bid: " + endpoint.bid);

        auto t = std::make_unique<Transfer>(curl);
        t->span = std::move(q.span);
        t->weight = q.weight;
        t->post = build_pennoth_post(q.batch, *timestamp, *view_millis);
        for (const auto& [name, value] : t->post.headers) {
            std::string line = name + ": " + value;
            t->headers = curl.slist_append(t->headers, line.c_str());
        }
        // libcurl would otherwise add "Expect: 100-continue" to larger bodies and wait for the
        // collector's go-ahead; the request is sent as it is, in one go.
        t->headers = curl.slist_append(t->headers, "Expect:");
        t->easy = curl.easy_init();
        if (!t->easy || !t->headers) {
            release_slot(q.weight);
            return;
        }
        CURL* e = t->easy;
        curl.easy_setopt(e, CURLOPT_URL, t->post.url.c_str());
        curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
        curl.easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
        curl.easy_setopt(e, CURLOPT_POSTFIELDS, t->post.body.data());
        curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->post.body.size()));
        curl.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // Sent at most once (see the header): a fresh connection, closed after this record.
        curl.easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl.easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, g_connect_timeout_ms.load());
        curl.easy_setopt(e, CURLOPT_TIMEOUT_MS, g_total_timeout_ms.load());
        curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, discard_body);
        if (!ca_bundle_.empty()) {
            curl_blob blob{ca_bundle_.data(), ca_bundle_.size(), CURL_BLOB_NOCOPY};
            curl.easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
        }
        curl.easy_setopt(e, CURLOPT_PRIVATE, t.get());
        if (curl.multi_add_handle(multi_, e) != CURLM_OK) {
            release_slot(q.weight);
            return;
        }
        active_.emplace(e, std::move(t));
    }

    void finish(CURL* easy) {
        curl_->multi_remove_handle(multi_, easy);
        auto it = active_.find(easy);
        const std::size_t weight = it == active_.end() ? 0 : it->second->weight;
        if (it != active_.end()) active_.erase(it);
        release_slot(weight);
    }

    const CurlApi* curl_;  // null when libcurl cannot be used
    std::string ca_bundle_;  // outlives every transfer that points into it
    CURLM* multi_ = nullptr;  // null when libcurl cannot be used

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

void set_http_client_library_for_tests(std::string name) { g_curl_library = std::move(name); }

void fail_delivery_thread_starts_for_tests(int count) { g_failing_thread_starts.store(count); }

namespace {
std::size_t object_weight(const boost::json::object& o) {
    std::size_t w = 16;
    for (const auto& member : o) w += member.key().size() + lsp::value_weight(member.value());
    return w;
}
}  // namespace

std::size_t record_weight(const PennothBatch& batch) {
    return batch.user_id.size() + batch.user_name.size() + batch.session_id.size() +
           object_weight(batch.extra_context) + object_weight(batch.payload);
}

bool enqueue_record(PennothBatch batch, log::SpanPtr span, Refused* why) {
    const std::size_t weight = record_weight(batch);
    std::optional<Refused> refused = g_closed.load() ? std::optional(Refused::Closing) : no_room(weight);
    if (refused) {
        if (why) *why = *refused;
        return false;
    }
    return delivery().enqueue(std::move(batch), std::move(span), weight, why);
}

bool record_fits(std::size_t weight) { return g_bytes_in_flight.load() + weight <= kMaxBytesInFlight; }

std::size_t records_in_flight() { return g_in_flight.load(); }
std::size_t bytes_in_flight() { return g_bytes_in_flight.load(); }

void set_delivery_timeouts(DeliveryTimeouts timeouts) {
    g_connect_timeout_ms.store(static_cast<long>(timeouts.connect.count()));
    g_total_timeout_ms.store(static_cast<long>(timeouts.total.count()));
}

}  // namespace tl::monitoring
