// Tests of the configuration file parser on real files and directories,
// through a small table of its own. Messages are checked on standard error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "kvrcommon/codes.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/str.h"
#include "kvrconf/cfg.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The table ties parameter names to the fixture's own variables, so a test writes a file, parses
// it and looks at the members. List entries are appended to list_, which therefore has to be
// initialised before the first parse. Tests that need a mandatory parameter change table_[4], the
// "Required" row.
class CfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvr_strarr_init(&list_);
  }
  void TearDown() override {
    kvr_strarr_free(list_);
    kvr_free(text_);
    kvr_free(required_);
  }

  // Replaces a file of the same name and creates missing parent directories. Binary mode keeps
  // carriage returns and zero bytes as given, and the temporary stream is closed at the end of its
  // statement, so the parser sees the whole text.
  std::string write(const std::string &name, const std::string &text) {
    fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Parses `path` as the caller's file; the captured standard error lands in err_.
  int parse(const std::string &path, int optional = CFG_MUST_EXIST, int strict = CFG_UNKNOWN_FATAL) {
    testing::internal::CaptureStderr();
    // The inner function is called because it returns its status; parse_cfg_file ends the process
    // on a fatal error.
    int rc = __parse_cfg_file(path.c_str(), table_, 0, optional, strict);
    err_ = testing::internal::GetCapturedStderr();
    return rc;
  }
  std::vector<std::string> list() const {
    std::vector<std::string> out;
    for (char **e = list_; *e != nullptr; e++) out.emplace_back(*e);
    return out;
  }
  void expect_error(const std::string &message) { EXPECT_NE(err_.find(message), std::string::npos) << err_; }

  temp_dir tmp_;
  // Refers into tmp_, so it must stay declared after it: members are initialised in declaration
  // order.
  const fs::path &dir_ = tmp_.path();
  std::string err_;
  int number_ = 5, size_ = 0;
  char *text_ = nullptr, *required_ = nullptr;
  char **list_ = nullptr;
  // The last two columns are the smallest and largest value allowed. In the "Size" row both are 0
  // and set no limit, as 10240 is accepted there. The null row ends the table.
  cfg_line table_[6] = {
      {"Number", &number_, CFG_TYPE_INTEGER, CFG_OPTIONAL, 1, 100},
      {"Size", &size_, CFG_TYPE_INTEGER, CFG_OPTIONAL, 0, 0},
      {"Text", &text_, CFG_TYPE_TEXT, CFG_OPTIONAL, 0, 0},
      {"List", &list_, CFG_TYPE_TEXT_LIST, CFG_OPTIONAL, 0, 0},
      {"Required", &required_, CFG_TYPE_TEXT, CFG_OPTIONAL, 0, 0},
      {nullptr, nullptr, 0, 0, 0, 0},
  };
};

TEST_F(CfgTest, LineRules) {
  // Blanks around the name and the value are dropped, a carriage return included, but those inside
  // the value stay. The first '=' separates the two, so later ones belong to the value, and a zero
  // byte ends it. An empty value is stored as an empty string, not as null.
  struct Case {
    std::string line;
    const char *value;
  };
  const Case cases[] = {
      {"Text=plain", "plain"},
      {"  \tText \t= \t spaced  value \t\r", "spaced  value"},
      {"Text=a # not a comment", "a # not a comment"},
      {"Text=x=y=z", "x=y=z"},
      {"Text=", ""},
      {std::string("Text=ab\0cd", 10), "ab"},
  };
  for (const Case &c : cases) {
    std::string path = write("t.conf", "   \n  # comment\n#Text=no\n" + c.line + "\n");
    ASSERT_EQ(parse(path), SUCCEED) << err_;
    ASSERT_NE(text_, nullptr);
    EXPECT_STREQ(text_, c.value) << c.line;
  }
}

