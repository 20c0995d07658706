#pragma once
// Delivery of monitoring records over HTTPS.
//
// One thread of its own runs a libcurl multi handle: the callers only queue a record and wake it,
// so reporting never blocks the relay path, and connections to the collector are reused between
// records. Every POST has a connect time-out and a total time-out, and at most
// `kMaxRecordsInFlight` records are queued or being sent at once; a slow or hung collector
// therefore costs a bounded number of sockets and bytes.

#include <chrono>
#include <cstddef>

#include "core/log.hpp"
#include "monitoring/pennoth.hpp"

namespace tl::monitoring {

// Initialises libcurl for the whole process. Call it first thing in main, before any other thread
// starts; a failure ends the process with status 1. Later calls do nothing.
void init_http_client_global();

inline constexpr std::size_t kMaxRecordsInFlight = 64;

struct DeliveryTimeouts {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds total{15000};
};

// Queues one record for the delivery thread (started on first use). False when
// kMaxRecordsInFlight records are in flight already: the record is not taken.
[[nodiscard]] bool enqueue_record(PennothBatch batch, log::SpanPtr span);

// Records queued or being sent right now.
[[nodiscard]] std::size_t records_in_flight();

// Time-outs of the POSTs started from now on (tests shorten them).
void set_delivery_timeouts(DeliveryTimeouts timeouts);

}  // namespace tl::monitoring
