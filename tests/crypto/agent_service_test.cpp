#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>

#include "base/read_file.h"
#include "crypto/agent_config.h"
#include "crypto/agent_service.h"
#include "crypto/manager.h"
#include "crypto_test_util.h"
#include "support/error_matchers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_agent.h"

namespace qrp::agent {
namespace {

using crypto::testutil::ExpectServiceError;
using ::qrp::testing::IsOk;
using qrp::testing::LogCapture;
using qrp::testing::TempDir;
using qrp::testing::TestAgent;

class ManagerEncryptor final : public Encryptor {
public:
  explicit ManagerEncryptor(crypto::Manager m) : m_(std::move(m)) {}
  Result<std::string> Decrypt(std::string_view c) const override { return m_.Decrypt(c); }

private:
  crypto::Manager m_;
};

std::string withLineBreaks(const std::string& s, std::size_t width) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += width) {
    out += s.substr(i, width) + "\r\n";
  }
  return out;
}

TEST(AgentServiceTest, DecryptsTheAgentsTask) {
  TestAgent agent;
  auto svc = NewDefaultService(agent.ConfigPath(), agent.PasswordFilePath());
  ASSERT_THAT(svc, IsOk());

  std::string task = R"({"executionId":"e-1","script":")" + std::string(3000, 'A') + R"("})";
  const std::string encrypted = agent.Encrypt(task);
  for (const auto& text : {encrypted, withLineBreaks(encrypted, 76)}) {
    auto plain = svc->Decrypt(text);
    ASSERT_THAT(plain, IsOk());
    EXPECT_EQ(*plain, task);
  }

  auto spaced = svc->Decrypt(encrypted.substr(0, 40) + " " + encrypted.substr(40));
  ASSERT_FALSE(spaced);
  ExpectServiceError(spaced.error(), "AgentServiceError", "failed to decode base64");

  // The key manager's error passes through as it is.
  auto wrongKey = svc->Decrypt(TestAgent::Base64(std::string(256, 'x')));
  ASSERT_FALSE(wrongKey);
  ExpectServiceError(wrongKey.error(), "CryptoManagerError", "failed to decrypt with OAEP");
}

TEST(AgentServiceTest, ReadsConfigurationAndPasswordVariants) {
  TempDir dir;
  const std::string pem = TestAgent::LegacyEncryptedPem(crypto::testutil::SharedKey(),
                                                        "AES-256-CBC", "pw-0123456789ab");
  const std::string cfg = dir.Write("cfg.json", R"({"other": 1, "privatekey": )" +
                                                    nlohmann::json(pem).dump() + "} trailing");
  const std::string pwCrlf = dir.Write("pw", "pw-0123456789ab\r\n");
  auto svc = NewDefaultService(cfg, pwCrlf);
  ASSERT_THAT(svc, IsOk());
  auto plain = svc->Decrypt(
      TestAgent::Base64(TestAgent::EncryptBlocks(crypto::testutil::SharedKey(), "hello")));
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(*plain, "hello");
}

TEST(AgentServiceTest, BuildFailures) {
  TestAgent agent;
  TempDir dir;
  const std::string missing = dir.Path("missing.json");
  const std::string& pwFile = agent.PasswordFilePath();
  const std::string badPw = dir.Write("bad-pw", "not-the-password\n");

  struct Case {
    const char* name;
    std::string config, password;
    const char* message;   // of the AgentServiceError
    const char* innerCode; // of its cause
    const char* innerMessage;
    bool logged; // the "Unable to Parse Data" line
  };
  const Case cases[] = {
      {"config missing", missing, pwFile, "failed to read agent core private key",
       "AgentCoreConfigError", "failed to open file", true},
      {"config not JSON", dir.Write("a.json", "{not json"), pwFile,
       "failed to read agent core private key", "AgentCoreConfigError", "failed to decode file",
       true},
      {"config an array", dir.Write("b.json", "[1]"), pwFile,
       "failed to read agent core private key", "AgentCoreConfigError", "failed to decode file",
       true},
      {"PrivateKey of the wrong type", dir.Write("c.json", R"({"PrivateKey": 5})"), pwFile,
       "failed to read agent core private key", "AgentCoreConfigError", "failed to decode file",
       true},
      {"password file missing", agent.ConfigPath(), dir.Path("no-pw"),
       "failed to read agent core private key", "AgentCoreConfigError",
       "failed to read key password file", true},
      {"no PrivateKey", dir.Write("d.json", R"({"Other": "x"})"), pwFile,
       "failed to create encryptor manager", "CryptoManagerError",
       "failed to get private key from PEM", false},
      {"wrong password", agent.ConfigPath(), badPw, "failed to create encryptor manager",
       "CryptoManagerError", "failed to get private key from PEM", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture cap;
    auto svc = NewDefaultService(c.config, c.password);
    ASSERT_FALSE(svc);
    auto inner = ExpectServiceError(svc.error(), "AgentServiceError", c.message);
    ExpectServiceError(inner, c.innerCode, c.innerMessage);
    EXPECT_EQ(cap.Contains("Unable to Parse Data"), c.logged) << cap.Text();
    EXPECT_EQ(cap.Contains("Error while reading agent config: " + inner->Text()), c.logged)
        << cap.Text();
    EXPECT_FALSE(cap.Contains(agent.Password())) << cap.Text();
    EXPECT_EQ(svc.error()->Text().find(agent.Password()), std::string::npos);
  }
}

// The configuration holds the encrypted key: a malformed file must not put it into an error.
TEST(AgentServiceTest, MalformedConfigurationErrorsQuoteNothingOfTheFile) {
  qrp::testing::TempDir dir;
  const std::string key = "-----BEGIN RSA PRIVATE KEY-----MIIEpAIBAAKCAQEA";
  for (const std::string& text : {"{\"privateKey\": " + key + "}", "{\"privateKey\": \"" + key,
                                  "{\"privateKey\": \"\\q" + key + "\"}"}) {
    dir.Write("core.json", text);
    LogCapture cap(log::LevelDebug);
    auto got = readAgentCoreConfig(dir.Path("core.json"));
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error()->Text().find("MIIE"), std::string::npos) << got.error()->Text();
    EXPECT_FALSE(cap.Contains("MIIE"));
  }
}

