// The delivery's libcurl is opened only when the first record is due; a library that cannot be
// opened costs the records, not the process.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "monitoring/delivery.hpp"

namespace {

using namespace std::chrono_literals;

// Runs in a process of its own (the library is opened once per process): queues records with a
// library name that does not exist, and exits 0 when every record was taken and let go and the
// failure was logged exactly once.
[[noreturn]] void deliver_without_library() {
    tl::monitoring::set_http_client_library_for_tests("libtessaloom-no-such-curl.so.4");
    tl::testing::LogCapture capture("warn");
    bool all_taken = true;
    for (int i = 0; i < 3; ++i) {
        all_taken &= tl::monitoring::enqueue_record(tl::monitoring::PennothBatch{}, nullptr);
    }
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (tl::monitoring::records_in_flight() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    bool drained = tl::monitoring::records_in_flight() == 0;
    all_taken &= tl::monitoring::enqueue_record(tl::monitoring::PennothBatch{}, nullptr);
    drained &= tl::monitoring::records_in_flight() == 0;

    std::string log = capture.all();
    std::fputs(log.c_str(), stderr);
    bool once = capture.lines().size() == 1 &&
                capture.count("ERROR pennoth::event: cannot load libcurl, monitoring records are dropped") == 1 &&
                capture.count("libtessaloom-no-such-curl.so.4") == 1;
    std::fprintf(stderr, "taken=%d drained=%d once=%d\n", all_taken, drained, once);
    std::exit(all_taken && drained && once ? 0 : 1);
}

// Runs in a process of its own (the delivery thread starts once per process): the first start of
// the delivery thread fails as in a process out of threads. That record is dropped without the
// failure reaching its sender, and the next record starts the thread and is sent (to a port where
// nothing listens, so that it ends at once).
[[noreturn]] void deliver_after_a_failed_thread_start() {
    tl::monitoring::fail_delivery_thread_starts_for_tests(1);
    tl::testing::LogCapture capture("debug");
    tl::monitoring::PennothBatch batch;
    batch.env.domestic_host = "127.0.0.1:1";
    batch.env.overseas_host = "127.0.0.1:1";
    bool first = false;
    bool threw = false;
    try {
        first = tl::monitoring::enqueue_record(batch, nullptr);
    } catch (...) {
        threw = true;
    }
    bool dropped = tl::monitoring::records_in_flight() == 0;
    bool second = tl::monitoring::enqueue_record(batch, nullptr);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (tl::monitoring::records_in_flight() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    bool drained = tl::monitoring::records_in_flight() == 0;
    std::string log = capture.all();
    std::fputs(log.c_str(), stderr);
    bool logged = capture.count("record dropped: cannot start the delivery thread") == 1 &&
                  capture.count("send_pennoth_event, host: 127.0.0.1:1") == 1;
    std::fprintf(stderr, "first=%d threw=%d dropped=%d second=%d drained=%d logged=%d\n", first, threw, dropped,
                 second, drained, logged);
    std::exit(first && !threw && dropped && second && drained && logged ? 0 : 1);
}

TEST(MonitoringDeliveryLibrary, AThreadThatCannotStartCostsOneRecordAndNothingElse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(deliver_after_a_failed_thread_start(), ::testing::ExitedWithCode(0),
                "first=1 threw=0 dropped=1 second=1 drained=1 logged=1");
}

TEST(MonitoringDeliveryLibrary, MissingLibraryIsLoggedOnceAndRecordsAreDropped) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(deliver_without_library(), ::testing::ExitedWithCode(0), "taken=1 drained=1 once=1");
}

}  // namespace
