/*
 * Makes a randomly named folder and removes it with its content on destruction. Reads and writes
 * take names relative to it and resolve them through Path(). If creation fails the path stays
 * empty and the test is marked failed.
 */
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include <gtest/gtest.h>

namespace qrp::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = base / ("qrp-test-" + std::to_string(rd()) + std::to_string(rd()));
    // An existing folder gives false without an error, so the loop tries another random name.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate.string();
      return;
    }
  }
  ADD_FAILURE() << "cannot create a temporary folder under " << base << ": " << ec.message();
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ec;
    // A test may have taken away the owner's rights on the folder, which would stop its removal.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
}

std::string TempDir::Path(std::string_view rel) const {
  if (rel.empty()) {
    return path_;
  }
  // relative_path() drops a leading "/", since joining an absolute path would replace the folder:
  // "/a" means "a" inside it.
  return (fs::path(path_) / fs::path(rel).relative_path()).lexically_normal().string();
}

std::string TempDir::Write(std::string_view rel, std::string_view content) const {
  const fs::path p = Path(rel);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes, so the check below also sees late write errors.
  out.close();
  if (!out) {
    ADD_FAILURE() << "cannot write " << p;
  }
  return p.string();
}

std::string TempDir::Read(std::string_view rel) const {
  const fs::path p = Path(rel);
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << p;
    return {};
  }
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace qrp::testing
