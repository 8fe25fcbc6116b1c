// The registry (Create, Update, Get, GetViaName), With, and the writer operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/host.h"
#include "log/logger_impl.h"
#include "log/options.h"
#include "log/registry.h"
#include "log/rotating_file.h"
#include "log_test_util.h"
#include "support/error_matchers.h"

namespace qrp::log {
namespace {

using ::qrp::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The discard destination lets registry tests create loggers without leaving files behind. Callers
// pass a unique name, because entries stay registered for the rest of the process.
Config discardConfig(std::string name, LogLevel level = LevelInfo) {
  Config c;
  c.Name = std::move(name);
  c.LogLevel = level;
  c.Destination = DestinationDiscard;
  return c;
}

TEST(Registry, SecondCreateReturnsTheFirstLoggerUnchanged) {
  const std::string name = test::UniqueName("twice");
  CreateResult first = Create(discardConfig(name, LevelWarn));
  ASSERT_THAT(first.err, IsOk());
  EXPECT_EQ(first.log->CurrentConfig().LogFormat, "Text");
  EXPECT_EQ(first.log->CurrentConfig().ServiceName, ProcessName());
  EXPECT_EQ(first.log->CurrentConfig().Filler, "-");

  // This differs from the first configuration in level and file, so any setting that leaked into
  // the existing logger would show.
  Config again = discardConfig(name, LevelTrace);
  again.FileName = "/var/log/second.log";
  CreateResult second = Create(again);
  // The result carries both an error and a usable logger: the one registered first, still at WARN
  // rather than TRACE.
  ASSERT_NE(second.err, nullptr);
  EXPECT_EQ(second.err->Text(),
            "LoggerAlreadyInitialized for name :: " + name + " and File :: /var/log/second.log");
  EXPECT_EQ(second.log, first.log);
  EXPECT_EQ(first.log->GetLogLevel(), LevelWarn);
  EXPECT_EQ(GetViaName(name), first.log);
}

TEST(Registry, UpdateReconfiguresInPlaceOrCreates) {
  const std::string name = test::UniqueName("update");
  // The name is not registered yet, so Update acts as a creation here.
  CreateResult created = Update(discardConfig(name, LevelError));
  ASSERT_THAT(created.err, IsOk());
  EXPECT_EQ(GetViaName(name), created.log);
  const std::string host = created.log->Impl().hostName;

  Config next = discardConfig(name, LevelDebug);
  next.ServiceName = "SVC";
  next.ServiceVersion = "1.2";
  // A changed filler must not disturb the host name, which stays as it was when the logger was
  // created.
  next.Filler = "other-filler";
  CreateResult updated = Update(next);
  ASSERT_THAT(updated.err, IsOk());
  // Update changes the logger behind the existing pointer, so code that stored the handle earlier
  // sees the new level and service without fetching it again.
  EXPECT_EQ(updated.log, created.log) << "every holder keeps the same handle";
  EXPECT_EQ(created.log->GetLogLevel(), LevelDebug);
  EXPECT_TRUE(created.log->Passes(LevelDebug));
  EXPECT_EQ(created.log->Impl().service.Name, "SVC");
  EXPECT_EQ(created.log->Impl().service.Version, "1.2");
  EXPECT_EQ(created.log->Impl().hostName, host);

  // Update replaces the configuration instead of merging it: with ServiceName left empty the
  // service becomes the process name, not the earlier "SVC".
  Config noService = discardConfig(name);
  ASSERT_THAT(Update(noService).err, IsOk());
  EXPECT_EQ(created.log->CurrentConfig().ServiceName, ProcessName());
  EXPECT_EQ(created.log->CurrentConfig().LogFormat, "") << "Update stores no format";
}

TEST(Registry, FileDestinationGetsARotatingWriterWithDefaultsStoredBack) {
  test::TempDir dir;
  Config c;
  c.Name = test::UniqueName("file");
  c.FileName = (dir.Path() / "app.log").string();
  c.Destination = Destination{}; // invalid: read as FILE
  CreateResult created = Create(c);
  ASSERT_THAT(created.err, IsOk());
  // The logger's own configuration holds the resolved values, so a reader of CurrentConfig sees
  // the limits in force rather than zeros.
  const Config stored = created.log->CurrentConfig();
  EXPECT_EQ(stored.Destination, DestinationFile);
  EXPECT_EQ(stored.MaxSize, 20);
  EXPECT_EQ(stored.MaxBackups, 5);
  EXPECT_EQ(stored.MaxAge, 30);
  // The cast gives null for any other kind of writer, so the assertion both proves the type and
  // guards the reads below.
  auto file = std::dynamic_pointer_cast<RotatingFile>(created.log->GetWriter());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Settings().FileName, c.FileName);
  EXPECT_EQ(file->Settings().MaxSize, 20);
  EXPECT_EQ(file->Settings().MaxBackups, 5);
  EXPECT_EQ(file->Settings().MaxAge, 30);
  EXPECT_TRUE(file->Settings().Compress);

