// Qt SerialBus's RTU client as a benchmark peer: N reads queued at once, then N one at a time,
// against the server on PORT. Prints one line:
//   RESULT qt <queued/s> <single/s> <median us> <p99 us> <CPU us a transaction: queued> <single>
//             <failed> <sleeps a transaction: queued> <single>
//
//   vantrel_bench_qt_peer PORT REGISTERS TRANSACTIONS
#include <sys/resource.h>

#include <QCoreApplication>
#include <QModbusDataUnit>
#include <QModbusReply>
#include <QModbusRtuSerialClient>
#include <QSerialPort>
#include <QTimer>
#include <QVariant>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

rusage Usage() {
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  return Usage;
}

double CpuSeconds(const rusage& U) {
  return static_cast<double>(U.ru_utime.tv_sec + U.ru_stime.tv_sec) +
         static_cast<double>(U.ru_utime.tv_usec + U.ru_stime.tv_usec) / 1e6;
}

double Percentile(std::vector<double> Values, double P) {
  if (Values.empty()) return 0;
  std::sort(Values.begin(), Values.end());
  const auto Index = static_cast<std::size_t>(P * static_cast<double>(Values.size() - 1) + 0.5);
  return Values[std::min(Index, Values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT REGISTERS TRANSACTIONS\n", argv[0]);
    return 2;
  }
  QCoreApplication App(argc, argv);
  const QString Port = QString::fromLocal8Bit(argv[1]);
  const int Count = std::atoi(argv[2]);
  const int Transactions = std::atoi(argv[3]);

  QModbusRtuSerialClient Client;
  Client.setConnectionParameter(QModbusDevice::SerialPortNameParameter, Port);
  Client.setConnectionParameter(QModbusDevice::SerialBaudRateParameter, QSerialPort::Baud115200);
  Client.setConnectionParameter(QModbusDevice::SerialParityParameter, QSerialPort::EvenParity);
  Client.setConnectionParameter(QModbusDevice::SerialDataBitsParameter, QSerialPort::Data8);
  Client.setConnectionParameter(QModbusDevice::SerialStopBitsParameter, QSerialPort::OneStop);
  Client.setTimeout(1000);
  Client.setNumberOfRetries(0);
  if (!Client.connectDevice()) {
    std::fprintf(stderr, "qt peer: cannot open %s: %s\n", argv[1], qPrintable(Client.errorString()));
    return 2;
  }

  int Failed = 0, Done = 0;
  std::vector<double> Latencies;
  const QModbusDataUnit Unit(QModbusDataUnit::HoldingRegisters, 0, static_cast<quint16>(Count));
  // Calls Finished once the reply is in, or at once when the request could not be sent.
  auto Send = [&](std::function<void()> Finished) {
    QModbusReply* Reply = Client.sendReadRequest(Unit, 1);
    if (Reply == nullptr) {
      ++Failed;
      Finished();
      return;
    }
    auto Handle = [&, Reply, Finished] {
      if (Reply->error() != QModbusDevice::NoError || Reply->result().valueCount() != static_cast<qsizetype>(Count))
        ++Failed;
      Reply->deleteLater();
      Finished();
    };
    if (Reply->isFinished())
      Handle();
    else
      QObject::connect(Reply, &QModbusReply::finished, &App, Handle);
  };

  const rusage Usage0 = Usage();
  auto Start = Clock::now();
  double QueuedPerSecond = 0, SinglePerSecond = 0;
  std::function<void()> SendNextSingle;

  rusage Usage1{};
  auto StartSingle = [&] {
    Usage1 = Usage();
    Done = 0;
    Start = Clock::now();
    SendNextSingle();
  };
  SendNextSingle = [&] {
    const auto T0 = Clock::now();
    Send([&, T0] {
      Latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - T0).count());
      if (++Done < Transactions) {
        // Next round of the event loop, as an application would send from its handler.
        QTimer::singleShot(0, &App, [&] { SendNextSingle(); });
      } else {
        SinglePerSecond = Transactions / std::chrono::duration<double>(Clock::now() - Start).count();
        App.quit();
      }
    });
  };

  QTimer::singleShot(0, &App, [&] {
    for (int I = 0; I < Transactions; ++I) {
      Send([&] {
        if (++Done == Transactions) {
          QueuedPerSecond = Transactions / std::chrono::duration<double>(Clock::now() - Start).count();
          QTimer::singleShot(0, &App, StartSingle);
        }
      });
    }
  });
  // Bounded: a peer that stalls ends with what it has.
  QTimer::singleShot(std::chrono::seconds(10 + Transactions / 20), &App, [&] {
    std::fprintf(stderr, "qt peer: timed out after %d of the transactions\n", Done);
    App.exit(1);
  });
  const int Code = App.exec();
  const rusage Usage2 = Usage();
  auto CpuUs = [&](const rusage& From, const rusage& To) {
    return (CpuSeconds(To) - CpuSeconds(From)) * 1e6 / Transactions;
  };
  auto Sleeps = [&](const rusage& From, const rusage& To) {
    return static_cast<double>(To.ru_nvcsw - From.ru_nvcsw) / Transactions;
  };
  Client.disconnectDevice();
  if (Code != 0) return Code;
  std::printf("RESULT qt %.1f %.1f %.1f %.1f %.1f %.1f %d %.2f %.2f\n", QueuedPerSecond, SinglePerSecond,
              Percentile(Latencies, 0.5), Percentile(Latencies, 0.99), CpuUs(Usage0, Usage1), CpuUs(Usage1, Usage2),
              Failed, Sleeps(Usage0, Usage1), Sleeps(Usage1, Usage2));
  return 0;
}
