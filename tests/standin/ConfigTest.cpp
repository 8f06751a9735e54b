// Parameter file reads of the stand-in host library on a real INI file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "NVRegionControl.h"
#include "ProfileRules.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own, named from the steady clock, and a path_ in it that Write
// and WriteRaw fill and then select with NVR_SetParameterFile. Lookups carry no file name: they
// read whatever was selected last, so a test writes first and asks afterwards. TearDown clears the
// selection before it deletes the folder, so the next test does not start on a file that is gone.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("nvr-config-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(folder_);
    path_ = (folder_ / "Nerovis.INI").string();
  }
  void TearDown() override {
    NVR_SetParameterFile("");
    // The overload with an error code does not throw on a file system error, so a folder that
    // cannot be removed does not fail the test.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  // Writes the file (CRLF line ends, as a Windows editor leaves them) and selects it.
  void Write(const std::string &text) {
    // Binary mode matters on Windows: text mode would expand the '\n' once more and "A=1\n" would
    // end in CR CR LF instead of CR LF.
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    for (char c : text) {
      if (c == '\n') out << '\r';
      out << c;
    }
    // Closing flushes the stream; a lookup made while text is still buffered could find a short
    // file.
    out.close();
    NVR_SetParameterFile(path_.c_str());
  }
  // Writes the bytes as they are and selects the file.
  void WriteRaw(std::string_view text) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    // The explicit size keeps NUL bytes, which several rows of the rule table hold.
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    NVR_SetParameterFile(path_.c_str());
  }
  // Copies the answer into a std::string, because the library's pointer holds only until the same
  // thread's next call. Two answers can then be compared or kept.
  static std::string Str(const char *section, const char *key, const char *deflt = "dflt") {
    return GetConfigString(section, key, deflt);
  }
  fs::path folder_;
  std::string path_;
};

TEST_F(ConfigTest, SectionsAndKeysMatchWhateverTheirCase) {
  // The blanks around "Delay = 50 " belong to neither name nor value, and "ORVANTE.Line1" is one
  // whole section name, dot included.
  Write("[ORVANTE]\nTraceLevel=255\n[ORVANTE.Line1]\nDelay = 50 \n[nvedit]\nDATA=C:\\Plant\n");
  EXPECT_EQ(Str("orvante", "tracelevel"), "255");
  EXPECT_EQ(Str("ORVANTE", "TRACELEVEL"), "255");
  EXPECT_EQ(Str("orvante.LINE1", "delay"), "50");
  EXPECT_EQ(Str("NVEDIT", "Data"), "C:\\Plant");
  EXPECT_EQ(GetConfigInt("Orvante.line1", "DELAY", 7), 50);
  // "Nerovis.INI" has 11 characters, so this points at the end of the path and leaves the folder,
  // which differs in each run, out of the comparison.
  EXPECT_STREQ(NVR_GetParameterFile() + std::strlen(NVR_GetParameterFile()) - 11, "Nerovis.INI");
}

TEST_F(ConfigTest, MissingSectionKeyOrFileGivesTheDefault) {
  Write("[ORVANTE]\nDelay=50\n");
  EXPECT_EQ(Str("ORVANTE", "TimeOut"), "dflt");
  EXPECT_EQ(Str("OTHER", "Delay"), "dflt");
  // A null default counts as empty text, while a null section or key below gives the default.
  EXPECT_EQ(Str("ORVANTE", "TimeOut", nullptr), "");
  EXPECT_EQ(GetConfigInt("ORVANTE", "TimeOut", 10000), 10000);
  EXPECT_EQ(Str(nullptr, "Delay"), "dflt");
  EXPECT_EQ(GetConfigInt("ORVANTE", nullptr, -3), -3);
  // ORVANTE.Delay was 50 in the file selected before, so getting the default here also shows that
  // nothing of that file is still used.
  NVR_SetParameterFile((folder_ / "absent.ini").string().c_str());
  EXPECT_EQ(Str("ORVANTE", "Delay"), "dflt");
  EXPECT_EQ(GetConfigInt("ORVANTE", "Delay", 20), 20);
}

