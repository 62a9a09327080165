/*
 * Checks how a connection turns transaction bytes into line bytes and back, and how a client
 * judges a reply. The fixture holds one connection; Mode sets its transmission mode and role, and
 * the helpers work with whatever is set at that moment. Build appends the error check and Encode
 * gives the line form, which DecodeFrame must turn back into the same bytes. Later tests go to the
 * limits: outputs and buffers that are too small, malformed lines, the other roles, and random
 * input that may fail by its result or by EVantrelError.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ModbusConnection.h"
#include "internal/ConnectionAccess.h"

using namespace Vantrel;

namespace {

using Bytes = std::vector<Byte>;

Bytes Ascii(const std::string& Text) { return Bytes(Text.begin(), Text.end()); }

struct FrameFixture : ::testing::Test {
  TModbusConnection Connection;

  void Mode(TTransmissionMode Transmission, TConnectionMode Role = TConnectionMode::cmClient) {
    Connection.SetTransmissionMode(Transmission);
    Connection.SetConnectionMode(Role);
  }

  // Builds Data plus the error check of the current mode.
  std::unique_ptr<TModbusTransaction> Build(const Bytes& Data) {
    // The error check follows the mode at the time of the call, so Mode must come first: the same
    // six bytes grow to 8 in RTU (CRC) and to 7 in ASCII (LRC).
    auto T = std::make_unique<TModbusTransaction>(Connection.TransactionBufferCapacity());
    T->QueryBuffer().PutBlock(Data.data(), static_cast<int>(Data.size()));
    Connection.EmitErrorCheck(T->QueryBuffer());
    return T;
  }

  Bytes Encode(TModbusBuffer& Buffer) {
    Bytes Out(static_cast<std::size_t>(Connection.InterimBufferSize()));
    // EncodeFrame fills the full-size vector and returns the length it used; only then does resize
    // cut the vector down to it.
    Out.resize(static_cast<std::size_t>(Connection.EncodeFrame(Buffer, Out.data(), static_cast<int>(Out.size()))));
    return Out;
  }

  static Bytes Contents(const TModbusBuffer& Buffer) {
    return Bytes(Buffer.StartPtr(), Buffer.StartPtr() + Buffer.Size());
  }
};

}  // namespace

TEST_F(FrameFixture, EncodesKnownFramesInBothModes) {
  Mode(TTransmissionMode::tmRTU);
  auto Rtu = Build({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
  EXPECT_EQ(Contents(Rtu->QueryBuffer()), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
  EXPECT_EQ(Encode(Rtu->QueryBuffer()), Contents(Rtu->QueryBuffer()));

  Mode(TTransmissionMode::tmASCII);
  // The LRC is the two's complement of the byte sum: 01 + 03 + 01 = 05, so FB. The line has a
  // colon, 14 hex digits for the 7 bytes, and CR LF, 17 characters in all.
  auto Asc = Build({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
  EXPECT_EQ(Contents(Asc->QueryBuffer()), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0xFB}));
  const Bytes Line = Encode(Asc->QueryBuffer());
  EXPECT_EQ(Line, Ascii(":010300000001FB\r\n"));

  TModbusBuffer Decoded(Connection.TransactionBufferCapacity());
  EXPECT_TRUE(Connection.DecodeFrame(Line.data(), Decoded, static_cast<int>(Line.size())));
  EXPECT_EQ(Contents(Decoded), Contents(Asc->QueryBuffer()));
}

TEST_F(FrameFixture, EmptyBufferEncodesToNothing) {
  for (auto M : {TTransmissionMode::tmRTU, TTransmissionMode::tmASCII}) {
    Mode(M);
    TModbusBuffer Empty(8);
    // The fill shows whether anything was written: with nothing to send, the output must stay as
    // it was.
    Byte Out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(Connection.EncodeFrame(Empty, Out, 4), 0);
    EXPECT_EQ(Out[0], 0xEE);
  }
}

TEST_F(FrameFixture, EncodeRefusesSmallOutput) {
  Mode(TTransmissionMode::tmASCII);
  // Two bytes and their LRC need 1 + 3 * 2 + 2 = 9 characters, one more than Out holds. The RTU
  // frame below takes 6 bytes plus CRC, 8, against a limit of 7.
  auto T = Build({0x01, 0x03});
  Byte Out[8];
  EXPECT_THROW(Connection.EncodeFrame(T->QueryBuffer(), Out, 8), EVantrelError);
  Mode(TTransmissionMode::tmRTU);
  auto R = Build({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
  EXPECT_THROW(Connection.EncodeFrame(R->QueryBuffer(), Out, 7), EVantrelError);
}

// A line of the wrong form is Malformed even when its LRC is right, as with the lowercase digit,
// where 01 + 03 + 0A = 0E gives the F2 that is written there. BadCheck is for frames whose size
// and form are right.
TEST_F(FrameFixture, DecodeTableOfCases) {
  constexpr auto Ok = TDecodeResult::Ok;
  constexpr auto TooShort = TDecodeResult::TooShort;
  constexpr auto Malformed = TDecodeResult::Malformed;
  constexpr auto BadCheck = TDecodeResult::BadCheck;
  constexpr auto RTU = TTransmissionMode::tmRTU;
  constexpr auto ASCII = TTransmissionMode::tmASCII;
  // Neither RTU nor ASCII: nothing decodes, whatever the bytes.
  const auto Unknown = static_cast<TTransmissionMode>(2);
  struct Case {
    TTransmissionMode Transmission;
    TConnectionMode Role;
    Bytes Raw;
    TDecodeResult Result;
    const char* Why;
  };
  const Bytes GoodRtu = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
  Bytes Flipped = GoodRtu;
  Flipped[3] ^= 0x01;
  // Four RTU bytes with a right CRC: address, command, CRC.
  TModbusBuffer Short(8);
  Short.PutBlock("\x01\x07", 2);
  // The CRC goes out low byte first. The four bytes are below the client's minimum of 5 but meet
  // the 4 of a server or monitor, so one frame gets different results by role.
  Short.PutWordLoHi(Short.CRC16());
  const Bytes FourRtu(Short.StartPtr(), Short.StartPtr() + 4);
  // ":0107F8\r\n" is a nine-character ASCII query (LRC of 01 07 is F8).
  const Case Cases[] = {
      {RTU, TConnectionMode::cmClient, GoodRtu, Ok, "good RTU"},
      {RTU, TConnectionMode::cmClient, Flipped, BadCheck, "flipped bit"},
      {RTU, TConnectionMode::cmClient, FourRtu, TooShort, "4 bytes too short for a reply"},
      {RTU, TConnectionMode::cmServer, FourRtu, Ok, "4 bytes are a query"},
      {RTU, TConnectionMode::cmMonitor, FourRtu, Ok, "monitor takes the query minimum"},
      {RTU, TConnectionMode::cmServer, {}, TooShort, "nothing"},
      {ASCII, TConnectionMode::cmClient, Ascii(":010300000001FB\r\n"), Ok, "good ASCII"},
      {ASCII, TConnectionMode::cmClient, Ascii(":010300000001FB\r\n\n"), Malformed, "even count"},
      {ASCII, TConnectionMode::cmClient, Ascii("x010300000001FB\r\n"), Malformed, "no colon"},
      {ASCII, TConnectionMode::cmClient, Ascii(":010300000001FB\n\r"), Malformed, "LF CR"},
      {ASCII, TConnectionMode::cmClient, Ascii(":010300000001FB\r\r"), Malformed, "CR alone"},
      {ASCII, TConnectionMode::cmClient, Ascii(":01030000000aF2\r\n"), Malformed, "lowercase digit"},
      // A bit flip the LRC alone misses: 'G' (0x47) read as a digit makes "G1" the byte 01.
      {ASCII, TConnectionMode::cmClient, Ascii(":0103000000G1FB\r\n"), Malformed, "G for a digit"},
      {ASCII, TConnectionMode::cmClient, Ascii(":010300000001FR\r\n"), Malformed, "R for B (bit 4)"},
      {ASCII, TConnectionMode::cmClient, Ascii(":01030000 001FB\r\n"), Malformed, "blank for 0 (bit 4)"},
      {ASCII, TConnectionMode::cmClient, Ascii(":0107F8\r\n"), TooShort, "9 chars too short"},
      {ASCII, TConnectionMode::cmServer, Ascii(":0107F8\r\n"), Ok, "9 chars are a query"},
      {Unknown, TConnectionMode::cmClient, GoodRtu, Malformed, "unknown mode, an RTU frame"},
      {Unknown, TConnectionMode::cmClient, Ascii(":010300000001FB\r\n"), Malformed, "unknown mode, an ASCII frame"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    Mode(C.Transmission, C.Role);
    TModbusBuffer Buffer(Connection.TransactionBufferCapacity());
    Buffer.PutBlock("\xAA\xBB\xCC", 3);  // left from an earlier frame
    EXPECT_EQ(Connection.DecodeFrameResult(C.Raw.data(), Buffer, static_cast<int>(C.Raw.size())), C.Result);
    // Must agree with DecodeFrameResult, being true for Ok alone. It runs on the buffer the first
    // decode has just filled, so a decode has to replace the contents, not add to them.
    EXPECT_EQ(Connection.DecodeFrame(C.Raw.data(), Buffer, static_cast<int>(C.Raw.size())), C.Result == Ok);
    // Only a right line form leaves bytes behind; never those of an earlier frame.
    if (C.Result == TooShort || C.Result == Malformed) {
      EXPECT_EQ(Buffer.Size(), 0);
    }
  }
}

// The smallest reply is an exception: address, command, code and CRC, 5 bytes. A query can do
// without data, so servers and monitors take 4. In ASCII the LRC is one byte and each byte takes
// two digits between the colon and CR LF: 1 + 4 * 2 + 2 = 11 and 1 + 3 * 2 + 2 = 9.
TEST_F(FrameFixture, MinRawFrameSizes) {
  struct Case {
    TTransmissionMode Transmission;
    TConnectionMode Role;
    int Size;
  };
  const Case Cases[] = {
      {TTransmissionMode::tmRTU, TConnectionMode::cmClient, 5},
      {TTransmissionMode::tmRTU, TConnectionMode::cmServer, 4},
      {TTransmissionMode::tmRTU, TConnectionMode::cmMonitor, 4},
      {TTransmissionMode::tmASCII, TConnectionMode::cmClient, 11},
      {TTransmissionMode::tmASCII, TConnectionMode::cmServer, 9},
      {TTransmissionMode::tmASCII, TConnectionMode::cmMonitor, 9},
  };
  for (const Case& C : Cases) {
    Mode(C.Transmission, C.Role);
    EXPECT_EQ(TConnectionAccess::MinRawFrameSize(Connection), C.Size);
  }
}

TEST_F(FrameFixture, DecodeRefusesFramesLargerThanTheBuffer) {
  Mode(TTransmissionMode::tmRTU, TConnectionMode::cmServer);
  // Twenty raw bytes cannot go into a buffer of 10, nor can the 15 bytes that the 30 digits below
  // stand for. Such a frame throws, where a merely bad one returns false.
  Bytes Raw(20, 0x01);
  TModbusBuffer Small(10);
  EXPECT_THROW(Connection.DecodeFrame(Raw.data(), Small, 20), EVantrelError);
  Mode(TTransmissionMode::tmASCII, TConnectionMode::cmServer);
  Bytes Line = Ascii(":");
  Line.insert(Line.end(), 30, '0');
  Line.push_back('\r');
  Line.push_back('\n');
  EXPECT_THROW(Connection.DecodeFrame(Line.data(), Small, static_cast<int>(Line.size())), EVantrelError);
}

TEST_F(FrameFixture, ClassifiesReplies) {
  struct Case {
    Bytes Reply;  // without error check
    // Takes a reply from any address: the exception from 02 is unexpected without it and accepted
    // as the answer with it.
    bool Promiscuous;
    TServerReply Expected;
    TServerException Exception;
    // The code as received, kept even where Exception stays seUnknown, as with 0x0B.
    Byte Code;
  };
  const Case Cases[] = {
      {{0x01, 0x03, 0x02, 0x00, 0x07}, false, TServerReply::srNormalReply, TServerException::seUnknown, 0},
      {{0x01, 0x83, 0x02}, false, TServerReply::srExceptionReply, TServerException::seIllegalDataAddress, 2},
      {{0x02, 0x83, 0x02}, false, TServerReply::srUnexpectedReply, TServerException::seUnknown, 0},
      {{0x02, 0x83, 0x02}, true, TServerReply::srExceptionReply, TServerException::seIllegalDataAddress, 2},
      {{0x01, 0x04, 0x02, 0x00, 0x07}, false, TServerReply::srUnmatchedReply, TServerException::seUnknown, 0},
      {{0x01, 0x83, 0x0B}, false, TServerReply::srExceptionReply, TServerException::seUnknown, 11},
      // Bit 7 set but longer than an exception reply: the command's decoder judges it.
      {{0x01, 0x83, 0x02, 0x00}, false, TServerReply::srNormalReply, TServerException::seUnknown, 0},
  };
  Mode(TTransmissionMode::tmRTU);
  for (const Case& C : Cases) {
    // Each case needs a new query, because ClassifyReply writes the exception into Query->Info and
    // an old value would spoil the next comparison.
    auto Query = Build({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    Query->Promiscuous = C.Promiscuous;
    TModbusBuffer ReplyFrame(32);
    ReplyFrame.PutBlock(C.Reply.data(), static_cast<int>(C.Reply.size()));
    // With the CRC a three-byte exception comes to 5 bytes and the four-byte row to 6; that length
    // is what sets an exception reply apart from a normal one here.
    Connection.EmitErrorCheck(ReplyFrame);
    EXPECT_EQ(TConnectionAccess::ClassifyReply(Connection, ReplyFrame.StartPtr(), ReplyFrame.Size(), *Query),
              C.Expected);
    EXPECT_EQ(Query->Info.Exception, C.Exception);
    EXPECT_EQ(Query->Info.ExceptionCode, C.Code);
  }
  auto Query = Build({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
  EXPECT_EQ(TConnectionAccess::ClassifyReply(Connection, nullptr, 0, *Query), TServerReply::srNone);
  const Byte Bad[] = {0x01, 0x83, 0x02, 0xC0, 0xF2};
  EXPECT_EQ(TConnectionAccess::ClassifyReply(Connection, Bad, 5, *Query), TServerReply::srInvalidFrame);
  const Byte Good[] = {0x01, 0x83, 0x02, 0xC0, 0xF1};
  EXPECT_EQ(TConnectionAccess::ClassifyReply(Connection, Good, 5, *Query), TServerReply::srExceptionReply);
}

TEST_F(FrameFixture, DecodingGarbageNeverFailsUnsafely) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 Random(12345);
  for (auto Transmission : {TTransmissionMode::tmRTU, TTransmissionMode::tmASCII}) {
    for (auto Role : {TConnectionMode::cmClient, TConnectionMode::cmServer, TConnectionMode::cmMonitor}) {
      Mode(Transmission, Role);
      TModbusBuffer Buffer(Connection.TransactionBufferCapacity());
      Bytes Raw(static_cast<std::size_t>(Connection.InterimBufferSize()));
      for (int Round = 0; Round < 2000; ++Round) {
        const int Count = static_cast<int>(Random() % (Raw.size() + 1));
        for (int I = 0; I < Count; ++I) Raw[static_cast<std::size_t>(I)] = static_cast<Byte>(Random());
        // Random bytes would hardly ever form a line, so every second ASCII round gets a colon and
        // CR LF to carry the decoder on to the digits. Count > 3 leaves at least one character
        // between the marks.
        if (Transmission == TTransmissionMode::tmASCII && Count > 3 && Round % 2 == 0) {
          Raw[0] = ':';
          Raw[static_cast<std::size_t>(Count - 2)] = '\r';
          Raw[static_cast<std::size_t>(Count - 1)] = '\n';
        }
        try {
          if (Connection.DecodeFrame(Raw.data(), Buffer, Count)) {
            EXPECT_LE(Buffer.Size(), Buffer.Capacity());
          }
        } catch (const EVantrelError& E) {
          // A decode may throw, but with this message; an exception of another type escapes and
          // fails the test.
          EXPECT_STREQ(E.what(), "Failed to decode frame");
        }
      }
    }
  }
}
