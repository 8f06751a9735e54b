// The host program's reading of the parameter file: warnings about keys and
// values the driver does not take as meant, the trace mask, and the copy's settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "ParameterFile.h"

namespace {

struct WarningCase {
  std::string Lines;    // below "[ORVANTE]" on line 1
  int Line;             // 0: no warning at all
  std::string Warning;  // part of the warning
};

class ParameterWarning : public ::testing::TestWithParam<WarningCase> {};

TEST_P(ParameterWarning, NamesFileLineAndReason) {
  const WarningCase &c = GetParam();
  // The last argument stands for the ports of the tag list. With PLC1 as its one name,
  // [ORVANTE.PLC1] is a known section and [ORVANTE.PLC9] draws a warning.
  const std::vector<hostcli::Diagnostic> warnings =
      hostcli::CheckParameterFile("[ORVANTE]\n" + c.Lines, "Nerovis.INI", {"PLC1"});
  // Collects the text of the warnings so that a failed check prints what was really reported.
  std::string all;
  for (const hostcli::Diagnostic &d : warnings) all += d.Text() + "\n";
  // Cases without a warning must stop here, because the checks below insist on exactly one and
  // read warnings[0].
  if (c.Line == 0) {
    EXPECT_TRUE(warnings.empty()) << all;
    return;
  }
  // An ASSERT, not an EXPECT: with an empty vector the next lines would index past its end. The
  // exact count also shows that one mistake is not reported twice.
  ASSERT_EQ(warnings.size(), 1u) << all;
  // rfind with start position 0 can match at the very beginning or not at all, so this is a prefix
  // test. "TimeOut=5" must give a text that starts with "Nerovis.INI:2: warning: ".
  EXPECT_EQ(warnings[0].Text().rfind("Nerovis.INI:" + std::to_string(c.Line) + ": warning: ", 0), 0u) << all;
  EXPECT_NE(warnings[0].Text().find(c.Warning), std::string::npos) << all;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParameterWarning,
    ::testing::Values(
        // Keys the driver reads, with values it takes: no warning.
        WarningCase{
            "LocalAmsAddress=192.168.1.10.1.1\nTimeOut=2000\nDelay=20\nWatchTime=30000\n"
            "TraceLevel=1+8+32\nTraceToLogFile=1\nAMS5.20.41.118.1.1=192.168.1.20:48898\n"
            "LocalNetworkAddress=10.0.0.2\nLocalAmsAddress=1.2.3.4.5.6:32000\n; Dealy=1 is a comment\n"
            "ReconnectDelay=2000\nMaxWritesPerRequest=30\n",
            0, ""},
        WarningCase{"localamsaddress=\"192.168.1.10.1.1\"\n", 0, ""},
        WarningCase{"[ORVANTE.PLC1]\nReconnectDelay=500\nMaxWritesPerRequest=1\n", 0, ""},
        WarningCase{"ReconnectDelay=2s\n", 2, "'2s' is not a whole number: the driver reads 2"},
        WarningCase{"ReconectDelay=500\n", 2, "(did you mean ReconnectDelay?)"},
        // Misspelt keys: the nearest known key.
        WarningCase{"Dealy=20\n", 2, "key 'Dealy' is not read by the driver (did you mean Delay?)"},
        WarningCase{"TimeOutt=2000\n", 2, "(did you mean TimeOut?)"},
        WarningCase{"LocalAMSAdress=1.2.3.4.5.6\n", 2, "(did you mean LocalAmsAddress?)"},
        WarningCase{"Colour=blue\n", 2, "key 'Colour' is not read by the driver (see docs/parameters.md)"},
        // Values the driver does not take as meant.
        WarningCase{"LocalAmsAddress=10.9.9\n", 2, "'10.9.9' is not six numbers 0-255"},
        WarningCase{"LocalAmsAddress=1.2.3.4.5.300\n", 2, "is not six numbers"},
        WarningCase{"LocalAmsAddress=1.2.3.4.5.6:70000\n", 2, "is not six numbers"},
        WarningCase{"TimeOut=10s\n", 2, "'10s' is not a whole number: the driver reads 10"},
        WarningCase{"TimeOut=5\n", 2, "below 10 ms: the driver takes 10"},
        WarningCase{"Delay=fast\n", 2, "the driver reads 0"},
        WarningCase{"TraceLevel=1+eight\n", 2, "not numbers joined by '+'"},
        WarningCase{"LocalNetworkAddress=my-pc\n", 2, "not a dotted IPv4 address"},
        WarningCase{"AMS5.20.41.118.1.1=192.168.1.20:99999\n", 2,
                    "TCP port that is not a number from 1 to 65535"},
        WarningCase{"AMS5.20.41.118.1.1=:48898\n", 2, "without a host"},
        WarningCase{"AMS5.20.41.118.1.1=192.168.1.20:48898, plc-b:48899\n", 0, ""},
        WarningCase{"AMS5.20.41.118.1.1=192.168.1.20, plc-b:0\n", 2, "('plc-b:0')"},
        WarningCase{"AMS5.20.41.118.1.1=010.000.001.005 : 851\n", 0, ""},
        WarningCase{"AMS5.20.41.118.1.1=2001:4860:4860::8888\n", 2,
                    "IPv6 address, which the driver does not"},
        WarningCase{"AMS5.20.41.118.1.1=[::1]:851\n", 2, "is an IPv6 address"},
        WarningCase{"AMS5.20.41.118.1.1=10.0.1.5:-1\n", 2, "not a number from 1 to 65535 ('10.0.1.5:-1')"},
        WarningCase{"AMS5.20.41.118.1.1=10.0.1.5:65537\n", 2, "not a number from 1 to 65535"},
        WarningCase{"AMS5.20.41.118.1.1=10.0.1\n", 2, "numeric host that is not four decimal numbers"},
        WarningCase{"AMS5.20.41.118.1.1=0x0a.0.0.1:851\n", 2, "numeric host that is not four"},
        // Sections: driver-wide keys in a port's section, and ports the tag list lacks.
        WarningCase{"[ORVANTE.PLC1]\nWatchTime=1000\n", 3, "WatchTime is read from [ORVANTE] only"},
        WarningCase{"[ORVANTE.PLC1]\nTimeOut=1000\n", 0, ""},
        WarningCase{"[ORVANTE.PLC9]\nTimeOut=1000\n", 3, "the tag list defines no port named 'PLC9'"},
        // Other sections belong to the host.
        WarningCase{"[NVEDIT]\nDATA=x\nDealy=1\n", 0, ""}));

// The keys of the parameter reference (its driver-wide and per-port tables),
// in the order of the tables.
std::vector<std::string> DocumentedKeys() {
  std::ifstream in(std::string(ORVANTE_DOCS_DIR) + "/parameters.md");
  std::vector<std::string> keys;
  bool inKeyTable = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) inKeyTable = line.find(" keys") != std::string::npos;
    if (!inKeyTable || line.rfind("| `", 0) != 0) continue;
    const std::string key = line.substr(3, line.find('`', 3) - 3);
    if (key != "AMS<netid>") keys.push_back(key);
  }
  return keys;
}

