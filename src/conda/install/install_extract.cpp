// Extraction of the micromamba executable from the delivery archive (bzip2-compressed tar),
// streamed entry by entry with libarchive: only the first entry with the executable's name is
// read, block by block, into a file beside the target that replaces it once complete. libarchive
// reads through the archive handle the caller holds (the one its digest was read through), never
// by the archive's name.
#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <cerrno>
#include <memory>

#include "base/format.h"
#include "base/path.h"
#include "conda/fs/install_fs.h"
#include "conda/install/install_cmd.h"
#include "conda/install/kill_point.h"
#include "files/held_file.h"
#include "log/log.h"

namespace qrp::conda {

namespace {

// What libarchive reads from: the held archive, through a buffer that stays valid until the
// next read, as libarchive requires.
struct ArchiveSource {
  files::HeldFile* file = nullptr;
  std::array<char, std::size_t{64} * 1024> buffer{};
};

la_ssize_t readArchive(archive* a, void* data, const void** block) {
  auto* source = static_cast<ArchiveSource*>(data);
  Result<std::size_t> n = source->file->Read(source->buffer);
  if (!n) {
    archive_set_error(a, EIO, "%s", n.error()->Text().c_str());
    return -1;
  }
  *block = source->buffer.data();
  return static_cast<la_ssize_t>(*n);
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveFree>;

// The failed step with libarchive's own message, which names the OS error where there is one.
ErrorPtr archiveError(archive* a, std::string_view step, const std::string& path) {
  const char* message = archive_error_string(a);
  return NewError(Sprintf("%s %s: %s", step, path, message != nullptr ? message : "unknown error"));
}

// The last element of an entry name; "/" and "\" both separate elements.
std::string_view lastElement(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string entryName(archive_entry* entry) {
  const char* name = archive_entry_pathname_utf8(entry);
  if (name == nullptr) {
    name = archive_entry_pathname(entry);
  }
  return name != nullptr ? name : "";
}

ErrorPtr copyEntry(archive* a, const std::string& archivePath, installfs::OutputFile& out) {
  char buffer[64 * 1024];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
    if (n < 0) {
      return archiveError(a, "read", archivePath);
    }
    if (n == 0) {
      return nullptr;
    }
    if (ErrorPtr err = out.Write(std::string_view(buffer, static_cast<size_t>(n)))) {
      return err;
    }
    KillPoint(kKillWhileExtracting);
  }
}

// Writes the entry beside the target and moves it into place only when it is complete and on
// the disk: a kill, a power cut or a full disk during the copy leaves the old executable (or
// none) and a stray partial file, never a truncated executable that the next request would
// take for an installed micromamba.
ErrorPtr extractEntry(archive* a, const std::string& archivePath, const std::string& target) {
  const std::string partial = target + ".partial";
  Result<installfs::OutputFile> out =
      installfs::OutputFile::Create(partial, installfs::OutputFile::Kind::Executable);
  if (!out) {
    return out.error();
  }
  ErrorPtr err = copyEntry(a, archivePath, *out);
  if (!err) {
    err = out->Sync();
  }
  if (ErrorPtr closed = out->Close(); !err) {
    err = closed;
  }
  if (!err) {
    err = installfs::ReplaceFile(partial, target);
  }
  if (err) {
    installfs::RemoveFileQuietly(partial);
  }
  return err;
}

// Extracts the first entry named `executableName` into `target`. An archive without one fails:
// nothing would be installed.
ErrorPtr extract(files::HeldFile& archiveFile, const std::string& executableName,
                 const std::string& target, const std::string& targetFolder) {
  const std::string& archivePath = archiveFile.Path();
  // Declared before the reader, which uses it until it is freed.
  auto source = std::make_unique<ArchiveSource>();
  source->file = &archiveFile;
  ArchiveReader a(archive_read_new());
  if (!a) {
    return NewError("archive reader: out of memory");
  }
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), source.get(), nullptr, readArchive, nullptr) != ARCHIVE_OK) {
    return archiveError(a.get(), "open", archivePath);
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) {
      return NewError(Sprintf("the archive %s holds no %s", archivePath, executableName));
    }
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      return archiveError(a.get(), "read header", archivePath);
    }
    if (lastElement(entryName(entry)) != executableName) {
      continue; // the next header call skips this entry's data
    }
    if (ErrorPtr err = installfs::CreateFolders(targetFolder)) {
      return err;
    }
    return extractEntry(a.get(), archivePath, target);
  }
}

} // namespace

ErrorPtr InstallCmd::InstallMicromamba(std::string_view transaction, files::HeldFile& archive,
                                       const std::string& installationPath) {
  // What a removal cut short left beside the installation goes first; if it cannot, it does no
  // harm to the new installation and the next uninstall tries again.
  if (!installationPath.empty()) {
    (void)installfs::RemoveTree(RemovalFolder(shell_, installationPath));
  }
  const std::string target = ExecutablePath(shell_, installationPath);
  const std::string folder =
      shell_ == ShellKind::Windows ? path::WinDir(target) : path::PosixDir(target);
  if (ErrorPtr err = extract(archive, ExecutableName(shell_), target, folder)) {
    log::PluginLog().Error(transaction, "MicromambaInstall", "%s", err->Text());
    return NewServiceError(std::string(kMicromambaErrorCode), "failed to install micromamba", err);
  }
  return nullptr;
}

ErrorPtr InstallCmd::InstallMicromamba(std::string_view transaction, const std::string& archivePath,
                                       const std::string& installationPath) {
  Result<files::HeldFile> archive = files::HeldFile::Open(archivePath);
  if (!archive) {
    log::PluginLog().Error(transaction, "MicromambaInstall", "%s", archive.error()->Text());
    return NewServiceError(std::string(kMicromambaErrorCode), "failed to install micromamba",
                           archive.error());
  }
  return InstallMicromamba(transaction, *archive, installationPath);
}

} // namespace qrp::conda
