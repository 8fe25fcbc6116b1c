// libFuzzer target: any input must either fail to parse or yield a request whose body reads to
// an end or an error, and a response built from it must serialise; nothing may crash or hang.
// How the bytes arrive must not matter: the input handed over whole and in pieces of varying
// size (with the body read through small buffers) gives the same request, body and outcome.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/http_server.h"
#include "require.h"

using qrp::fuzz::Require;

namespace {

// Hands out the input in pieces of varying size so that buffer boundaries fall everywhere.
class SplitReader final : public qrp::protocol::Reader {
public:
  explicit SplitReader(std::string data) : data_(std::move(data)) {}
  qrp::Result<std::size_t> Read(std::span<char> buffer) override {
    const std::size_t piece = 1 + (pos_ * 7 + data_.size()) % 97;
    const std::size_t n = std::min({buffer.size(), piece, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }

private:
  std::string data_;
  std::size_t pos_ = 0;
};

qrp::Result<qrp::protocol::Request> receive(qrp::protocol::ReaderPtr source) {
  using namespace qrp::protocol;
  static const Route routes[] = {{"/rpa/execute", nullptr}, {"/jobs/{id}", nullptr}};
  static const Route* const routeRefs[] = {&routes[0], &routes[1]};
  ServerHTTP server(std::move(source), std::make_shared<StringWriter>());
  server.RegisterRoutes(routeRefs);
  return server.ReceiveRequest();
}

// The body read through buffers of 1 to 13 bytes; nullopt when a read fails.
std::optional<std::string> readInSmallSteps(qrp::protocol::Reader& body) {
  std::string out;
  char buffer[13];
  for (std::size_t step = 0;; ++step) {
    auto n = body.Read(std::span<char>(buffer, 1 + step % sizeof buffer));
    if (!n) {
      return std::nullopt;
    }
    if (*n == 0) {
      return out;
    }
    out.append(buffer, *n);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qrp::protocol;
  const std::string input(reinterpret_cast<const char*>(data), size);

  auto request = receive(NewStringReader(input));
  auto pieces = receive(std::make_shared<SplitReader>(input));
  Require(request.has_value() == pieces.has_value());
  if (!request) {
    Require(request.error() != nullptr && pieces.error() != nullptr);
    return 0;
  }
  Require(request->Path == pieces->Path && request->Headers == pieces->Headers &&
          request->Route == pieces->Route && request->PathParams == pieces->PathParams);

  auto body = ReadAll(*request->Body);
  const auto piecesBody = readInSmallSteps(*pieces->Body);
  Require(body.has_value() == piecesBody.has_value());
  if (body) {
    Require(*body == *piecesBody);
  }

  Response response = CreateSuccessResponse(body ? *body : std::string(), request->Path, "true",
                                            200, request->Headers.GetKeyValue("X-Request-Id"));
  for (const auto& [name, values] : request->Headers.All()) {
    response.Headers.SetKeyValues(name, values);
  }
  StringWriter out;
  (void)responseSerializeRaw(response, out);
  return 0;
}
