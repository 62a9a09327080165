// The serial devices (POSIX on pseudo-terminals, scripted) and the virtual null-modem.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "port/FileDescriptor.h"
#include "port/PosixCustomRate.h"
#include "port/PosixSerialDevice.h"
#include "support/ScriptedSerialDevice.h"
#include "support/VirtualNullModem.h"

using namespace Vantrel;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
using TBytes = std::vector<std::uint8_t>;

Clock::duration Since(Clock::time_point Start) { return Clock::now() - Start; }

// RUSAGE_THREAD counts the calling thread alone, so work done by other threads of the test doesn't
// enter the figure. One value means little by itself; take it before and after a call on the same
// thread and use the difference.
Clock::duration ThreadCpuTime() {
  rusage Usage{};
  ::getrusage(RUSAGE_THREAD, &Usage);
  const auto Time = [](const timeval& Value) {
    return std::chrono::seconds(Value.tv_sec) + std::chrono::microseconds(Value.tv_usec);
  };
  return Time(Usage.ru_utime) + Time(Usage.ru_stime);
}

// Collects received bytes until Count arrived or Timeout passed.
TBytes ReadExactly(ISerialDevice& Device, std::size_t Count, Clock::duration Timeout) {
  // The deadline is fixed once, so bytes that trickle in share one time budget instead of
  // restarting it with every piece.
  const auto Deadline = Clock::now() + Timeout;
  TBytes Result;
  // A Count of zero skips the loop and returns an empty result without waiting. Callers that need
  // to know the line is quiet must follow up with a wait of their own.
  while (Result.size() < Count && Clock::now() < Deadline) {
    // Rounded up, because a remainder of 0.3 ms cut down to 0 would turn the wait into a poll and
    // make the loop spin until the deadline.
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Clock::now());
    // A timeout or a break is not an error here: the loop goes back to its deadline test and
    // carries on collecting.
    if (Device.WaitForCharacter(static_cast<std::uint32_t>(Left.count())) != TWaitResult::Data) continue;
    std::uint8_t Buffer[256];
    // The request never exceeds what is still missing, so bytes beyond Count stay in the device
    // for the next reader. With Count at 300 the first read asks for 256 and, if it gets them all,
    // the second asks for 44.
    const int Got =
        Device.ReadAvailable(Buffer, static_cast<int>(std::min<std::size_t>(sizeof Buffer, Count - Result.size())));
    Result.insert(Result.end(), Buffer, Buffer + Got);
  }
  // On a timeout the result is simply short. Callers compare it with the expected bytes, so the
  // failure message shows what did arrive.
  return Result;
}

// EXPECT is used because the ASSERT macros return without a value and don't compile in a function
// that returns one. A failed open is therefore recorded, yet the device is still handed back and
// the test runs on.
std::unique_ptr<TPosixSerialDevice> OpenNear(const TVirtualNullModem& Modem, const TDeviceSettings& Settings = {}) {
  auto Device = std::make_unique<TPosixSerialDevice>();
  EXPECT_TRUE(Device->Open(Modem.NearPath())) << std::strerror(errno);
  EXPECT_TRUE(Device->Configure(Settings)) << std::strerror(errno);
  return Device;
}

// A pseudo-terminal whose master nobody reads, so that the slave's output backs up.
struct TStalledPty {
  // Opened by the member initializer, so the descriptor exists before the constructor body runs.
  // The body must grant and unlock the slave before anyone opens Path.
  TFileDescriptor Master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
  std::string Path;
  TStalledPty() {
    EXPECT_TRUE(Master.IsValid());
    EXPECT_EQ(::grantpt(Master.Get()), 0);
    EXPECT_EQ(::unlockpt(Master.Get()), 0);
    // ptsname may reuse a static buffer, so the name is copied into a string that outlives the
    // next call.
    Path = ::ptsname(Master.Get());
  }
};

// ---------------------------------------------------------------------------------------------
// Port names

TEST(PortNameToPath, MapsNamesToDevicePaths) {
  const struct {
    const char* Name;
    const char* Path;
  } Cases[] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"/tmp/vport", "/tmp/vport"},
      {"COM1", "/dev/ttyS0"},
      {"COM10", "/dev/ttyS9"},
      {"com3", "/dev/ttyS2"},
      {"\\\\.\\COM12", "/dev/ttyS11"},
      {"ttyUSB0", "/dev/ttyUSB0"},
      {"ttyACM1", "/dev/ttyACM1"},
      {"COM0", "/dev/COM0"},  // no such alias: COM numbers start at 1
      {"COM01", "/dev/COM01"},
      {"COM", "/dev/COM"},
      {"COM2x", "/dev/COM2x"},
      {"", ""},
  };
  for (const auto& Case : Cases) EXPECT_EQ(PortNameToPath(Case.Name), Case.Path) << Case.Name;
}

// ---------------------------------------------------------------------------------------------
// Behaviour both devices share; each rig feeds the device's input its own way.

struct TPosixRig {
  // Must stay ahead of Device: the initializer of Device opens the modem's near end, and members
  // are destroyed in reverse order, so the device goes before the line it is attached to.
  TVirtualNullModem Modem;
  std::unique_ptr<TPosixSerialDevice> Device = OpenNear(Modem);
  void Inject(const TBytes& Bytes) { Modem.FarWrite(Bytes); }
  // Bytes need a moment to cross to the far end, so this waits up to 2 s for Count of them instead
  // of looking once.
  TBytes Sent(std::size_t Count) { return Modem.FarReadCount(Count, 2s); }
};

struct TScriptedRig {
  // The lambda opens and configures the device while the rig is being built, so both rigs reach
  // the test body in the same state: open, with default settings.
  std::unique_ptr<TScriptedSerialDevice> Device = [] {
    auto Device = std::make_unique<TScriptedSerialDevice>();
    EXPECT_TRUE(Device->Open("COM1"));
    EXPECT_TRUE(Device->Configure({}));
    return Device;
  }();
  void Inject(const TBytes& Bytes) { Device->ScheduleInput(Bytes); }
  // The count is ignored, as the record of written bytes is returned as it stands, without
  // waiting. A test that wants the whole frame drains the device first.
  TBytes Sent(std::size_t) { return Device->WrittenBytes(); }
};

// The tests reach the device through ISerialDevice and use the rig only to feed input and to see
// what was sent, so a new device joins by supplying Device, Inject and Sent. The base class
// depends on TRig, which is why test bodies need this-> to find the members.
template <typename TRig>
class PortDeviceContract : public ::testing::Test {
 protected:
  TRig Rig;
  ISerialDevice& Device() { return *Rig.Device; }
};

using TRigs = ::testing::Types<TPosixRig, TScriptedRig>;
TYPED_TEST_SUITE(PortDeviceContract, TRigs);

TYPED_TEST(PortDeviceContract, WaitTimesOutAfterItsLimit) {
  const auto Start = Clock::now();
  EXPECT_EQ(this->Device().WaitForCharacter(100), TWaitResult::Timeout);
  // The lower bound catches a wait that returns early. The upper one is loose on purpose, to leave
  // room for a loaded machine.
  EXPECT_GE(Since(Start), 100ms);
  EXPECT_LT(Since(Start), 1s);
  // A limit of zero is a plain look at the line: nothing there is a Timeout, not an error.
  EXPECT_EQ(this->Device().WaitForCharacter(0), TWaitResult::Timeout);
}

