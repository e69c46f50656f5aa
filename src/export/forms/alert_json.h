// Alerts for Alertmanager's API v2: each connect event becomes one alert
// object, written by hand with the JSON lines' own escaping.
//
//   {"labels":{"alertname":"HoneypotConnection","sensor":S,"source_ip":IP,
//    "destination_port":"23","severity":"warning",
//    "visit":"2026-12-21T02:16:39/1234"},
//    "annotations":{"summary":"IP connected to port 23 on S","message":M,
//    "log_offset":"1234","log_path":P},
//    "startsAt":T,"endsAt":T+resolve_after}
//
// A scan record (from the scan watcher's JSON lines) becomes one alert
// "HoneypotScan" with the same sensor and source_ip labels, a "scan" label
// in place of destination_port and visit, and its ports, kinds, probes,
// first and last time as annotations, which say that the source is not
// verified; a scan-overflow record names no source and becomes none.
//
// The labels are the same whenever the same record is sent again, so
// Alertmanager merges a copy into the alert it has; visit (the record's
// local time and offset) keeps two visits to one port two alerts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/event_time.h"
#include "records/record_reader.h"

namespace varnholt::exporter {

struct MessageTexts;
struct OriginView;

inline constexpr std::int64_t kDefaultResolveAfterSeconds = 300;
// A week: an alert resolves long before anyone would want it to.
inline constexpr std::int64_t kMaxResolveAfterSeconds = 7 * 86400;

// "30s", "5m", "1h" or a sum of such parts ("1h30m"): seconds, from 1 s
// to kMaxResolveAfterSeconds. nullopt for anything else.
std::optional<std::int64_t> ParseDuration(std::string_view text);

// The instant seconds after time, written with time's UTC offset. local is
// the local reading that time was made from.
records::EventTime LaterEventTime(const platform::LocalTimestamp& local,
                                  const records::EventTime& time, std::int64_t seconds);

// What every alert of one run shares, escaped once.
struct AlertContext {
  std::string sensor_json;     // the sensor as a JSON string, with quotes
  std::string sensor_in_text;  // the same inside a JSON string, no quotes
  std::string log_path_json;   // LOG as a JSON string, with quotes
  std::int64_t resolve_after_s = kDefaultResolveAfterSeconds;
};

AlertContext MakeAlertContext(std::string_view sensor, std::string_view log_path,
                              std::int64_t resolve_after_s);

// Appends the alert of a connect or scan record to out; a disconnect or
// scan-overflow record adds nothing. origin (an event read from JSON lines, else null) names its
// own sensor, LOG and offset there, so that its alert is the one that its
// sensor's exporter posts.
void AppendAlert(const AlertContext& context, const MessageTexts& texts,
                 const records::Record& record, const records::EventTime& time,
                 const OriginView* origin, std::string& out);

// The instant an alert that AppendAlert wrote ends (its endsAt), in
// milliseconds since the epoch; nullopt when alert holds none in that form.
std::optional<std::int64_t> AlertEndsAtMs(std::string_view alert);

}  // namespace varnholt::exporter
