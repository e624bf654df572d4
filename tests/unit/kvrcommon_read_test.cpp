// Tests of line reading in the line-end encodings and of the conversion to
// UTF-8, on real files in a temporary directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "kvrcommon/mem.h"
#include "kvrcommon/owners.h"
#include "kvrcommon/read.h"
#include "temp_dir.h"

namespace {

using namespace std::string_literals;

// A file holding the given bytes, removed with its directory afterwards.
class TempFile {
 public:
  explicit TempFile(const std::string &bytes) : path_(dir_.file("file")) {
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  const char *path() const { return path_.c_str(); }

 private:
  temp_dir dir_;
  std::string path_;
};

// The lengths that successive kvr_read calls return, up to the first 0 or -1,
// each checked against the file position, and against the lines that a
// kvr_line_reader gives for the same file.
std::vector<ssize_t> line_lengths(const std::string &bytes, const char *encoding) {
  TempFile file(bytes);
  kvr_fd_owner fd{kvr_open_rdonly(file.path())}, second{kvr_open_rdonly(file.path())};
  kvr_line_reader reader(second.fd, encoding, 65536);
  std::vector<ssize_t> lengths;
  std::vector<char> buffer(65536);
  off_t pos = 0;
  for (;;) {
    ssize_t n = kvr_read(fd.fd, buffer.data(), buffer.size(), encoding);
    lengths.push_back(n);
    char *line = nullptr;
    EXPECT_EQ(reader.next(&line), n) << "line at " << pos;
    if (n <= 0) break;
    EXPECT_EQ(std::string(line, static_cast<size_t>(n)), std::string(buffer.data(), static_cast<size_t>(n)));
    pos += n;
    EXPECT_EQ(lseek(fd.fd, 0, SEEK_CUR), pos);
  }
  return lengths;
}

// `count` lines of `width` bytes plus CR LF, and the lengths they read as.
std::pair<std::string, std::vector<ssize_t>> many_lines(size_t count, size_t width) {
  std::string line = std::string(width, 'a') + "\r\n", bytes;
  std::vector<ssize_t> lengths(count, static_cast<ssize_t>(line.size()));
  for (size_t i = 0; i < count; i++) bytes += line;
  lengths.push_back(0);
  return {bytes, lengths};
}

TEST(KvrRead, LineEndsPerEncoding) {
  struct Case {
    std::string bytes;
    const char *encoding;
    std::vector<ssize_t> lengths;
  };
  const Case cases[] = {
      {"x\ny\nz\n", "", {2, 2, 2, 0}},
      {"a\r\nb", "", {3, 1, 0}},
      {"a\rb\r", "", {2, 2, 0}},
      {"\n\n", "", {1, 1, 0}},
      {"abc", "UNKNOWN-NAME", {3, 0}},
      {"a\0\n\0b"s, "UTF-16LE", {4, 0}},
      {"a\0\r\0\n\0b\0"s, "UTF-16", {6, 2, 0}},
      {"\xff\xfe" "a\0\n\0"s, "UNICODE", {6, 0}},
      {"\n" "a\n\0"s, "UTF-16LE", {4, 0}},
      {"\0a\0\n\0b"s, "UTF-16BE", {4, 2, 0}},
      {"\0a\0\r\0\n"s, "UNICODEBIG", {6, 0}},
      {"a\0\0\0\n\0\0\0b\0\0"s, "UTF-32LE", {8, 0}},
      {"\0\0\0a\0\0\0\r\0\0\0\n"s, "UTF-32BE", {12, 0}},
      {"a\0\r\0\0\0\n\0\0\0"s, "UTF-32", {8, 0}},
      {std::string(70000, 'a') + "\n", "", {65536, 4465, 0}},
      // Line ends at the edge of the first, smaller read.
      {std::string(4095, 'a') + "\r\nb", "", {4097, 1, 0}},
      {std::string(4096, 'a') + "\nb", "", {4097, 1, 0}},
      {std::string(4094, 'a') + "\r\0\n\0"s, "UTF-16LE", {4098, 0}},
  };
  for (const auto &c : cases) EXPECT_EQ(line_lengths(c.bytes, c.encoding), c.lengths) << c.encoding << " " << c.bytes.size();
}

TEST(KvrRead, LinesAcrossTheReadersRefills) {
  // 1002- and 65535-byte lines put CR LF pairs and line starts on every side
  // of the reader's buffer edges.
  for (auto [count, width] : {std::pair<size_t, size_t>{300, 1000}, {5, 65533}}) {
    auto [bytes, lengths] = many_lines(count, width);
    EXPECT_EQ(line_lengths(bytes, ""), lengths) << width;
  }
}

TEST(KvrRead, ReadErrorOnDirectory) {
  temp_dir dir;
  kvr_fd_owner fd{kvr_open_rdonly(dir.path().c_str())};
  char buffer[16];
  EXPECT_EQ(kvr_read(fd.fd, buffer, sizeof(buffer), ""), -1);
}

TEST(ConvertToUtf8, Encodings) {
  struct Case {
    std::string in;
    const char *encoding;
    std::string out;
  };
  const Case cases[] = {
      {"plain\xff", "", "plain\xff"},
      {"plain\xff", "NO-SUCH-ENCODING", "plain\xff"},
      {"a\0b\0"s, "UTF-16LE", "ab"},
      {"\0a\0b"s, "UTF-16BE", "ab"},
      {"\xff\xfe" "a\0"s, "UTF-16", "a"},
      {"a\0\0\0"s, "UTF-32LE", "a"},
      {"\xe9\xe9\xe9", "ISO-8859-1", "\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"\xac \x20", "ISO-8859-1", "\xc2\xac  "},
      {"ab\xff" "cd", "UTF-8", "ab"},
      {"a\0\x00\xd8"s, "UTF-16LE", "a"},
      {"", "UTF-16LE", ""},
  };
  for (const auto &c : cases) {
    std::string in = c.in;
    char *out = convert_to_utf8(in.data(), in.size(), c.encoding);
    EXPECT_EQ(std::string(out), c.out) << c.encoding;
    kvr_free(out);
  }
}

}  // namespace