TYPED_TEST(PortDeviceContract, BreakWakesAnInfiniteWait) {
  std::promise<TWaitResult> Result;
  auto Future = Result.get_future();
  std::thread Waiter([&] {
    // An exception that left the thread function would terminate the whole test program, so it
    // travels through the promise and is thrown again by Future.get().
    try {
      Result.set_value(this->Device().WaitForCharacter(INFINITE_TIMEOUT));
    } catch (...) {
      Result.set_exception(std::current_exception());
    }
  });
  std::this_thread::sleep_for(50ms);  // lets the waiter block first
  this->Device().SignalBreak();
  const auto Status = Future.wait_for(5s);
  // Without this a break that fails to wake the waiter would leave it blocked for ever, and the
  // join below with it. The status was taken beforehand, so the rescue can't turn a failure into a
  // pass.
  if (Status != std::future_status::ready) this->Rig.Inject({0x55});  // ends the waiter anyway
  // Joined before the ASSERT, which returns from the test when it fails; destroying a thread that
  // is still joinable terminates the program.
  Waiter.join();
  ASSERT_EQ(Status, std::future_status::ready);
  EXPECT_EQ(Future.get(), TWaitResult::Break);
}

TYPED_TEST(PortDeviceContract, UnconsumedBreakIsSeenOnceByTheNextWait) {
  // A break given while nobody waits is kept for the next wait. Two of them merge into one, so the
  // first wait below takes it and the second runs into its timeout.
  this->Device().SignalBreak();
  this->Device().SignalBreak();
  EXPECT_EQ(this->Device().WaitForCharacter(1000), TWaitResult::Break);
  EXPECT_EQ(this->Device().WaitForCharacter(50), TWaitResult::Timeout);
}

TYPED_TEST(PortDeviceContract, BreakComesBeforeWaitingDataAndLeavesIt) {
  this->Rig.Inject({0x11, 0x22});
  // Data only announces bytes and takes none out, which is why both are still there to be read at
  // the end of the test.
  ASSERT_EQ(this->Device().WaitForCharacter(2000), TWaitResult::Data);
  this->Device().SignalBreak();
  // With a break and two bytes pending at once the break wins, so a waiter can be stopped even on
  // a busy line. ReadExactly then shows that it cost no data.
  EXPECT_EQ(this->Device().WaitForCharacter(1000), TWaitResult::Break);
  EXPECT_EQ(ReadExactly(this->Device(), 2, 2s), (TBytes{0x11, 0x22}));
}

