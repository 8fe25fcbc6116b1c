// Cost of receiving a large task and writing a large response, against a reference measured in
// the same run: copying the same bytes through a 4096-byte buffer. The summary prints each
// case as a multiple of that reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "protocol/http_server.h"

namespace {

using namespace qrp::protocol;

// Built once, on a call made before the timed loop, so assembling the text is not measured.
const std::string& headerTaskRequest() {
  static const std::string r =
      "POST /rpa/execute HTTP/1.1\r\nTessarine-Plugin-Task-Input: " + std::string(8 << 20, 'Q') +
      "\r\nContent-Length: 0\r\n\r\n";
  return r;
}

// Content-Length is computed from the same 32 << 20 as the body; the two must change together.
const std::string& bodyTaskRequest() {
  static const std::string r =
      "POST /rpa/execute HTTP/1.1\r\nContent-Length: " + std::to_string(32 << 20) + "\r\n\r\n" +
      std::string(32 << 20, 'B');
  return r;
}

// Chunk sizes are hexadecimal: 10000 is 65536 bytes, the 64 << 10 of `chunk`, and 512 of them make
// 32 MiB, the same payload as the plain body. The zero-size chunk ends the body.
const std::string& chunkedTaskRequest() {
  static const std::string r = [] {
    std::string s = "POST /rpa/execute HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(64 << 10, 'C');
    for (int i = 0; i < 512; ++i) {
      s += "10000\r\n" + chunk + "\r\n";
    }
    return s + "0\r\n\r\n";
  }();
  return r;
}

// Reading uses up the source, so each iteration needs a new reader and server. The body is read to
// its end inside the timing, since the request alone need not have consumed it.
void receive(benchmark::State& state, const std::string& input) {
  for (auto _ : state) {
    ServerHTTP server(NewStringReader(input), std::make_shared<StringWriter>());
    auto request = server.ReceiveRequest();
    auto body = ReadAll(*request->Body);
    benchmark::DoNotOptimize(body);
  }
  // Counts the whole input, framing included; the library turns it into the bytes_per_second
  // counter that the closing table relies on.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void Reference_Copy32MiB(benchmark::State& state) {
  const std::string& input = bodyTaskRequest();
  for (auto _ : state) {
    StringReader reader(input);
    auto all = ReadAll(reader);
    benchmark::DoNotOptimize(all);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

// The payload is in a header and Content-Length is 0, so this measures reading the head.
void Receive_HeaderTask8MiB(benchmark::State& state) {
  receive(state, headerTaskRequest());
}
void Receive_BodyTask32MiB(benchmark::State& state) {
  receive(state, bodyTaskRequest());
}
void Receive_ChunkedTask32MiB(benchmark::State& state) {
  receive(state, chunkedTaskRequest());
}

// Building the response is timed together with serialising it; only filling `body` stays outside.
// The rate counts body bytes, not the headers.
void Send_Response32MiB(benchmark::State& state) {
  const std::string body(32 << 20, 'R');
  for (auto _ : state) {
    Response r = CreateSuccessResponse(body, "/broker", "true", 200, "tx");
    StringWriter out;
    benchmark::DoNotOptimize(responseSerializeRaw(r, out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

BENCHMARK(Reference_Copy32MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Receive_HeaderTask8MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Receive_BodyTask32MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Receive_ChunkedTask32MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Send_Response32MiB)->Unit(benchmark::kMillisecond);

// Console output plus a closing table of time per byte relative to the reference.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  // Only positive rates are stored, which keeps the division in Finalize away from zero.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto bytes = run.counters.find("bytes_per_second");
      if (bytes != run.counters.end() && bytes->second.value > 0) {
        rates_[run.benchmark_name()] = bytes->second.value;
      }
    }
  }
  // Waits until all runs are in, and prints no table if a filter excluded the reference.
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto ref = rates_.find("Reference_Copy32MiB");
    if (ref == rates_.end()) {
      return;
    }
    std::printf("\ntime per byte relative to Reference_Copy32MiB:\n");
    for (const auto& [name, rate] : rates_) {
      // Time per byte is the inverse of the rate, so the reference is the numerator: 8 GiB/s
      // against a case at 2 GiB/s prints 4.00x, and the reference itself 1.00x.
      std::printf("  %-28s %6.2fx\n", name.c_str(), ref->second / rate);
    }
  }

private:
  std::map<std::string, double> rates_;
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
