// varnholt-report: one self-contained HTML page of who probed the decoy,
// when, and which ports, from log.log files or the exporter's JSON lines.
#include <cstdio>
#include <string>

#include "app/manual_page.h"
#include "cli/voice.h"
#include "platform/atomic_file.h"
#include "platform/file_identity.h"
#include "platform/files.h"
#include "platform/output_file.h"
#include "platform/text_encoding.h"
#include "records/sensor_name.h"
#include "report/aggregator.h"
#include "report/command_line.h"
#include "report/page.h"
#include "report/read_inputs.h"

namespace {

using namespace varnholt;
using namespace varnholt::report;

constexpr const cli::Voice& kVoice = cli::kReportVoice;

std::string Now() {
  const platform::LocalTimestamp t = platform::ReadLocalTime();
  return FormatDateTime(ToLocalSeconds(t));
}

// A regular file (or a new name) is replaced whole, so that a reader never
// sees half a page. Anything else of that name (a device such as /dev/null,
// a FIFO) is written to as it is: renaming over it would put a file in its
// place. The failure names the file.
platform::Status WritePage(const std::string& name, const std::string& page) {
  platform::Result<platform::OutputFile> out = platform::Failure{};
  if (name == "-") {
    out = platform::OutputFile::StandardOutput();
  } else if (!platform::QueryRegularFile(name.c_str()) && platform::QueryFileSize(name.c_str())) {
    out = platform::OutputFile::OpenAppend(name.c_str());
  } else {
    return platform::ReplaceFileAtomically(name.c_str(), page);
  }
  if (!out) return out.failure();
  std::size_t written = 0;
  if (platform::Status wrote = out->WriteAll(page, written); !wrote) return wrote;
  return out->Close();
}

// True when writing the page to output would replace the input in ("-"
// for standard input, which may read a file redirected with <).
bool IsInput(const std::string& output, const std::string& in) {
  if (output == "-") return false;
  if (in == "-") return platform::IsStandardInputFile(output);
  return platform::SameRegularFile(output, in);
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine cl;
  if (std::optional<int> status =
          cli::EndAtCommandLine(ParseCommandLine(argc, argv, cl), kVoice, ManualPageText())) {
    return *status;
  }
  // The page would replace the log it is made from.
  for (const std::string& in : cl.inputs) {
    if (IsInput(cl.output, in)) {
      const std::string name = in == "-" ? std::string("- (standard input)") : in;
      return kVoice.Fail(kExitUsage, "-o " + cl.output + " is the input " + name + " itself");
    }
  }
  SensorNames sensors;
  // log.log names no sensor: its records are this machine's. Only sensors
  // that records came from are shown.
  const std::uint16_t log_sensor = sensors.Intern(records::HostSensorName("varnholt-report"));
  Aggregator aggregator(cl.period);
  PageInfo info;
  info.title = platform::CommandLineTextToUtf8(cl.title);
  info.since = cl.period.since;
  info.until = cl.period.until;
  if (platform::Status read = ReadInputs(cl.inputs, log_sensor, sensors, aggregator, info.inputs);
      !read) {
    return kVoice.Fail(kExitUsage, read.error());
  }
  for (const InputSummary& in : info.inputs) {
    if (in.skipped > 0) {
      kVoice.Say(in.name + ": skipped " + std::to_string(in.skipped) +
                 " bytes that form no record");
    }
  }
  ReportData data = aggregator.Finish(cl.top);
  info.made_at = Now();
  const std::string page = RenderPage(data, sensors, info);
  const std::string where = cl.output == "-" ? std::string("standard output") : cl.output;
  if (platform::Status written = WritePage(cl.output, page); !written) {
    return kVoice.Fail(kExitWriteFailed, written.error());
  }
  kVoice.Say("wrote " + where + ": " + std::to_string(data.connections) + " connections from " +
             std::to_string(data.sources) + " sources");
  return kExitOk;
}