TYPED_TEST(PortDeviceContract, ReadsReceivedBytesInOrderAtMostCountAtATime) {
  const TBytes Sent{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  this->Rig.Inject(Sent);
  ASSERT_EQ(this->Device().WaitForCharacter(2000), TWaitResult::Data);
  std::uint8_t Buffer[16] = {};
  // Four is a ceiling, not a promise: the device may hand over fewer if the rest of the burst
  // hasn't arrived. The remainder is worked out from what came, for instance 10 - 4 = 6, so the
  // test holds for any split.
  const int First = this->Device().ReadAvailable(Buffer, 4);
  EXPECT_GE(First, 1);
  EXPECT_LE(First, 4);
  TBytes Received(Buffer, Buffer + First);
  const TBytes Rest = ReadExactly(this->Device(), Sent.size() - Received.size(), 2s);
  Received.insert(Received.end(), Rest.begin(), Rest.end());
  EXPECT_EQ(Received, Sent);
  // Once everything is read, a further read gives 0 at once instead of blocking or throwing.
  EXPECT_EQ(this->Device().ReadAvailable(Buffer, sizeof Buffer), 0);
}

TYPED_TEST(PortDeviceContract, WriteSendsEveryByte) {
  const TBytes Frame{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
  EXPECT_EQ(this->Device().Write(Frame.data(), static_cast<int>(Frame.size()), 1000), static_cast<int>(Frame.size()));
  // Write may return while bytes are still queued. The scripted rig doesn't wait in Sent, so the
  // drain comes first.
  this->Device().Drain(1000);
  EXPECT_EQ(this->Rig.Sent(Frame.size()), Frame);
  // Writing nothing is valid on an open device and counts as zero bytes sent.
  EXPECT_EQ(this->Device().Write(Frame.data(), 0, 1000), 0);
}

TYPED_TEST(PortDeviceContract, PurgeDiscardsReceivedBytes) {
  this->Rig.Inject({0xAA, 0xBB, 0xCC});
  // The purge must find something to discard: if it ran before the bytes arrived, they would turn
  // up afterwards and fail the checks below.
  ASSERT_EQ(this->Device().WaitForCharacter(2000), TWaitResult::Data);
  std::this_thread::sleep_for(20ms);  // the rest of the burst
  this->Device().Purge();
  std::uint8_t Buffer[8];
  EXPECT_EQ(this->Device().ReadAvailable(Buffer, sizeof Buffer), 0);
  EXPECT_EQ(this->Device().WaitForCharacter(50), TWaitResult::Timeout);
}

TYPED_TEST(PortDeviceContract, RefusesInvalidSettingsAndQueueSizes) {
  TDeviceSettings Good;
  // Each row breaks a single rule and keeps the other two values valid, so a refusal can be traced
  // to one field: data bits of 6 and 9, stop bits of 0 and 3, and a rate of 0.
  const struct {
    int DataBits;
    int StopBits;
    std::uint32_t BaudRate;
  } Bad[] = {{6, 1, 9600}, {9, 1, 9600}, {8, 0, 9600}, {8, 3, 9600}, {8, 1, 0}};
  for (const auto& Case : Bad) {
    TDeviceSettings Settings = Good;
    Settings.DataBits = Case.DataBits;
    Settings.StopBits = Case.StopBits;
    Settings.BaudRate = Case.BaudRate;
    // Cleared for each row, otherwise the EINVAL left by the previous row would satisfy the check
    // below.
    errno = 0;
    EXPECT_FALSE(this->Device().Configure(Settings)) << Case.DataBits << Case.StopBits;
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_FALSE(this->Device().SetQueueSizes(-1, 1024));
  EXPECT_FALSE(this->Device().SetQueueSizes(1024, -1));
  EXPECT_TRUE(this->Device().SetQueueSizes(4096, 4096));
  // Zero is an accepted queue size; the refusals above are for negative values.
  EXPECT_TRUE(this->Device().SetQueueSizes(0, 0));
}

// A closed device refuses in two ways: setup calls return false, while calls that wait, transfer
// or drive a line throw. Even a wait with a limit of 0 throws, so a closed port can't be mistaken
// for a silent one.
TYPED_TEST(PortDeviceContract, ClosedDeviceRefusesWork) {
  this->Device().Close();
  EXPECT_FALSE(this->Device().IsOpen());
  EXPECT_FALSE(this->Device().Configure({}));
  EXPECT_FALSE(this->Device().SetQueueSizes(1, 1));
  EXPECT_THROW(this->Device().WaitForCharacter(0), std::system_error);
  std::uint8_t Byte = 0;
  EXPECT_THROW(this->Device().ReadAvailable(&Byte, 1), std::system_error);
  EXPECT_THROW(this->Device().Write(&Byte, 1, 10), std::system_error);
  EXPECT_THROW(this->Device().SetDTR(true), std::system_error);
}

// ---------------------------------------------------------------------------------------------
// The POSIX device on pseudo-terminals

TEST(PortPosixDevice, OpenFailsForMissingPortsAndNonTerminals) {
  TPosixSerialDevice Device;
  errno = 0;
  EXPECT_FALSE(Device.Open("/dev/vantrel-no-such-port"));
  EXPECT_EQ(errno, ENOENT);
  // This path exists and can be opened, so the refusal has to come from the check that it is a
  // terminal. That is why ENOTTY is expected here and ENOENT above.
  EXPECT_FALSE(Device.Open("/dev/null"));
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_FALSE(Device.Open(""));
  EXPECT_FALSE(Device.IsOpen());
  EXPECT_EQ(Device.Handle(), -1);
}

TEST(PortPosixDevice, SecondOpenOfTheSamePortFailsUntilTheFirstCloses) {
  TVirtualNullModem Modem;
  TPosixSerialDevice First;
  TPosixSerialDevice Second;
  ASSERT_TRUE(First.Open(Modem.NearPath()));
  errno = 0;
  // The first device holds the port exclusively, and the second learns of it through EBUSY. The
  // refused object stays usable: the same one opens the port further down, once the first has let
  // go.
  EXPECT_FALSE(Second.Open(Modem.NearPath()));
  EXPECT_EQ(errno, EBUSY);
  EXPECT_FALSE(Second.IsOpen());

  First.Close();
  ASSERT_TRUE(Second.Open(Modem.NearPath())) << std::strerror(errno);
  ASSERT_TRUE(Second.Configure({}));
  Modem.FarWrite({0x42});
  EXPECT_EQ(ReadExactly(Second, 1, 2s), TBytes{0x42});
}

TEST(PortPosixDevice, ConfigureAppliesEveryRateFramingAndRawMode) {
  TVirtualNullModem Modem;
  TPosixSerialDevice Device;
  ASSERT_TRUE(Device.Open(Modem.NearPath()));
  const std::uint32_t Rates[] = {50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400,
                                 57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000, 1152000, 1500000,
                                 2000000, 2500000, 3000000, 3500000, 4000000,
                                 // without a B-constant: termios2
                                 12345, 31250, 250000, 1234567};
  const TDeviceFlowControl Flows[] = {TDeviceFlowControl::None, TDeviceFlowControl::RtsToggle,
                                      TDeviceFlowControl::RtsCts, TDeviceFlowControl::DtrDsr};
  // Index steps the framing along with the rate. At index 5 (200 baud) that gives 7 data bits,
  // parity value 2, one stop bit and RtsToggle. The pattern repeats after 12 rates, so the list
  // runs through each combination at least twice. Stop bits and flow control move together: None
  // and RtsToggle come with one, RtsCts and DtrDsr with two.
  int Index = 0;
  for (const std::uint32_t Rate : Rates) {
    TDeviceSettings Settings;
    Settings.BaudRate = Rate;
    Settings.DataBits = Index % 2 ? 7 : 8;
    Settings.Parity = static_cast<TDeviceParity>(Index % 3);
    Settings.StopBits = Index % 4 < 2 ? 1 : 2;
    Settings.FlowControl = Flows[Index % 4];
    ++Index;
    // Twice: the second call changes nothing a pseudo-terminal keeps, which the C library
    // reports as EINVAL.
    for (int Pass = 0; Pass < 2; ++Pass)
      ASSERT_TRUE(Device.Configure(Settings)) << Rate << " pass " << Pass << ": " << std::strerror(errno);

    // Read back through the custom-rate helper because a termios speed field holds B-constants,
    // which can't express a rate such as 12345.
    EXPECT_EQ(PosixCustomRate::OutputRate(Device.Handle()), Rate);
    termios Term{};
    ASSERT_EQ(::tcgetattr(Device.Handle(), &Term), 0);
    EXPECT_EQ((Term.c_cflag & CSTOPB) != 0, Settings.StopBits == 2) << Rate;
    // CRTSCTS hands RTS to the driver, so it may be set for RtsCts alone. With RtsToggle or DtrDsr
    // it would have the driver working a line it shouldn't.
    EXPECT_EQ((Term.c_cflag & CRTSCTS) != 0, Settings.FlowControl == TDeviceFlowControl::RtsCts) << Rate;
    EXPECT_EQ((Term.c_cflag & PARODD) != 0, Settings.Parity == TDeviceParity::Odd) << Rate;
    // CLOCAL makes the terminal ignore carrier detect, so a line without that signal still works;
    // CREAD switches the receiver on.
    EXPECT_TRUE(Term.c_cflag & CLOCAL);
    EXPECT_TRUE(Term.c_cflag & CREAD);
    // Any of these flags would damage binary frames: ICANON holds input back until a line ends,
    // ECHO sends received bytes back, and ISIG turns a byte such as 0x03 into a signal.
    EXPECT_EQ(Term.c_lflag & (ICANON | ECHO | ISIG), 0u);
    // IXON and IXOFF give 0x11 and 0x13 a flow control meaning, and ICRNL would turn a received
    // 0x0D into 0x0A.
    EXPECT_EQ(Term.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(Term.c_oflag & OPOST, 0u);
  }
}

TEST(PortPosixDevice, RawModeCarriesEveryByteValueUnchanged) {
  TVirtualNullModem Modem;
  auto Device = OpenNear(Modem);
  // All 256 values, because a terminal that is not fully raw alters just a few of them, such as
  // 0x03, 0x0A, 0x0D, 0x11 and 0x13. Both directions are checked, as input and output processing
  // are separate settings.
  TBytes All(256);
  for (int Value = 0; Value < 256; ++Value) All[Value] = static_cast<std::uint8_t>(Value);
  ASSERT_EQ(Device->Write(All.data(), 256, 2000), 256);
  EXPECT_EQ(Modem.FarReadCount(256, 2s), All);
  Modem.FarWrite(All);
  EXPECT_EQ(ReadExactly(*Device, 256, 2s), All);
}

TEST(PortPosixDevice, ModemLineSettersThrowOnPseudoTerminalsButConfigureDoesNot) {
  TVirtualNullModem Modem;
  auto Device = OpenNear(Modem);
  for (const auto Flow : {TDeviceFlowControl::None, TDeviceFlowControl::RtsToggle, TDeviceFlowControl::RtsCts,
                          TDeviceFlowControl::DtrDsr}) {
    TDeviceSettings Settings;
    Settings.FlowControl = Flow;
    EXPECT_TRUE(Device->Configure(Settings)) << static_cast<int>(Flow);
    // No modem lines to wait for: the handshake must not hold the write back.
    const auto Start = Clock::now();
    const std::uint8_t Byte = 0x7E;
    EXPECT_EQ(Device->Write(&Byte, 1, 3000), 1) << static_cast<int>(Flow);
    // One second is well under the 3000 ms the write is allowed, so a write that sat out its limit
    // waiting for CTS or DSR would fail here.
    EXPECT_LT(Since(Start), 1s) << static_cast<int>(Flow);
    EXPECT_EQ(Modem.FarReadCount(1, 2s), TBytes{0x7E});
  }
  // Written out by hand because EXPECT_THROW checks the type of an exception but not the error
  // code it carries.
  try {
    Device->SetDTR(true);
    ADD_FAILURE() << "SetDTR succeeded on a pseudo-terminal";
  } catch (const std::system_error& Error) {
    EXPECT_EQ(Error.code().value(), ENOTTY);
  }
  EXPECT_THROW(Device->SetRTS(false), std::system_error);
}

TEST(PortPosixDevice, DrainReturnsWhenNothingIsQueued) {
  TVirtualNullModem Modem;
  auto Device = OpenNear(Modem);
  const TBytes Frame(64, 0x33);
  ASSERT_EQ(Device->Write(Frame.data(), 64, 1000), 64);
  const auto Start = Clock::now();
  Device->Drain(5000);
  // Under the 5000 ms limit by a wide margin, so a drain that merely ran out its time would not
  // pass.
  EXPECT_LT(Since(Start), 2s);
}

TEST(PortPosixDevice, WriteTimesOutWithAShortCountWhenTheLineBacksUp) {
  TStalledPty Pty;
  TPosixSerialDevice Device;
  ASSERT_TRUE(Device.Open(Pty.Path));
  ASSERT_TRUE(Device.Configure({}));
  // 1 MiB is far more than a pseudo-terminal buffers. With the master never read, the write must
  // stall partway and come back with a count between zero and the full size.
  const TBytes Huge(1 << 20, 0x5A);
  const auto Start = Clock::now();
  const int Written = Device.Write(Huge.data(), static_cast<int>(Huge.size()), 200);
  const auto Elapsed = Since(Start);
  EXPECT_GT(Written, 0);
  EXPECT_LT(Written, static_cast<int>(Huge.size()));
  EXPECT_GE(Elapsed, 200ms);
  EXPECT_LT(Elapsed, 3s);
  // A zero limit with a full queue gives up at once.
  const auto Again = Clock::now();
  // The count doesn't matter here. The queue is still full from the first write, and the point is
  // that a limit of zero doesn't block.
  Device.Write(Huge.data(), static_cast<int>(Huge.size()), 0);
  EXPECT_LT(Since(Again), 1s);
}

// The node goes with the line: lost at once, for good, and nothing blocks on it.
TEST(PortPosixDevice, AnUnpluggedLineIsLostAtOnceAndReadsNothing) {
  TVirtualNullModem Modem;
  auto Device = OpenNear(Modem);
  EXPECT_EQ(Device->LostReason(), "");
  Modem.Unplug();

  // Asked twice because a loss is a lasting state: a break is used up by the wait that reports it,
  // whereas Lost must come back on every later wait, and quickly each time.
  for (int Round = 0; Round < 2; ++Round) {
    const auto Start = Clock::now();
    EXPECT_EQ(Device->WaitForCharacter(3000), TWaitResult::Lost);
    EXPECT_LT(Since(Start), 2s);
  }
  EXPECT_NE(Device->LostReason(), "");

  std::uint8_t Buffer[16];
  // A lost device is still open, so reads and writes give 0 where a closed one would throw. Drain
  // and Purge must not fail or hang either, since an owner may call them while shutting down.
  EXPECT_EQ(Device->ReadAvailable(Buffer, sizeof Buffer), 0);
  EXPECT_EQ(Device->Write("abc", 3, 200), 0);
  const auto DrainStart = Clock::now();
  Device->Drain(5000);
  EXPECT_LT(Since(DrainStart), 2s);
  EXPECT_NO_THROW(Device->Purge());
  Device->Close();
  // The reason belongs to the opened port, so closing clears it and the next port doesn't start
  // out with an old loss.
  EXPECT_EQ(Device->LostReason(), "");
}

// A pty master hangs up while nobody holds its slave open: a far end that comes and goes,
// not a lost port. The wait sleeps through it and sees the far end's bytes once it is back.
TEST(PortPosixDevice, AMasterWithoutItsFarEndWaitsWithoutSpinningAndIsNeverLost) {
  TStalledPty Pty;
  TPosixSerialDevice Device;
  // The device runs on the master side here, and no one has opened the slave yet, so the wait
  // below starts on a line without a far end.
  ASSERT_TRUE(Device.Attach(Pty.Master.Get()));

  const auto CpuBefore = ThreadCpuTime();
  const auto Start = Clock::now();
  EXPECT_EQ(Device.WaitForCharacter(300), TWaitResult::Timeout);
  EXPECT_GE(Since(Start), 300ms);
  EXPECT_LT(ThreadCpuTime() - CpuBefore, 100ms);  // slept, did not poll in a loop
  EXPECT_EQ(Device.LostReason(), "");

  TFileDescriptor Far(::open(Pty.Path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(Far.IsValid());
  // The delay lets the wait below begin before the byte is written, so it shows that a sleeping
  // wait notices new data, not just that data already there is found.
  std::thread Writer([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(::write(Far.Get(), "x", 1), 1);
  });
  EXPECT_EQ(Device.WaitForCharacter(3000), TWaitResult::Data);
  Writer.join();

  // The break still ends a wait on a hung-up line.
  Far.Reset();
  std::uint8_t Buffer[4];
  // Takes out the "x", which the wait above announced but did not read, so no data is left over
  // when the break is tested.
  Device.ReadAvailable(Buffer, sizeof Buffer);
  Device.SignalBreak();
  const auto BreakStart = Clock::now();
  EXPECT_EQ(Device.WaitForCharacter(5000), TWaitResult::Break);
  EXPECT_LT(Since(BreakStart), 2s);
  Device.Close();
}

TEST(StablePortPath, FollowsTheByIdLinkThatNamesTheDevice) {
  TVirtualNullModem Modem;
  TVirtualNullModem Other;
  // The process id in the name keeps test programs that run at the same time out of each other's
  // folder.
  const std::filesystem::path Folder =
      std::filesystem::temp_directory_path() / ("vantrel-by-id-" + std::to_string(::getpid()));
  std::filesystem::create_directories(Folder);
  const std::filesystem::path Link = Folder / "usb-FTDI_FT232R_A1B2C3-if00-port0";
  std::filesystem::create_symlink(Modem.NearPath(), Link);
  // A device path is answered with the link that points to it, and a path that is itself such a
  // link comes back unchanged. A device without a link, or a path that doesn't exist, also comes
  // back as given, so the result can be used as a port name in each case.
  EXPECT_EQ(StablePortPath(Modem.NearPath(), Folder.string()), Link.string());
  EXPECT_EQ(StablePortPath(Link.string(), Folder.string()), Link.string());
  EXPECT_EQ(StablePortPath(Other.NearPath(), Folder.string()), Other.NearPath());
  EXPECT_EQ(StablePortPath("/dev/no-such-port", Folder.string()), "/dev/no-such-port");
  EXPECT_TRUE(PortPresent(Link.string()));
  std::filesystem::remove_all(Folder);
  // Presence is judged by the path given: the pseudo-terminal still exists, but its link has gone,
  // and so has the port under that name.
  EXPECT_FALSE(PortPresent(Link.string()));
}

// At namespace scope because a signal handler is a plain function and can't capture anything;
// atomic because the handler runs on the waiter's thread while the test thread reads the count.
std::atomic<int> Interruptions{0};

TEST(PortPosixDevice, InterruptedWaitStillWaitsItsFullLimit) {
  struct sigaction Action {};
  Action.sa_handler = [](int) { Interruptions.fetch_add(1); };
  sigemptyset(&Action.sa_mask);
  Action.sa_flags = 0;  // no SA_RESTART: poll() fails with EINTR
  struct sigaction Previous {};
  // Signal actions apply to the whole process, so the previous one is kept and put back at the end
  // for the tests that follow.
  ASSERT_EQ(::sigaction(SIGUSR1, &Action, &Previous), 0);
  Interruptions = 0;

  TVirtualNullModem Modem;
  auto Device = OpenNear(Modem);
  std::atomic<bool> Done{false};
  // Result and Elapsed need no lock: the test thread reads them after the join, which makes the
  // waiter's writes visible.
  TWaitResult Result = TWaitResult::Data;
  Clock::duration Elapsed{};
  std::thread Waiter([&] {
    const auto Start = Clock::now();
    Result = Device->WaitForCharacter(300);
    Elapsed = Since(Start);
    Done = true;
  });
  const auto Limit = Clock::now() + 5s;
  // A signal every 20 ms means about fifteen during a 300 ms wait. A wait that started its full
  // limit again after each one would not finish while they last, so the loop stops after 5 s and
  // lets the join succeed.
  while (!Done && Clock::now() < Limit) {
    ::pthread_kill(Waiter.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(20ms);
  }
  Waiter.join();
  ::sigaction(SIGUSR1, &Previous, nullptr);

  EXPECT_GT(Interruptions.load(), 0);
  EXPECT_EQ(Result, TWaitResult::Timeout);
  // The other half of the rule: an interruption must not end the wait early. The device has to
  // carry on with the time that remains.
  EXPECT_GE(Elapsed, 300ms);
}

TEST(PortPosixDevice, AttachUsesTheDescriptorAndCloseLeavesItOpen) {
  TVirtualNullModem Modem;
  // Opened without O_NONBLOCK on purpose, so the test can see that the device copes with a
  // blocking descriptor and leaves that mode as it found it.
  TFileDescriptor Handle(::open(Modem.NearPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(Handle.IsValid());
  TPosixSerialDevice Device;
  ASSERT_TRUE(Device.Attach(Handle.Get()));
  EXPECT_EQ(Device.Handle(), Handle.Get());
  ASSERT_TRUE(Device.Configure({}));
  ASSERT_EQ(Device.Write("hi", 2, 1000), 2);
  EXPECT_EQ(Modem.FarReadCount(2, 2s), (TBytes{'h', 'i'}));
  // A blocking descriptor must not block the device's reads.
  EXPECT_EQ(Device.WaitForCharacter(20), TWaitResult::Timeout);
  std::uint8_t Byte;
  // Nothing has been received, so a read that relied on the descriptor's own mode would block here
  // for good.
  EXPECT_EQ(Device.ReadAvailable(&Byte, 1), 0);

  Device.Close();
  // F_GETFL fails on a closed descriptor, so one call answers both questions: whether it is still
  // open and which mode it is in.
  const int Flags = ::fcntl(Handle.Get(), F_GETFL);
  ASSERT_GE(Flags, 0);               // still open
  EXPECT_EQ(Flags & O_NONBLOCK, 0);  // as it was handed over

  errno = 0;
  EXPECT_FALSE(Device.Attach(-1));
  EXPECT_EQ(errno, EBADF);
}

// ---------------------------------------------------------------------------------------------
// The scripted device

struct THandshake {
  TDeviceFlowControl Flow;
  void (TScriptedSerialDevice::*SetLine)(bool);
};

// GoogleTest finds this by its name and argument type. The suite below builds its test names from
// the text, so it must stay a plain word; the default would be a dump of the object's bytes, which
// is no valid test name.
void PrintTo(const THandshake& Handshake, std::ostream* Stream) {
  *Stream << (Handshake.Flow == TDeviceFlowControl::RtsCts ? "RtsCts" : "DtrDsr");
}

class PortScriptedHandshake : public ::testing::TestWithParam<THandshake> {};

INSTANTIATE_TEST_SUITE_P(Lines, PortScriptedHandshake,
                         ::testing::Values(THandshake{TDeviceFlowControl::RtsCts, &TScriptedSerialDevice::SetCTS},
                                           THandshake{TDeviceFlowControl::DtrDsr, &TScriptedSerialDevice::SetDSR}),
                         [](const auto& Info) { return ::testing::PrintToString(Info.param); });

TEST_P(PortScriptedHandshake, LowLineTimesTheWriteOutUnsent) {
  TScriptedSerialDevice Device;
  ASSERT_TRUE(Device.Open("COM1"));
  TDeviceSettings Settings;
  Settings.FlowControl = GetParam().Flow;
  ASSERT_TRUE(Device.Configure(Settings));
  (Device.*GetParam().SetLine)(false);

  const auto Start = Clock::now();
  // With the line held low none of the three bytes may leave, and the call has to use up its 100
  // ms before it gives in.
  EXPECT_EQ(Device.Write("abc", 3, 100), 0);
  EXPECT_GE(Since(Start), 100ms);
  EXPECT_LT(Since(Start), 1s);
  EXPECT_TRUE(Device.WrittenBytes().empty());
  // Flushed, not parked: raising the line later sends nothing.
  (Device.*GetParam().SetLine)(true);
  // Gives bytes that were wrongly kept a chance to go out now that the line is up, so the empty
  // record below means they were dropped.
  Device.Drain(100);
  EXPECT_TRUE(Device.WrittenBytes().empty());
}

TEST_P(PortScriptedHandshake, RaisedLineReleasesAWaitingWrite) {
  TScriptedSerialDevice Device;
  ASSERT_TRUE(Device.Open("COM1"));
  TDeviceSettings Settings;
  Settings.FlowControl = GetParam().Flow;
  ASSERT_TRUE(Device.Configure(Settings));
  (Device.*GetParam().SetLine)(false);

  const auto Start = Clock::now();
  std::thread Raiser([&] {
    std::this_thread::sleep_for(50ms);
    (Device.*GetParam().SetLine)(true);
  });
  // The limit is 5000 ms and the line rises after about 50 ms. The elapsed time must fall between
  // the two, which shows the write was held back first and then released by the line, not by its
  // timeout.
  const int Written = Device.Write("abc", 3, 5000);
  const auto Elapsed = Since(Start);
  Raiser.join();
  EXPECT_EQ(Written, 3);
  EXPECT_GE(Elapsed, 50ms);
  EXPECT_LT(Elapsed, 4s);
  EXPECT_EQ(Device.WrittenBytes(), (TBytes{'a', 'b', 'c'}));
}

TEST(PortScriptedDevice, ConfigureSetsTheLineStatesOfEachFlowControl) {
  // The first two flags are what the settings ask for, the last two what the lines should show.
  // None follows both flags. RtsToggle keeps RTS low until a transmission even when it is enabled.
  // DtrDsr raises DTR whatever its flag says, and RtsCts does the same with RTS, while the other
  // line still follows its flag.
  const struct {
    TDeviceFlowControl Flow;
    bool DTREnabled;
    bool RTSEnabled;
    bool DTR;
    bool RTS;
  } Cases[] = {
      {TDeviceFlowControl::None, true, true, true, true},
      {TDeviceFlowControl::None, false, false, false, false},
      {TDeviceFlowControl::RtsToggle, true, true, true, false},
      {TDeviceFlowControl::DtrDsr, false, false, true, false},  // DTR is the handshake
      {TDeviceFlowControl::DtrDsr, true, true, true, true},
      {TDeviceFlowControl::RtsCts, false, false, false, true},  // RTS belongs to the driver
  };
  for (const auto& Case : Cases) {
    // A fresh device per row, so a line state left by one case can't make the next one pass.
    TScriptedSerialDevice Device;
    ASSERT_TRUE(Device.Open("COM1"));
    TDeviceSettings Settings;
    Settings.FlowControl = Case.Flow;
    Settings.DTREnabled = Case.DTREnabled;
    Settings.RTSEnabled = Case.RTSEnabled;
    ASSERT_TRUE(Device.Configure(Settings));
    EXPECT_EQ(Device.DTR(), Case.DTR) << static_cast<int>(Case.Flow) << Case.DTREnabled;
    EXPECT_EQ(Device.RTS(), Case.RTS) << static_cast<int>(Case.Flow) << Case.RTSEnabled;
  }
}

TEST(PortScriptedDevice, DrainWaitsForTheTransmissionTimeWithinItsLimit) {
  TScriptedSerialDevice Device;
  ASSERT_TRUE(Device.Open("COM1"));
  Device.SetByteTime(5ms);
  const TBytes Frame(100, 0x01);  // 500 ms on the line

  auto Start = Clock::now();
  ASSERT_EQ(Device.Write(Frame.data(), 100, 1000), 100);
  EXPECT_LT(Since(Start), 250ms);  // queued, not sent
  Device.Drain(5000);
  EXPECT_GE(Since(Start), 500ms);
  EXPECT_LT(Since(Start), 3s);

  Start = Clock::now();
  ASSERT_EQ(Device.Write(Frame.data(), 100, 1000), 100);
  // The second frame needs another 500 ms, so 20 ms is far too short and most of it is still
  // queued for the purge to throw away. Without the purge, the last drain would run well past its
  // 250 ms bound.
  Device.Drain(20);  // gives up before the frame has left
  EXPECT_GE(Since(Start), 20ms);
  EXPECT_LT(Since(Start), 250ms);

  Device.Purge();  // what was still queued is gone
  const auto AfterPurge = Clock::now();
  Device.Drain(5000);
  EXPECT_LT(Since(AfterPurge), 250ms);
}

TEST(PortScriptedDevice, LogsEveryOperationInOrderWithItsDetails) {
  TScriptedSerialDevice Device;
  Device.SetByteTime(2ms);
  TDeviceSettings Settings;
  Settings.BaudRate = 9600;
  Settings.FlowControl = TDeviceFlowControl::RtsToggle;

  ASSERT_TRUE(Device.Open("COM3"));
  ASSERT_TRUE(Device.Configure(Settings));
  Device.SetRTS(true);
  ASSERT_EQ(Device.Write("\x01\x02\x03", 3, 1000), 3);
  Device.Drain(1000);
  Device.SetRTS(false);
  Device.Purge();
  Device.SignalBreak();
  EXPECT_EQ(Device.WaitForCharacter(1000), TWaitResult::Break);
  Device.Close();

  const auto Log = Device.Log();
  using Op = TScriptedOperation;
  // The calls above in their order. SetByteTime leaves no entry, since it sets up the script and
  // is not an operation on the port.
  const std::vector<Op> Expected{Op::Open,   Op::Configure, Op::SetRTS,      Op::Write, Op::Drain,
                                 Op::SetRTS, Op::Purge,     Op::SignalBreak, Op::Wait,  Op::Close};
  // An ASSERT, because the loop and the checks below index both lists and would run past the end
  // if an entry were missing.
  ASSERT_EQ(Log.size(), Expected.size());
  for (std::size_t Index = 0; Index < Log.size(); ++Index) {
    EXPECT_EQ(Log[Index].Operation, Expected[Index]) << Index;
    EXPECT_LE(Log[Index].Time, Log[Index].EndTime) << Index;
    if (Index > 0) {
      // Entries don't overlap: each operation starts no earlier than the one before it ended. This
      // lets tests compare times across the log, as the RTS check below does.
      EXPECT_GE(Log[Index].Time, Log[Index - 1].EndTime) << Index;
    }
  }
  EXPECT_EQ(Log[0].PortName, "COM3");
  EXPECT_EQ(Log[1].Settings.BaudRate, 9600u);
  EXPECT_EQ(Log[1].Settings.FlowControl, TDeviceFlowControl::RtsToggle);
  EXPECT_TRUE(Log[2].Value);
  EXPECT_EQ(Log[3].Data, (TBytes{1, 2, 3}));
  // Three bytes at 2 ms each keep the line busy for at least 6 ms, counted from the start of the
  // write.
  EXPECT_GE(Log[3].TransmitEnd, Log[3].Time + 6ms);
  EXPECT_FALSE(Log[5].Value);
  EXPECT_GE(Log[5].Time, Log[3].TransmitEnd);  // the drain held RTS up until the last byte left
  EXPECT_EQ(Log[8].WaitResult, TWaitResult::Break);
  EXPECT_EQ(Device.Log(Op::SetRTS).size(), 2u);
}

TEST(PortScriptedDevice, ScheduledInputArrivesOnTimeAndInTimeOrder) {
  TScriptedSerialDevice Device;
  ASSERT_TRUE(Device.Open("COM1"));
  const auto Start = Clock::now();
  Device.ScheduleInput({1, 2, 3}, 100ms, 40ms);  // at 100, 140 and 180 ms
  Device.ScheduleInput({9});                     // now: ahead of them
  // Counts bytes that are scheduled but not yet read, due or not: three later ones and the one
  // that is already there.
  EXPECT_EQ(Device.PendingInput(), 4u);
  EXPECT_EQ(ReadExactly(Device, 1, 1s), TBytes{9});
  // The next byte is due at 100 ms, so a wait of 10 ms right after the start finds nothing,
  // although input is pending.
  EXPECT_EQ(Device.WaitForCharacter(10), TWaitResult::Timeout);
  EXPECT_EQ(ReadExactly(Device, 3, 3s), (TBytes{1, 2, 3}));
  EXPECT_GE(Since(Start), 180ms);
  EXPECT_EQ(Device.PendingInput(), 0u);
}

TEST(PortScriptedDevice, ResponderAnswerArrivesAfterTheWriteHasLeft) {
  TScriptedSerialDevice Device;
  ASSERT_TRUE(Device.Open("COM1"));
  Device.SetByteTime(5ms);
  // Reversing the bytes makes the reply differ from what was sent, so an echo can't be mistaken
  // for the answer.
  Device.SetResponder([](const TBytes& Written) {
    return TScriptedReply{TBytes(Written.rbegin(), Written.rend()), 100ms, {}};
  });
  const auto Start = Clock::now();
  ASSERT_EQ(Device.Write("\x0A\x0B\x0C\x0D", 4, 1000), 4);  // 20 ms on the line
  EXPECT_EQ(Device.WaitForCharacter(0), TWaitResult::Timeout);
  EXPECT_EQ(ReadExactly(Device, 4, 3s), (TBytes{0x0D, 0x0C, 0x0B, 0x0A}));
  // The reply's delay counts from the end of the transmission, not from the call: 4 bytes at 5 ms
  // are 20 ms, plus 100 ms makes 120 ms.
  EXPECT_GE(Since(Start), 120ms);
}

TEST(PortScriptedDevice, InjectedFailuresHitTheNextCallsOnly) {
  TScriptedSerialDevice Device;
  // The count says how many calls fail: two here, so the third open succeeds. Left out, as for
  // Configure below, one call fails.
  Device.FailNext(TScriptedOperation::Open, ENOENT, 2);
  errno = 0;
  EXPECT_FALSE(Device.Open("COM9"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(Device.Open("COM9"));
  ASSERT_TRUE(Device.Open("COM9"));

  Device.FailNext(TScriptedOperation::Configure, EINVAL);
  EXPECT_FALSE(Device.Configure({}));
  EXPECT_TRUE(Device.Configure({}));

  // A count of -1 keeps the failure in place for every call until a count of 0 takes it away
  // again.
  Device.FailNext(TScriptedOperation::SetRTS, ENOTTY, -1);
  for (int Call = 0; Call < 3; ++Call) EXPECT_THROW(Device.SetRTS(true), std::system_error);
  Device.FailNext(TScriptedOperation::SetRTS, 0, 0);
  EXPECT_NO_THROW(Device.SetRTS(true));

  Device.ScheduleInput({0x01});
  // The failed read gives 0 and leaves the scheduled byte where it is, so the next read still gets
  // it.
  Device.FailNext(TScriptedOperation::Read, EIO);  // a hung-up line reads nothing
  std::uint8_t Byte = 0;
  EXPECT_EQ(Device.ReadAvailable(&Byte, 1), 0);
  EXPECT_EQ(Device.ReadAvailable(&Byte, 1), 1);

  // The error code decides how a write fails: EIO is treated as a hung-up line and gives a count
  // of 0, while EPERM is thrown.
  Device.FailNext(TScriptedOperation::Write, EIO);
  EXPECT_EQ(Device.Write("x", 1, 100), 0);
  Device.FailNext(TScriptedOperation::Write, EPERM);
  EXPECT_THROW(Device.Write("x", 1, 100), std::system_error);
  Device.FailNext(TScriptedOperation::Wait, EBADF);
  EXPECT_THROW(Device.WaitForCharacter(0), std::system_error);
  EXPECT_EQ(Device.Write("y", 1, 100), 1);
  // Neither "x" was recorded: a write that fails by injection leaves no trace among the sent
  // bytes.
  EXPECT_EQ(Device.WrittenBytes(), TBytes{'y'});
}

// ---------------------------------------------------------------------------------------------
// The virtual null-modem

TEST(PortNullModem, ChunksWithGapsArriveSeparately) {
  TVirtualNullModem Modem;
  auto Device = OpenNear(Modem);
  const auto Start = Clock::now();
  // The second chunk must still be on its way when the first has been read, or the 30 ms wait
  // below would find data instead of timing out.
  Modem.FarWriteWithGaps({{1, 2}, {3, 4}}, 150ms);
  EXPECT_EQ(ReadExactly(*Device, 2, 2s), (TBytes{1, 2}));
  EXPECT_EQ(Device->WaitForCharacter(30), TWaitResult::Timeout);  // inside the gap
  EXPECT_EQ(ReadExactly(*Device, 2, 2s), (TBytes{3, 4}));
  EXPECT_GE(Since(Start), 150ms);
}

TEST(PortNullModem, FarReadFrameEndsAtASilence) {
  TVirtualNullModem Modem;
  auto Device = OpenNear(Modem);
  ASSERT_EQ(Device->Write("\x01\x02", 2, 1000), 2);
  // The third byte comes 150 ms later, three times the 50 ms of silence that ends a frame, so it
  // has to form a frame of its own.
  std::thread Second([&] {
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(Device->Write("\x03", 1, 1000), 1);
  });
  EXPECT_EQ(Modem.FarReadFrame(2s, 50ms), (TBytes{1, 2}));
  EXPECT_EQ(Modem.FarReadFrame(2s, 50ms), TBytes{3});
  Second.join();
  EXPECT_TRUE(Modem.FarReadFrame(50ms).empty());
}

TEST(PortNullModem, FaultsShapeTheTrafficTowardTheNearSide) {
  const TBytes Sent{0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  // The mask is applied by exclusive or: 0x20 with 0x0F gives 0x2F, and without a mask all bits
  // flip, so 0x10 becomes 0xEF. A drop that reaches past the end stops at the last byte. Six bytes
  // in chunks of two make three chunks with two gaps, hence 2 x 40 = 80 ms.
  const struct {
    const char* Name;
    TVirtualNullModem::TFaults Faults;
    TBytes Expected;
    Clock::duration MinimumTime;
  } Cases[] = {
      {"corrupt", {.CorruptIndex = 1, .CorruptMask = 0x0F}, {0x10, 0x2F, 0x30, 0x40, 0x50, 0x60}, {}},
      {"drop", {.DropIndex = 2, .DropCount = 2}, {0x10, 0x20, 0x50, 0x60}, {}},
      {"drop past the end", {.DropIndex = 4, .DropCount = 10}, {0x10, 0x20, 0x30, 0x40}, {}},
      {"corrupt and drop", {.CorruptIndex = 0, .DropIndex = 5, .DropCount = 1}, {0xEF, 0x20, 0x30, 0x40, 0x50}, {}},
      {"chunks", {.ChunkSize = 2, .ChunkGap = 40ms}, Sent, 80ms},
      {"delay", {.Delay = 120ms}, Sent, 120ms},
  };
  for (const auto& Case : Cases) {
    TVirtualNullModem Modem;
    auto Device = OpenNear(Modem);
    Modem.SetFaults(Case.Faults);
    const auto Start = Clock::now();
    Modem.FarWrite(Sent);
    EXPECT_EQ(ReadExactly(*Device, Case.Expected.size(), 3s), Case.Expected) << Case.Name;
    EXPECT_GE(Since(Start), Case.MinimumTime) << Case.Name;
    // ReadExactly stops at the expected count, so a byte that should have been dropped would go
    // unnoticed without this wait.
    EXPECT_EQ(Device->WaitForCharacter(50), TWaitResult::Timeout) << Case.Name;
  }
}

TEST(PortNullModem, FaultsEndAfterTheirTransferCount) {
  TVirtualNullModem Modem;
  auto Device = OpenNear(Modem);
  // One transfer means one FarWrite: the first has its leading byte flipped from 0x01 to 0xFE, and
  // the second passes untouched.
  Modem.SetFaults({.CorruptIndex = 0, .Transfers = 1});
  Modem.FarWrite({0x01, 0x02});
  EXPECT_EQ(ReadExactly(*Device, 2, 2s), (TBytes{0xFE, 0x02}));
  Modem.FarWrite({0x01, 0x02});
  EXPECT_EQ(ReadExactly(*Device, 2, 2s), (TBytes{0x01, 0x02}));
}

TEST(PortNullModem, EchoReturnsWhatTheNearSideSends) {
  const TBytes Sent{'A', 'B', 'C', 'D', 'E'};
  const struct {
    std::size_t EchoBytes;
    TBytes Echo;
  } Cases[] = {{TVirtualNullModem::ECHO_ALL, Sent}, {2, {'A', 'B'}}, {0, {}}};
  for (const auto& Case : Cases) {
    TVirtualNullModem Modem;
    auto Device = OpenNear(Modem);
    Modem.SetEcho(Case.EchoBytes);
    ASSERT_EQ(Device->Write(Sent.data(), 5, 1000), 5);
    EXPECT_EQ(ReadExactly(*Device, Case.Echo.size(), 2s), Case.Echo) << Case.EchoBytes;
    // This is the real check for an echo of 0, where ReadExactly returns at once with nothing. For
    // the other rows it shows that no byte beyond the echo follows.
    EXPECT_EQ(Device->WaitForCharacter(100), TWaitResult::Timeout) << Case.EchoBytes;
    EXPECT_EQ(Modem.FarReadCount(5, 2s), Sent) << Case.EchoBytes;  // the far end hears it all
  }
}

TEST(PortNullModem, ResponderAnswersEachChunkAfterItsDelay) {
  TVirtualNullModem Modem;
  auto Device = OpenNear(Modem);
  Modem.SetResponder([](const TBytes& Sent) { return TBytes(Sent.rbegin(), Sent.rend()); }, 60ms);
  const auto Start = Clock::now();
  ASSERT_EQ(Device->Write("\x01\x02\x03", 3, 1000), 3);
  EXPECT_EQ(ReadExactly(*Device, 3, 2s), (TBytes{3, 2, 1}));
  EXPECT_GE(Since(Start), 60ms);
  // An empty responder switches the answers off, so the next byte sent must be met with silence.
  Modem.SetResponder(nullptr);
  ASSERT_EQ(Device->Write("\x04", 1, 1000), 1);
  EXPECT_EQ(Device->WaitForCharacter(100), TWaitResult::Timeout);
}

TEST(PortNullModem, PacingHoldsBothDirectionsToTheBitRate) {
  const struct {
    bool TowardFar;
    int BitsPerCharacter;
  } Cases[] = {{true, 10}, {false, 11}};
  const std::uint32_t BitRate = 4800;
  const TBytes Block(48, 0xA5);
  for (const auto& Case : Cases) {
    TVirtualNullModem Modem;
    auto Device = OpenNear(Modem);
    Modem.SetPacing(BitRate, Case.BitsPerCharacter);
    // The time the block needs on the line: 48 characters of 10 bits at 4800 bit/s take 100,000
    // microseconds, and 11 bits make it 110,000. The ull constant keeps the product in 64 bits
    // before the division.
    const auto Nominal = std::chrono::microseconds(Block.size() * Case.BitsPerCharacter * 1000000ull / BitRate);
    const auto Start = Clock::now();
    TBytes Received;
    if (Case.TowardFar) {
      ASSERT_EQ(Device->Write(Block.data(), static_cast<int>(Block.size()), 1000), 48);
      Received = Modem.FarReadCount(Block.size(), 5s);
    } else {
      Modem.FarWrite(Block);
      Received = ReadExactly(*Device, Block.size(), 5s);
    }
    const auto Elapsed = Since(Start);
    EXPECT_EQ(Received, Block) << Case.TowardFar;
    EXPECT_GE(Elapsed, Nominal) << Case.TowardFar;
    // Generous, as the lower bound is the one that proves the pacing. At 10 bits this allows 3 x
    // 100 ms + 1 s = 1.3 s.
    EXPECT_LT(Elapsed, 3 * Nominal + 1s) << Case.TowardFar;
  }
}

TEST(PortNullModem, FarSettingsGarbleWhatTheOtherEndCannotRead) {
  using TLineSettings = TVirtualNullModem::TLineSettings;
  // The far end stays the same for all rows while the near side varies. A row that differs in one
  // setting thus shows what that setting does in each direction.
  const TLineSettings Far{.BitRate = 19200, .Parity = 'E', .StopBits = 1};
  const TBytes Sent{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03};
  const struct {
    const char* Name;
    TDeviceSettings Near;
    bool FarReads;   // the near side's bytes reach the far end intact
    bool NearReads;  // and the far end's reach the near side
  } Cases[] = {
      {"same", {.BaudRate = 19200, .Parity = TDeviceParity::Even, .StopBits = 1}, true, true},
      {"other rate", {.BaudRate = 9600, .Parity = TDeviceParity::Even, .StopBits = 1}, false, false},
      {"rate without a B-constant", {.BaudRate = 250000, .Parity = TDeviceParity::Even}, false, false},
      {"no parity", {.BaudRate = 19200, .Parity = TDeviceParity::None}, false, false},
      {"odd parity", {.BaudRate = 19200, .Parity = TDeviceParity::Odd}, false, false},
      // Two stop bits are idle line to a one-stop receiver; the other way round, not.
      {"two stop bits", {.BaudRate = 19200, .Parity = TDeviceParity::Even, .StopBits = 2}, true, false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TVirtualNullModem Modem;
    auto Device = OpenNear(Modem, Case.Near);
    const auto Near = Modem.NearSettings();
    ASSERT_TRUE(Near.has_value());
    EXPECT_EQ(Near->BitRate, Case.Near.BaudRate);
    EXPECT_EQ(Near->StopBits, Case.Near.StopBits);
    // The parity value picks the letter by position: 0 gives N for none, 1 gives O for odd and 2
    // gives E for even. The order of the enumeration and of this string must agree.
    EXPECT_EQ(Near->Parity, "NOE"[static_cast<int>(Case.Near.Parity)]);
    EXPECT_EQ(Near->DataBits, 8);
    Modem.SetFarSettings(Far);
    ASSERT_EQ(Device->Write(Sent.data(), static_cast<int>(Sent.size()), 1000), 6);
    const TBytes AtFar = Modem.FarReadCount(Sent.size(), 2s);
    // Garbling changes the values but not the number of bytes. Checked separately, so that a lost
    // byte isn't taken for the expected mismatch in the next line.
    ASSERT_EQ(AtFar.size(), Sent.size());
    EXPECT_EQ(AtFar == Sent, Case.FarReads);
    Modem.FarWrite(Sent);
    const TBytes AtNear = ReadExactly(*Device, Sent.size(), 2s);
    ASSERT_EQ(AtNear.size(), Sent.size());
    EXPECT_EQ(AtNear == Sent, Case.NearReads);
    // Without far settings nothing is garbled, as on a plain pseudo-terminal.
    Modem.SetFarSettings(std::nullopt);
    Modem.FarWrite(Sent);
    EXPECT_EQ(ReadExactly(*Device, Sent.size(), 2s), Sent);
  }
}

TEST(PortNullModem, FarPathCarriesTrafficForAPeerProgram) {
  TVirtualNullModem Modem;
  auto Device = OpenNear(Modem);
  // Non-blocking, so that a read after poll can't hold the test up beyond its deadline.
  TFileDescriptor Peer(::open(Modem.FarPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(Peer.IsValid());

  ASSERT_EQ(Device->Write("ping", 4, 1000), 4);
  std::string Heard;
  const auto Deadline = Clock::now() + 2s;
  while (Heard.size() < 4 && Clock::now() < Deadline) {
    pollfd Fd{Peer.Get(), POLLIN, 0};
    // Poll waits in steps of 100 ms, so the loop comes back to its deadline test; a timeout or an
    // interrupted call just leads to another round.
    if (::poll(&Fd, 1, 100) <= 0) continue;
    char Buffer[16];
    const ssize_t Got = ::read(Peer.Get(), Buffer, sizeof Buffer);
    // "ping" may arrive in pieces, so they are joined until four bytes are there. A read that
    // gives nothing adds nothing.
    if (Got > 0) Heard.append(Buffer, static_cast<std::size_t>(Got));
  }
  EXPECT_EQ(Heard, "ping");

  ASSERT_EQ(::write(Peer.Get(), "pong", 4), 4);
  EXPECT_EQ(ReadExactly(*Device, 4, 2s), (TBytes{'p', 'o', 'n', 'g'}));
}

}  // namespace
