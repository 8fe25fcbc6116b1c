// HTTP/1.x request parsing on Boost.Beast's basic_parser, fed with put() from our own buffer.
// Beast's request_parser is not used because its field storage refuses values over 64 KiB.
#include "protocol/http_request_parser.h"

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>

namespace qrp::protocol {

const ErrorPtr ErrEndOfStream = NewError("end of stream");

namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

constexpr std::size_t kReadSize = 4096;

class RequestParser final : public http::basic_parser<true> {
public:
  RequestParser() {
    header_limit(std::numeric_limits<std::uint32_t>::max());
    // Not boost::none: Beast 1.74 compares the length against the optional itself, and an
    // empty optional then refuses every Content-Length, zero included.
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  std::string method;
  std::string target;
  int version = 11;
  Headers headers;
  // Where decoded body bytes go while the body is parsed.
  std::string* sink = nullptr;

private:
  void on_request_impl(http::verb, string_view methodStr, string_view tgt, int ver,
                       error_code&) override {
    method.assign(methodStr.data(), methodStr.size());
    target.assign(tgt.data(), tgt.size());
    version = ver;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
    if (is_header_done()) {
      return; // a trailer of a chunked body
    }
    std::string key = CanonicalHeaderKey(std::string_view(name.data(), name.size()));
    if (key == "Host") {
      return;
    }
    headers.AddKeyValue(key, std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override {
    sink->append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    sink->append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

ErrorPtr parserError(const error_code& ec) {
  return NewError(ec.message());
}

// The parser, the read buffer and the source, shared by the head reader and the body stream.
class RequestInput {
public:
  explicit RequestInput(ReaderPtr source) : source_(std::move(source)) {}

  RequestParser& Parser() { return parser_; }

  ErrorPtr ReadHead() {
    for (;;) {
      if (pos_ < buf_.size()) {
        error_code ec;
        const std::size_t used =
            parser_.put(boost::asio::const_buffer(buf_.data() + pos_, buf_.size() - pos_), ec);
        pos_ += used;
        if (ec && ec != http::error::need_more) {
          return parserError(ec);
        }
        if (parser_.is_header_done()) {
          return nullptr;
        }
        if (!ec && used > 0) {
          continue;
        }
      }
      auto n = readMore();
      if (!n) {
        return n.error();
      }
      if (*n == 0) {
        if (!parser_.got_some()) {
          return ErrEndOfStream;
        }
        error_code ec;
        parser_.put_eof(ec);
        return parserError(ec ? ec : error_code(http::error::partial_message));
      }
    }
  }

  // Parses body bytes into `out` until some arrive or the body ends; false at its end.
  Result<bool> NextBodyBytes(std::string& out) {
    if (err_) {
      return Fail(err_);
    }
    parser_.sink = &out;
    while (out.empty()) {
      if (parser_.is_done()) {
        return false;
      }
      if (pos_ < buf_.size()) {
        error_code ec;
        const std::size_t used =
            parser_.put(boost::asio::const_buffer(buf_.data() + pos_, buf_.size() - pos_), ec);
        pos_ += used;
        if (ec && ec != http::error::need_more) {
          err_ = parserError(ec);
          return Fail(err_);
        }
        if (used > 0) {
          continue;
        }
      }
      auto n = readMore();
      if (!n) {
        err_ = n.error();
        return Fail(err_);
      }
      if (*n == 0) {
        error_code ec;
        parser_.put_eof(ec);
        if (ec) {
          err_ = parserError(ec);
          return Fail(err_);
        }
      }
    }
    return true;
  }

private:
  // Appends up to one buffer's worth from the source, dropping what the parser consumed.
  Result<std::size_t> readMore() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    const std::size_t old = buf_.size();
    buf_.resize(old + kReadSize);
    auto n = source_->Read(std::span<char>(buf_.data() + old, kReadSize));
    buf_.resize(old + (n ? *n : 0));
    return n;
  }

  ReaderPtr source_;
  RequestParser parser_;
  std::string buf_;
  std::size_t pos_ = 0;
  ErrorPtr err_;
};

class BodyReader final : public Reader {
public:
  explicit BodyReader(std::shared_ptr<RequestInput> input) : input_(std::move(input)) {}

  Result<std::size_t> Read(std::span<char> buffer) override {
    if (buffer.empty()) {
      return 0;
    }
    if (pendingPos_ == pending_.size()) {
      pending_.clear();
      pendingPos_ = 0;
      Result<bool> more;
      try {
        more = input_->NextBodyBytes(pending_);
      } catch (const std::exception& e) {
        return Fail(NewError(e.what()));
      }
      if (!more) {
        return Fail(more.error());
      }
      if (!*more) {
        return 0;
      }
    }
    const std::size_t n = std::min(buffer.size(), pending_.size() - pendingPos_);
    std::memcpy(buffer.data(), pending_.data() + pendingPos_, n);
    pendingPos_ += n;
    return n;
  }

private:
  std::shared_ptr<RequestInput> input_;
  std::string pending_;
  std::size_t pendingPos_ = 0;
};

} // namespace

Result<ParsedRequest> ParseRequestHead(ReaderPtr source) {
  auto input = std::make_shared<RequestInput>(std::move(source));
  try {
    if (ErrorPtr err = input->ReadHead()) {
      return Fail(err);
    }
  } catch (const std::exception& e) {
    return Fail(NewError(e.what()));
  }
  RequestParser& p = input->Parser();
  ParsedRequest out;
  out.Method = std::move(p.method);
  out.Target = std::move(p.target);
  out.Version = p.version;
  out.Headers = std::move(p.headers);
  out.Body = std::make_shared<BodyReader>(std::move(input));
  return out;
}

} // namespace qrp::protocol
