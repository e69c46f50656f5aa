// The operator's levers: port lists, networks, what is left out, the
// command line's checks and the nft script built from them.
#include "scan/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnholt::scan {
namespace {

// These tests fix what the option parsers accept and refuse, and what form their results take.
// Port lists and networks go from text to parsed values, which then feed the ignore list and the
// nft script, so a fault in ParsePortList or ParseCidrList also shows in the later tests. Command
// lines go through the Parse helper, which builds an argv and reduces the result to an Outcome
// plus an error text. Decoy ports have two ways in, the --decoy-ports option and a config line,
// and both are compared as ascending lists.
TEST(ScanOptions, PortListsAndTheirRefusals) {
  auto ranges = ParsePortList("22,8000-8002,443");
  ASSERT_TRUE(ranges);
  EXPECT_EQ(ExpandPorts(*ranges), (std::vector<std::uint16_t>{22, 443, 8000, 8001, 8002}));
  EXPECT_TRUE(ParsePortList("")->empty());
  // An empty list is valid but an empty entry is not, hence "80," and ",80". Range has to be
  // checked before narrowing to 16 bits: cut down, 99999999999 would pass as port 59391.
  for (const char* bad :
       {"0", "65536", "80-79", "a", "80,", ",80", "80 ", "-80", "1-", "99999999999"}) {
    EXPECT_FALSE(ParsePortList(bad)) << bad;
  }
}

TEST(ScanOptions, NetworksAndTheirRefusals) {
  std::optional<Cidr> net = ParseCidr("198.51.100.0/24");
  ASSERT_TRUE(net);
  EXPECT_TRUE(net->Contains(0xc6336401));
  // The third octet is 0x65 here against 0x64 above, so this is the first address block past the
  // /24.
  EXPECT_FALSE(net->Contains(0xc6336501));
  std::optional<Cidr> host = ParseCidr("203.0.113.9");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->prefix, 32u);
  EXPECT_TRUE(host->Contains(0xcb007109));
  EXPECT_FALSE(host->Contains(0xcb00710a));
  // Prefix 0 is the edge case of the mask: shifting a 32-bit value by 32 is undefined in C++, yet
  // this network has to hold the highest address too.
  EXPECT_TRUE(ParseCidr("0.0.0.0/0")->Contains(0xffffffff));
  // The first entry has a host bit set below its prefix, which is refused rather than masked away.
  // Leading zeros are refused in both the octet and the prefix.
  for (const char* bad : {"198.51.100.1/24", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4/33",
                          "1.2.3.4/", "1..3.4", "01234.1.1.1", "1.2.3.4/024", "::1", ""}) {
    EXPECT_FALSE(ParseCidr(bad)) << bad;
  }
  EXPECT_EQ(FormatAddress(0xc0000201), "192.0.2.1");
}

TEST(ScanOptions, IgnoreListLeavesOutPortsAndSources) {
  // Either list is enough to ignore a probe: a listed port counts from an unlisted source, and a
  // listed source counts on port 22, which is not listed. The /25 ends at last octet 127, so 0x7f
  // is ignored and 0x80 is not.
  IgnoreList ignore(*ParsePortList("113,6000-6001"), *ParseCidrList("192.0.2.0/25,203.0.113.7"));
  const struct {
    std::uint32_t source;
    std::uint16_t port;
    bool ignored;
  } cases[] = {
      {0xc6336401, 113, true}, {0xc6336401, 6001, true}, {0xc6336401, 6002, false},
      {0xc000027f, 22, true},  {0xc0000280, 22, false},  {0xcb007107, 22, true},
      {0xcb007108, 22, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ignore.Ignores(c.source, c.port), c.ignored) << c.source << ":" << c.port;
  EXPECT_FALSE(IgnoreList().Ignores(0, 0));
}

// The outcome, kError standing for a failure, whose message goes to error.
enum class Outcome { kRun, kHelp, kError };

Outcome Parse(std::vector<std::string> args, CommandLine& cl, std::string& error) {
  args.insert(args.begin(), "varnholt-scan");
  std::vector<const char*> argv;
  // The pointers are taken after the program name has been inserted, since that insert can move
  // the strings. They stay valid for the call because args is this function's own copy.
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
  EXPECT_EQ(cl.window_ms, 5000);
  ASSERT_EQ(cl.ignore_sources.size(), 1u);  // the machine itself
  EXPECT_EQ(cl.ignore_sources[0].prefix, 8u);
  EXPECT_FALSE(cl.decoy_ports);

  CommandLine set;
  // The window is given in seconds and kept in milliseconds, so 2.5 becomes 2500. An empty
  // --ignore-sources replaces the default network instead of adding to it.
  ASSERT_EQ(Parse({"--window", "2.5", "--ignore-sources", "", "--decoy-ports", "23,2323",
                   "--sensor", "s1"},
                  set, error),
            Outcome::kRun)
      << error;
  EXPECT_EQ(set.window_ms, 2500);
  EXPECT_TRUE(set.ignore_sources.empty());
  EXPECT_EQ(ExpandPorts(*set.decoy_ports), (std::vector<std::uint16_t>{23, 2323}));

  const std::vector<std::vector<std::string>> bad = {
      {"--window", "0.5"},     {"--window", "4000"},
      {"--ignore-ports", "x"}, {"--ignore-sources", "1.2.3.4/40"},
      {"--sensor", ""},        {"--group", "0"},
      {"--max-sources", "0"},  {"--out", ""},
      {"--unknown"},           {"--decoy-ports", "0"},
  };
  for (const auto& args : bad) {
    CommandLine c;
    error.clear();
    EXPECT_EQ(Parse(args, c, error), Outcome::kError) << args[0];
    EXPECT_FALSE(error.empty());
    // The message has to fit on one line, whichever check refused the arguments.
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
  CommandLine help;
  EXPECT_EQ(Parse({"--help"}, help, error), Outcome::kHelp);
}

TEST(ScanOptions, DecoyPortsComeFromConfigIni) {
  // Position 26 on: each port followed by '-'; an entry past the last '-'
  // is not a port, and 65559 is port 23 (the low 16 bits).
  const std::string config = "consoleflag1 alarm 0 port 2323-23-65559-0-x-99";
  // Index 26 is the first digit of 2323. The entries give 2323, 23 and 65559 - 65536 = 23 again,
  // which is folded into one; 0 and x yield no port, and 99 has no '-' after it.
  EXPECT_EQ(DecoyPortsFromConfig(config), (std::vector<std::uint16_t>{23, 2323}));
  EXPECT_TRUE(DecoyPortsFromConfig("").empty());
}

TEST(ScanOptions, SetElementsAreBuiltFromNumbersOnly) {
  // 6001 already lies within 6000-6002, so it adds no element. The single host is written with an
  // explicit /32.
  std::string script = FormatSetElements({23, 2323}, *ParsePortList("113,6000-6002,6001"),
                                         *ParseCidrList("192.0.2.0/24,203.0.113.7"));
  EXPECT_EQ(script,
            "add element inet varnholt_scan decoy_ports { 23, 2323 }\n"
            "add element inet varnholt_scan ignore_ports { 113, 6000-6002 }\n"
            "add element inet varnholt_scan ignore_sources { 192.0.2.0/24, 203.0.113.7/32 }\n");
  // An empty list produces no line at all, so three empty lists give an empty script.
  EXPECT_EQ(FormatSetElements({}, {}, {}), "");
}

}  // namespace
}  // namespace varnholt::scan
