/*
 * Checks the tag list parser with good lists, with single mistakes and with files that cannot be
 * read. Text goes through ParseTagList, or through LoadTagList when it comes from a file; the
 * result is a filled TagList or a list of diagnostics with file, line and reason. The mistake
 * cases share a preamble that defines a board, a port and a unit, so that each case can
 * concentrate on one faulty statement. The last tests call ReadTextFile directly for the reasons
 * it gives when a file cannot be opened.
 */
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "TagList.h"

using hostcli::Diagnostic;
using hostcli::TagList;

namespace {

// Holds no tag on purpose: a list without one is itself a mistake, which the last case of the
// table below uses by appending nothing.
const std::string kPreamble =
    "board B1\n"
    "port P1 options=\"AMS5.20.41.118.1.1\"\n"
    "unit U1 port=P1 address=851\n";  // lines 1 to 3; a case's text starts on line 4

TEST(TagList, ExampleFileParses) {
  TagList list;
  std::vector<Diagnostic> errors;
  // ORVANTE_EXAMPLES_DIR must be a string literal, since it is joined with the file name at
  // compile time. The expected values below are those of the example file, so a change there has
  // to be repeated here.
  ASSERT_TRUE(hostcli::LoadTagList(ORVANTE_EXAMPLES_DIR "/tags.txt", &list, &errors))
      << (errors.empty() ? "" : errors[0].Text());
  // The sizes are asserted before element 0 is used, because indexing an empty vector is
  // undefined.
  ASSERT_EQ(list.Boards.size(), 1u);
  ASSERT_EQ(list.Ports.size(), 1u);
  EXPECT_EQ(list.Ports[0].Options, "AMS5.20.41.118.1.1");
  EXPECT_EQ(list.Ports[0].Board, "ORVANTE1");
  ASSERT_EQ(list.Units.size(), 1u);
  EXPECT_EQ(list.Units[0].Address, "851");

  // FindTag gives a position in Tags; the cast turns it into the index type of the vector.
  const hostcli::TagDef &version = list.Tags[static_cast<size_t>(list.FindTag("version"))];
  EXPECT_EQ(version.UnitType, hostcli::kDeviceVersionType);
  EXPECT_EQ(version.RawType, 7);
  EXPECT_EQ(version.PeriodMs, 5000u);
  const hostcli::TagDef &triangle = list.Tags[static_cast<size_t>(list.FindTag("Triangle"))];
  EXPECT_EQ(triangle.UnitType, 8);
  EXPECT_EQ(triangle.Address, 1);
  EXPECT_EQ(triangle.BitWidth, 16);
  EXPECT_EQ(triangle.RawType, hostcli::kRawSigned);
  EXPECT_EQ(triangle.PeriodMs, 250u);
  const hostcli::TagDef &lamp = list.Tags[static_cast<size_t>(list.FindTag("Lamp"))];
  EXPECT_TRUE(lamp.Read && lamp.Write);
  EXPECT_EQ(lamp.BitWidth, 1);
  const hostcli::TagDef &bits = list.Tags[static_cast<size_t>(list.FindTag("WalkBits"))];
  EXPECT_EQ(bits.Count, 8);
  EXPECT_EQ(bits.RawType, hostcli::kRawUnsigned);
}

// References can be resolved only after the last line has been read, since the tag comes before
// its unit and the unit before its port. Names match in any case: "port=p" finds "port P".
TEST(TagList, DefaultsAndForwardReferences) {
  TagList list;
  std::vector<Diagnostic> errors;
  // The tag names its unit before the unit is defined; the board is implied.
  ASSERT_TRUE(
      hostcli::ParseTagList("tag T unit=U type=9 address=4 count=12 write # a text\n"
                            "unit U port=p address=801\n"
                            "port P options=ams1.2.3.4.5.6\n"
                            "board Only\n",
                            "t.txt", &list, &errors))
      << errors[0].Text();
  // The port names no board, so it gets the one board of the list, although that is defined on the
  // last line.
  EXPECT_EQ(list.Ports[0].Board, "Only");
  const hostcli::TagDef &t = list.Tags[0];
  // The tag gives neither width nor raw. For type 9 the parser fills in 8 bits and text, so
  // count=12 means twelve characters.
  EXPECT_EQ(t.BitWidth, 8);
  EXPECT_EQ(t.Count, 12);
  EXPECT_EQ(t.RawType, hostcli::kRawText);
  EXPECT_FALSE(t.Read);
  EXPECT_TRUE(t.Write);
}

struct MistakeCase {
  std::string Text;  // appended after the preamble (line 4 on)
  // 0 stands for a mistake of the list as a whole, which is printed without a line number.
  int Line;
  std::string Reason;  // part of the reason
};

class TagListMistake : public ::testing::TestWithParam<MistakeCase> {};

TEST_P(TagListMistake, IsReportedWithItsLine) {
  const MistakeCase &c = GetParam();
  TagList list;
  std::vector<Diagnostic> errors;
  EXPECT_FALSE(hostcli::ParseTagList(kPreamble + c.Text, "tags.txt", &list, &errors));
  std::string all;
  // One matching diagnostic is enough and others may stand beside it. A refused tag, for example,
  // also leaves the list empty and so brings "no tag is defined" as well.
  bool found = false;
  for (const Diagnostic &d : errors) {
    all += d.Text() + "\n";
    found = found ||
            (d.Line == c.Line && d.Text().find(c.Reason) != std::string::npos &&
             d.Text().rfind(c.Line > 0 ? "tags.txt:" + std::to_string(c.Line) + ": " : "tags.txt: ", 0) == 0);
  }
  EXPECT_TRUE(found) << "wanted line " << c.Line << " '" << c.Reason << "', got:\n" << all;
}

const std::string kTag = "tag T unit=U1 type=8 address=0 width=16 read\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, TagListMistake,
    ::testing::Values(
        MistakeCase{"bogus X\n" + kTag, 4, "unknown statement 'bogus'"},
        MistakeCase{"tag\n" + kTag, 4, "tag needs a name"},
        MistakeCase{"tag T unit=U1 type=8 address=0 width=16 read colour=red\n", 4,
                    "unknown setting 'colour'"},
        MistakeCase{"tag T unit=U1 type=8 address=0 width=16 read fast\n", 4, "unknown word 'fast'"},
        MistakeCase{"tag T unit=U1 type=8 width=16 read\n", 4, "needs address="},
        MistakeCase{"tag T unit=U1 type=8 address=0 read\n", 4, "needs width="},
        MistakeCase{"tag T unit=U1 type=8 address=0 address=1 width=16 read\n", 4,
                    "'address' is given twice"},
        MistakeCase{"tag T unit=U1 type=eight address=0 width=16 read\n", 4, "type must be a number"},
        MistakeCase{"tag T unit=U1 type=12 address=0 width=16 read\n", 4, "type 12 does not exist"},
        MistakeCase{"tag T unit=U1 type=8 address=-1 width=16 read\n", 4, "address must be a number from 0"},
        MistakeCase{"tag T unit=U1 type=8 address=0 width=65 read\n", 4, "width must be 1 to 64"},
        MistakeCase{"tag T unit=U1 type=8 address=0 width=16 raw=float read\n", 4, "raw must be"},
        MistakeCase{"tag T unit=U1 type=8 address=0 width=16 read period=fast\n", 4, "period must be a time"},
        MistakeCase{"tag T unit=U1 type=8 address=0 width=16 read period=5ms\n", 4, "at least 10ms"},
        MistakeCase{"tag T unit=U1 type=8 address=0 width=16 write period=1s\n", 4, "is not read"},
        MistakeCase{"tag T unit=U1 type=8 address=0 width=16\n", 4, "needs the word read, write or both"},
        MistakeCase{"tag T unit=U1 type=8 address=0 width=32 count=65 read\n", 4, "260 bytes"},
        MistakeCase{"tag T unit=U1 type=8 address=0 width=1 count=3 write\n", 4,
                    "a write is one bit or whole"},
        MistakeCase{"tag T unit=U1 type=0x11000000 address=0 write\n", 4, "cannot be written"},
        MistakeCase{kTag + "tag t unit=U1 type=8 address=2 width=16 read\n", 5, "already defined on line 4"},
        MistakeCase{"tag T unit=U9 type=8 address=0 width=16 read\n", 4,
                    "unit 'U9' of tag 'T' is not defined"},
        MistakeCase{"unit U2 port=P9 address=852\n" + kTag, 4, "port 'P9' of unit 'U2' is not defined"},
        MistakeCase{"port P2 board=B9 options=\"AMS1.1.1.1.1.1\"\n" + kTag, 4, "board 'B9'"},
        MistakeCase{"port P2\n" + kTag, 4, "needs options="},
        MistakeCase{"port P2345678901234567890123456789012 options=AMS1.1.1.1.1.1\n" + kTag, 4,
                    "longer than 31 characters"},
        MistakeCase{"board B2\n" + kTag, 4, "one board only"},
        MistakeCase{"unit U2 port=P1 address=\"\"\n" + kTag, 4, "needs an address"},
        // A unit's address is its ADS port: digits only, 0 to 65535.
        MistakeCase{"unit U2 port=P1 address=70000\n" + kTag, 4, "a number from 0 to 65535"},
        MistakeCase{"unit U2 port=P1 address=65536\n" + kTag, 4, "not '65536'"},
        MistakeCase{"unit U2 port=P1 address=-1\n" + kTag, 4, "not '-1'"},
        MistakeCase{"unit U2 port=P1 address=+851\n" + kTag, 4, "not '+851'"},
        MistakeCase{"unit U2 port=P1 address=851a\n" + kTag, 4, "not '851a'"},
        MistakeCase{"unit U2 port=P1 address=0x353\n" + kTag, 4, "not '0x353'"},
        MistakeCase{"unit U2 port=P1 address=0000070000\n" + kTag, 4, "digits only"},
        MistakeCase{"port P2 options=\"AMS1.1.1.1.1.1\n" + kTag, 4, "no closing quote"},
        MistakeCase{"port P2 \"options\"=x\n" + kTag, 4, "a quote must follow '='"},
        MistakeCase{"", 0, "no tag is defined"}));

