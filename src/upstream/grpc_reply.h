// The reply side of one unary gRPC call apart from its connection: what the header and trailer
// fields say, and the one length-prefixed message carried by the DATA frames. The channel feeds
// these from nghttp2's callbacks; they hold no connection state of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "upstream/grpc_channel.h"

namespace agent::rpc {

// The fields of a reply's headers and trailers that decide its outcome.
struct ReplyHead {
  int http_status = 0;       // ":status"; -1 when it is no number
  int grpc_status = -1;      // "grpc-status"; -1 until seen, Unknown when malformed
  std::string grpc_message;  // "grpc-message", percent-decoded (the first one of a failed status)
  std::string content_type;
  // Takes one header or trailer field; fields other than the four above are ignored.
  void Take(std::string_view name, std::string_view value);
};

// Reassembles the single message of a unary reply (a 5-byte prefix: flag 0 and big-endian length,
// then the message) from DATA chunks of any size.
struct ReplyDeframer {
  enum class Read { kHead, kBody, kDone };
  Read read = Read::kHead;
  unsigned char head[5] = {0};
  size_t head_len = 0;
  size_t body_len = 0;
  std::string response;

  // Takes the next `len` bytes. Returns the failure that ends the call: a compressed or otherwise
  // flagged message, one larger than `max_bytes`, or bytes after the message. After a failure the
  // deframer is not fed again.
  std::optional<RpcStatus> Feed(const uint8_t* data, size_t len, size_t max_bytes);
};

}  // namespace agent::rpc