TEST_F(ConfigTest, TextValuesAreTrimmedAndUnquoted) {
  // Blanks are trimmed before the quotes go, so those inside the pair survive. "Half" has no
  // closing quote and keeps its opening one.
  Write("[S]\nPlain=  some text  \nQuoted=\" padded \"\nEmpty=\nHalf=\"open\n");
  EXPECT_EQ(Str("S", "Plain"), "some text");
  EXPECT_EQ(Str("S", "Quoted"), " padded ");
  EXPECT_EQ(Str("S", "Empty"), "");
  EXPECT_EQ(Str("S", "Half"), "\"open");
}

TEST_F(ConfigTest, IntegersAreReadLikeTheWindowsProfileFunction) {
  struct Case {
    const char *text;
    int32_t expected;
  };
  // An empty value gives the default, 99, but a value with no leading number, such as "abc" or
  // "-", gives 0. No other row expects 99, so the default cannot pass for a number that was read.
  const Case cases[] = {{"42", 42},      {"-1", -1}, {" 42", 42}, {"+7", 7}, {"12abc", 12},
                        {"abc", 0},      {"", 99},   {"0", 0},    {"-", 0},  {"2147483647", 2147483647},
                        {"30000", 30000}};
  std::string text = "[ORVANTE]\n";
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    text += "K" + std::to_string(i) + "=" + cases[i].text + "\n";
  }
  Write(text);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    EXPECT_EQ(GetConfigInt("ORVANTE", ("K" + std::to_string(i)).c_str(), 99), cases[i].expected)
        << "\"" << cases[i].text << "\"";
  }
}

TEST_F(ConfigTest, LongValueComesBackWhole) {
  // Different first and last characters show a value cut or shifted at either end; "After" shows
  // that reading goes on correctly at the next line.
  std::string value(1500, 'v');
  value[0] = 'a';
  value[1499] = 'z';
  Write("[ORVANTE]\nLong=" + value + "\nAfter=1\n");
  EXPECT_EQ(Str("ORVANTE", "Long"), value);
  EXPECT_EQ(GetConfigInt("ORVANTE", "After", 0), 1);
}

TEST_F(ConfigTest, LinesTheProfileFunctionsSkipDoNotSpoilTheRest) {
  // "[broken" has no ']' and so starts no section: TimeOut still belongs to ORVANTE.
  Write("; comment\n[ORVANTE]\nno equals sign here\nDelay=50\n=nokey\ndelay=70\n[broken\nTimeOut=900\n");
  EXPECT_EQ(GetConfigInt("ORVANTE", "Delay", 0), 50);  // the first of two equal keys
  EXPECT_EQ(GetConfigInt("ORVANTE", "TimeOut", 0), 900);
}

TEST_F(ConfigTest, OnlyTheFirstOfTwoEqualSectionsCounts) {
  // [orvante] repeats [ORVANTE], so its TimeOut is not found and its Delay does not replace 50.
  // The sections between and after are still read.
  Write("[ORVANTE]\nDelay=50\n[NVEDIT]\nDATA=x\n[orvante]\nTimeOut=900\nDelay=70\n[Other]\nK=1\n");
  EXPECT_EQ(GetConfigInt("ORVANTE", "Delay", 0), 50);
  EXPECT_EQ(GetConfigInt("ORVANTE", "TimeOut", 0), 0);
  EXPECT_EQ(GetConfigInt("Other", "K", 0), 1);
  EXPECT_EQ(Str("NVEDIT", "DATA"), "x");
}

