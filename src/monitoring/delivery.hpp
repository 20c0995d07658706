#pragma once
// Delivery of monitoring records over HTTPS.
//
// One thread of its own runs a libcurl multi handle: the callers only queue a record and wake it,
// so reporting never blocks the relay path. Each record has a connection of its own, used once:
// on a reused connection that dies before the answer, libcurl sends the request again, and the
// collector would count the record twice. Every POST has a connect time-out and a total time-out,
// and at most
// `kMaxRecordsInFlight` records are queued or being sent at once; a slow or hung collector
// therefore costs a bounded number of sockets and bytes.
//
// libcurl is opened when the first record is queued, so a run that sends none never maps it. Where it cannot be opened or initialised, that is logged once and every record is
// dropped as a failed delivery; the proxy goes on without its reports.

#include <chrono>
#include <cstddef>
#include <string>

#include "core/log.hpp"
#include "monitoring/pennoth.hpp"

namespace tl::monitoring {

inline constexpr std::size_t kMaxRecordsInFlight = 64;
// About how many bytes the records in flight may hold together (see record_weight); a record
// heavier than that on its own is never taken.
inline constexpr std::size_t kMaxBytesInFlight = 8 * 1024 * 1024;

// Whether a record of about `weight` bytes fits in the bytes in flight now (the other bounds are
// not looked at).
[[nodiscard]] bool record_fits(std::size_t weight);

// About how many bytes a queued record holds.
[[nodiscard]] std::size_t record_weight(const PennothBatch& batch);

struct DeliveryTimeouts {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds total{15000};
};

// Queues one record for the delivery thread (started on first use). False when
// kMaxRecordsInFlight records are in flight already, or the record would take the bytes in flight
// past kMaxBytesInFlight: the record is not taken.
// Why a record was not taken.
enum class Refused { TooManyRecords, TooManyBytes, Closing };
[[nodiscard]] bool enqueue_record(PennothBatch batch, log::SpanPtr span, Refused* why = nullptr);

// Records queued or being sent right now, and about how many bytes they hold.
[[nodiscard]] std::size_t records_in_flight();
[[nodiscard]] std::size_t bytes_in_flight();

// Time-outs of the POSTs started from now on (tests shorten them).
void set_delivery_timeouts(DeliveryTimeouts timeouts);

// The file name under which libcurl is opened (tests give one that does not exist). Takes effect
// only before the first record is queued.
void set_http_client_library_for_tests(std::string name);

// The next `count` starts of the delivery thread fail as in a process out of threads (tests).
void fail_delivery_thread_starts_for_tests(int count);

}  // namespace tl::monitoring
