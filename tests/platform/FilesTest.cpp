// Folders, file sizes and the text-mode append file, on paths written with
// backslashes as the host writes them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "Platform.h"

namespace {

namespace fs = std::filesystem;

// Takes the path by value and changes that copy, so the caller's string keeps its slashes.
std::string Backslashed(std::string path) {
  for (char &c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

class FilesTest : public ::testing::Test {
 protected:
  // Runs before each test, giving it an empty folder of its own; the test's name in the path tells
  // whose folder was left behind if a run is cut short.
  void SetUp() override {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Unique across test programs that run at the same time.
    root_ = fs::temp_directory_path() /
            ("orvante-platform-" + std::to_string(std::random_device()()) + "-" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail a test that has passed.
    fs::remove_all(root_, ignored);
  }

  // The path of `name` inside the test folder, with backslashes only.
  std::string HostPath(const std::string &name) const { return Backslashed((root_ / name).string()); }
  // Reads in binary mode so that CR LF pairs reach the comparison unchanged on every platform. A
  // file that cannot be opened reads as an empty string.
  std::string Contents(const std::string &name) const {
    std::ifstream in(root_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path root_;
};

// False covers two cases: the folder is already there, or its parent is missing, since parents are
// not created along the way.
TEST_F(FilesTest, CreateFolderOnlyWhenMissing) {
  std::string folder = HostPath("new");
  EXPECT_TRUE(platform::CreateFolder(folder.c_str()));
  EXPECT_TRUE(fs::is_directory(root_ / "new")) << "backslashes map to the platform's separator";
  EXPECT_FALSE(platform::CreateFolder(folder.c_str()));
  EXPECT_FALSE(platform::CreateFolder(HostPath("missing/child").c_str()));
}

TEST_F(FilesTest, FileSizeOfMissingPresentAndFolder) {
  EXPECT_EQ(platform::FileSize(HostPath("none.txt").c_str()), -1);
  EXPECT_EQ(platform::FileSize(Backslashed(root_.string()).c_str()), -1) << "a folder is not a file";
  std::ofstream(root_ / "three.txt", std::ios::binary) << "abc";
  EXPECT_EQ(platform::FileSize(HostPath("three.txt").c_str()), 3);
}

TEST_F(FilesTest, LineFeedsBecomeCrLfAndPositionMatchesTheFile) {
  platform::TextAppendFile file;
  ASSERT_TRUE(file.Open(HostPath("out.log").c_str()));
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(file.Position(), 0);
  // The pieces cover an empty write, line feeds at the start of a write, and a line split over two
  // writes.
  const std::string pieces[] = {"first\n", "", "\n\nsecond", " part\n", "no end"};
  for (const std::string &piece : pieces) file.Write(piece.data(), piece.size());
  const std::string expected = "first\r\n\r\n\r\nsecond part\r\nno end";
  // Position counts the bytes after conversion: 26 characters with 4 line feeds make 30. It is
  // checked before Close, when some bytes may not have reached the file yet.
  EXPECT_EQ(file.Position(), static_cast<int64_t>(expected.size())) << "buffered bytes count";
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(Contents("out.log"), expected);
  // Position stays readable after Close and still gives the final size.
  EXPECT_EQ(file.Position(), platform::FileSize(HostPath("out.log").c_str()));
}

// The 5000 lines hold 48890 bytes and grow to 53890 with the added carriage returns.
TEST_F(FilesTest, WritesLargerThanTheBufferArriveWhole) {
  std::string text, expected;
  for (int i = 0; i < 5000; ++i) {
    std::string line = "line " + std::to_string(i);
    text += line + "\n";
    expected += line + "\r\n";
  }
  platform::TextAppendFile file;
  ASSERT_TRUE(file.Open(HostPath("big.log").c_str()));
  // Cutting at half the size ignores line ends, so the second write can go on in the middle of a
  // line.
  file.Write(text.data(), text.size() / 2);
  file.Write(text.data() + text.size() / 2, text.size() - text.size() / 2);
  EXPECT_EQ(file.Position(), static_cast<int64_t>(expected.size()));
  // The size on disk is compared while the file is still open, so it is Flush and not Close that
  // has to bring the bytes there.
  file.Flush();
  EXPECT_EQ(platform::FileSize(HostPath("big.log").c_str()), file.Position()) << "Flush writes everything";
  file.Close();
  EXPECT_EQ(Contents("big.log"), expected);
}

TEST_F(FilesTest, OpenAppendsToAnExistingFile) {
  std::ofstream(root_ / "old.log", std::ios::binary) << "old\r\n";
  platform::TextAppendFile file;
  ASSERT_TRUE(file.Open(HostPath("old.log").c_str()));
  // Position starts at the existing length, not at zero: "old" with CR LF is 5 bytes, and "new"
  // with its converted line end makes 10.
  EXPECT_EQ(file.Position(), 5);
  file.Write("new\n", 4);
  EXPECT_EQ(file.Position(), 10);
  file.Close();
  EXPECT_EQ(Contents("old.log"), "old\r\nnew\r\n");
}

// The inner block ends the file object's life without a Close, so the contents read afterwards
// depend on the destructor alone.
TEST_F(FilesTest, DestructorFlushesAndCloses) {
  {
    platform::TextAppendFile file;
    ASSERT_TRUE(file.Open(HostPath("scoped.log").c_str()));
    file.Write("kept\n", 5);
  }
  EXPECT_EQ(Contents("scoped.log"), "kept\r\n");
}

TEST_F(FilesTest, OpenInMissingFolderFails) {
  platform::TextAppendFile file;
  EXPECT_FALSE(file.Open(HostPath("missing/out.log").c_str()));
  EXPECT_FALSE(file.IsOpen());
  file.Write("dropped\n", 8);  // harmless while closed
  file.Flush();
  file.Close();
  // The failed Open must not have created the missing folder as a side effect.
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

}  // namespace
