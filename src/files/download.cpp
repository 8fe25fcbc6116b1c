// Manager::Download over libcurl's easy interface.
#include <cerrno>
#include <mutex>

#include <curl/curl.h>

#include "base/format.h"
#include "base/path.h"
#include "files/file_handle.h"
#include "files/manager.h"

namespace qrp::files {
namespace {

constexpr const char* Code = "FilesError";

// A redirect chain may have nine links; the tenth redirect in a row fails the request.
constexpr long MaxRedirects = 9;

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

struct Sink {
  std::FILE* file;
  const std::string* path;
  bool bodyStarted = false;
  ErrorPtr writeError = nullptr;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  sink->bodyStarted = true;
  const size_t len = size * count;
  errno = 0;
  if (std::fwrite(data, 1, len, sink->file) != len) {
    sink->writeError = ErrnoError("write", *sink->path);
    return 0; // ends the transfer with CURLE_WRITE_ERROR
  }
  return len;
}

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

ErrorPtr Manager::Download(std::string_view rawDestination, std::string_view rawUrl) const {
  const std::string destination = path::Clean(rawDestination);
  auto file = OpenFile(destination, OpenMode::CreateWrite);
  if (!file) {
    return NewServiceError(Code, "failed to create file", file.error());
  }

  initCurl();
  const std::string url(rawUrl);
  CurlPtr curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    return NewServiceError(Code, "failed to get file data from the server",
                           NewError("curl: cannot create a transfer handle"));
  }
  Sink sink{file->get(), &destination};
  char detail[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, MaxRedirects);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Peer and host verification are libcurl's defaults; the native store is Windows' trust
  // store there, and libcurl's system bundle elsewhere. Schannel would refuse a company CA that
  // publishes no revocation list; best effort checks revocation where it can be checked.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSL_OPTIONS,
                   static_cast<long>(CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT));
  // No overall limit; under one byte per second for the whole stall timeout ends it.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallTimeout_.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (sink.writeError) {
      return NewServiceError(Code, "failed to write file", sink.writeError);
    }
    ErrorPtr cause = Errorf("Get %q: %s", url, detail[0] != '\0' ? detail : curl_easy_strerror(rc));
    // Once the body has begun, a broken transfer is a failed copy of the body.
    return NewServiceError(
        Code, sink.bodyStarted ? "failed to write file" : "failed to get file data from the server",
        cause);
  }
  errno = 0;
  if (std::fflush(file->get()) != 0 || std::fclose(file->release()) != 0) {
    return NewServiceError(Code, "failed to write file", ErrnoError("write", destination));
  }
  return nullptr;
}

} // namespace qrp::files
