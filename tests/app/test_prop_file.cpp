// The settings file: what counts as valid, what replaces an invalid one, how it is written.
#include <gtest/gtest.h>

#include <fstream>

#include "TQxPropFile.h"
#include "TestHelpers.h"

using namespace qx;

namespace {

// The terminator also follows the last line, so the unterminated case gets its content by cutting
// the final two characters, one "\r\n".
std::string Join(std::vector<std::string> lines, const std::string& eol) {
  std::string s;
  for (auto& l : lines) s += l + eol;
  return s;
}

}  // namespace

TEST(PropFile, ValidFilesLoadAndInvalidOnesAreReplacedByDefaults) {
  auto good = TQxPropFile::Defaults();
  // A valid load is compared with these lines and an invalid one with the defaults; -1 also shows
  // that a minus sign passes the number check.
  good[TQxPropFile::kRecDevice] = "-1";
  good[TQxPropFile::kPlayVolume] = "3500";
  // Cuts the tail or pads with "0", a valid number, so the line count is the only thing wrong: 29
  // or 31 instead of 30.
  auto withLines = [&](size_t n) {
    auto l = good;
    l.resize(n, "0");
    return l;
  };
  auto changed = [&](size_t line, const std::string& v) {
    auto l = good;
    l[line] = v;
    return l;
  };
  struct Case {
    const char* what;
    std::string content;
    bool valid;
  };
  const Case cases[] = {
      {"CR LF", Join(good, "\r\n"), true},
      {"LF", Join(good, "\n"), true},
      {"CR", Join(good, "\r"), true},
      {"last line unterminated", Join(good, "\r\n").substr(0, Join(good, "\r\n").size() - 2), true},
      {"29 lines", Join(withLines(29), "\r\n"), false},
      {"31 lines", Join(withLines(31), "\r\n"), false},
      {"header case", Join(changed(0, "quillmox110propfile"), "\r\n"), false},
      {"not a number", Join(changed(TQxPropFile::kBits, "x"), "\r\n"), false},
      {"leading zero", Join(changed(TQxPropFile::kStyle, "03"), "\r\n"), false},
      {"empty line", Join(changed(TQxPropFile::kBuffer, ""), "\r\n"), false},
      {"empty file", "", false},
  };
  qx::testing::TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir / "Quillmox110Properties";
    // The unnamed stream is closed at the end of this statement, so the content is on disk before
    // Load reads it. The path is the same for every case, and opening it truncates what a valid
    // case left there.
    std::ofstream(path, std::ios::binary) << c.content;
    std::vector<std::string> lines;
    EXPECT_EQ(TQxPropFile::Load(path, lines), c.valid) << c.what;
    EXPECT_EQ(lines, c.valid ? good : TQxPropFile::Defaults()) << c.what;
    EXPECT_EQ(std::filesystem::exists(path), c.valid) << c.what << ": an invalid file is deleted";
  }
  // Starts empty, so the 30 lines can only come from Load, which fills in lines even when it
  // returns false for a missing file.
  std::vector<std::string> lines;
  EXPECT_FALSE(TQxPropFile::Load(dir / "missing", lines));
  EXPECT_EQ(lines.size(), 30u);
}

TEST(PropFile, DefaultsAndWriting) {
  const auto d = TQxPropFile::Defaults();
  ASSERT_EQ(d.size(), 30u);
  EXPECT_EQ(d[0], "Quillmox110PropFile");
  EXPECT_EQ(d[1], "1");
  EXPECT_EQ(d[3], "1");
  EXPECT_EQ(d[4], "0");
  EXPECT_EQ(d[10], "2000");
  EXPECT_EQ(d[11], "2000");
  EXPECT_EQ(d[29], "0");

  qx::testing::TempDir dir;
  const std::string path = dir / "Quillmox110Properties";
  ASSERT_TRUE(TQxPropFile::Save(path, d));
  const auto bytes = qx::testing::ReadFile(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), Join(d, "\r\n"));
  // Without its folder nothing is written.
  EXPECT_FALSE(TQxPropFile::Save(dir / "nofolder/Quillmox110Properties", d));

  // The last argument, 1, overwrites a value that is already set, so the expected path does not
  // depend on the machine's own settings.
  setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);
  EXPECT_EQ(TQxPropFile::Path(), (dir.path / "QxRegistration" / "Quillmox110Properties").string());
}
