/*
 * Streams a file through zlib into a gzip target in 64 KiB pieces, so memory use does not grow
 * with the file size. The source is deleted last, once the target has been written and closed
 * without error; if compressing, writing or closing fails, the target is deleted instead and the
 * source stays.
 */
#include "log/gzip.h"
#include "base/fs_path.h"

#include <zlib.h>

#include <fstream>
#include <memory>
#include <vector>

#include "base/format.h"

namespace qrp::log {
namespace {

// Runs deflateEnd on each way out of compress, early error returns included. The guard is made
// only after deflateInit2 has succeeded.
struct DeflateEnd {
  void operator()(z_stream* s) const { deflateEnd(s); }
};

ErrorPtr compress(std::ifstream& in, std::ofstream& out, const std::string& name) {
  z_stream zs{};
  // 15 window bits + 16 selects the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Errorf("compress %s: cannot start the compressor", name);
  }
  const std::unique_ptr<z_stream, DeflateEnd> guard(&zs);
  std::vector<char> inBuf(std::size_t{64} * 1024);
  std::vector<char> outBuf(std::size_t{64} * 1024);
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    in.read(inBuf.data(), static_cast<std::streamsize>(inBuf.size()));
    if (in.bad()) {
      return Errorf("read %s: the file could not be read", name);
    }
    // A short read sets eof and marks the last piece: 150000 bytes arrive as 65536, 65536 and
    // 18928, and the third finishes the stream. After an exact multiple of 65536, or for an empty
    // file, a read of zero bytes does it.
    flush = in.eof() ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = reinterpret_cast<Bytef*>(inBuf.data());
    zs.avail_in = static_cast<uInt>(in.gcount());
    // A full output buffer may mean that more output is pending, so deflate runs again until it
    // leaves room. If nothing was pending, the extra call returns Z_BUF_ERROR, which is harmless
    // and therefore not treated as a failure.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(outBuf.data());
      zs.avail_out = static_cast<uInt>(outBuf.size());
      if (deflate(&zs, flush) == Z_STREAM_ERROR) {
        return Errorf("compress %s: the compressor failed", name);
      }
      out.write(outBuf.data(), static_cast<std::streamsize>(outBuf.size() - zs.avail_out));
      if (!out) {
        return Errorf("write %s.gz: the file could not be written", name);
      }
    } while (zs.avail_out == 0);
  }
  return nullptr;
}

} // namespace

ErrorPtr CompressFile(const std::filesystem::path& source, const std::filesystem::path& target) {
  const std::string name = PathToUtf8(source);
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    return ErrnoError("open", name);
  }
  ErrorPtr err;
  {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) {
      return ErrnoError("open", PathToUtf8(target));
    }
    err = compress(in, out, name);
    // Closing flushes the stream's buffer, so a full disk may show up only here; the state is
    // checked afterwards.
    out.close();
    if (!err && !out) {
      err = ErrnoError("close", PathToUtf8(target));
    }
  }
  std::error_code ec;
  if (err) {
    std::filesystem::remove(target, ec);
    return err;
  }
  in.close();
  // A source that is already gone returns false without an error code and counts as success. If
  // removal fails, the finished target stays beside the source.
  if (!std::filesystem::remove(source, ec) && ec) {
    return SystemError("remove", name, ec);
  }
  return nullptr;
}

} // namespace qrp::log