  created.log->Info("t", "to the file");
  EXPECT_THAT(test::ReadFile(c.FileName), HasSubstr(" INFO   to the file\n"));
  EXPECT_THAT(created.log->Sync(), IsOk());
}

TEST(Registry, WithMakesAnIndependentUnregisteredLogger) {
  const std::string name = test::UniqueName("with");
  LogPtr base = Create(discardConfig(name, LevelInfo)).log;
  auto out = std::make_shared<test::CallWriter>();
  // The writer is set before With, so the derived logger takes it over and both write to the same
  // place.
  base->SetWriter(out);

  LogPtr chatty = base->With(WithLevel(LevelTrace));
  EXPECT_NE(chatty, base);
  EXPECT_EQ(GetViaName(name), base);
  EXPECT_EQ(base->GetLogLevel(), LevelInfo);
  EXPECT_EQ(chatty->GetLogLevel(), LevelTrace);
  EXPECT_EQ(chatty->GetWriter(), base->GetWriter()) << "the writer is shared";

  // The levels are separate although the writer is shared: DEBUG passes the derived logger at
  // TRACE and is stopped by the base at INFO.
  chatty->Debug("t", "from the derived logger");
  base->Debug("t", "suppressed");
  EXPECT_THAT(out->Calls(), ElementsAre(HasSubstr("from the derived logger")));
}

// The caller keeps control of a writer's lifetime. SetWriter puts it inside a NopCloser, so
// neither replacing it nor calling Close on the logger's writer reaches the caller's object; Inner
// gives that object back.
TEST(Registry, SetWriterWrapsTheWriterSoThatReplacingItDoesNotCloseIt) {
  LogPtr log = Create(discardConfig(test::UniqueName("setwriter"))).log;
  auto first = std::make_shared<test::CallWriter>();
  auto second = std::make_shared<test::CallWriter>();
  log->SetWriter(first);
  log->Info("t", "one");
  log->SetWriter(second);
  log->Info("t", "two");
  log->GetWriter()->Close();
  EXPECT_FALSE(first->Closed());
  EXPECT_FALSE(second->Closed());
  EXPECT_THAT(first->Calls(), ElementsAre(HasSubstr("one")));
  EXPECT_THAT(second->Calls(), ElementsAre(HasSubstr("two")));
  auto wrapper = std::dynamic_pointer_cast<NopCloser>(log->GetWriter());
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(wrapper->Inner(), second);
}

TEST(Registry, ProcessNameLoggerAndDiscardLogger) {
  // Other tests in this binary may already have filled the registry, so these first-use checks
  // need a new process.
  test::InFreshProcess([] {
    LogPtr discard = GetViaName("Discard-Logger");
    EXPECT_EQ(discard->CurrentConfig().Destination, DestinationDiscard);
    EXPECT_EQ(&PluginLog(), discard.get()) << "until set up, PluginLog writes nowhere";

    // Get registers a logger under the process name with default settings. An empty name stands
    // for the same entry, which is why the Create of an empty Config below reports an error.
    LogPtr got = Get();
    EXPECT_EQ(got->CurrentConfig().Name, ProcessName());
    EXPECT_EQ(got->CurrentConfig().LogFormat, "Text");
    EXPECT_EQ(got->GetLogLevel(), LevelInfo);
    EXPECT_EQ(GetViaName(""), got);
    EXPECT_EQ(GetViaName(ProcessName()), got);
    EXPECT_NE(Create(Config{}).err, nullptr);
  });
}

TEST(RegistryDeathTest, UnknownNameAborts) {
  // The threadsafe style runs the test again in a new child process instead of continuing in a
  // fork, which matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An unknown name ends the process instead of returning null, so callers must register a name
  // before looking it up. The message is matched against the child's standard error.
  EXPECT_DEATH((void)GetViaName("no-such-logger"),
               "logger with Name: no-such-logger does not exist");
}

} // namespace
} // namespace qrp::log
