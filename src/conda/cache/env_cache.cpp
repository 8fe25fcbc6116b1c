// The bot environment cache's keys, eviction choice and files (see env_cache.h).
#include "conda/cache/env_cache.h"
#include "base/fs_path.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "base/json.h"
#include "conda/env/env.h"
#include "conda/fs/install_fs.h"
#include "conda/lock/env_lock.h"
#include "files/checksum.h"

namespace qrp::conda {

namespace {

using json = nlohmann::json;

constexpr std::string_view kNamePrefix = "bot-";
constexpr size_t kNameDigits = 16;
constexpr std::string_view kMarkerName = "qrp-bot-env-complete";
constexpr std::string_view kRecencyName = "qrp-bot-env-cache.json";
constexpr std::string_view kRecencyLockName = "qrp-bot-env-cache.lock";
// A recency file lists a few dozen names; anything much larger was not written by the plugin.
constexpr std::streamsize kMaxRecencyBytes = 1 << 20;

// The same bounds as the dependency walk: aliases can make an exponential number of paths out
// of a few lines, so the canonical form of a hostile file is given up, not built.
constexpr int kMaxNesting = 32;
constexpr size_t kMaxNodes = 100000;

class TextReader final : public checksum::Reader {
public:
  explicit TextReader(std::string_view text) : text_(text) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), text_.size());
    std::ranges::copy(text_.substr(0, n), buf.begin());
    text_.remove_prefix(n);
    return n;
  }

private:
  std::string_view text_;
};

Result<std::string> sha256Hex(std::string_view text) {
  auto service = checksum::GetService(checksum::SHA256);
  if (!service) {
    return Fail(service.error());
  }
  TextReader reader(text);
  return (*service)->Calculate(reader);
}

// The object key of a mapping key: a text as it is, anything else as its JSON behind a byte no
// text of a YAML file holds. (Appended rather than written as "\x01" + text, whose inlined
// insert-at-front GCC 12 misreads as an overlapping copy: -Wrestrict.)
std::string keyText(const json& key) {
  if (key.is_string()) {
    return key.get<std::string>();
  }
  std::string text(1, '\x01');
  text += key.dump();
  return text;
}

struct Canonical {
  size_t visited = 0;
  bool gaveUp = false;

  // Texts stay JSON strings; a scalar YAML resolves to something else (a number, a boolean)
  // keeps its spelling but is told apart from the text of the same spelling.
  json of(const YAML::Node& node, int depth) {
    if (++visited > kMaxNodes || depth > kMaxNesting) {
      gaveUp = true;
      return nullptr;
    }
    if (IsTextScalar(node)) {
      return node.Scalar();
    }
    if (node.IsScalar()) {
      return json{{"scalar", node.Scalar()}, {"tag", node.Tag()}};
    }
    if (node.IsSequence()) {
      json items = json::array();
      for (const auto& item : node) {
        items.push_back(of(item, depth + 1));
        if (gaveUp) {
          return nullptr;
        }
      }
      return items;
    }
    if (node.IsMap()) {
      // json objects keep their keys sorted: the order of the entries in the file drops out.
      json entries = json::object();
      for (const auto& entry : node) {
        json key = of(entry.first, depth + 1);
        json value = of(entry.second, depth + 1);
        if (gaveUp) {
          return nullptr;
        }
        entries[keyText(key)] = std::move(value);
      }
      return entries;
    }
    return nullptr;
  }
};

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// At most `limit` bytes of a file of the plugin's own folders; nullopt when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path, std::streamsize limit) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string text(static_cast<size_t>(limit) + 1, '\0');
  in.read(text.data(), limit + 1);
  if (in.bad()) {
    return std::nullopt;
  }
  text.resize(static_cast<size_t>(in.gcount()));
  if (static_cast<std::streamsize>(text.size()) > limit) {
    return std::nullopt;
  }
  return text;
}

} // namespace

Result<BotEnvKey> BotEnvKeyOf(std::string_view envFileText) {
  auto env = ParseEnv(envFileText);
  if (!env) {
    return Fail(env.error());
  }
  Canonical canonical;
  json definition = json::object();
  json deps = json::array();
  for (const auto& item : env->Dependencies) {
    deps.push_back(canonical.of(item, 1));
  }
  definition["dependencies"] = std::move(deps);
  try {
    // ParseEnv accepted the text, so it loads again; only "channels" is looked at here.
    const YAML::Node root = YAML::Load(std::string(envFileText));
    if (root.IsMap()) {
      const YAML::Node channels = root["channels"];
      if (channels.IsDefined() && !channels.IsNull()) {
        definition["channels"] = canonical.of(channels, 0);
      }
    }
  } catch (const std::exception& e) {
    return Fail(NewError(e.what()));
  }
  const std::string text =
      canonical.gaveUp ? "raw\n" + std::string(envFileText) : "canonical\n" + definition.dump();
  auto digest = sha256Hex(text);
  if (!digest) {
    return Fail(digest.error());
  }
  return BotEnvKey{std::string(kNamePrefix) + digest->substr(0, kNameDigits), *digest};
}