constexpr std::string_view kFixture = "tests/crypto/fixtures/python_cryptography";

// The fixture folder in the source tree: below QRP_SOURCE_DIR (set by CTest and the Windows
// check), else below the current folder or one above it (a build folder lies in the clone).
std::string fixtureFolder() {
  namespace fs = std::filesystem;
  std::vector<fs::path> roots;
  if (const char* source = std::getenv("QRP_SOURCE_DIR"); source != nullptr && *source != '\0') {
    roots.emplace_back(source);
  }
  std::error_code ec;
  for (fs::path p = fs::current_path(ec); !ec && !p.empty(); p = p.parent_path()) {
    roots.push_back(p);
    if (p == p.parent_path()) {
      break;
    }
  }
  for (const fs::path& root : roots) {
    const fs::path candidate = root / fs::path(kFixture);
    if (fs::is_regular_file(candidate / "make_fixture.py", ec)) {
      return candidate.string();
    }
  }
  return {};
}

// Keys and ciphertexts made once by an independent implementation, Python's "cryptography"
// (tests/crypto/fixtures/python_cryptography/make_fixture.py), and checked in, so that the same
// bytes are read on every platform, under Wine too: the agent's legacy-encrypted key, a task
// encrypted to it, and a manifest encrypted to a run key whose public PEM Python wrote.
TEST(AgentServiceTest, DecryptsTaskEncryptedByPythonCryptography) {
  const std::string folder = fixtureFolder();
  ASSERT_FALSE(folder.empty()) << "no " << kFixture
                               << " in QRP_SOURCE_DIR or above the current folder";
  const auto fixture = [&](std::string_view name) {
    return (std::filesystem::path(folder) / name).string();
  };
  const auto read = [](const std::string& path) {
    auto text = ReadWholeFile(path);
    EXPECT_THAT(text, IsOk()) << path;
    return text ? *text : std::string();
  };
  const std::string task = read(fixture("task.json"));
  ASSERT_EQ(task.size(), 2032u);

  TempDir dir;
  const std::string cfg =
      dir.Write("core.json", nlohmann::json{{"PrivateKey", read(fixture("agent_key.pem"))}}.dump());
  auto svc = NewDefaultService(cfg, fixture("agent_key_password"));
  ASSERT_THAT(svc, IsOk());
  auto plain = svc->Decrypt(read(fixture("task.enc"))); // Base64 with a line break every 76
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(*plain, task);

  // The run key: its public PEM is what Python writes for PKCS#1, byte for byte, and what Python
  // encrypted to it the run key reads (the agent's key does not).
  const std::string runPem = read(fixture("run_key.pem"));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(runPem.data(), static_cast<int>(runPem.size())), BIO_free);
  EVP_PKEY* runKey = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  ASSERT_NE(runKey, nullptr);
  const crypto::Manager run = crypto::NewManager(crypto::AdoptPKey(runKey));
  EXPECT_EQ(run.GetRSAPublicPem(), read(fixture("run_key_public.pem")));
  const std::string manifestText = read(fixture("meta.crypt"));
  EXPECT_FALSE(svc->Decrypt(manifestText));
  const Service viaRunKey = NewService(std::make_shared<ManagerEncryptor>(run));
  auto manifest = viaRunKey.Decrypt(manifestText);
  ASSERT_THAT(manifest, IsOk());
  EXPECT_EQ(*manifest, task);
}

} // namespace
} // namespace qrp::agent
