// The field fault matrix in short: a few transactions a row (Benchmarks: vantrel_bench_monitor
// --matrix for the long run). Whatever a fault does to a transaction, it never delivers another
// request's data and never leaves one without an outcome; a line that comes back is used again.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "support/FaultMatrix.h"
#include "support/ReportCatcher.h"

using namespace VantrelTest;

namespace VantrelTest {

void PrintTo(TMatrixTarget Target, std::ostream* Out) { *Out << MatrixTargetName(Target); }

}  // namespace VantrelTest

namespace {

// Faults a row: the client's rows are the quick ones.
int RoundsOf(TMatrixTarget Target) { return Target == TMatrixTarget::Client ? 2 : 1; }

// The table of every row run in this program, printed once at its end.
std::vector<TMatrixRow>& Rows() {
  static std::vector<TMatrixRow> All;
  return All;
}

class TTablePrinter : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!Rows().empty()) std::printf("\n%s\n", MatrixTable(Rows()).c_str());
  }
};

const auto* const Printer = ::testing::AddGlobalTestEnvironment(new TTablePrinter);

class FaultMatrix : public ::testing::TestWithParam<TMatrixTarget> {};

std::string TargetName(const ::testing::TestParamInfo<TMatrixTarget>& Info) {
  const std::string Name = MatrixTargetName(Info.param);
  return std::string(1, static_cast<char>(Name[0] - 'a' + 'A')) + Name.substr(1);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(, FaultMatrix,
                         ::testing::Values(TMatrixTarget::Client, TMatrixTarget::Server, TMatrixTarget::Monitor),
                         TargetName);

TEST_P(FaultMatrix, NoWrongDeliveryNoHang) {
  TReportCatcher Reports;
  const int Rounds = RoundsOf(GetParam());
  for (const TMatrixSetup& Setup : MatrixSetups(GetParam())) {
    const TMatrixRow Row = RunMatrixRow(Setup, Rounds);
    Rows().push_back(Row);
    SCOPED_TRACE(MatrixRowName(Setup));
    EXPECT_EQ(Row.Wrong, 0) << Row.Note;
    EXPECT_EQ(Row.Hangs, 0) << Row.Note;
    EXPECT_GE(Row.Transactions, 2 * Rounds);
    switch (Setup.Fault) {
      case TMatrixFault::Clean:
        // The judge itself: a clean line is right every time.
        EXPECT_EQ(Row.Right, Row.Transactions);
        break;
      case TMatrixFault::HangUp:
        // Only the transaction before the hang-up may succeed.
        EXPECT_LE(Row.Right, 1);
        break;
      case TMatrixFault::Replug:
        // Told and reopened by the connection itself; the tight figures are the long run's.
        EXPECT_GE(Row.WorstLossMs, 0);
        EXPECT_LT(Row.WorstLossMs, 1000);
        EXPECT_GE(Row.WorstReopenMs, 0);
        EXPECT_LT(Row.WorstReopenMs, MatrixDetail::ReopenIntervalMs + 1000);
        break;
      default:
        break;
    }
  }
  const auto Messages = Reports.Messages();
  EXPECT_TRUE(Messages.empty()) << Messages.front();
}