bool IsCachedBotEnvName(std::string_view name) {
  if (!name.starts_with(kNamePrefix) || name.size() != kNamePrefix.size() + kNameDigits) {
    return false;
  }
  return std::ranges::all_of(name.substr(kNamePrefix.size()), isLowerHex);
}

std::vector<std::string> EnvsToEvict(const std::vector<CachedEnvOnDisk>& onDisk,
                                     const std::vector<std::string>& recency, std::string_view keep,
                                     std::int64_t capacity) {
  std::map<std::string, size_t, std::less<>> rank; // higher is more recent
  for (size_t i = 0; i < recency.size(); ++i) {
    rank[recency[i]] = i + 1;
  }
  std::vector<std::string> evict;
  std::vector<std::pair<size_t, std::string>> complete;
  for (const CachedEnvOnDisk& env : onDisk) {
    if (env.name == keep) {
      continue;
    }
    if (!env.complete) {
      evict.push_back(env.name);
      continue;
    }
    const auto it = rank.find(env.name);
    complete.emplace_back(it == rank.end() ? 0 : it->second, env.name);
  }
  std::ranges::sort(complete);
  const std::int64_t room = std::max<std::int64_t>(capacity - 1, 0); // keep has its place
  const std::int64_t surplus = static_cast<std::int64_t>(complete.size()) - room;
  for (std::int64_t i = 0; i < surplus; ++i) {
    evict.push_back(complete[static_cast<size_t>(i)].second);
  }
  return evict;
}

std::vector<std::string> Touched(std::vector<std::string> recency, std::string_view name) {
  std::erase(recency, name);
  recency.emplace_back(name);
  return recency;
}

BotEnvStore::BotEnvStore(ShellKind kind, std::string_view installationPath)
    : kind_(kind), envsFolder_(JoinPath(kind, installationPath, "envs")) {}

std::string BotEnvStore::EnvFolder(std::string_view name) const {
  return JoinPath(kind_, envsFolder_, name);
}
std::string BotEnvStore::MarkerPath(std::string_view name) const {
  return JoinPath(kind_, EnvFolder(name), kMarkerName);
}
std::string BotEnvStore::RecencyPath() const {
  return JoinPath(kind_, envsFolder_, kRecencyName);
}
std::string BotEnvStore::RecencyLockPath() const {
  return JoinPath(kind_, envsFolder_, kRecencyLockName);
}

bool BotEnvStore::IsComplete(const BotEnvKey& key) const {
  const auto marker = readSmallFile(MarkerPath(key.name), 256);
  return marker && *marker == key.digest;
}

ErrorPtr BotEnvStore::MarkComplete(const BotEnvKey& key) const {
  return ReplaceFileAtomically(MarkerPath(key.name), key.digest);
}

ErrorPtr BotEnvStore::RemoveMarker(std::string_view name) const {
  std::error_code ec;
  std::filesystem::remove(PathFromUtf8(MarkerPath(name)), ec);
  if (ec) {
    return SystemError("remove", MarkerPath(name), ec);
  }
  return nullptr;
}

bool BotEnvStore::FolderExists(std::string_view name) const {
  std::error_code ec;
  return std::filesystem::symlink_status(PathFromUtf8(EnvFolder(name)), ec).type() !=
         std::filesystem::file_type::not_found;
}

Result<std::vector<CachedEnvOnDisk>> BotEnvStore::List() const {
  std::vector<CachedEnvOnDisk> envs;
  std::error_code ec;
  std::filesystem::directory_iterator it(PathFromUtf8(envsFolder_), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      return envs;
    }
    return Fail(SystemError("readdir", envsFolder_, ec));
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = PathToUtf8(it->path().filename());
    std::error_code statEc;
    if (!IsCachedBotEnvName(name) || !it->is_directory(statEc) || it->is_symlink(statEc)) {
      continue;
    }
    envs.push_back({name, readSmallFile(MarkerPath(name), 256).has_value()});
  }
  if (ec) {
    return Fail(SystemError("readdir", envsFolder_, ec));
  }
  std::ranges::sort(envs, {}, &CachedEnvOnDisk::name);
  return envs;
}

ErrorPtr
BotEnvStore::UpdateRecency(const Context& ctx,
                           const std::function<void(std::vector<std::string>&)>& update) const {
  if (ErrorPtr err = installfs::CreateFolders(envsFolder_)) {
    return err;
  }
  Result<EnvLock> lock = EnvLock::Acquire(ctx, RecencyLockPath(), LockMode::Exclusive);
  if (!lock) {
    return lock.error();
  }
  std::vector<std::string> names;
  if (const auto text = readSmallFile(RecencyPath(), kMaxRecencyBytes)) {
    if (auto doc = ParseJSON(*text); doc && doc->is_object()) {
      const json& recent = doc->value("recent", json::array());
      for (const json& name : recent.is_array() ? recent : json::array()) {
        if (name.is_string() && IsCachedBotEnvName(name.get<std::string>())) {
          names.push_back(name.get<std::string>());
        }
      }
    }
  }
  update(names);
  return ReplaceFileAtomically(RecencyPath(), json{{"recent", names}}.dump() + "\n");
}

} // namespace qrp::conda