// The reference and the check know the same keys: a documented key the check
// did not know would be reported as not read by the driver, and a key the check
// knows but the reference lacks is one a user cannot look up.
TEST(ParameterFile, TheReferenceAndTheCheckKnowTheSameKeys) {
  std::vector<std::string> documented = DocumentedKeys();
  ASSERT_GT(documented.size(), 20u);
  std::vector<std::string> known = hostcli::KnownKeys();
  std::sort(documented.begin(), documented.end());
  std::sort(known.begin(), known.end());
  EXPECT_EQ(documented, known);
  for (const std::string &key : documented) {
    const auto warnings = hostcli::CheckParameterFile("[ORVANTE]\n" + key + "=\n", "Nerovis.INI", {});
    for (const auto &w : warnings)
      EXPECT_EQ(w.Text().find("not read by the driver"), std::string::npos) << w.Text();
  }
}

// The comparison ignores case and the result has the spelling of the known key: "timeoutt" gives
// "TimeOut". Swapped, missing and extra letters are bridged, while a word that is close to no key
// gives an empty string instead of a poor guess.
TEST(ParameterFile, NearestKnownKeyIsCloseOrNothing) {
  EXPECT_EQ(hostcli::NearestKnownKey("Dealy"), "Delay");
  EXPECT_EQ(hostcli::NearestKnownKey("timeoutt"), "TimeOut");
  EXPECT_EQ(hostcli::NearestKnownKey("TraceLevl"), "TraceLevel");
  EXPECT_EQ(hostcli::NearestKnownKey("MaxReadPerRequest"), "MaxReadsPerRequest");
  EXPECT_EQ(hostcli::NearestKnownKey("Banana"), "");
}

// The terms are added, not combined bit by bit: "1+1" is 2, where an OR would give 1. An empty
// text gives the default 15, text without a number gives 0, and "-1" gives 31 set bits with the
// top one clear. Blanks around a number do no harm, as " 8 + 32" is 40.
TEST(ParameterFile, TraceMaskIsTheDriversSum) {
  const struct {
    const char *Text;
    uint32_t Mask;
  } cases[] = {{"", 15},   {"1+2+4", 7}, {"-1", 0x7FFFFFFFu}, {"1+1", 2},
               {"abc", 0}, {"57", 57},   {" 8 + 32", 40}};
  for (const auto &c : cases) EXPECT_EQ(hostcli::TraceMaskOf(c.Text), c.Mask) << c.Text;
}

TEST(ParameterFile, WithSettingReplacesOrAddsInItsSection) {
  const std::string ini =
      "[ORVANTE]\nTraceLevel=8\n[ORVANTE.PLC1]\nTimeOut=5\ntracelevel=1\n[Other]\nTraceLevel=3\n";
  // Key and section names match in any case, so the old "tracelevel=1" goes and the new line
  // stands directly below the section header in the caller's spelling. The same key in [ORVANTE]
  // and [Other] has to stay as it was.
  const std::string out = hostcli::WithSetting(ini, "ORVANTE.PLC1", "TraceLevel", "191");
  EXPECT_EQ(out,
            "[ORVANTE]\nTraceLevel=8\n[ORVANTE.PLC1]\nTraceLevel=191\nTimeOut=5\n[Other]\nTraceLevel=3\n");
  // A section that does not exist yet is appended after a blank line, with its name written as the
  // caller gave it.
  EXPECT_EQ(hostcli::WithSetting("[ORVANTE]\n", "orvante.PLC2", "TraceLevel", "1"),
            "[ORVANTE]\n\n[orvante.PLC2]\nTraceLevel=1\n");
}

}  // namespace
