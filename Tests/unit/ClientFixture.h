// A client on an active connection (scripted device) whose requests are captured instead of
// queued, so that tests can read the query it built and hand it back to DoneTransaction with a
// reply filled exactly as the engine fills it. Every event is written to a text log.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "internal/ConnectionAccess.h"
#include "support/ScriptedSerialDevice.h"

namespace ClientTest {

using namespace Vantrel;
using Bytes = std::vector<Byte>;

// Replaces the queueing step, so a request ends here after the query is built and nothing is sent.
// The inherited constructors keep it usable wherever a plain client is.
class CapturingClient : public TModbusClient {
 public:
  using TModbusClient::TModbusClient;
  // Owns the captured queries in the order of the requests, newest last.
  std::vector<std::unique_ptr<TModbusTransaction>> Queued;

 protected:
  void EnqueueTransaction(std::unique_ptr<TModbusTransaction> Transaction) override {
    Queued.push_back(std::move(Transaction));
  }
};

// Info is a copy taken when the event fired, so a test can compare what the handler saw with the
// state the transaction ends in.
struct EventRecord {
  std::string Text;
  TTransactionInfo Info;
};

// Pads to four digits, so the text of a value has a fixed width; the random test relies on this
// when it compares text lengths. Four digits and the terminator fit the eight characters.
inline std::string Hex(Word Value) {
  char Text[8];
  std::snprintf(Text, sizeof Text, "%04X", Value);
  return Text;
}

// The first value stands leftmost, the reverse of the way a byte is written: 0x6D, binary
// 01101101, unpacked from its lowest bit, reads 10110110.
inline std::string BitsText(const std::vector<bool>& Values) {
  std::string Text;
  for (bool V : Values) Text += V ? '1' : '0';
  return Text;
}

inline std::string WordsText(const std::vector<Word>& Values) {
  std::string Text;
  for (Word V : Values) Text += (Text.empty() ? "" : " ") + Hex(V);
  return "[" + Text + "]";
}

// Each record adds a space, its file, its start register and its values, as in " 1:2[0000 0000]";
// an empty list gives an empty text.
inline std::string RecordsText(const TModbusFileRecordList& List) {
  std::string Text;
  for (int I = 0; I < List.Count(); ++I) {
    const TModbusFileRecord& R = List.Items(I);
    std::vector<Word> Values;
    for (int J = 0; J < R.RegCount(); ++J) Values.push_back(R.RegValues(J));
    Text += " " + std::to_string(R.FileID()) + ":" + std::to_string(R.StartReg()) + WordsText(Values);
  }
  return Text;
}

// Assigns every event of Client; each appends one line to Log.
inline void RecordEvents(TModbusClient& Client, std::vector<EventRecord>& Log) {
  // The handlers below copy Add, but Add holds Log by reference. Log must therefore outlive every
  // event that Client can still fire.
  auto Add = [&Log](const TTransactionInfo& Info, std::string Text) { Log.push_back({std::move(Text), Info}); };
  const auto Range = [](Word Start, Word Count) {
    return " " + std::to_string(Start) + " " + std::to_string(Count) + " ";
  };
  Client.SetOnCoilsRead([=](TModbusClient*, const TTransactionInfo& I, Word S, Word N, const TBitValues& V) {
    Add(I, "CoilsRead" + Range(S, N) + BitsText(V));
  });
  Client.SetOnDiscreteInputsRead([=](TModbusClient*, const TTransactionInfo& I, Word S, Word N, const TBitValues& V) {
    Add(I, "DiscreteInputsRead" + Range(S, N) + BitsText(V));
  });
  Client.SetOnMultipleCoilsWrite([=](TModbusClient*, const TTransactionInfo& I, Word S, Word N, const TBitValues& V) {
    Add(I, "MultipleCoilsWrite" + Range(S, N) + BitsText(V));
  });
  Client.SetOnHoldingRegistersRead([=](TModbusClient*, const TTransactionInfo& I, Word S, Word N, const TRegValues& V) {
    Add(I, "HoldingRegistersRead" + Range(S, N) + WordsText(V));
  });
  Client.SetOnInputRegistersRead([=](TModbusClient*, const TTransactionInfo& I, Word S, Word N, const TRegValues& V) {
    Add(I, "InputRegistersRead" + Range(S, N) + WordsText(V));
  });
  Client.SetOnMultipleRegistersWrite(
      [=](TModbusClient*, const TTransactionInfo& I, Word S, Word N, const TRegValues& V) {
        Add(I, "MultipleRegistersWrite" + Range(S, N) + WordsText(V));
      });
  Client.SetOnSingleCoilWrite([=](TModbusClient*, const TTransactionInfo& I, Word A, bool V) {
    Add(I, "SingleCoilWrite " + std::to_string(A) + (V ? " 1" : " 0"));
  });
  Client.SetOnSingleRegisterWrite([=](TModbusClient*, const TTransactionInfo& I, Word A, Word V) {
    Add(I, "SingleRegisterWrite " + std::to_string(A) + " " + Hex(V));
  });
  Client.SetOnSingleRegisterMaskWrite([=](TModbusClient*, const TTransactionInfo& I, Word A, Word And, Word Or) {
    Add(I, "SingleRegisterMaskWrite " + std::to_string(A) + " " + Hex(And) + " " + Hex(Or));
  });
  Client.SetOnMultipleRegistersReadWrite([=](TModbusClient*, const TTransactionInfo& I, Word RS, Word RN,
                                             const TRegValues& RV, Word WS, Word WN, const TRegValues& WV) {
    Add(I, "MultipleRegistersReadWrite" + Range(RS, RN) + WordsText(RV) + Range(WS, WN) + WordsText(WV));
  });
  Client.SetOnExceptionStatusRead([=](TModbusClient*, const TTransactionInfo& I, const TExceptionStatusValues& V) {
    Add(I, "ExceptionStatusRead " + BitsText(V));
  });
  // The action appears as the number of its enumerator and the result in decimal, for example
  // "Diagnostics 6 300". Reordering the enumerators would change the expected texts.
  Client.SetOnDiagnostics([=](TModbusClient*, const TTransactionInfo& I, TDiagnosticAction A, Word R) {
    Add(I, "Diagnostics " + std::to_string(static_cast<int>(A)) + " " + std::to_string(R));
  });
  Client.SetOnServerIdentificationReport(
      [=](TModbusClient*, const TTransactionInfo& I, int Count, const TServerIdentificationData& D) {
        std::string Text = "ServerIdentificationReport " + std::to_string(Count) + " ";
        // Hex yields four digits, so the first two are cut for a byte: 0x0A becomes "000A" and
        // then "0A".
        for (Byte B : D) Text += Hex(B).substr(2);
        Add(I, Text);
      });
  Client.SetOnFileRecordRead([=](TModbusClient*, const TTransactionInfo& I, const TModbusFileRecordList& L) {
    Add(I, "FileRecordRead" + RecordsText(L));
  });
  Client.SetOnFileRecordWrite([=](TModbusClient*, const TTransactionInfo& I, const TModbusFileRecordList& L) {
    Add(I, "FileRecordWrite" + RecordsText(L));
  });
  Client.SetOnCustomTransactionComplete([=](TModbusClient*, TModbusTransaction& T, Byte Command) {
    Add(T.Info, "CustomTransactionComplete " + std::to_string(Command));
  });
  Client.SetOnTransactionProcessed([=](TModbusClient*, const TTransactionInfo& I, Byte Command, bool Custom) {
    Add(I, "TransactionProcessed " + std::to_string(Command) + (Custom ? " custom" : ""));
  });
  // This event comes without transaction data, so its record holds a default Info.
  Client.SetOnConsecutiveTimeoutLimitExceed([=](TModbusClient*) { Add({}, "ConsecutiveTimeoutLimitExceed"); });
}

// Size sets the end, so the result does not depend on where the position stands.
inline Bytes Contents(const TModbusBuffer& Buffer) {
  return Bytes(Buffer.StartPtr(), Buffer.StartPtr() + Buffer.Size());
}

// Connection is declared before Client and is therefore destroyed after it, which keeps the
// pointer given to SetConnection valid for the client's whole life.
struct ClientFixture : ::testing::Test {
  TModbusConnection Connection;
  CapturingClient Client;
  std::vector<EventRecord> Events;