TEST_F(CfgTest, IntegerValues) {
  // K, M and G multiply by powers of 1024, so 10K is 10240, and only upper case is accepted. 2G is
  // one more than an int can hold and is stored as 2147483647, while 3G is refused. 17179869184T
  // is 2^34 times 2^40, which would wrap to 0 in 64 bits and must be refused instead. The stored
  // column is not checked for refused values.
  struct Case {
    const char *row, *value;
    bool accepted;
    int stored;
  };
  const Case cases[] = {
      {"Number", "1", true, 1},
      {"Number", "100", true, 100},
      {"Number", "0", false, 0},
      {"Number", "101", false, 0},
      {"Number", "", false, 0},
      {"Number", "-1", false, 0},
      {"Size", "10K", true, 10240},
      {"Size", "2G", true, 2147483647},
      {"Size", "1M", true, 1048576},
      {"Size", "10k", false, 0},
      {"Size", "K", false, 0},
      {"Size", "3G", false, 0},
      {"Size", "1000000000000000000000000000000", false, 0},
      {"Size", "17179869184T", false, 0},
  };
  for (const Case &c : cases) {
    std::string path = write("i.conf", "# first\n\n" + std::string(c.row) + "=" + c.value + "\n");
    int rc = parse(path);
    if (c.accepted) {
      EXPECT_EQ(rc, SUCCEED) << c.value << err_;
      EXPECT_EQ(std::string(c.row) == "Number" ? number_ : size_, c.stored) << c.value;
    } else {
      EXPECT_EQ(rc, CFG_FATAL) << c.value;
      expect_error("wrong value of [" + std::string(c.row) + "] in config file [" + path + "], line 3");
    }
  }
}

