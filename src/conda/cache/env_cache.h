// The bot environment cache: bot environments that outlive their run, kept beside the other
// environments of the installation and named by a digest of what defines them, so that bots
// run again and again with the same environment file pay for its creation once.
//
// On disk, in the installation's "envs" folder:
//   bot-<16 hex digits>/            one cached environment (the first digits of its key)
//   bot-<...>/qrp-bot-env-complete  the marker, written last when a creation succeeded; it holds
//                                   the whole digest, so a half-made environment, a marker cut
//                                   short or a clash of the shortened names never counts
//   qrp-bot-env-cache.json          recency, least recently used first, replaced atomically
//   qrp-bot-env-cache.lock          serialises the updates of the recency file
// An uninstall removes the installation folder, so all of it goes with everything else.
//
// Failures are operating-system errors naming the step and the path; a recency file that cannot
// be read as such counts as empty (the environments then count as equally old).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "conda/command/command_text.h"

namespace qrp::conda {

// Identity of the environment an environment file defines.
struct BotEnvKey {
  std::string name;   // "bot-" and the first 16 hex digits of digest
  std::string digest; // SHA-256 of the normalised definition, 64 lower-case hex digits
};

// The key of an environment file: the digest of its "dependencies" list and, when it names any,
// its "channels", in a canonical form, so layout, comments, quoting of texts, the order of
// mapping entries and every other key (the name among them) do not count. The order of list
// items does. A file too large or too deeply nested to be put in that form is keyed by its
// bytes. Fails like ParseEnv (env.h) on a file the plugin cannot read as an environment.
[[nodiscard]] Result<BotEnvKey> BotEnvKeyOf(std::string_view envFileText);

// True for a name of the form "bot-" and 16 lower-case hex digits.
[[nodiscard]] bool IsCachedBotEnvName(std::string_view name);

// The cached environments to remove after `keep` was made or used: every one that is not
// complete, then the least recently used complete ones while more than `capacity` remain.
// `recency` lists names least recently used first; a name it lacks counts as older than every
// name it holds (the older by name order among themselves). `keep` is never chosen.
struct CachedEnvOnDisk {
  std::string name;
  bool complete = false;
};
[[nodiscard]] std::vector<std::string> EnvsToEvict(const std::vector<CachedEnvOnDisk>& onDisk,
                                                   const std::vector<std::string>& recency,
                                                   std::string_view keep, std::int64_t capacity);

// `recency` with `name` moved (or added) to its most recent end.
[[nodiscard]] std::vector<std::string> Touched(std::vector<std::string> recency,
                                               std::string_view name);

// The cache's files of one installation.
class BotEnvStore {
public:
  BotEnvStore(ShellKind kind, std::string_view installationPath);

  [[nodiscard]] std::string EnvFolder(std::string_view name) const;
  [[nodiscard]] std::string MarkerPath(std::string_view name) const;
  [[nodiscard]] std::string RecencyPath() const;
  [[nodiscard]] std::string RecencyLockPath() const;

  // True when the environment's marker holds the key's digest.
  [[nodiscard]] bool IsComplete(const BotEnvKey& key) const;
  // Writes the marker (atomically). Call it only once the creation succeeded.
  [[nodiscard]] ErrorPtr MarkComplete(const BotEnvKey& key) const;
  // Removes the marker first, so that an environment whose removal is cut short never counts as
  // complete afterwards.
  [[nodiscard]] ErrorPtr RemoveMarker(std::string_view name) const;
  [[nodiscard]] bool FolderExists(std::string_view name) const;

  // The cached environments in the folder, by name, with whether each has a marker (any
  // digest: a name's own digest is unknown here). Links and files are not environments.
  [[nodiscard]] Result<std::vector<CachedEnvOnDisk>> List() const;

  // Reads the recency list, lets update change it and writes it back atomically, under the
  // recency lock (waiting for it ends with ctx).
  [[nodiscard]] ErrorPtr
  UpdateRecency(const Context& ctx,
                const std::function<void(std::vector<std::string>&)>& update) const;

private:
  ShellKind kind_;
  std::string envsFolder_;
};

// Replaces the file at path by one holding bytes: written beside it, flushed to the disk and
// renamed over it, so that a reader finds the old content or the new one, never a part.
[[nodiscard]] ErrorPtr ReplaceFileAtomically(const std::string& path, std::string_view bytes);

} // namespace qrp::conda