  // The connection stays closed here, so that a derived fixture or a test can pick the
  // transmission mode through Open.
  ClientFixture() {
    Connection.SetDevice(std::make_unique<TScriptedSerialDevice>());
    Connection.SetPort("scripted");
    Client.SetConnection(&Connection);
    RecordEvents(Client, Events);
  }

  void Open(TTransmissionMode Mode = TTransmissionMode::tmRTU) {
    Connection.SetTransmissionMode(Mode);
    Connection.Open();
  }

  // Data (address onward) closed by the error check of the transmission mode.
  Bytes Frame(const Bytes& Data) {
    // PutBlock leaves the position behind the data, and the check is emitted from there without a
    // rewind.
    TModbusBuffer Buffer(Connection.TransactionBufferCapacity());
    Buffer.PutBlock(Data.data(), static_cast<int>(Data.size()));
    Connection.EmitErrorCheck(Buffer);
    return Contents(Buffer);
  }

  // The line form of a binary frame in the transmission mode.
  Bytes Line(const Bytes& Binary) {
    TModbusBuffer Buffer(Connection.TransactionBufferCapacity());
    Buffer.PutBlock(Binary.data(), static_cast<int>(Binary.size()));
    // Starts at the connection's interim buffer size, then shrinks to the length EncodeFrame
    // reports.
    Bytes Out(static_cast<std::size_t>(Connection.InterimBufferSize()));
    Out.resize(static_cast<std::size_t>(Connection.EncodeFrame(Buffer, Out.data(), static_cast<int>(Out.size()))));
    return Out;
  }

