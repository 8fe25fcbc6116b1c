// The streamed answer against the in-memory serialisation: for the same record and budget the
// stream announces the length it then yields and writes exactly the same bytes, whatever the
// console output holds and however the transport reads it; a result file that breaks off fails
// the read instead of ending the answer early without a word.
#include "task/result_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "task/execution_result.h"

namespace qrp::task {
namespace {

// A result file's bytes in memory, read in pieces of at most `step` bytes; with `endAfter` it
// breaks off after that many.
class MemorySource final : public FileSource {
public:
  explicit MemorySource(std::string bytes, std::size_t step = SIZE_MAX,
                        std::optional<std::size_t> endAfter = std::nullopt)
      : bytes_(std::move(bytes)), step_(step), endAfter_(endAfter) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  Result<std::size_t> Read(std::span<char> buf) override {
    const std::size_t end = std::min(bytes_.size(), endAfter_.value_or(bytes_.size()));
    const std::size_t n = std::min({buf.size(), end - pos_, step_});
    if (n == 0 && end < bytes_.size()) {
      return Fail(NewError("read x: Input/output error"));
    }
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  ErrorPtr Rewind() override {
    pos_ = 0;
    return nullptr;
  }

private:
  std::string bytes_;
  std::size_t step_;
  std::optional<std::size_t> endAfter_;
  std::size_t pos_ = 0;
};

struct Files {
  std::string json, result, error; // raw bytes; empty: not returned
};

ExecutionResult record(const std::string& out, const std::string& err, const Files& files,
                       bool held) {
  ExecutionResult r;
  r.ExecutionID = "exec-<1>";
  r.RobotID = "robot \"7\"";
  r.Status = StatusSuccess;
  r.ExecutionTime = "1.5s";
  r.ExecutionDetails.SetLogs(out, err);
  auto file = [&](const std::string& raw) {
    if (raw.empty()) {
      return OutputFile();
    }
    // Read in odd pieces, so that the blocks of the encoding do not follow the reads.
    return held ? OutputFile(std::make_shared<MemorySource>(raw, 7001))
                : OutputFile(Base64Encode(raw));
  };
  r.ExecutionOutput = {file(files.json), file(files.result), file(files.error)};
  return r;
}

// The stream read to its end through reads of `chunk` bytes; fails the test on a read error.
std::string readAll(ExecutionResultStream& stream, std::size_t chunk) {
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = stream.Read(buf);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error()->Text());
    if (!n || *n == 0) {
      return out;
    }
    out.append(buf.data(), *n);
  }
}

void expectSameAsInMemory(const std::string& out, const std::string& err, const Files& files,
                          std::uint64_t budget) {
  bool cut = false;
  const std::string want = ExecutionResultJSON(record(out, err, files, false), budget, &cut);
  for (const std::size_t chunk : {std::size_t{1} << 18, std::size_t{4093}}) {
    ExecutionResultStream stream(record(out, err, files, true), budget);
    EXPECT_EQ(stream.Size(), want.size());
    EXPECT_EQ(stream.Cut(), cut);
    const std::string got = readAll(stream, chunk);
    ASSERT_EQ(got.size(), want.size()) << "chunk " << chunk;
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
    EXPECT_EQ(got, want) << "chunk " << chunk << ", first difference at byte " << diff;
  }
}

TEST(ExecutionResultStreamTest, WritesExactlyTheInMemoryJSON) {
  const std::string unicode = "h\xc3\xa9llo \xe2\x82\xac <b> & \"q\" \\ \t\x01 \u2028\u2029 "
                              "\xf0\x9f\x98\x80 \xff\xfe \xe2\x82 broken \xed\xa0\x80 surrogate ";
  std::string manyUnicode;
  for (int i = 0; i < 30000; ++i) {
    manyUnicode += unicode;
  }
  // Runs of continuation bytes longer than a character, at and around the piece boundaries.
  std::string strays(200000, 'a');
  for (std::size_t at : {65533u, 65534u, 65535u, 65536u, 131070u, 131072u}) {
    for (std::size_t k = 0; k < 5; ++k) {
      strays[at + k] = '\x80';
    }
  }
  const std::string kib600(std::size_t{600} * 1024, 'j');
  struct Case {
    const char* name;
    std::string out, err;
    Files files;
    std::uint64_t budget;
  } cases[] = {
      {"empty record", "", "", {}, 512 << 20},
      {"nothing fits at all", "out", "err", {"a", "b", "c"}, 0},
      {"unicode output, no limit", manyUnicode, unicode, {}, UINT64_MAX},
      {"several files, every tail length", "ran ", "", {"{}", "done!", "e"}, 512 << 20},
      {"large files across many blocks",
       "",
       "",
       {kib600, std::string(1 << 20, 'r'), ""},
       UINT64_MAX},
      {"output cut with its marker", std::string(300000, '<'), "", {"x", "", ""}, 100000},
      {"unicode output cut", manyUnicode, std::string(70000, '\n'), {}, 150001},
      {"stray continuation bytes cut near the piece boundaries",
       strays,
       "",
       {},
       std::uint64_t{65537} * 6},
      {"stray continuation bytes whole", strays, strays, {}, UINT64_MAX},
      {"error output keeps its half", std::string(50000, 'o'), std::string(50000, 'e'), {}, 40000},
      {"room for the marker only", std::string(1000, 'o'), "", {}, 40},
      // The budget left files out (they are absent from the record); the output takes the rest.
      {"files left out by the budget, output cut",
       std::string(900000, 'o'),
       "boom ",
       {kib600, "", ""},
       1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectSameAsInMemory(c.out, c.err, c.files, c.budget);
  }
}

// Random texts of every kind of byte and random budgets: the cut lands in every sort of place.
TEST(ExecutionResultStreamTest, RandomTextsAndBudgetsMatchTheInMemoryJSON) {
  std::mt19937 rng(20261218);
  const std::string alphabet = "ab<>&\"\\\n\x01\x7f\x80\xbf\xc3\xa9\xe2\x82\xac\xf0\x9f\xff";
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    auto text = [&](std::size_t max) {
      std::string t(std::uniform_int_distribution<std::size_t>(0, max)(rng), 'x');
      for (char& ch : t) {
        ch = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
      }
      return t;
    };
    const std::string out = text(200000);
    const std::string err = text(30000);
    const Files files{text(3000), text(10), ""};
    const std::uint64_t budget = std::uniform_int_distribution<std::uint64_t>(0, 1500000)(rng);
    expectSameAsInMemory(out, err, files, budget);
  }
}

TEST(ExecutionResultStreamTest, AFileThatBreaksOffFailsTheRead) {
  for (const std::size_t endAfter : {std::size_t{0}, std::size_t{5}, std::size_t{300000}}) {
    SCOPED_TRACE(endAfter);
    ExecutionResult r;
    r.ExecutionOutput.Result =
        OutputFile(std::make_shared<MemorySource>(std::string(400000, 'r'), SIZE_MAX, endAfter));
    ExecutionResultStream stream(std::move(r), UINT64_MAX);
    std::vector<char> buf(1 << 16);
    std::uint64_t got = 0;
    Result<std::size_t> n = std::size_t{0};
    while ((n = stream.Read(buf)) && *n > 0) {
      got += *n;
    }
    ASSERT_FALSE(n.has_value()) << "the answer must not end as if it were whole";
    EXPECT_LT(got, stream.Size());
    EXPECT_NE(n.error()->Text().find("result file result"), std::string::npos) << n.error()->Text();
    EXPECT_FALSE(stream.Read(buf).has_value()) << "a failed stream stays failed";
  }
}

} // namespace
} // namespace qrp::task
