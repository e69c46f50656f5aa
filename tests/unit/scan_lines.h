// The scan watcher's records as it writes them (one source, and the
// overflow record of many merged), for the tests of what reads them.
#pragma once

#include <string>

namespace varnholt::exporter {

// Two fixed records serve as input for tests of code that reads scan records, so those tests need
// no watcher. They have to stay in step with the format the watcher writes, since nothing here
// derives them from it. Being inline, they can be included in several test files without duplicate
// definitions.
inline const std::string kScanLine =
    "{\"@timestamp\":\"2026-12-21T02:16:39+08:00\",\"event\":{\"kind\":\"event\",\"category\":"
    "[\"network\",\"intrusion_detection\"],\"type\":[\"info\"],\"action\":\"scan\",\"dataset\":"
    "\"varnholt.scan\"},\"source\":{\"ip\":\"192.0.2.2\"},\"destination\":{\"port\":20},"
    "\"observer\":{\"hostname\":\"s1\",\"type\":\"honeypot\",\"product\":\"Varnholt\","
    "\"version\":\"1.0\"},\"varnholt\":{\"scan\":{\"ports\":[20,21,22,80,443,444],\"kind\":["
    "\"syn\",\"fin\"],\"probes\":18,\"first\":\"2026-12-21T02:16:39+08:00\",\"last\":"
    "\"2026-12-21T02:16:44+08:00\",\"sources\":1,\"verified\":false},\"watcher\":{\"lost\":0,"
    "\"merged\":0,\"limited\":0}},\"message\":\"Scan from 192.0.2.2: 18 probes to 6 ports "
    "(syn,fin); unverified source\"}";

// Unlike the line above, this one has no source object, counts 700 sources and carries ports_cut.
// Its numbers agree with each other: the 9000 probes appear again as the merged count and in the
// message, so change them together.
inline const std::string kOverflowLine =
    "{\"@timestamp\":\"2026-12-21T02:16:39+08:00\",\"event\":{\"kind\":\"event\",\"category\":"
    "[\"network\",\"intrusion_detection\"],\"type\":[\"info\"],\"action\":\"scan-overflow\","
    "\"dataset\":\"varnholt.scan\"},\"destination\":{\"port\":20},\"observer\":{\"hostname\":"
    "\"s1\",\"type\":\"honeypot\",\"product\":\"Varnholt\",\"version\":\"1.0\"},\"varnholt\":{"
    "\"scan\":{\"ports\":[20,21,22],\"kind\":[\"syn\"],\"probes\":9000,\"first\":"
    "\"2026-12-21T02:16:39+08:00\",\"last\":\"2026-12-21T02:16:44+08:00\",\"sources\":700,"
    "\"ports_cut\":true,\"verified\":false},\"watcher\":{\"lost\":0,\"merged\":9000,\"limited\":"
    "0}},\"message\":\"Scan probes from 700 sources merged while the table was full: 9000 probes "
    "to 3 ports (syn); unverified source\"}";

}  // namespace varnholt::exporter