// Each file is a new one (the profile functions may keep a file they read
// while its time stamp stays the same).
TEST_F(ConfigTest, EveryReadingRuleOfTheTable) {
  int n = 0;
  for (const profilerules::Case &c : profilerules::kCases) {
    // n is raised here, so the messages below use n - 1 for the row just written.
    path_ = (folder_ / ("rule" + std::to_string(n++) + ".ini")).string();
    WriteRaw(c.text);
    EXPECT_EQ(Str(c.section, c.key, c.deflt), c.expectedText)
        << "case " << n - 1 << ": " << c.section << "." << c.key;
    EXPECT_EQ(GetConfigInt(c.section, c.key, profilerules::kIntDefault), c.expectedInt)
        << "case " << n - 1 << ": " << c.section << "." << c.key;
  }
}

// Thousands of lines that are no section and no key=value pair, between the
// keys, in a repeated section and at the end, are read in one pass.
TEST_F(ConfigTest, ThousandsOfUnreadableLinesAreReadInOnePass) {
  const char *const kUnreadable[] = {"no equals sign here", "[broken", "=nokey", "; comment", "[", "  \t "};
  std::string text = "[ORVANTE]\n";
  const int kKeys = 60, kLinesBetween = 100;
  for (int k = 0; k < kKeys; ++k) {
    // 60 keys with 100 filler lines before each make 6000 lines ahead of the repeated section.
    for (int i = 0; i < kLinesBetween; ++i)
      text += std::string(kUnreadable[i % 6]) + std::to_string(i) + "\n";
    text += "K" + std::to_string(k) + "=" + std::to_string(k * 7) + "\n";
    // Differs from the key above only in case, so it is a duplicate and the first value must
    // stand.
    text += "k" + std::to_string(k) + "=shadowed\n";
  }
  // K0 must stay 0 in spite of the 999 here, and Late must stay unseen, because this is the second
  // section of that name.
  text += "[orvante]\nK0=999\nLate=1\n[ORVANTE.P1]\nDelay=5\n";
  for (int i = 0; i < 2000; ++i) text += std::string(kUnreadable[i % 6]) + "\n";
  WriteRaw(text);
  for (int k = 0; k < kKeys; ++k)
    EXPECT_EQ(GetConfigInt("ORVANTE", ("K" + std::to_string(k)).c_str(), -1), k * 7) << k;
  EXPECT_EQ(GetConfigInt("ORVANTE", "Late", -1), -1);
  EXPECT_EQ(GetConfigInt("ORVANTE.P1", "Delay", -1), 5);
  // The line is in the file, but a key without '=' gives the default.
  EXPECT_EQ(Str("ORVANTE", "no equals sign here0"), "dflt");
}

TEST_F(ConfigTest, RewrittenFileIsReadAgain) {
  Write("[ORVANTE]\nDelay=50\n");
  // This lookup comes before the rewrite on purpose: only a file that has been read once can show
  // whether the change is noticed.
  EXPECT_EQ(GetConfigInt("ORVANTE", "Delay", 0), 50);
  // Same size, so only the content and the modification time tell it apart.
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << "[ORVANTE]\r\nDelay=60\r\n";
  // Two seconds are more than the step of a coarse file clock, so both writes cannot end up with
  // the same time stamp.
  fs::last_write_time(path_, fs::last_write_time(path_) + std::chrono::seconds(2));
  EXPECT_EQ(GetConfigInt("ORVANTE", "Delay", 0), 60);
  Write("[ORVANTE]\nTimeOut=500\n");
  EXPECT_EQ(GetConfigInt("ORVANTE", "Delay", 0), 0);
  EXPECT_EQ(GetConfigInt("ORVANTE", "TimeOut", 0), 500);
}

TEST_F(ConfigTest, StringStaysValidUntilTheSameThreadsNextCall) {
  Write("[S]\nA=first\nB=second\n");
  // The raw pointer is kept instead of using Str, since how long it stays valid is what is tested.
  const char *a = GetConfigString("S", "A", "");
  std::string other;
  // The other thread copies its answer before it ends, and join makes reading "other" afterwards
  // free of a race. A result buffer shared by all threads would leave "second" behind a.
  std::thread([&] { other = GetConfigString("S", "B", ""); }).join();
  EXPECT_STREQ(a, "first");
  EXPECT_EQ(other, "second");
}

}  // namespace
