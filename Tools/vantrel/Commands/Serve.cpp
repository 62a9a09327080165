// `vantrel serve`: one or more servers answering from an item map, each query and reply logged.
#include <fmt/format.h>

#include <memory>

#include "Capture.h"
#include "Commands.h"
#include "ItemMapFile.h"
#include "Line.h"
#include "Subcommand.h"
#include "Values.h"

namespace VantrelCli {

using namespace Vantrel;

namespace {

// The parser fills the text fields. Addresses and Duration are worked out from them at the start
// of Run, and RunServe reads only the results.
struct TServeOptions {
  TLineOptions Line;
  std::string Map;
  std::vector<std::string> AddressTexts{"1"};
  std::string DurationText = "0";
  std::vector<int> Addresses;
  std::chrono::microseconds Duration{};
};

// Connects one server's handlers to the shared item map, where an item is found by server address,
// kind and item address. The address is copied here, so SetAddress has to come first. The handlers
// keep a reference to Items, which must outlive the server.
void ServeItems(TModbusServer& Server, TServedItems& Items) {
  const int Address = Server.Address();
  // Builds the can-read handler for one kind of item. Being in the map is all that reading takes;
  // the rw and ro marks matter only for writes.
  auto Exists = [&Items, Address](TItemKind Kind) {
    return [&Items, Address, Kind](TModbusServer*, Word A, bool& Allow) {
      Allow = Items.Find(Address, Kind, A) != nullptr;
    };
  };
  // No function code is turned away here; what a client may touch is decided item by item in the
  // handlers below.
  Server.SetOnAcceptCommand([](TModbusServer*, Byte, bool& Accept) { Accept = true; });
  Server.SetOnCanReadCoil(Exists(TItemKind::ikCoil));
  Server.SetOnCanReadDiscreteInput(Exists(TItemKind::ikDiscreteInput));
  Server.SetOnCanReadHoldingRegister(Exists(TItemKind::ikHoldingRegister));
  Server.SetOnCanReadInputRegister(Exists(TItemKind::ikInputRegister));
  // The result of Find is used without a test, so the get handlers rely on the can-read handler
  // having allowed the same item first.
  auto Value = [&Items, Address](TItemKind Kind, Word A) { return Items.Find(Address, Kind, A)->Value; };
  Server.SetOnGetCoilValue([=](TModbusServer*, Word A, bool& V) { V = Value(TItemKind::ikCoil, A) != 0; });
  Server.SetOnGetDiscreteInputValue(
      [=](TModbusServer*, Word A, bool& V) { V = Value(TItemKind::ikDiscreteInput, A) != 0; });
  Server.SetOnGetHoldingRegisterValue(
      [=](TModbusServer*, Word A, Word& V) { V = Value(TItemKind::ikHoldingRegister, A); });
  Server.SetOnGetInputRegisterValue([=](TModbusServer*, Word A, Word& V) { V = Value(TItemKind::ikInputRegister, A); });
  Server.SetOnCanWriteCoil([&Items, Address](TModbusServer*, Word A, bool, TItemWriteStatus& Status) {
    const TMapItem* Item = Items.Find(Address, TItemKind::ikCoil, A);
    // For a missing or read-only item Status keeps the value it came in with.
    if (Item != nullptr && Item->Writeable) Status = TItemWriteStatus::iwsAllowWrite;
  });
  Server.SetOnCanWriteHoldingRegister([&Items, Address](TModbusServer*, Word A, Word V, TItemWriteStatus& Status) {
    const TMapItem* Item = Items.Find(Address, TItemKind::ikHoldingRegister, A);
    // This comes before the range test, so a read-only register is never reported as an illegal
    // value. Both bounds are inclusive: with min=10 and max=20, 20 is accepted and 21 is not.
    if (Item == nullptr || !Item->Writeable) return;
    Status =
        V < Item->MinValue || V > Item->MaxValue ? TItemWriteStatus::iwsIllegalValue : TItemWriteStatus::iwsAllowWrite;
  });
  Server.SetOnSetCoilValue([&Items, Address](TModbusServer*, Word A, bool V) {
    // Stored as 1 or 0, while the read handler takes anything but 0 as on.
    Items.Find(Address, TItemKind::ikCoil, A)->Value = V ? 1 : 0;
  });
  Server.SetOnSetHoldingRegisterValue([&Items, Address](TModbusServer*, Word A, Word V) {
    Items.Find(Address, TItemKind::ikHoldingRegister, A)->Value = V;
  });
}

int RunServe(const TServeOptions& Options) {
  const TLineOptions& Line = Options.Line;
  // Loaded before the port is opened, so a bad map leaves the line alone. It is declared ahead of
  // Servers and so destroyed after them, as their handlers refer to it.
  TServedItems Items = TServedItems::Load(Options.Map, Options.Addresses);
  for (const auto& Warning : Items.Warnings()) PrintLine(stderr, fmt::format("vantrel: {}: {}", Options.Map, Warning));
  // The servers come from the loaded items and not directly from --address, since a text map can
  // name its own.
  const auto Addresses = Items.Servers();
  if (Addresses.empty()) throw TUsageError(fmt::format("map file '{}' holds no items", Options.Map));
  TLine Port(Line, false);
  TModbusConnection& Connection = Port.Connection;
  Connection.SetConnectionMode(TConnectionMode::cmServer);
  // Held by pointer so that each server stays at one place in memory while the vector grows; the
  // connection and the handlers are already tied to it by then.
  std::vector<std::unique_ptr<TModbusServer>> Servers;
  for (int A : Addresses) {
    auto Server = std::make_unique<TModbusServer>();
    Server->SetAddress(A);
    Server->SetConnection(&Connection);
    ServeItems(*Server, Items);
    Servers.push_back(std::move(Server));
  }
  // Queries and replies both go through this one object, which is how a reply can be matched with
  // the query before it.
  TPairer Log(CharacterMicroseconds(Line), 0);
  const std::int64_t WallOffset = WallOffsetMicroseconds();
  auto LogFrame = [&](const TFrameData& Data) {
    const TRawCheck Check = CheckRawFrame(Data, Line.Ascii);
    TCapturedFrame Frame{SteadyMicroseconds(), Check.Valid, Check.Verdict, Check.Frame, Data.size()};
    TRecord Record = Log.Add(Frame);
    // The raw bytes are kept only for a frame that failed its check.
    if (!Record.Valid) Record.RawHex = Hex(Data);
    PrintLine(stdout, FormatRecord(Record, TOutputFormat::Text, WallOffset));
  };
  Connection.SetOnFrameReceive([&](TModbusConnection*, const TFrameData& Data) { LogFrame(Data); });
  Connection.SetOnFrameSend([&](TModbusConnection*, const TFrameData& Data) { LogFrame(Data); });
  // The servers and the log handlers are in place before the port opens, so the first query is
  // answered and logged too.
  if (!Port.Open()) return ExitPort;
  std::string List;
  for (int A : Addresses) List += fmt::format("{}{}", List.empty() ? "" : ", ", A);
  PrintLine(stderr, fmt::format("vantrel: serving {} item(s) as server(s) {} on {} ({})", Items.Size(), List, Line.Port,
                                Line.Ascii ? "ASCII" : "RTU"));
  // The condition never holds, so only the deadline or a stop request ends the serving.
  Pump([] { return false; }, Deadline(Options.Duration), {});
  Connection.Close();
  // Delivers what was still queued when the port closed, while the log and the servers that the
  // handlers use still exist.
  MainThread::ProcessMessages();
  return ExitOk;
}

}  // namespace

TSubcommand AddServeCommand(CLI::App& App) {
  auto Options = std::make_shared<TServeOptions>();
  TServeOptions& Serve = *Options;
  CLI::App* ServeCommand = App.add_subcommand("serve", "answer as one or more servers from an item map");
  AddLineOptions(*ServeCommand, Options->Line, false);
  ServeCommand->add_option("--map", Serve.Map, "item map: a ServerItems.dat record file (*.dat) or a text map")
      ->required();
  ServeCommand
      ->add_option("-a,--address", Serve.AddressTexts,
                   "server address(es) for a .dat map and for text items before any 'server' line: 1 2 or 1,2,5:9")
      ->capture_default_str();
  AddDurationOption(*ServeCommand, Serve.DurationText, "how long to serve", "interrupted");
  ServeCommand->footer(
      "Text map lines (# starts a comment):\n"
      "  server ADDRESS...                           following items belong to these servers\n"
      "  coil|discrete|holding|input ADDRESS[..LAST] VALUE [rw|ro] [min=N] [max=N]\n"
      "Items are read-only unless rw; a write outside min..max is refused (exception 3), a write to a\n"
      "read-only or missing item with exception 2. Each query and reply is logged on standard output.\n\n" +
      ExitCodesHelp());
  TSubcommand Entry;
  Entry.Command = ServeCommand;
  Entry.Run = [Options] {
    // Done here and not while parsing, when all the words are known. Each word may itself be a
    // list: "1,2" and "5:6" together give 1, 2, 5 and 6.
    for (const auto& Text : Options->AddressTexts) {
      const auto Part = ParseAddressList(Text, 1, MaxServerAddress, "--address");
      Options->Addresses.insert(Options->Addresses.end(), Part.begin(), Part.end());
    }
    Options->Duration = ParseDuration(Options->DurationText, Second, 366 * Day, "--duration");
    return RunServe(*Options);
  };
  return Entry;
}

}  // namespace VantrelCli
