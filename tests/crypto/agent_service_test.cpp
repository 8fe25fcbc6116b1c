#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>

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

// A task encrypted by an independent implementation (Python's "cryptography") is read.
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

TEST(AgentServiceTest, DecryptsTaskEncryptedByPythonCryptography) {
  const char* python = "/usr/bin/python3";
  if (std::system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") != 0) {
    GTEST_SKIP() << python << " with cryptography is not available";
  }
  TestAgent agent;
  TempDir dir;
  auto svc = NewDefaultService(agent.ConfigPath(), agent.PasswordFilePath());
  ASSERT_THAT(svc, IsOk());
  auto runKey = crypto::NewManager(TestAgent::NewKey(2048));

  // The agent's public key as SubjectPublicKeyInfo, the run key's as PKCS#1 "RSA PUBLIC KEY".
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), agent.Key());
  char* data = nullptr;
  dir.Write("agent.pub", std::string(data, std::size_t(BIO_get_mem_data(bio.get(), &data))));
  dir.Write("run.pub", runKey.GetRSAPublicPem());

  std::string task = R"({"executionId":"py","inputs":")";
  for (int i = 0; i < 2000; ++i)
    task += char('a' + i % 26);
  task += R"("})";
  dir.Write("task.json", task);
  dir.Write("enc.py", R"(
import base64, sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
def enc(pub_path, data_path, out_path):
    key = serialization.load_pem_public_key(open(pub_path, "rb").read())
    data = open(data_path, "rb").read()
    pad = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
    blocks = b"".join(key.encrypt(data[i:i + 190], pad) for i in range(0, len(data), 190))
    open(out_path, "wb").write(base64.encodebytes(blocks))
d = sys.argv[1]
enc(d + "/agent.pub", d + "/task.json", d + "/task.enc")
enc(d + "/run.pub", d + "/task.json", d + "/meta.crypt")
)");
  const std::string cmd = std::string(python) + " " + dir.Path("enc.py") + " " + dir.Path();
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  auto plain = svc->Decrypt(dir.Read("task.enc")); // base64 with a line break every 76
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(*plain, task);

  // The run key's PKCS#1 PEM is read by Python, and what it encrypted the run key reads.
  EXPECT_FALSE(svc->Decrypt(dir.Read("meta.crypt")));
  const Service viaRunKey = NewService(std::make_shared<ManagerEncryptor>(runKey));
  auto manifest = viaRunKey.Decrypt(dir.Read("meta.crypt"));
  ASSERT_THAT(manifest, IsOk());
  EXPECT_EQ(*manifest, task);
}

} // namespace
} // namespace qrp::agent