// The parser goes on after a faulty line, so a user sees the mistakes of the whole file in one
// run.
TEST(TagList, EveryMistakeIsListed) {
  TagList list;
  std::vector<Diagnostic> errors;
  EXPECT_FALSE(hostcli::ParseTagList(kPreamble + "tag A unit=U1 type=8 address=0 width=99 read\n"
                                                 "tag B unit=U1 type=8 address=0 width=16 read period=1\n"
                                                 "frobnicate\n",
                                     "tags.txt", &list, &errors));
  // Three faulty lines give four diagnostics, in file order, with the one for the whole list at
  // the end.
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0].Line, 4);
  EXPECT_EQ(errors[1].Line, 5);
  EXPECT_EQ(errors[2].Line, 6);
  EXPECT_EQ(errors[3].Text(), "tags.txt: no tag is defined");  // both tags were refused
}

// When the file cannot be read there is nothing to parse, so the complaint about missing tags must
// not follow.
TEST(TagList, UnreadableFileIsOneDiagnostic) {
  TagList list;
  std::vector<Diagnostic> errors;
  EXPECT_FALSE(hostcli::LoadTagList("no/such/tags.txt", &list, &errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Text(), "no/such/tags.txt: cannot read the tag list: no such file");
}

TEST(TagList, UnitAddressesAtTheLimitsAreTaken) {
  // Leading zeros are allowed: "00851" counts as 851, whereas "0000070000" in the table above is
  // refused for its value. List and diagnostics are new in each round, so one address cannot
  // affect the next.
  for (const char *address : {"0", "851", "65535", "00851"}) {
    TagList list;
    std::vector<Diagnostic> errors;
    EXPECT_TRUE(hostcli::ParseTagList(
        "board B\nport P options=AMS1.2.3.4.1.1\nunit U port=P address=" + std::string(address) + "\n" +
            "tag T unit=U type=8 address=0 width=8 read\n",
        "t.txt", &list, &errors))
        << address << ": " << (errors.empty() ? "" : errors[0].Text());
  }
}

TEST(TagList, FileErrorsSayWhy) {
  std::string text, reason;
  EXPECT_FALSE(hostcli::ReadTextFile("no/such/file.txt", &text, &reason));
  EXPECT_EQ(reason, "no such file");
  // A folder needs a reason of its own, as some systems let a program open one and fail only when
  // it reads.
  EXPECT_FALSE(hostcli::ReadTextFile(".", &text, &reason));
  EXPECT_EQ(reason, "it is a folder, not a file");
}

#if !defined(_WIN32)
TEST(TagList, AFileWithoutReadPermissionSaysSo) {
  // An array and not a pointer to a literal, because mkstemp writes the unique name over the X
  // characters.
  char path[] = "/tmp/hostcli-noread-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the name is needed from here on; ReadTextFile opens the file itself.
  close(fd);
  chmod(path, 0);
  std::string text, reason;
  const bool read = hostcli::ReadTextFile(path, &text, &reason);
  // Removed before the result is looked at, so that the file is gone on the skip path too.
  unlink(path);
  // Root may read a file whatever its mode says, so the refusal cannot be provoked and the test is
  // skipped, not failed.
  if (read) GTEST_SKIP() << "running with the right to read any file (root)";
  EXPECT_EQ(reason, "permission denied");
}
#endif

}  // namespace
