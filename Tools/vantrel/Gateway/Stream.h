// One accepted TCP connection of the gateway, plain or TLS, never blocking: reads append to the
// caller's buffer, writes are queued and flushed as the socket takes them.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace VantrelGateway {

// The server side of TLS: a certificate and key, and with a CA file a client certificate that
// the CA signed is required. Bad files raise TUsageError.
class TTlsContext {
 public:
  TTlsContext(const std::string& CertFile, const std::string& KeyFile, const std::string& CaFile);
  ~TTlsContext();
  TTlsContext(const TTlsContext&) = delete;
  TTlsContext& operator=(const TTlsContext&) = delete;
  SSL_CTX* Get() const { return FContext; }

 private:
  SSL_CTX* FContext = nullptr;
};

class TStream {
 public:
  // Takes the descriptor (non-blocking); Tls null for plain TCP.
  TStream(int Fd, const TTlsContext* Tls);
  ~TStream();
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  int Fd() const { return FFd; }
  bool Open() const { return FOpen; }
  // Appends what has arrived to In, up to Limit bytes in all; closes on end of stream or error.
  // The TLS handshake runs here (and in Flush) until it is done. True when bytes came.
  bool Read(std::vector<std::uint8_t>& In, std::size_t Limit);
  void Write(std::span<const std::uint8_t> Bytes);
  void Flush();
  std::size_t Queued() const { return FOut.size(); }
  // Whether poll should wait for the socket to take bytes / have bytes.
  bool WantsWrite() const;
  // TLS holds decrypted bytes that no poll will announce.
  bool HasBuffered() const;
  bool Handshaking() const { return FSsl != nullptr && !FHandshakeDone; }
  void Close();

 private:
  bool Handshake();
  // A TLS call returned Result (0 or less): it waits for the socket (FTlsWantsWrite says which
  // way), or the connection closes.
  void TlsStalled(int Result);

  int FFd;
  SSL* FSsl = nullptr;
  bool FHandshakeDone = false;
  bool FOpen = true;
  bool FTlsWantsWrite = false;
  std::vector<std::uint8_t> FOut;
};

}  // namespace VantrelGateway
