// What the held-folder tests of every platform share: opening a folder that must open, and a
// table case that plants something hostile as "out/x" and expects reading it to be refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/folder.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::files {

inline constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;

inline Folder openOrFail(const std::string& path) {
  auto f = Folder::Open(path);
  EXPECT_THAT(f, ::qrp::testing::IsOk());
  return f ? std::move(*f) : Folder();
}

struct ReadCase {
  const char* name;
  std::function<void(::qrp::testing::TempDir&)> plant; // makes "out/x" (and what it needs)
  ErrorPtr want; // nullptr: some error other than the fixed ones
};

// Plants the case in a fresh folder and reads "out/x" (up to kMiB) through the held "out": the
// read must fail, with the case's error where it names one, and within `bound` where one is
// given (a FIFO or an endless device must not block the reader). A case that reads something
// fails fatally: call it inside ASSERT_NO_FATAL_FAILURE to end the table there.
inline void expectReadRefused(const ReadCase& c,
                              std::optional<std::chrono::steady_clock::duration> bound = {}) {
  using Clock = std::chrono::steady_clock;
  ::qrp::testing::TempDir dir;
  std::filesystem::create_directory(dir.Path("out"));
  c.plant(dir);
  const Folder out = openOrFail(dir.Path("out"));
  const auto start = Clock::now();
  auto got = out.ReadFile("x", kMiB, Clock::now() + std::chrono::seconds(30));
  if (bound) {
    EXPECT_LT(Clock::now() - start, *bound) << c.name;
  }
  ASSERT_FALSE(got.has_value()) << c.name << ": read " << got->size() << " bytes";
  if (c.want) {
    EXPECT_THAT(got, ::qrp::testing::ErrorIs(c.want)) << c.name;
  }
}

} // namespace qrp::files