TEST_F(CfgTest, RepeatedParameters) {
  std::string path = write("r.conf", "Number=7\nText=a\nList=one\nNumber=9\nText=b\nList=two\n");
  ASSERT_EQ(parse(path), SUCCEED);
  EXPECT_EQ(number_, 9);
  EXPECT_STREQ(text_, "b");
  // A repeated number or text replaces the earlier value, while a list keeps every entry in file
  // order.
  EXPECT_EQ(list(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(CfgTest, LineRefusalsNameFileAndLine) {
  // %F stands for the path of the file, which is only known once the temporary directory exists.
  // Parameter names are case-sensitive, so "number" is unknown, and a line starting with '=' has
  // an empty name rather than a wrong form.
  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      {"# c\nnumber=5\n", "unknown parameter [number] in config file [%F], line 2"},
      {"\n\nNoEquals here\n", "invalid entry [NoEquals here] (not following \"parameter=value\" notation) in config "
                              "file [%F], line 3"},
      {"\x01\x02\xfe\xff\n", "invalid entry [\x01\x02\xfe\xff] (not following"},
      {"=value\n", "unknown parameter [] in config file [%F], line 1"},
      // A line longer than the buffer arrives in pieces; the second piece
      // has no '=' and is refused as line 2.
      {"Text=" + std::string(3000, 'v') + "\n", "(not following \"parameter=value\" notation) in config file [%F], "
                                                 "line 2"},
  };
  for (const Case &c : cases) {
    std::string path = write("bad.conf", c.text);
    std::string message = c.message;
    if (size_t at = message.find("%F"); at != std::string::npos) message.replace(at, 2, path);
    EXPECT_EQ(parse(path), CFG_FATAL);
    expect_error(message);
  }
}

TEST_F(CfgTest, UnknownParameterIgnoredWhenNotStrict) {
  std::string path = write("u.conf", "Unknown=1\nnumber=3\nNumber=4\n");
  EXPECT_EQ(parse(path, CFG_MUST_EXIST, CFG_UNKNOWN_IGNORED), SUCCEED);
  // The lower-case "number=3" is skipped like any unknown name, and parsing carries on to the line
  // after it.
  EXPECT_EQ(number_, 4);
}

TEST_F(CfgTest, MissingFile) {
  std::string path = (dir_ / "absent.conf").string();
  // Makes the first parse stricter: when an optional file is absent, even the check for mandatory
  // parameters is left out.
  table_[4].mandatory = CFG_MANDATORY;
  EXPECT_EQ(parse(path, CFG_MAY_BE_MISSING), SUCCEED);
  EXPECT_EQ(err_, "");
  EXPECT_EQ(parse(path, CFG_MUST_EXIST), CFG_FATAL);
  expect_error("cannot open config file [" + path + "]: [2] No such file or directory");
}

TEST_F(CfgTest, MandatoryParameter) {
  table_[4].mandatory = CFG_MANDATORY;
  std::string path = write("m.conf", "Text=x\n");
  EXPECT_EQ(parse(path), CFG_FATAL);
  expect_error("missing mandatory parameter [Required] in config file [" + path + "]");
  path = write("m.conf", "Required=x\n");
  EXPECT_EQ(parse(path), SUCCEED);
}

TEST_F(CfgTest, IncludeDirectoryReadsItsRegularFiles) {
  write("inc/a.conf", "List=a\n");
  write("inc/b.conf", "List=b\n");
  write("inc/sub/c.conf", "List=sub\n");
  fs::create_symlink(dir_ / "nowhere", dir_ / "inc" / "dangling");
  // Opening a FIFO for reading blocks until a writer appears, so a parser that did not skip it
  // would hang here.
  ASSERT_EQ(mkfifo((dir_ / "inc" / "fifo").c_str(), 0600), 0);
  std::vector<std::string> expected;
  // Directory order is unspecified, so the expected entries are collected in the order the
  // directory yields them instead of being assumed sorted. This works because each file's List
  // value equals its name without the extension.
  for (const fs::directory_entry &e : fs::directory_iterator(dir_ / "inc"))
    if (e.is_regular_file() && !e.is_symlink()) expected.push_back(e.path().stem().string());
  std::string path = write("main.conf", "List=first\nInclude=" + (dir_ / "inc").string() + "\nList=last\n");
  ASSERT_EQ(parse(path), SUCCEED) << err_;
  // The included entries must stand between these two, because an Include is carried out at its
  // own line and not after the file.
  expected.insert(expected.begin(), "first");
  expected.push_back("last");
  EXPECT_EQ(list(), expected);
}

TEST_F(CfgTest, IncludedTextIsOverriddenByLaterLines) {
  std::string inc = write("inc.conf", "Text=included\nNumber=50\n");
  std::string path = write("main.conf", "Text=early\nInclude = " + inc + "\nText=late\n");
  ASSERT_EQ(parse(path), SUCCEED);
  EXPECT_STREQ(text_, "late");
  // The main file never sets Number, so the included value stays, whereas Text is replaced by the
  // line after the Include.
  EXPECT_EQ(number_, 50);
}

TEST_F(CfgTest, SelfIncludeStopsAtTenLevels) {
  std::string path = (dir_ / "self.conf").string();
  write("self.conf", "List=level\nInclude=" + path + "\nList=after\n");
  EXPECT_EQ(parse(path), FAIL);
  // Each level adds "level" before it includes itself again. The failure at the limit then travels
  // back through all of them, so no "after" is ever added.
  EXPECT_EQ(list(), std::vector<std::string>(CFG_MAX_INCLUDE_LEVEL, "level"));
  // The first full message and the last "Recursion" share one position, so it was printed just
  // once. Both searches would also agree if nothing was found, which is why the next check is
  // needed.
  EXPECT_EQ(err_.find("Recursion detected! Skipped processing of '" + path + "'."), err_.rfind("Recursion"));
  expect_error("Recursion detected! Skipped processing of '" + path + "'.");
}

TEST_F(CfgTest, FailedIncludeStopsEveryIncludingFile) {
  std::string missing = (dir_ / "missing.conf").string();
  struct Case {
    std::string include, message;
  };
  const Case cases[] = {
      {missing, missing + ": [2] No such file or directory\n\n"},
      {"", ": [2] No such file or directory\n\n"},
  };
  for (const Case &c : cases) {
    // The parser appends, so without a new list the second case would also hold the entries of the
    // first.
    kvr_strarr_free(list_);
    kvr_strarr_init(&list_);
    std::string mid = write("mid.conf", "List=mid\nInclude=" + c.include + "\nList=mid-after\n");
    std::string path = write("main.conf", "List=main\nInclude=" + mid + "\nList=main-after\n");
    EXPECT_EQ(parse(path), FAIL);
    // Both files had added their first entry when the innermost include failed, and neither goes
    // on to its last line. An empty Include value fails the same way as a missing file.
    EXPECT_EQ(list(), (std::vector<std::string>{"main", "mid"}));
    expect_error(c.message);
  }
}

TEST_F(CfgTest, FatalErrorInIncludedFileEndsWithStatusOne) {
  std::string inc = write("inc.conf", "Number=1000\n");
  std::string path = write("main.conf", "Include=" + inc + "\n");
  // The call runs in a child process, since it is expected to exit. The message is matched as a
  // regular expression, so the brackets are escaped.
  EXPECT_EXIT(parse_cfg_file(path.c_str(), table_, CFG_MUST_EXIST, CFG_UNKNOWN_FATAL),
              testing::ExitedWithCode(1), "wrong value of \\[Number\\] in config file \\[" + inc + "\\], line 1");
}

TEST_F(CfgTest, NullFileRunsOnlyTheMandatoryCheck) {
  testing::internal::CaptureStderr();
  // Without a file no values are read and the defaults stay. Unlike an optional file that is
  // absent, a null path still has its mandatory parameters checked, so the second call fails on
  // "Required".
  EXPECT_EQ(__parse_cfg_file(nullptr, table_, 0, CFG_MUST_EXIST, CFG_UNKNOWN_FATAL), SUCCEED);
  table_[4].mandatory = CFG_MANDATORY;
  EXPECT_EQ(__parse_cfg_file(nullptr, table_, 0, CFG_MUST_EXIST, CFG_UNKNOWN_FATAL), CFG_FATAL);
  testing::internal::GetCapturedStderr();
}

}  // namespace
