// The operator's levers: port lists, networks, what is left out, the
// command line's checks and the nft script built from them.
#include "scan/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnholt::scan {
namespace {

// Checks how the operator's text becomes port ranges, networks and settings, and how those are
// used afterwards. The parsers return a value that is empty on a refusal, so tests look at it
// before use unless the text is known to parse. Parsed lists then feed an IgnoreList, which
// decides per source and port, or FormatSetElements, which writes the nft commands. The command
// line is run through a small wrapper that reduces its result to run, help or error.
TEST(ScanOptions, PortListsAndTheirRefusals) {
  auto ranges = ParsePortList("22,8000-8002,443");
  ASSERT_TRUE(ranges);
  // The result is in ascending order whatever the order written: 443 comes last in the text but
  // second here.
  EXPECT_EQ(ExpandPorts(*ranges), (std::vector<std::uint16_t>{22, 443, 8000, 8001, 8002}));
  // An empty text is a valid list of no ports, not a refusal.
  EXPECT_TRUE(ParsePortList("")->empty());
  // Ports run from 1 to 65535 and a range may not go backwards. The last number exceeds 32 bits,
  // so it must be refused and not wrap into range.
  for (const char* bad :
       {"0", "65536", "80-79", "a", "80,", ",80", "80 ", "-80", "1-", "99999999999"}) {
    EXPECT_FALSE(ParsePortList(bad)) << bad;
  }
}

// Dereferences the parse result unchecked, so it is only for texts that are valid addresses.
records::IpAddress Ip(const char* text) { return *records::ParseIpAddress(text); }

TEST(ScanOptions, NetworksOfBothFamiliesAndTheirRefusals) {
  const struct {
    const char* network;
    const char* address;
    bool inside;
  } cases[] = {
      {"198.51.100.0/24", "198.51.100.1", true},
      {"198.51.100.0/24", "198.51.101.1", false},
      {"203.0.113.9", "203.0.113.9", true},
      {"203.0.113.9", "203.0.113.10", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"2001:db8::/33", "2001:db8:8000::", false},
      {"::/0", "2001:db8::7", true},
  };
  for (const auto& c : cases) {
    std::optional<Cidr> net = ParseCidr(c.network);
    ASSERT_TRUE(net) << c.network;
    // A network never matches the other family, not even with prefix 0. For 2001:db8::/33 the
    // prefix ends inside a byte: the 33rd bit is 0 in the network and 1 in 2001:db8:8000::, which
    // is therefore outside.
    EXPECT_EQ(net->Contains(Ip(c.address)), c.inside) << c.network << " " << c.address;
  }
  // An address without a prefix stands for itself alone, so it gets the full width of its family.
  EXPECT_EQ(ParseCidr("203.0.113.9")->prefix, 32u);
  EXPECT_EQ(ParseCidr("::1")->prefix, 128u);
  for (const char* bad :
       {"198.51.100.1/24", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4/33", "1.2.3.4/", "1..3.4",
        "01234.1.1.1", "1.2.3.4/024", "2001:db8::1/32", "::1/129", "fe80::1%eth0", ""}) {
    EXPECT_FALSE(ParseCidr(bad)) << bad;
  }
}

TEST(ScanOptions, IgnoreListLeavesOutPortsAndSources) {
  IgnoreList ignore(*ParsePortList("113,6000-6001"),
                    *ParseCidrList("192.0.2.0/25,203.0.113.7,2001:db8::/48"));
  const struct {
    const char* source;
    std::optional<std::uint16_t> port;
    bool ignored;
  } cases[] = {
      {"198.51.100.1", 113, true},         {"198.51.100.1", 6001, true},
      {"198.51.100.1", 6002, false},       {"192.0.2.127", 22, true},
      {"192.0.2.128", 22, false},          {"203.0.113.7", 22, true},
      {"203.0.113.8", 22, false},          {"2001:db8::9", 22, true},
      {"2001:db8:1::9", 22, false},        {"198.51.100.1", std::nullopt, false},
      {"203.0.113.7", std::nullopt, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ignore.Ignores(Ip(c.source), c.port), c.ignored) << c.source;
  // An empty list must not match even the zero address with port 0.
  EXPECT_FALSE(IgnoreList().Ignores(Ip("0.0.0.0"), 0));
}

// The outcome, kError standing for a failure, whose message goes to error.
enum class Outcome { kRun, kHelp, kError };

Outcome Parse(std::vector<std::string> args, CommandLine& cl, std::string& error) {
  args.insert(args.begin(), "varnholt-scan");
  std::vector<const char*> argv;
  // The pointers are taken after the program name is inserted, since the insert moves the strings.
  // They stay valid while args is left alone.
  for (const std::string& a : args) argv.push_back(a.c_str());
  platform::Result<cli::CommandLineOutcome> parsed =
      ParseCommandLine(static_cast<int>(argv.size()), argv.data(), cl);
  if (!parsed) {
    error = parsed.error();
    return Outcome::kError;
  }
  return *parsed == cli::CommandLineOutcome::kHelp ? Outcome::kHelp : Outcome::kRun;
}

TEST(ScanOptions, CommandLineDefaultsAndChecks) {
  CommandLine cl;
  std::string error;
  ASSERT_EQ(Parse({}, cl, error), Outcome::kRun) << error;
  EXPECT_EQ(cl.out, "scans.jsonl");
  EXPECT_EQ(cl.quiet_ms, 60000);
  EXPECT_EQ(cl.threshold, 5u);
  ASSERT_EQ(cl.ignore_sources.size(), 2u);  // the machine itself, in both families
  EXPECT_EQ(cl.ignore_sources[0].prefix, 8u);
  EXPECT_EQ(cl.ignore_sources[1].prefix, 128u);
  // Unset differs from an empty list: the option was not given.
  EXPECT_FALSE(cl.decoy_ports);

  CommandLine set;
  ASSERT_EQ(Parse({"--quiet", "2.5", "--ignore-sources", "", "--decoy-ports", "23,2323", "--sensor",
                   "s1", "--threshold", "canary", "--max-scan", "10"},
                  set, error),
            Outcome::kRun)
      << error;
  // The option is in seconds and takes fractions, the field is in milliseconds: 2.5 becomes 2500.
  EXPECT_EQ(set.quiet_ms, 2500);
  EXPECT_EQ(set.max_scan_ms, 10000);
  // The word canary is accepted in place of a number and means a threshold of 1.
  EXPECT_EQ(set.threshold, 1u);
  // An empty value removes the two default networks instead of keeping them.
  EXPECT_TRUE(set.ignore_sources.empty());
  EXPECT_EQ(ExpandPorts(*set.decoy_ports), (std::vector<std::uint16_t>{23, 2323}));

  const std::vector<std::vector<std::string>> bad = {
      {"--quiet", "0.5"},      {"--quiet", "4000"},
      {"--threshold", "0"},    {"--threshold", "x"},
      {"--max-scan", "1"},     {"--noise-every", "0"},
      {"--ignore-ports", "x"}, {"--ignore-sources", "1.2.3.4/40"},
      {"--sensor", ""},        {"--group", "0"},
      {"--max-sources", "0"},  {"--out", ""},
      {"--unknown"},           {"--decoy-ports", "0"},
  };
  for (const auto& args : bad) {
    CommandLine c;
    // Cleared each time, or the message of the row before would satisfy the check that this one
    // has a message.
    error.clear();
    EXPECT_EQ(Parse(args, c, error), Outcome::kError) << args[0];
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
  CommandLine help;
  EXPECT_EQ(Parse({"--help"}, help, error), Outcome::kHelp);
}

TEST(ScanOptions, DecoyPortsComeFromConfigIni) {
  // Position 26 on: each port followed by '-'; an entry past the last '-'
  // is not a port, and 65559 is port 23 (the low 16 bits).
  const std::string config = "consoleflag1 alarm 0 port 2323-23-65559-0-x-99";
  // The text before 2323 is 26 characters long. 65559 - 65536 = 23 repeats a port already there, 0
  // and x are dropped, and 99 has no '-' after it. What remains is sorted.
  EXPECT_EQ(DecoyPortsFromConfig(config), (std::vector<std::uint16_t>{23, 2323}));
  EXPECT_TRUE(DecoyPortsFromConfig("").empty());
}

TEST(ScanOptions, SetElementsAreBuiltFromNumbersOnly) {
  std::string script = FormatSetElements({23, 2323}, *ParsePortList("113,6000-6002,6001"),
                                         *ParseCidrList("192.0.2.0/24,2001:db8::/32,203.0.113.7"));
  // 6001 lies within 6000-6002 and disappears. Networks are split by family into two sets, keeping
  // their order, and a single address is written with its /32.
  EXPECT_EQ(script,
            "add element inet varnholt_scan decoy_ports { 23, 2323 }\n"
            "add element inet varnholt_scan ignore_ports { 113, 6000-6002 }\n"
            "add element inet varnholt_scan ignore_sources { 192.0.2.0/24, 203.0.113.7/32 }\n"
            "add element inet varnholt_scan ignore_sources6 { 2001:db8::/32 }\n");
  // An empty list gives no command at all, not one with empty braces.
  EXPECT_EQ(FormatSetElements({}, {}, {}), "");
}

}  // namespace
}  // namespace varnholt::scan
