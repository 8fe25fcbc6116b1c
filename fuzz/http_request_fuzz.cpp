// libFuzzer target: any input must either fail to parse or yield a request whose body reads to
// an end or an error, and a response built from it must serialise; nothing may crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/http_server.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qrp::protocol;
  static const Route routes[] = {{"/rpa/execute", nullptr}, {"/jobs/{id}", nullptr}};
  static const Route* const routeRefs[] = {&routes[0], &routes[1]};

  ServerHTTP server(std::make_shared<SplitReader>(std::string(reinterpret_cast<const char*>(data), size)),
                    std::make_shared<StringWriter>());
  server.RegisterRoutes(routeRefs);
  auto request = server.ReceiveRequest();
  if (!request) {
    return 0;
  }
  auto body = ReadAll(*request->Body);
  Response response =
      CreateSuccessResponse(body ? *body : std::string(), request->Path, "true", 200,
                            request->Headers.GetKeyValue("X-Request-Id"));
  for (const auto& [name, values] : request->Headers.All()) {
    response.Headers.SetKeyValues(name, values);
  }
  StringWriter out;
  (void)responseSerializeRaw(response, out);
  return 0;
}
