// The gateway's pure parts: the MBAP stream parser, request sizes, the clients' turns on a
// line, a unit's back-off, the route table and the routed ports' own lines.
#ifdef VANTREL_GATEWAY
#include <gtest/gtest.h>

#include "Commands/Line.h"
#include "Gateway/GatewayCommand.h"
#include "Gateway/Mbap.h"
#include "Gateway/Routes.h"
#include "Gateway/Scheduling.h"
#include "Values.h"

namespace {

using namespace VantrelGateway;
using TBytes = std::vector<Byte>;

// Feeds hand-written bytes, option texts and time points to the gateway's parsing, queueing,
// back-off and routing code and compares the results with worked values. Most tests walk a table
// of cases, with a trace that names the failing one. In the route tests the results of ParseRoute
// build a TRouteTable, while ParsePortLine's results go on either to ParseLineItems, which lays
// them over the command's options, or to the table's OwnLines, which matches them to ports. Each
// test builds its own objects, so the tests can run in any order.
TEST(GatewayMbap, ParsesWholeRequestsAndRefusesBadHeaders) {
  struct TCase {
    const char* Name;
    TBytes Input;
    TMbapStatus Status;
    std::size_t Consumed;
  };
  // The length field counts the unit byte and the PDU, so a frame takes 6 + length bytes: length 6
  // consumes 12. Accepted lengths end at 254, and length 1 is refused because it leaves no room
  // for a function code. A bad header is refused from its 7 bytes without waiting for a PDU.
  // Whatever is not a whole frame consumes 0. In "count lies" the byte count of 4 calls for a
  // 10-byte PDU, but the length leaves 8.
  const std::vector<TCase> Cases{
      {"read holding", {0x12, 0x34, 0, 0, 0, 6, 7, 0x03, 0, 1, 0, 2}, TMbapStatus::Frame, 12},
      {"followed by the next", {0, 1, 0, 0, 0, 6, 7, 0x03, 0, 1, 0, 2, 0, 2, 0}, TMbapStatus::Frame, 12},
      {"short header", {0, 1, 0, 0, 0, 6}, TMbapStatus::NeedMore, 0},
      {"short PDU", {0, 1, 0, 0, 0, 6, 7, 0x03, 0, 1}, TMbapStatus::NeedMore, 0},
      {"protocol 1", {0, 1, 0, 1, 0, 6, 7, 0x03, 0, 1, 0, 2}, TMbapStatus::BadProtocol, 0},
      {"protocol refused before the length", {0, 1, 0xFF, 0, 0, 0, 7}, TMbapStatus::BadProtocol, 0},
      {"length 0", {0, 1, 0, 0, 0, 0, 7}, TMbapStatus::BadLength, 0},
      {"length 1: no function", {0, 1, 0, 0, 0, 1, 7}, TMbapStatus::BadLength, 0},
      {"length 255", {0, 1, 0, 0, 0, 255, 7}, TMbapStatus::BadLength, 0},
      {"length 0xFFFF", {0, 1, 0, 0, 0xFF, 0xFF, 7}, TMbapStatus::BadLength, 0},
      {"read with a byte too many", {0, 1, 0, 0, 0, 7, 7, 0x03, 0, 1, 0, 2, 9}, TMbapStatus::LengthMismatch, 0},
      {"read a byte short", {0, 1, 0, 0, 0, 5, 7, 0x03, 0, 1, 0}, TMbapStatus::LengthMismatch, 0},
      {"write registers, count lies", {0, 1, 0, 0, 0, 9, 7, 0x10, 0, 0, 0, 1, 4, 0, 5}, TMbapStatus::LengthMismatch, 0},
      {"write registers", {0, 1, 0, 0, 0, 9, 7, 0x10, 0, 0, 0, 1, 2, 0, 5}, TMbapStatus::Frame, 15},
      {"user function, free size", {0, 1, 0, 0, 0, 4, 7, 0x41, 1, 2}, TMbapStatus::Frame, 10},
      {"diagnostics, free size", {0, 1, 0, 0, 0, 8, 7, 0x08, 0, 0, 1, 2, 3, 4}, TMbapStatus::Frame, 14},
      {"largest",
       [] {
         // Function 0x41 has no size of its own to be checked against, so the filler bytes cannot
         // cause a length mismatch.
         TBytes Big{0, 1, 0, 0, 0, 254, 7, 0x41};
         Big.resize(6 + 254, 0xAA);
         return Big;
       }(),
       TMbapStatus::Frame, 260},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const TMbapRequest Request = ParseMbap(Case.Input);
    EXPECT_EQ(Request.Status, Case.Status);
    EXPECT_EQ(Request.Consumed, Case.Consumed);
    if (Case.Status == TMbapStatus::Frame) {
      // The transaction id is big-endian: 0x12, 0x34 is 0x1234.
      EXPECT_EQ(Request.Transaction, (Case.Input[0] << 8) | Case.Input[1]);
      EXPECT_EQ(Request.Unit, 7);
      // The PDU starts after the 7 header bytes and stops at Consumed, so the three bytes of a
      // following request must not appear in it.
      EXPECT_EQ(TBytes(Request.Pdu), TBytes(Case.Input.begin() + 7, Case.Input.begin() + Case.Consumed));
    }
  }
}

TEST(GatewayMbap, RequestSizesOfKnownFunctions) {
  // A size covers the function code and all that follows it, without unit or CRC. Where the
  // request holds a byte count, that count is added to the fixed part: 6 + 2 = 8 for 0x0F, 10 + 2
  // = 12 for 0x17, 2 + 7 = 9 for 0x14. A 0x0F request cut off before its count gives 6, the size
  // up to and including the count byte. No value means that the size cannot be told from the
  // function.
  const std::vector<std::pair<TBytes, std::optional<std::size_t>>> Cases{
      {{0x01, 0, 0, 0, 8}, 5},
      {{0x06}, 5},
      {{0x07}, 1},
      {{0x11}, 1},
      {{0x0F, 0, 0, 0, 9, 2, 0xFF, 1}, 8},
      {{0x0F, 0, 0}, 6},  // too short to hold its count
      {{0x17, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0}, 12},
      {{0x14, 7, 6, 0, 1, 0, 0, 0, 2}, 9},
      {{0x16, 0, 1, 0, 0, 0, 0}, 7},
      {{0x18, 0, 1}, 3},
      {{0x08, 0, 0, 1, 2}, std::nullopt},
      {{0x2B, 0x0E, 1, 0}, std::nullopt},
  };
  for (const auto& [Pdu, Size] : Cases) {
    SCOPED_TRACE(static_cast<int>(Pdu[0]));
    EXPECT_EQ(RequestPduSize(Pdu), Size);
  }
}

TEST(GatewayMbap, RepliesCarryTheTransactionAndUnit) {
  // The length written is 5: the unit byte and four PDU bytes.
  EXPECT_EQ(EncodeMbap(0xBEEF, 9, TBytes{0x03, 2, 0, 42}), (TBytes{0xBE, 0xEF, 0, 0, 0, 5, 9, 0x03, 2, 0, 42}));
  // An exception reply sets the top bit of the function code, 0x03 to 0x83, and carries the code
  // as its one data byte.
  EXPECT_EQ(ExceptionPdu(0x03, ExceptionGatewayTargetFailed), (TBytes{0x83, 0x0B}));
  EXPECT_EQ(BroadcastReplyPdu(TBytes{0x06, 0, 5, 1, 2}), (TBytes{0x06, 0, 5, 1, 2}));
  // The answer to a multiple write keeps the function, address and quantity, the first five bytes,
  // and drops the count and data. A single write is echoed whole, and a read gives an empty PDU,
  // as a broadcast yields no data to return.
  EXPECT_EQ(BroadcastReplyPdu(TBytes{0x10, 0, 5, 0, 1, 2, 0, 9}), (TBytes{0x10, 0, 5, 0, 1}));
  EXPECT_TRUE(BroadcastReplyPdu(TBytes{0x03, 0, 5, 0, 1}).empty());
}

TEST(GatewayScheduling, ClientsTakeTurnsAndALeavingClientsRequestsGo) {
  TFairQueue Queue;
  for (TRequestId Id : {1, 2, 3, 4}) Queue.Push(10, Id);  // a busy client
  Queue.Push(20, 5);
  Queue.Push(30, 6);
  Queue.Push(20, 7);
  std::vector<TRequestId> Order;
  while (const auto Next = Queue.Pop()) Order.push_back(Next->Request);
  // One request per client in each round: 1, 5, 6 from clients 10, 20, 30, then 2 and 7, then 3
  // and 4 once client 10 is alone. Within a client the order of arrival stays.
  EXPECT_EQ(Order, (std::vector<TRequestId>{1, 5, 6, 2, 7, 3, 4}));
  EXPECT_TRUE(Queue.Empty());

  for (TRequestId Id : {1, 2}) Queue.Push(10, Id);
  Queue.Push(20, 3);
  // Drop hands back the ids it removed, in order, and leaves the other client's request in its
  // turn.
  EXPECT_EQ(Queue.Drop(10), (std::vector<TRequestId>{1, 2}));
  EXPECT_TRUE(Queue.Drop(10).empty());
  ASSERT_EQ(Queue.Pop()->Request, 3u);
  EXPECT_FALSE(Queue.Pop());
}

TEST(GatewayScheduling, AUnitBacksOffAfterItsTimeoutsInARow) {
  // All times are offsets from this one point, so the test needs no waiting.
  const auto T0 = TClock::now();
  TUnitHealth Health(2, std::chrono::seconds(10));
  Health.TimedOut(9, T0);
  EXPECT_FALSE(Health.InBackOff(9, T0));
  Health.Answered(9);  // a reply in between starts the count again
  Health.TimedOut(9, T0);
  EXPECT_FALSE(Health.InBackOff(9, T0));
  Health.TimedOut(9, T0);
  // Two timeouts in a row start the 10 seconds. The unit is still held at 9 s and free again at
  // exactly 10 s, and unit 7 is not affected.
  EXPECT_TRUE(Health.InBackOff(9, T0 + std::chrono::seconds(9)));
  EXPECT_FALSE(Health.InBackOff(7, T0));
  EXPECT_FALSE(Health.InBackOff(9, T0 + std::chrono::seconds(10)));
  // The one request tried after the back-off times out too: back off again at once.
  Health.TimedOut(9, T0 + std::chrono::seconds(11));
  EXPECT_TRUE(Health.InBackOff(9, T0 + std::chrono::seconds(12)));
  Health.Answered(9);
  EXPECT_FALSE(Health.InBackOff(9, T0 + std::chrono::seconds(12)));

  // A limit of 0 turns the back-off off, however many timeouts come.
  TUnitHealth Never(0, std::chrono::seconds(10));
  for (int I = 0; I < 5; ++I) Never.TimedOut(9, T0);
  EXPECT_FALSE(Never.InBackOff(9, T0));
}

TEST(GatewayRoutes, UnitsGoToTheirPortsAndConflictsAreRefused) {
  // Routes win over the first port's own units: 11, 12 and 15 move to B although 1-20 covers them,
  // and 30 goes to C although it lies outside. Naming A in a route adds no second entry for it.
  const TRouteTable Table("A", ParseUnits("1-20", "--units"),
                          {ParseRoute("11-12,15=B"), ParseRoute("30=C"), ParseRoute("16=A")});
  EXPECT_EQ(Table.Ports(), (std::vector<std::string>{"A", "B", "C"}));
  // The second number is an index into Ports(), or -1 for a unit that no port serves.
  const std::vector<std::pair<int, int>> Cases{{1, 0},  {10, 0}, {11, 1},  {12, 1}, {13, 0}, {15, 1},
                                               {16, 0}, {20, 0}, {21, -1}, {30, 2}, {0, -1}, {248, -1}};
  for (const auto& [Unit, Port] : Cases) EXPECT_EQ(Table.Port(Unit), Port) << "unit " << Unit;

  for (const char* Bad : {"11-12", "=B", "11-12=", "0=B", "248=B", "12-11=B", "x=B"}) {
    EXPECT_THROW(ParseRoute(Bad), VantrelCli::TUsageError) << Bad;
  }
  // A unit sent to two different ports is refused when the table is built, since each route is
  // valid by itself.
  EXPECT_THROW(TRouteTable("A", {1}, {ParseRoute("5=B"), ParseRoute("5=C")}), VantrelCli::TUsageError);
}

// What a routed port's line comes to: its items over the command's line options.
TEST(GatewayPortLines, ItemsOverTheLineOptions) {
  // FrameEnd is not set here, so the "length" expected below is the default of TLineOptions.
  VantrelCli::TLineOptions Base;
  Base.Port = "/dev/ttyUSB0";
  Base.Baud = 9600;
  Base.Parity = "none";
  Base.StopBits = 2;
  Base.DataBits = 7;
  Base.Ascii = true;
  // ParsePortLine splits off the port and the timeout, then ParseLineItems applies the remaining
  // items to Base. The label passed along lets its errors quote the whole text, which the refusals
  // below check.
  auto Parse = [&Base](const std::string& Text) {
    const TPortLine Line = ParsePortLine(Text);
    return std::make_pair(Line, VantrelCli::ParseLineItems(Line.Items, Base, "--port-line '" + Text + "'"));
  };
  struct TGood {
    std::string Text;
    std::string Port;
    long Baud;
    std::string Parity;
    int StopBits, DataBits;
    bool Ascii;
    std::string FrameEnd;
    std::optional<unsigned> TimeoutMs;
  };
  // The last @ ends the port, so a path may itself hold @, = and colons. Items not given keep
  // Base's values, which is why a line that turns ASCII off also sets 8 data bits. A timeout
  // without a unit is in milliseconds, and 999us comes to 1, not 0.
  const std::vector<TGood> Good{
      {"/dev/ttyUSB1@baud=19200,parity=even", "/dev/ttyUSB1", 19200, "even", 2, 7, true, "length", {}},
      {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0@rtu,data-bits=8,stop-bits=1,timeout=1.5s",
       "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0", 9600, "none", 1, 8, false, "length", 1500},
      {"ttyS2@ascii=false,data-bits=8,frame-end=silence,baud=250000,timeout=250", "ttyS2", 250000, "none", 2, 8, false,
       "silence", 250},
      {"/tmp/odd=name@x:1@parity=odd", "/tmp/odd=name@x:1", 9600, "odd", 2, 7, true, "length", {}},
      {"ttyS3@timeout=999us", "ttyS3", 9600, "none", 2, 7, true, "length", 1},
      {"ttyS3@ascii,data-bits=8", "ttyS3", 9600, "none", 2, 8, true, "length", {}},
  };
  for (const auto& Case : Good) {
    SCOPED_TRACE(Case.Text);
    const auto [Line, Options] = Parse(Case.Text);
    EXPECT_EQ(Line.Port, Case.Port);
    EXPECT_EQ(Line.TimeoutMs, Case.TimeoutMs);
    EXPECT_EQ(Options.Baud, Case.Baud);
    EXPECT_EQ(Options.Parity, Case.Parity);
    EXPECT_EQ(Options.StopBits, Case.StopBits);
    EXPECT_EQ(Options.DataBits, Case.DataBits);
    EXPECT_EQ(Options.Ascii, Case.Ascii);
    EXPECT_EQ(Options.FrameEnd, Case.FrameEnd);
  }
  // Each refusal names the option, the text and what is wrong in it.
  const std::vector<std::pair<std::string, std::string>> Bad{
      {"/dev/ttyUSB1", "is not PORT2@ITEM"},
      {"@baud=9600", "is not PORT2@ITEM"},
      {"/dev/ttyUSB1@", "is not PORT2@ITEM"},
      {"x@baud=12", "--baud: Value 12 not in range"},
      {"x@baud=fast", "fast"},
      {"x@baud", "--baud"},
      {"x@parity=mark", "--parity: mark not in"},
      {"x@stop-bits=3", "--stop-bits: 3"},
      {"x@data-bits=6", "--data-bits: 6"},
      {"x@frame-end=soon", "--frame-end: soon"},
      {"x@ascii=maybe", "maybe"},
      {"x@baud=9600,baud=4800", "--baud"},
      {"x@speed=9600", "'speed=9600' names no line option"},
      {"x@reconnect", "'reconnect' names no line option"},
      {"x@help", "'help' names no line option"},
      {"x@-b=9600", "'-b=9600' names no line option"},
      {"x@9600", "'9600' names no line option"},
      {"x@baud=9600,,ascii", "an empty item"},
      {"x@rtu", "--data-bits 7 needs --ascii"},  // the command's 7 data bits stay
      {"x@timeout=fast", "timeout: 'fast' is not a duration"},
      {"x@timeout=0", "timeout: below 1 ms"},
      {"x@timeout=1s,timeout=2s", "timeout given twice"},
  };
  for (const auto& [Text, Reason] : Bad) {
    SCOPED_TRACE(Text);
    try {
      Parse(Text);
      // Reached when nothing was thrown; the failure is recorded and the remaining cases still
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const VantrelCli::TUsageError& Error) {
      const std::string Message = Error.what();
      EXPECT_NE(Message.find("--port-line"), std::string::npos) << Message;
      EXPECT_NE(Message.find("'" + Text + "'"), std::string::npos) << Message;
      EXPECT_NE(Message.find(Reason), std::string::npos) << Message;
    }
  }
}

TEST(GatewayPortLines, OnlyRoutedPortsTakeALineOfTheirOwn) {
  const TRouteTable Table("A", ParseUnits("1-10", "--units"),
                          {ParseRoute("11=B"), ParseRoute("12=C"), ParseRoute("13=A")});
  const std::vector<TPortLine> Lines{ParsePortLine("C@baud=9600"), ParsePortLine("B@ascii")};
  // The result has one entry per port in the table's order, not the order of the lines: A has
  // none, B takes the second, C the first. The entries point into Lines, which must outlive them.
  EXPECT_EQ(Table.OwnLines(Lines), (std::vector<const TPortLine*>{nullptr, &Lines[1], &Lines[0]}));
  EXPECT_EQ(Table.OwnLines({}), (std::vector<const TPortLine*>(3, nullptr)));
  const std::vector<std::pair<std::vector<std::string>, std::string>> Bad{
      {{"A@baud=9600"}, "A is PORT"},  // the first port, though a route names it too
      {{"D@baud=9600"}, "no --route names D"},
      {{"B@baud=9600", "B@ascii"}, "B is given two lines"},
  };
  for (const auto& [Texts, Reason] : Bad) {
    SCOPED_TRACE(Reason);
    std::vector<TPortLine> Given;
    for (const auto& Text : Texts) Given.push_back(ParsePortLine(Text));
    try {
      Table.OwnLines(Given);
      ADD_FAILURE() << "accepted";
    } catch (const VantrelCli::TUsageError& Error) {
      EXPECT_NE(std::string(Error.what()).find(Reason), std::string::npos) << Error.what();
    }
  }
}

}  // namespace
#endif
