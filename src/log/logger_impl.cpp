/*
 * Sets up the parts of a logger that depend on its configuration: the writer, the backend and the
 * service description. setOutput must run before buildBackend when the destination is FILE,
 * because that backend is built on the writer installed at that moment.
 */
#include "log/logger_impl.h"

#include "log/rotating_file.h"

namespace qrp::log {

void LogImpl::setOutput() {
  std::lock_guard lock(mutex);
  if (WriterPtr old = writer.load()) {
    // The old writer is closed before its successor is created, under the same mutex that
    // SetWriter takes.
    old->Close();
  }
  const Destination d = config.destination();
  WriterPtr next;
  if (d == DestinationStdout) {
    next = std::make_shared<NopCloser>(StandardOutput());
  } else if (d == DestinationStderr) {
    next = std::make_shared<NopCloser>(StandardError());
  } else if (d == DestinationFile) {
    next = std::make_shared<RotatingFile>(RotationSettings{
        .FileName = config.fileName(),
        .MaxSize = config.maxSize(),
        .MaxBackups = config.maxBackups(),
        .MaxAge = config.maxAge(),
        .Compress = true,
    });
  } else {
    // Equality compares order and value, so DestinationMemory, which shares order 2 with
    // DestinationStdout, would end up here and not at standard output.
    next = std::make_shared<NopCloser>(std::make_shared<DiscardWriter>());
  }
  writer.store(std::move(next));
}

void LogImpl::buildBackend(const BackendConfig& settings) {
  if (config.Destination == DestinationFile) {
    backend.store(buildLoggerSyncWriter(writer.load(), settings));
    return;
  }
  Result<BackendPtr> built = BuildBackend(settings);
  backend.store(built ? *built : NopBackend());
}

void LogImpl::buildService() {
  // Called for its side effect: it fills an empty ServiceName, which the next statement reads.
  config.serviceName();
  service = Service{
      .Name = config.ServiceName,
      .Version = config.ServiceVersion,
      .Owner = config.ServiceOwner,
      .BuildNumber = config.BuildNumber,
      .CommitSHA = config.CommitSHA,
      .BuildVersion = config.BuildVersion,
      .Environment = config.CurrentEnvironment,
  };
}

} // namespace qrp::log
