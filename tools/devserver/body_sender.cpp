/*
 * Turns a body in memory or a file into an httplib content provider that carries out one fault.
 * `SendBody` and `SendFile` wrap their source as a `BodyReader` and hand it to `Send`, which
 * settles the lengths at once and leaves the writing to httplib. The provider runs after these
 * functions have returned, so it owns its source through a shared pointer and captures the rest by
 * value, except the request.
 */
#include "tools/devserver/body_sender.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "tools/devserver/connection.h"

namespace devserver {
namespace {

// Reads up to `room` bytes at `offset` into `out`; the number read, 0 when none could be.
using BodyReader = std::function<std::size_t(std::size_t offset, char* out, std::size_t room)>;

// Streams `size` bytes from `read`, shaped by the fault, and with `end_connection` ends the
// connection once the whole body went out.
void Send(const httplib::Request& request, httplib::Response& response, std::size_t size,
          BodyReader read, const std::optional<Fault>& fault, bool end_connection = false) {
  const std::size_t extra = fault && fault->extra ? *fault->extra : 0;
  const std::size_t body_size = size + extra;
  // The first of truncate, reset and stall that is set gives the limit, capped at the body. With a
  // 6-byte body, `reset=1000` gives a limit of 6, so the whole body goes out and no reset follows.
  const std::size_t send_limit =
      fault && fault->truncate      ? std::min(*fault->truncate, body_size)
      : fault && fault->reset_after ? std::min(*fault->reset_after, body_size)
      : fault && fault->stall_after ? std::min(*fault->stall_after, body_size)
                                    : body_size;
  const bool reset = fault && fault->reset_after.has_value();
  const bool stall = fault && fault->stall_after.has_value();
  // Only the header changes, not the bytes written: 6 bytes with `length=100` still sends 6.
  const std::size_t announced = fault && fault->length ? *fault->length : body_size;
  // Kept as a pointer: the request must live until the provider has run.
  const httplib::Request* request_ptr = &request;
  // Writes the body from `offset` up to the send limit; false when it was cut short.
  auto write_body = [=](std::size_t offset, httplib::DataSink& sink) {
    // Made here so that the rate's clock starts with the first write, not when the handler ran.
    const Pacer pacer(fault);
    std::vector<char> block(pacer.Block(64 * 1024));
    while (offset < send_limit) {
      const std::size_t room = std::min(block.size(), send_limit - offset);
      std::size_t got = 0;
      // Real bytes first, then filler. A size of 6 with `extra=3` takes two passes: 6 bytes read,
      // then `XXX` at offset 6.
      if (offset < size) {
        got = read(offset, block.data(), std::min(room, size - offset));
        if (got == 0) return false;
      } else {
        got = room;
        std::fill(block.begin(), block.begin() + static_cast<long>(got), 'X');
      }
      // Waits until the block's last byte is due, so the body never finishes ahead of its rate.
      pacer.Wait(offset + got);
      if (!sink.write(block.data(), got)) return false;
      offset += got;
    }
    if (send_limit < body_size) {
      if (reset) ResetConnection(*request_ptr);
      if (stall) WaitForClientToLeave(*request_ptr, std::chrono::minutes(10));
      return false;
    }
    return true;
  };
  if (fault && fault->no_length) {
    response.set_chunked_content_provider(
        "application/octet-stream",
        [write_body, end_connection, request_ptr](std::size_t offset, httplib::DataSink& sink) {
          const bool complete = write_body(offset, sink);
          if (complete) sink.done();
          if (complete && end_connection) EndConnection(*request_ptr);
          return complete;
        });
    return;
  }
  // httplib calls the provider until `announced` bytes went out; one call writes everything.
  response.set_content_provider(announced, "application/octet-stream",
                                [write_body, end_connection, request_ptr](
                                    std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                  // A call with a nonzero offset means `announced` exceeds what
                                  // the first call wrote; returning false makes httplib give up on
                                  // the answer.
                                  if (offset != 0 || !write_body(0, sink)) return false;
                                  if (end_connection) EndConnection(*request_ptr);
                                  return true;
                                });
}

}  // namespace

void SendBody(const httplib::Request& request, httplib::Response& response, std::string body,
              const std::optional<Fault>& fault, bool end_connection) {
  auto shared = std::make_shared<std::string>(std::move(body));
  Send(
      request, response, shared->size(),
      [shared](std::size_t offset, char* out, std::size_t size) {
        // Cannot wrap around: `Send` reads only while `offset` is below the size.
        const std::size_t count = std::min(size, shared->size() - offset);
        std::memcpy(out, shared->data() + offset, count);
        return count;
      },
      fault, end_connection);
}

void SendFile(const httplib::Request& request, httplib::Response& response,
              const std::filesystem::path& path, const std::optional<Fault>& fault) {
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  std::error_code error;
  const std::size_t size = std::filesystem::file_size(path, error);
  // Both checks count: a directory may open as a stream, but has no file size.
  if (!*file || error) {
    response.status = 500;
    return;
  }
  response.status = 200;
  Send(
      request, response, size,
      [file](std::size_t offset, char* out, std::size_t count) {
        file->seekg(static_cast<std::streamoff>(offset));
        file->read(out, static_cast<std::streamsize>(count));
        return static_cast<std::size_t>(file->gcount());
      },
      fault);
}

void Answer(const httplib::Request& request, httplib::Response& response, int status,
            std::string text, const std::optional<Fault>& fault, bool end_connection) {
  response.status = status;
  if (end_connection) response.set_header("Connection", "close");
  SendBody(request, response, std::move(text), fault, end_connection);
}

}  // namespace devserver
