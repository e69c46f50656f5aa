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

// The same scan in today's form: an IPv6 source and the ports as ranges.
inline const std::string kScanLine6 =
    "{\"@timestamp\":\"2026-12-21T02:16:39+08:00\",\"event\":{\"kind\":\"event\",\"category\":"
    "[\"network\",\"intrusion_detection\"],\"type\":[\"info\"],\"action\":\"scan\",\"dataset\":"
    "\"varnholt.scan\"},\"source\":{\"ip\":\"2001:db8::2\"},\"destination\":{\"port\":20},"
    "\"observer\":{\"hostname\":\"s1\",\"type\":\"honeypot\",\"product\":\"Varnholt\","
    "\"version\":\"1.0\"},\"varnholt\":{\"scan\":{\"ports\":\"20-22,80,443-444\",\"kind\":["
    "\"syn\",\"udp\"],\"probes\":18,\"first\":\"2026-12-21T02:16:39+08:00\",\"last\":"
    "\"2026-12-21T02:16:44+08:00\",\"sources\":1,\"verified\":false},\"watcher\":{\"lost\":0,"
    "\"merged\":0,\"limited\":0}},\"message\":\"Scan from 2001:db8::2: 18 probes to 6 ports "
    "(syn,udp); unverified source\"}";

// Echo and timestamp requests only: no port, no destination.port.
inline const std::string kIcmpLine =
    "{\"@timestamp\":\"2026-12-21T02:16:39+08:00\",\"event\":{\"kind\":\"event\",\"category\":"
    "[\"network\",\"intrusion_detection\"],\"type\":[\"info\"],\"action\":\"scan\",\"dataset\":"
    "\"varnholt.scan\"},\"source\":{\"ip\":\"192.0.2.3\"},\"observer\":{\"hostname\":\"s1\","
    "\"type\":\"honeypot\",\"product\":\"Varnholt\",\"version\":\"1.0\"},\"varnholt\":{\"scan\":"
    "{\"ports\":\"\",\"kind\":[\"icmp-echo\",\"icmp-timestamp\"],\"probes\":2,\"first\":"
    "\"2026-12-21T02:16:39+08:00\",\"last\":\"2026-12-21T02:16:40+08:00\",\"sources\":1,"
    "\"verified\":false},\"watcher\":{\"lost\":0,\"merged\":0,\"limited\":0}},\"message\":"
    "\"Scan from 192.0.2.3: 2 probes (icmp-echo,icmp-timestamp); unverified source\"}";

// Background sources below the scan threshold, summed up: no source.
inline const std::string kNoiseLine =
    "{\"@timestamp\":\"2026-12-21T02:16:00+08:00\",\"event\":{\"kind\":\"event\",\"category\":"
    "[\"network\",\"intrusion_detection\"],\"type\":[\"info\"],\"action\":\"scan-noise\","
    "\"dataset\":\"varnholt.scan\"},\"destination\":{\"port\":22},\"observer\":{\"hostname\":"
    "\"s1\",\"type\":\"honeypot\",\"product\":\"Varnholt\",\"version\":\"1.0\"},\"varnholt\":{"
    "\"scan\":{\"ports\":\"22-23,445,3389\",\"kind\":[\"syn\",\"icmp-echo\"],\"probes\":2100,"
    "\"first\":\"2026-12-21T02:16:00+08:00\",\"last\":\"2026-12-21T02:17:00+08:00\","
    "\"sources\":1986,\"verified\":false},\"watcher\":{\"lost\":0,\"merged\":0,\"limited\":0}},"
    "\"message\":\"Background probes from 1986 sources below the scan threshold\"}";

}  // namespace varnholt::exporter
