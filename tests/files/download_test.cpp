#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "files/manager.h"
#include "support/error_matchers.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace qrp::files {
namespace {

using qrp::testing::HttpRoute;
using ::qrp::testing::IsOk;
using qrp::testing::LocalHttpServer;
using qrp::testing::TempDir;

std::string messageOf(const ErrorPtr& err) {
  auto se = AsError<ServiceError>(err);
  return se ? se->ErrorCode() + "/" + se->ErrorMessage() : (err ? err->Text() : "");
}

// Serves /r1 -> /r2 -> ... -> /r<n> -> /file.
void redirectChain(LocalHttpServer& server, const std::string& prefix, int n) {
  for (int i = 1; i <= n; ++i) {
    server.Redirect("/" + prefix + std::to_string(i),
                    i == n ? "/file" : "/" + prefix + std::to_string(i + 1));
  }
}

TEST(DownloadTest, StoresTheBodyWhateverTheStatus) {
  TempDir dir;
  LocalHttpServer server;
  std::string big(5 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7 + i / 4096);
  server.Serve("/file", {.file = dir.Write("served.bin", big)});
  server.Serve("/gone", {.status = 404, .body = "not here"});
  server.Serve("/empty", {.status = 200});
  redirectChain(server, "ok", 9);
  const Manager m;

  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/file", big},
      {"/gone", "not here"},
      {"/empty", ""},
      {"/ok1", big}, // nine redirects in a row are followed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    dir.Write("out.bin", "stale content that must be truncated");
    ASSERT_THAT(m.Download(dir.Path("out.bin"), server.Url(c.path)), IsOk());
    EXPECT_TRUE(dir.Read("out.bin") == c.want);
  }
  EXPECT_EQ(server.Hits("/ok9"), 1);
}

TEST(DownloadTest, Failures) {
  TempDir dir;
  LocalHttpServer server;
  server.Serve("/file", {.body = "payload"});
  redirectChain(server, "long", 10);
  std::string deadUrl;
  {
    LocalHttpServer gone;
    deadUrl = gone.Url("/file");
  }
  const Manager m;

  struct Case {
    const char* name;
    std::string destination, url, want;
  };
  const Case cases[] = {
      {"tenth redirect", dir.Path("a"), server.Url("/long1"),
       "FilesError/failed to get file data from the server"},
      {"nobody listening", dir.Path("b"), deadUrl,
       "FilesError/failed to get file data from the server"},
      {"not http", dir.Path("c"), "file:///etc/hostname",
       "FilesError/failed to get file data from the server"},
      {"destination folder missing", dir.Path("no/such/x"), server.Url("/file"),
       "FilesError/failed to create file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = m.Download(c.destination, c.url);
    EXPECT_EQ(messageOf(err), c.want) << (err ? err->Text() : "");
  }
  EXPECT_EQ(server.Hits("/long10"), 1);
  EXPECT_EQ(server.Hits("/file"), 0) << "the tenth redirect is not followed";
  EXPECT_EQ(dir.Read("a"), "") << "the destination stays, empty";
}

TEST(DownloadTest, StalledTransferEnds) {
  TempDir dir;
  LocalHttpServer server;
  server.Serve("/stall", {.body = "p", .stall = true});
  const Manager m(std::chrono::seconds(1));
  auto err = m.Download(dir.Path("out"), server.Url("/stall"));
  EXPECT_EQ(messageOf(err), "FilesError/failed to write file") << (err ? err->Text() : "");
  EXPECT_EQ(dir.Read("out"), "p") << "the partial file stays";
}

} // namespace
} // namespace qrp::files
