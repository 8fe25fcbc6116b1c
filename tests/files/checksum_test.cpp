#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files/checksum.h"
#include "log/config.h"
#include "log/registry.h"

namespace qrp::checksum {
namespace {

class StringReader final : public Reader {
public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    ++calls;
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  int calls = 0;

private:
  std::string data_;
  std::size_t pos_ = 0;
};

// The mismatch trace goes to the registry's process logger: raise it to TRACE and capture it.
class RegistryCapture final : public log::Writer {
public:
  RegistryCapture() {
    log::Config c;
    c.LogLevel = log::LevelTrace;
    c.Destination = log::DestinationDiscard;
    (void)log::Update(c);
    log::Get()->SetWriter(std::shared_ptr<log::Writer>(this, [](log::Writer*) {}));
  }
  ~RegistryCapture() override {
    log::Get()->SetWriter(nullptr);
    (void)log::Update(log::Config{});
  }
  bool Write(std::string_view bytes) override {
    text.append(bytes);
    return true;
  }
  bool Contains(std::string_view s) const { return text.find(s) != std::string::npos; }
  std::string text;
};

class FailingReader final : public Reader {
public:
  Result<std::size_t> Read(std::span<char>) override { return Fail(NewError("read x: boom")); }
};

TEST(ChecksumTypeTest, JsonForms) {
  struct Case {
    std::string raw;
    Type want;
  };
  const Case cases[] = {
      {R"("MD5")", MD5},
      {R"("sha1")", SHA1},
      {" \"sha256\"\n", SHA256},
      {R"("SHA-256")", None},
      {R"("NONE")", None},
      {"null", None},
      {"4", None},
      {R"("sha256 ")", None},
      {"", None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnmarshalJSON(c.raw), c.want) << c.raw;
  }
  for (const Type* t : {&None, &MD5, &SHA1, &SHA256}) {
    EXPECT_EQ(MarshalJSON(*t), "\"" + t->Name + "\"");
    EXPECT_EQ(nlohmann::json(*t).dump(), t->value);
    EXPECT_EQ(nlohmann::json::parse(t->value).get<Type>(), *t == None ? None : *t);
  }
  EXPECT_EQ(nlohmann::json::parse(R"({"t":"sha256"})").at("t").get<Type>(), SHA256);
}

TEST(ChecksumServiceTest, Digests) {
  struct Case {
    const Type* type;
    std::string input, hex;
  };
  const Case cases[] = {
      {&MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {&MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {&SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {&SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Longer than one read buffer.
      {&SHA256, std::string(200000, 'a'),
       "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type->Name + " of " + std::to_string(c.input.size()) + " bytes");
    auto svc = GetService(*c.type);
    ASSERT_TRUE(svc);
    StringReader in(c.input);
    auto hex = (*svc)->Calculate(in);
    ASSERT_TRUE(hex);
    EXPECT_EQ(*hex, c.hex);
  }
}

TEST(ChecksumServiceTest, ValidateRules) {
  const std::string md5 = "900150983CD24FB0D6963F7D28E17F72";
  const std::string sha = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  struct Case {
    const char* name;
    const Type* type;
    std::string expected;
    ErrorPtr err; // nullptr: valid
    bool traced;
  };
  const Case cases[] = {
      {"md5 upper case, padded", &MD5, "  " + md5 + "\n", nullptr, false},
      {"md5 mismatch", &MD5, "00" + md5.substr(2), ErrChecksumValidationFailed, false},
      {"sha256 upper case", &SHA256, sha, nullptr, false},
      {"sha256 with a line feed", &SHA256, sha + "\n", ErrChecksumInvalid, true},
      {"sha1 mismatch", &SHA1, "a9993e", ErrChecksumInvalid, true},
      {"none accepts anything", &None, "whatever", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryCapture cap;
    StringReader in("abc");
    auto [ok, err] = GetService(*c.type).value()->Validate(in, c.expected);
    EXPECT_EQ(ok, c.err == nullptr);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(cap.Contains("Invalid CheckSum :- Calculated checksum : "), c.traced) << cap.text;
    if (c.traced) {
      EXPECT_TRUE(cap.Contains(" & downloaded file checksum : " + c.expected)) << cap.text;
    }
  }
}

TEST(ChecksumServiceTest, ReadFailuresAndUnknownTypes) {
  FailingReader failing;
  auto [ok, err] = GetService(MD5).value()->Validate(failing, "x");
  EXPECT_FALSE(ok);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(),
            "Checksum cannot be Calculated from downloaded component, Err : read x: boom");

  StringReader untouched("abc");
  auto none = GetService(None).value();
  EXPECT_EQ(none->Calculate(untouched).value(), "");
  EXPECT_EQ(untouched.calls, 0);

  for (const Type& t : {Type{5, "CRC", "\"CRC\""}, Type{2, "MD5", "\"md5\""}, Type{}}) {
    auto svc = GetService(t);
    ASSERT_FALSE(svc);
    EXPECT_EQ(svc.error(), ErrUnsupportedChecksumType);
  }
}

} // namespace
} // namespace qrp::checksum
