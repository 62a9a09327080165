/*
 * Carries bytes between a non-blocking socket and the caller's buffers, in plain TCP or through
 * OpenSSL. Read and Flush first drive the handshake when TLS is on, and each returns early while
 * it is unfinished. Write only queues into FOut and calls Flush, which sends what the socket takes
 * and keeps the rest. TLS calls that make no progress end in TlsStalled, which either notes the
 * direction to wait for or closes the stream.
 */
#include "Stream.h"

#include <errno.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Values.h"

namespace VantrelGateway {

namespace {

std::string TlsError() {
  // Takes the oldest entry off OpenSSL's error queue; 0 means the queue was empty, and the default
  // text stays.
  const unsigned long Code = ERR_get_error();
  char Text[256] = "unknown error";
  if (Code != 0) ERR_error_string_n(Code, Text, sizeof Text);
  return Text;
}

}  // namespace

TTlsContext::TTlsContext(const std::string& CertFile, const std::string& KeyFile, const std::string& CaFile) {
  FContext = SSL_CTX_new(TLS_server_method());
  if (FContext == nullptr) throw VantrelCli::TUsageError("TLS: " + TlsError());
  SSL_CTX_set_min_proto_version(FContext, TLS1_2_VERSION);
  // Flush may retry a write after FOut has grown and moved in memory, which OpenSSL refuses
  // without the moving-buffer mode. Partial writes let SSL_write report progress before the whole
  // queue has gone.
  SSL_CTX_set_mode(FContext, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The destructor does not run when a constructor throws, so the context is freed here.
  auto Fail = [this](const std::string& What) {
    const std::string Message = fmt::format("{}: {}", What, TlsError());
    SSL_CTX_free(FContext);
    throw VantrelCli::TUsageError(Message);
  };
  if (SSL_CTX_use_certificate_chain_file(FContext, CertFile.c_str()) != 1) Fail("--tls-cert " + CertFile);
  if (SSL_CTX_use_PrivateKey_file(FContext, KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) Fail("--tls-key " + KeyFile);
  if (SSL_CTX_check_private_key(FContext) != 1) Fail("--tls-key does not match --tls-cert");
  if (!CaFile.empty()) {
    if (SSL_CTX_load_verify_locations(FContext, CaFile.c_str(), nullptr) != 1) Fail("--tls-ca " + CaFile);
    SSL_CTX_set_verify(FContext, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
}

TTlsContext::~TTlsContext() { SSL_CTX_free(FContext); }

TStream::TStream(int Fd, const TTlsContext* Tls) : FFd(Fd) {
  if (Tls == nullptr) return;
  FSsl = SSL_new(Tls->Get());
  // A failed set-up leaves a stream that is already closed, not an exception; callers see it
  // through Open().
  if (FSsl == nullptr || SSL_set_fd(FSsl, Fd) != 1) {
    Close();
    return;
  }
  SSL_set_accept_state(FSsl);
}

TStream::~TStream() {
  Close();
  if (FSsl != nullptr) SSL_free(FSsl);
}

// May be called repeatedly: FFd of -1 keeps a descriptor number that the system has since reused
// from being closed. FSsl stays until the destructor.
void TStream::Close() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
  FOpen = false;
  FOut.clear();
}

bool TStream::Handshake() {
  const int Result = SSL_do_handshake(FSsl);
  if (Result == 1) {
    FHandshakeDone = true;
    return true;
  }
  TlsStalled(Result);
  return false;
}

void TStream::TlsStalled(int Result) {
  const int Error = SSL_get_error(FSsl, Result);
  // Must follow SSL_get_error, which looks at the error queue itself. Entries left behind would
  // distort the verdict on a later call, even one for another connection on this thread.
  ERR_clear_error();
  FTlsWantsWrite = Error == SSL_ERROR_WANT_WRITE;
  if (Error != SSL_ERROR_WANT_READ && Error != SSL_ERROR_WANT_WRITE) Close();
}

bool TStream::Read(std::vector<std::uint8_t>& In, std::size_t Limit) {
  if (!FOpen) return false;
  if (FSsl != nullptr && !FHandshakeDone && !Handshake()) return false;
  bool Came = false;
  std::uint8_t Chunk[4096];
  while (FOpen && In.size() < Limit) {
    // Limit counts what In already holds: with 100 bytes there and a limit of 260, at most 160
    // more are read.
    const std::size_t Room = std::min(sizeof Chunk, Limit - In.size());
    long Got = 0;
    if (FSsl != nullptr) {
      const int Result = SSL_read(FSsl, Chunk, static_cast<int>(Room));
      if (Result <= 0) {
        TlsStalled(Result);
        break;
      }
      Got = Result;
    } else {
      Got = ::recv(FFd, Chunk, Room, 0);
      if (Got == 0 || (Got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        Close();
        break;
      }
      // Nothing to read for now, or a signal came in between: the stream stays open.
      if (Got < 0) break;
    }
    In.insert(In.end(), Chunk, Chunk + Got);
    Came = true;
  }
  return Came;
}

void TStream::Write(std::span<const std::uint8_t> Bytes) {
  if (!FOpen) return;
  FOut.insert(FOut.end(), Bytes.begin(), Bytes.end());
  Flush();
}

void TStream::Flush() {
  if (!FOpen) return;
  FTlsWantsWrite = false;  // set again below when TLS still waits to write
  if (FSsl != nullptr && !FHandshakeDone && !Handshake()) return;
  std::size_t Sent = 0;
  while (FOpen && Sent < FOut.size()) {
    long Took = 0;
    if (FSsl != nullptr) {
      const int Result = SSL_write(FSsl, FOut.data() + Sent, static_cast<int>(FOut.size() - Sent));
      if (Result <= 0) {
        TlsStalled(Result);
        break;
      }
      Took = Result;
    } else {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, where SIGPIPE would
      // by default end the process.
      Took = ::send(FFd, FOut.data() + Sent, FOut.size() - Sent, MSG_NOSIGNAL);
      if (Took < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Close();
        break;
      }
    }
    Sent += static_cast<std::size_t>(Took);
  }
  // Close has already emptied FOut, so erasing Sent bytes after it would run past the end.
  if (FOpen) FOut.erase(FOut.begin(), FOut.begin() + static_cast<long>(Sent));
}

bool TStream::WantsWrite() const { return FOpen && (!FOut.empty() || FTlsWantsWrite); }

bool TStream::HasBuffered() const { return FOpen && FSsl != nullptr && FHandshakeDone && SSL_pending(FSsl) > 0; }

}  // namespace VantrelGateway
