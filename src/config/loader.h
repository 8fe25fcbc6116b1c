// Loading of the plugin configuration: one JSON file, read once per process into the process
// configuration that everything afterwards reads by reference.
//
// Keys match their fields exactly first, otherwise without regard to letter case; unknown keys
// are ignored; a null leaves a field unchanged; only the first JSON value is read. A value of
// the wrong JSON type, a first value that is not an object (null included) or malformed JSON
// fails the load with "ConfigFileError" / "failed to decode config file"; an unreadable file
// with "ConfigFileError" / "failed to read config file". No defaults are applied; size
// settings above MaxSizeInMB are lowered to it. ReadFromJSON makes the relative path settings
// absolute against the working folder (absolute_paths.h).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/plugin_config.h"

namespace qrp::config {

// Decodes the bytes of a configuration file; the error is the plain decoding error.
[[nodiscard]] Result<PluginConfig> DecodePluginConfig(std::string_view bytes);

// Reads and decodes the file and, on success, makes it the process configuration. The pointer
// is never null and stays valid for the life of the process.
[[nodiscard]] Result<const PluginConfig*> ReadFromJSON(const std::string& path);

// The process configuration when already loaded, otherwise ReadFromJSON(path).
[[nodiscard]] Result<const PluginConfig*> Load(const std::string& path);

} // namespace qrp::config
