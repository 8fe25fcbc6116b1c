// libFuzzer target: decoding any bytes as the plugin configuration never crashes; a refusal
// always carries an error text, and an accepted configuration came from a JSON object whose
// exactly named fields it holds unchanged.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/loader.h"
#include "require.h"

using qrp::fuzz::Require;

namespace {

// The first JSON value of the text, read independently of the loader; discarded when the text
// holds none.
nlohmann::json firstValue(std::string_view text) {
  std::istringstream in{std::string(text)};
  nlohmann::json value = nlohmann::json::value_t::discarded;
  try {
    in >> value;
  } catch (const nlohmann::json::exception&) {
    return nlohmann::json::value_t::discarded;
  }
  return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = qrp::config::DecodePluginConfig(text);
  if (!cfg) {
    Require(cfg.error() != nullptr && !cfg.error()->Text().empty());
    return 0;
  }

  const nlohmann::json doc = firstValue(text);
  if (doc.is_discarded()) {
    // Invalid UTF-8, lone surrogates or numbers beyond a double under keys the plugin does not
    // read: the plugin loads such a file, the reference reader refuses it whole.
    return 0;
  }
  Require(doc.is_object());
  if (auto it = doc.find("maxLogFileSizeInMB"); it != doc.end() && it->is_number_integer()) {
    Require(cfg->MaxLogFileSizeInMB == it->get<int64_t>());
  }
  if (auto it = doc.find("oldLogFileToKeep"); it != doc.end() && it->is_number_integer()) {
    Require(cfg->OldLogFileToKeep == it->get<int64_t>());
  }
  if (auto p = doc.find("pluginPath"); p != doc.end() && p->is_object()) {
    if (auto it = p->find("rpaExecute"); it != p->end() && it->is_string()) {
      Require(cfg->PluginPath.RPAExecute == it->get<std::string>());
    }
  }
  return 0;
}
