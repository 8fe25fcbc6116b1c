// Cost of logging: a call below the threshold against a bare comparison, and a text record
// against the same line built with the C library's general formatters. The counters show the
// clock readings and write calls per call (0 and 0 when suppressed, 1 and 1 per record); the
// ratios to the references are printed at the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>

#include "log/clock.h"
#include "log/registry.h"

namespace {

using namespace qrp::log;

// Runs on for the whole process and is not zeroed between benchmarks, so a benchmark notes its
// value first and reports the difference. It is global because the clock is installed as a plain
// function, which cannot carry state of its own.
std::atomic<int64_t> clockReads{0};
TimePoint countingClock() {
  clockReads.fetch_add(1, std::memory_order_relaxed);
  return std::chrono::system_clock::now();
}

// Counts calls, not bytes, and reports success each time, so a record costs no I/O.
class CountingDiscard final : public Writer {
public:
  bool Write(std::string_view bytes) override {
    writes.fetch_add(1, std::memory_order_relaxed);
    benchmark::DoNotOptimize(bytes.data());
    return true;
  }
  std::atomic<int64_t> writes{0};
};

// The logger writes to the same object that `out` points to, which is how the count can be read
// after a run.
struct Bench {
  LogPtr log;
  std::shared_ptr<CountingDiscard> out;
};

// The threshold is Info, so Debug calls from this logger are suppressed and Info calls become
// records.
Bench makeLogger(const char* name) {
  Config c;
  c.Name = name;
  c.ServiceName = "RPA-PLUGIN";
  c.LogLevel = LevelInfo;
  c.Destination = DestinationDiscard;
  Bench b{Create(c).log, std::make_shared<CountingDiscard>()};
  b.log->SetWriter(b.out);
  return b;
}

// Expects the caller to have zeroed `writes`, while clock readings are taken relative to
// `readsBefore`: 500 before and 1500 after 1000 iterations gives 1 per call.
void report(benchmark::State& state, const Bench& b, int64_t readsBefore) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["clock_reads_per_call"] = static_cast<double>(clockReads.load() - readsBefore) / n;
  state.counters["writes_per_call"] = static_cast<double>(b.out->writes.load()) / n;
}

void BM_SuppressedCall(benchmark::State& state) {
  // The library may call this function several times with growing iteration counts; static keeps
  // one logger for all of them, so `writes` has to be reset on each entry.
  static const Bench b = makeLogger("bench-suppressed");
  const ClockFn previous = SetClock(&countingClock);
  const int64_t before = clockReads.load();
  b.out->writes = 0;
  int64_t i = 0;
  for (auto _ : state) {
    b.log->Debug("quorvane-rpa-plugin", "running step %d of %s", ++i, "the bot");
  }
  report(state, b, before);
  // Puts the earlier clock back so that later benchmarks don't run on the counting one.
  SetClock(previous);
}
BENCHMARK(BM_SuppressedCall);

// Reference: one relaxed load and one comparison.
void BM_ReferenceComparison(benchmark::State& state) {
  std::atomic<int> gate{40};
  for (auto _ : state) {
    bool passes = gate.load(std::memory_order_relaxed) >= 50;
    benchmark::DoNotOptimize(passes);
  }
}
BENCHMARK(BM_ReferenceComparison);

void BM_TextRecord(benchmark::State& state) {
  static const Bench b = makeLogger("bench-record");
  const ClockFn previous = SetClock(&countingClock);
  const int64_t before = clockReads.load();
  b.out->writes = 0;
  int64_t i = 0;
  for (auto _ : state) {
    b.log->Info("quorvane-rpa-plugin", "running step %d of %s", ++i, "the bot");
  }
  report(state, b, before);
  SetClock(previous);
}
BENCHMARK(BM_TextRecord);

// Reference: the same line with strftime and snprintf.
void BM_ReferenceTextLine(benchmark::State& state) {
  CountingDiscard out;
  int64_t i = 0;
  for (auto _ : state) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    // The remainder keeps only the part below one second: 5123456 microseconds gives 123456.
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y/%m/%d %H:%M:%S", &tm);
    char line[256];
    // snprintf returns the full length even when it truncates; this line stays under 150
    // characters, so `n` is a valid length for the view below.
    const int n = std::snprintf(
        line, sizeof line, "%s.%06lld %s %s %s %s:%d: %-6s running step %lld of %s\n", date,
        static_cast<long long>(micros), "host", "RPA-PLUGIN", "quorvane-rpa-plugin",
        "bench/log_bench.cpp", 120, "INFO", static_cast<long long>(++i), "the bot");
    out.Write(std::string_view(line, static_cast<size_t>(n)));
  }
}
BENCHMARK(BM_ReferenceTextLine);

class RatioReporter final : public benchmark::ConsoleReporter {
public:
  // A later run with the same name replaces the earlier time.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Runs after the last benchmark, so both sides of a ratio are known whatever their order.
  void Finalize() override {
    ConsoleReporter::Finalize();
    printRatio("suppressed call / comparison", "BM_SuppressedCall", "BM_ReferenceComparison");
    printRatio("text record / snprintf line", "BM_TextRecord", "BM_ReferenceTextLine");
  }

private:
  // Prints nothing when a filter left out either benchmark. The names must match the registered
  // functions: 6 ns against 2 ns prints 3.00.
  void printRatio(const char* what, const std::string& a, const std::string& b) {
    if (times_.contains(a) && times_.contains(b) && times_[b] > 0) {
      std::printf("ratio %s: %.2f\n", what, times_[a] / times_[b]);
    }
  }
  std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
