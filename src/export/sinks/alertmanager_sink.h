// The alertmanager:// destination: batches of alerts posted to every
// Alertmanager of a cluster, as Prometheus posts them (the cluster itself
// de-duplicates its notifications).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/http_client.h"
#include "export/sinks/sink.h"

namespace varnholt::exporter {

// A sink that takes the lines of Format::kAlertmanager: each non-empty
// line is one alert; an empty one (a disconnect) is delivered at once.
// Alerts go out in requests of at most 1000 alerts or 1 MiB, each posted
// to POST /api/v2/alerts of every host. A request is delivered once one
// host answers 2xx. When only some hosts fail, standard error says which
// host answered what (once, and again when it works again); such a host
// is left out of the next requests for 1 s, doubling to 30 s, while
// another accepts them. When all fail, Error() has each host's answer.
std::unique_ptr<Sink> MakeAlertmanagerSink(std::vector<HttpEndpoint> hosts);

}  // namespace varnholt::exporter
