// Raw requests and file records end to end: a responder on the far side of a virtual null-modem
// answers with made frames, and the log shows INIT and the DONE block with the reply's data.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Logic/RawRequests.h"
#include "ModbusConnection.h"
#include "SystemServices.h"
#include "support/Pump.h"
#include "support/VirtualNullModem.h"

namespace {

using namespace VantrelDemo;
using namespace std::chrono_literals;
using Vantrel::Byte;
using Bytes = std::vector<Byte>;

// The CRC is taken before anything is appended, so it covers the address, function code and data
// alone. It goes on low byte first, the order Modbus RTU puts on the line; with the bytes swapped
// the frame would count as corrupted.
Bytes WithCrc(Bytes Data) {
  const Vantrel::Word Crc = Vantrel::CRC16(Data);
  Data.push_back(static_cast<Byte>(Crc & 0xFF));
  Data.push_back(static_cast<Byte>(Crc >> 8));
  return Data;
}

TEST(RawRequestText, HexBytesAndRegisterValues) {
  struct TCase {
    std::string Text;
    std::optional<Bytes> Parsed;
  };
  // Blanks and commas may part the bytes or be left out, but each byte needs two digits, so "1 03"
  // fails on its lone digit. An empty text is a valid empty list here, while an empty register
  // list is refused.
  const TCase Cases[] = {
      {"01 03 00 0a", Bytes{0x01, 0x03, 0x00, 0x0A}},
      {"0103000A", Bytes{0x01, 0x03, 0x00, 0x0A}},
      {"01,FF", Bytes{0x01, 0xFF}},
      {"", Bytes{}},
      {"1 03", std::nullopt},
      {"0g", std::nullopt},
  };
  for (const auto& Case : Cases) EXPECT_EQ(ParseHexBytes(Case.Text), Case.Parsed) << Case.Text;
  // Register values are decimal unless marked with $, so "$10" is 16. 65536 is one more than a
  // Word holds and is refused, not cut down to 0.
  EXPECT_EQ(ParseRegisterValues("1, 2 $10"), (std::vector<Vantrel::Word>{1, 2, 16}));
  EXPECT_EQ(ParseRegisterValues("65536"), std::nullopt);
  EXPECT_EQ(ParseRegisterValues(""), std::nullopt);
}

class RawRequestsEndToEnd : public ::testing::Test {
 protected:
  // Port and timeout are set while the connection is still closed, and the client and requests are
  // wired up before Open. Address 17 is the first byte of every frame the tests make.
  void SetUp() override {
    Conn.SetPort(Line.NearPath());
    Conn.SetReceiveTimeout(300);
    Client.SetConnection(&Conn);
    Client.SetServerAddress(17);
    Requests.Attach();
    Requests.OnReply = [this](const std::string& Text) { Replies.push_back(Text); };
    Conn.Open();
  }
  // Undoes the end of SetUp in reverse: the line closes while Requests is still attached.
  void TearDown() override {
    Conn.Close();
    Requests.Detach();
  }
  // The lines from INIT to the block's closing empty line.
  bool WaitBlock() {
    // The size test comes first because back() on an empty vector is undefined. An old complete
    // block would satisfy the condition at once, so a test clears Logged before its next request.
    return VantrelTest::PumpUntil([&] { return Logged.size() > 2 && Logged.back().empty(); }, 5000ms);
  }
  std::vector<std::string> Logged;
  std::vector<std::string> Replies;
  Vantrel::TVirtualNullModem Line;
  Vantrel::TModbusConnection Conn;
  Vantrel::TModbusClient Client;
  // Declared last and so destroyed first: it is built on Client, and its sink appends to Logged,
  // so both must outlive it.
  TRawRequests Requests{Client, [this](const std::string& Text) { Logged.push_back(Text); }};
};

TEST_F(RawRequestsEndToEnd, ACustomRequestAndItsReplyInTheLogStyle) {
  Line.SetResponder([](const Vantrel::TVirtualNullModem::TBytes& Sent) {
    EXPECT_EQ(Sent, WithCrc({17, 0x41, 0xAB, 0xCD}));
    // Everything between the function code and the CRC counts as reply data, so the leading 02 is
    // logged too and not taken as a length.
    return WithCrc({17, 0x41, 0x02, 0x12, 0x34});
  });
  const auto ID = std::to_string(Requests.SendCustom("41", "AB CD"));
  ASSERT_TRUE(WaitBlock());
  EXPECT_EQ(Logged, (std::vector<std::string>{"INIT: Custom Request (code $41) [ID: " + ID + "]",
                                              "DONE: Custom Request (code $41) [ID: " + ID + "]",
                                              "SUCCESS: Normal response", "Reply data = 02 12 34 ", ""}));
  EXPECT_EQ(Replies, std::vector<std::string>{"Normal reply: 02 12 34 "});

  Logged.clear();
  // An exception reply carries the request's code with the top bit set: 0x41 + 0x80 = 0xC1. The
  // byte after it is the exception code, here 1.
  Line.SetResponder([](const Vantrel::TVirtualNullModem::TBytes&) { return WithCrc({17, 0xC1, 0x01}); });
  Requests.SendCustom("41", "");
  ASSERT_TRUE(WaitBlock());
  EXPECT_EQ(Logged.at(2), "FAILURE: Modbus exception response");
  EXPECT_EQ(Logged.at(3), "Server exception: Illegal command");
  EXPECT_EQ(Replies.back(), "Exception 1: Illegal command");
  // Text that is not a request is refused before anything is sent.
  for (const auto& [Code, Data] : {std::pair{"0", ""}, std::pair{"80", ""}, std::pair{"41", "ABC"}})
    EXPECT_THROW(Requests.SendCustom(Code, Data), Vantrel::EVantrelError) << Code << " " << Data;
}

TEST_F(RawRequestsEndToEnd, FileRecordsReadAndWritten) {
  // Read File Record of file 4, record 1, two registers: 20 07 06 0004 0001 0002.
  Line.SetResponder([](const Vantrel::TVirtualNullModem::TBytes& Sent) {
    EXPECT_EQ(Sent, WithCrc({17, 0x14, 0x07, 0x06, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02}));
    // 06 counts the bytes after it, 05 those of the one record: the reference type 06 and two
    // registers, high byte first. 0x0DFE is 13 * 256 + 254 = 3582, and 0x0020 is 32.
    return WithCrc({17, 0x14, 0x06, 0x05, 0x06, 0x0D, 0xFE, 0x00, 0x20});
  });
  Requests.ReadFileRecord("4", "1", "2");
  ASSERT_TRUE(WaitBlock());
  EXPECT_EQ(std::vector<std::string>(Logged.begin() + 2, Logged.end()),
            (std::vector<std::string>{"SUCCESS: Normal response", "File 4, record 1: 2 registers read.",
                                      "Value of file record register 1 is 3582",
                                      "Value of file record register 2 is 32", ""}));
  Logged.clear();
  Line.SetResponder([](const Vantrel::TVirtualNullModem::TBytes& Sent) {
    // The last two bytes of the request are its CRC. They are dropped because WithCrc appends its
    // own.
    Bytes Echo(Sent.begin(), Sent.end() - 2);  // a write's reply echoes the request
    return WithCrc(Echo);
  });
  Requests.WriteFileRecord("4", "7", "10 $20");
  ASSERT_TRUE(WaitBlock());
  EXPECT_EQ(Logged.at(3), "File 4, record 7: 2 registers written.");
  EXPECT_EQ(Replies.back(), "Normal reply: 10 32");
  // Files count from 1, and record numbers end at 9999 in the Modbus specification, so 0 and 10000
  // are the nearest values outside.
  EXPECT_THROW(Requests.ReadFileRecord("0", "1", "1"), Vantrel::EVantrelError);
  EXPECT_THROW(Requests.WriteFileRecord("4", "10000", "1"), Vantrel::EVantrelError);
  EXPECT_THROW(Requests.WriteFileRecord("4", "1", "x"), Vantrel::EVantrelError);
}

}  // namespace
