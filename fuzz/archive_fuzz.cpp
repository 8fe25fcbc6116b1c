// libFuzzer target: extracting any bytes as the micromamba delivery archive never crashes, and
// what it does agrees with a plain in-memory reading of the same archive: the first entry whose
// last name element is the executable's name is written out whole, an archive without one
// installs nothing and succeeds, and a damaged archive or entry is an error.
//
// The input goes to a temporary file and is extracted into a temporary folder, both below one
// folder made per process and removed at exit. Files are capped at kFileCap bytes (a tiny
// bzip2 stream can unpack to gigabytes): a longer entry then fails to be written.
#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "conda/command/command_text.h"
#include "conda/install/install_cmd.h"
#include "log/log.h"
#include "require.h"

using qrp::fuzz::Require;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileCap = 16 << 20;

struct Sandbox {
  fs::path root;
  std::string archive;
  std::string installation;
};

const Sandbox& sandbox() {
  static const Sandbox box = [] {
    std::string pattern = (fs::temp_directory_path() / "qrp-archive-fuzz-XXXXXX").string();
    Require(mkdtemp(pattern.data()) != nullptr);
    Sandbox s{pattern, (fs::path(pattern) / "micromamba.tar.bz2").string(),
              (fs::path(pattern) / "install").string()};
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(sandbox().root, ec);
    });
    // Writing past the cap must fail the write, not end the process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{kFileCap, kFileCap};
    Require(setrlimit(RLIMIT_FSIZE, &limit) == 0);
    qrp::log::PluginLog().SetWriter(std::make_shared<qrp::log::DiscardWriter>());
    return s;
  }();
  return box;
}

enum class Outcome { NotFound, Found, TooBig, Failed };

struct Reading {
  Outcome outcome = Outcome::Failed;
  std::string content;
};

std::string_view lastElement(std::string_view name) {
  const std::size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// The archive read with libarchive straight from memory, the same formats as the installer.
Reading readInMemory(const uint8_t* data, std::size_t size, const std::string& executable) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  Require(a != nullptr);
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), data, size) != ARCHIVE_OK) {
    return {};
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) {
      return {Outcome::NotFound, {}};
    }
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      return {};
    }
    const char* name = archive_entry_pathname_utf8(entry);
    if (name == nullptr) {
      name = archive_entry_pathname(entry);
    }
    if (lastElement(name != nullptr ? name : "") != executable) {
      continue;
    }
    Reading r{Outcome::Found, {}};
    char buffer[64 * 1024];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
      if (n < 0) {
        return {};
      }
      if (n == 0) {
        return r;
      }
      r.content.append(buffer, static_cast<std::size_t>(n));
      if (r.content.size() > kFileCap) {
        return {Outcome::TooBig, {}};
      }
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qrp::conda;
  const Sandbox& box = sandbox();
  {
    std::ofstream out(box.archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    Require(out.good());
  }

  const ShellKind shell = HostShellKind();
  const std::string target = ExecutablePath(shell, box.installation);
  const qrp::ErrorPtr err =
      InstallCmd(shell).InstallMicromamba("archive-fuzz", box.archive, box.installation);
  const Reading want = readInMemory(data, size, ExecutableName(shell));

  switch (want.outcome) {
  case Outcome::NotFound:
    // An archive without the executable fails the install and leaves nothing in its place.
    Require(err != nullptr && !fs::exists(target));
    break;
  case Outcome::Found: {
    Require(err == nullptr);
    std::ifstream in(target, std::ios::binary);
    Require(in.good());
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Require(got == want.content);
    break;
  }
  case Outcome::TooBig:
  case Outcome::Failed:
    Require(err != nullptr && !err->Text().empty());
    break;
  }

  std::error_code ec;
  fs::remove_all(box.installation, ec);
  return 0;
}