  // The captured query of the last request; the test owns it from here.
  std::unique_ptr<TModbusTransaction> Take() {
    // EXPECT does not leave the function, and googletest's ASSERT cannot be used where a value is
    // returned. Hence the separate null result, which a caller has to test before using it.
    EXPECT_FALSE(Client.Queued.empty());
    if (Client.Queued.empty()) return nullptr;
    // Takes the newest query; older ones stay in Queued until a test clears them.
    auto T = std::move(Client.Queued.back());
    Client.Queued.pop_back();
    return T;
  }

  // Leaves what the engine leaves after an attempt that received Data (plus its error check);
  // an empty Data is an attempt that received nothing.
  void Answer(TModbusTransaction& T, const Bytes& Data, Cardinal Retries = 1) {
    // Empty Data must bypass Frame, which would append an error check and so turn silence into a
    // received frame.
    const Bytes Raw = Data.empty() ? Bytes{} : Line(Frame(Data));
    TConnectionAccess::ClassifyReply(Connection, Raw.data(), static_cast<int>(Raw.size()), T);
    // Stands for the number of attempts made. DoneTransaction adds it to the consecutive timeouts
    // when the server gave no usable answer.
    T.Info.Retries = Retries;
  }

  // Sends a request, answers it with Data and processes it; returns the event lines.
  std::vector<std::string> Exchange(const std::function<void()>& Send, const Bytes& Data) {
    Send();
    auto T = Take();
    if (!T) return {};
    Answer(*T, Data);
    // Drops whatever was logged up to here, so the returned lines come from DoneTransaction alone.
    // Events itself stays filled for tests that look at the Info of each record.
    Events.clear();
    Client.DoneTransaction(*T);
    // The transaction dies with this call, so its final Info is saved for the caller. When no
    // query was captured, LastInfo keeps its earlier value.
    LastInfo = T->Info;
    std::vector<std::string> Lines;
    for (const auto& E : Events) Lines.push_back(E.Text);
    return Lines;
  }

  TTransactionInfo LastInfo;
};

}  // namespace ClientTest
