/*
 * Splits a TCP byte stream into Modbus requests and builds the bytes of replies. ParseMbap checks
 * the header, then compares the PDU's length with what RequestPduSize derives from its function
 * code, and hands out a request only when both agree. The encoding side wraps a reply, an
 * exception or a broadcast's answer in a header again. No state is kept between calls, so the
 * caller holds the buffer and drops the Consumed bytes itself.
 */
#include "Mbap.h"

namespace VantrelGateway {

namespace {

Word WordAt(std::span<const Byte> Bytes, std::size_t At) { return static_cast<Word>((Bytes[At] << 8) | Bytes[At + 1]); }

void PutWord(std::vector<Byte>& Out, Word Value) {
  Out.push_back(static_cast<Byte>(Value >> 8));
  Out.push_back(static_cast<Byte>(Value & 0xFF));
}

// Size of a PDU whose byte count sits at CountAt and counts the bytes after it.
std::size_t Counted(std::span<const Byte> Pdu, std::size_t CountAt) {
  // For 0x10 writing two registers, the count at index 5 is 4, giving 5 + 1 + 4 = 10. Without the
  // count byte the result exceeds Pdu.size(), so the comparison fails.
  return Pdu.size() > CountAt ? CountAt + 1 + Pdu[CountAt] : CountAt + 1;
}

}  // namespace

std::optional<std::size_t> RequestPduSize(std::span<const Byte> Pdu) {
  if (Pdu.empty()) return 1;
  switch (Pdu[0]) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
      return 5;
    case 0x07:
    case 0x0B:
    case 0x0C:
    case 0x11:
      return 1;
    case 0x0F:
    case 0x10:
      return Counted(Pdu, 5);
    case 0x14:
    case 0x15:
      return Counted(Pdu, 1);
    case 0x16:
      return 7;
    case 0x17:
      return Counted(Pdu, 9);
    case 0x18:
      return 3;
    default:
      return std::nullopt;  // diagnostics, encapsulated transport, user functions
  }
}

TMbapRequest ParseMbap(std::span<const Byte> Input) {
  TMbapRequest Request;
  if (Input.size() < MbapHeaderSize) return Request;
  if (WordAt(Input, 2) != 0) {
    Request.Status = TMbapStatus::BadProtocol;
    return Request;
  }
  const Word Length = WordAt(Input, 4);
  if (Length < 2 || Length > MaxMbapLength) {
    Request.Status = TMbapStatus::BadLength;
    return Request;
  }
  // Length counts the unit byte, which the 7 header bytes already include: Length 6 makes a frame
  // of 12 bytes with a PDU of 5.
  const std::size_t Whole = MbapHeaderSize - 1 + Length;
  if (Input.size() < Whole) return Request;
  const auto Pdu = Input.subspan(MbapHeaderSize, Length - 1);
  // Functions of free layout give no size and pass with the header's length alone.
  if (const auto Size = RequestPduSize(Pdu); Size && *Size != Pdu.size()) {
    Request.Status = TMbapStatus::LengthMismatch;
    return Request;
  }
  Request.Status = TMbapStatus::Frame;
  Request.Consumed = Whole;
  Request.Transaction = WordAt(Input, 0);
  Request.Unit = Input[6];
  Request.Pdu.assign(Pdu.begin(), Pdu.end());
  return Request;
}

std::vector<Byte> EncodeMbap(Word Transaction, Byte Unit, std::span<const Byte> Pdu) {
  std::vector<Byte> Out;
  Out.reserve(MbapHeaderSize + Pdu.size());
  PutWord(Out, Transaction);
  PutWord(Out, 0);
  PutWord(Out, static_cast<Word>(Pdu.size() + 1));
  Out.push_back(Unit);
  Out.insert(Out.end(), Pdu.begin(), Pdu.end());
  return Out;
}

std::vector<Byte> ExceptionPdu(Byte Function, Byte Code) { return {static_cast<Byte>(Function | 0x80), Code}; }

std::vector<Byte> BroadcastReplyPdu(std::span<const Byte> Pdu) {
  if (Pdu.empty()) return {};
  switch (Pdu[0]) {
    case 0x05:
    case 0x06:
      return {Pdu.begin(), Pdu.end()};
    case 0x0F:
    case 0x10:
      // Function, address and quantity, without the data. The PDU must hold 5 bytes; ParseMbap
      // lets these two functions through only with 6 or more.
      return {Pdu.begin(), Pdu.begin() + 5};
    default:
      return {};
  }
}

}  // namespace VantrelGateway
