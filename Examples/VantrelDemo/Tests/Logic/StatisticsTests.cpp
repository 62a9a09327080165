// The statistics table's exceptions: their total among the counts, their codes beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Logic/Statistics.h"

namespace {

using namespace VantrelDemo;
using Vantrel::TServerReply;

TEST(Statistics, ExceptionsShowTheirTotalAndTheirCountsByCode) {
  TStatistics Stats;
  // Fills in just the address, reply and code of a fresh Info for each call, so every outcome
  // noted below differs in those alone.
  const auto Note = [&](int Address, TServerReply Reply, int Code) {
    Vantrel::TTransactionInfo Info;
    Info.Address = static_cast<Vantrel::Byte>(Address);
    Info.Reply = Reply;
    Info.ExceptionCode = static_cast<Vantrel::Byte>(Code);
    Stats.NoteOutcome(Info, TStatistics::TClock::now());
  };
  // Code 4 goes in before the two 2s, so the ascending order expected below cannot come from
  // arrival order. With the normal reply after it, address 5 reaches 4 requests.
  for (const int Code : {4, 2, 2}) Note(5, TServerReply::srExceptionReply, Code);
  Note(5, TServerReply::srNormalReply, 0);
  Note(9, TServerReply::srNormalReply, 0);
  const auto Titles = TStatistics::ColumnTitles();
  // A title that is not found gives Titles.size(), which the ASSERT_LT below stops before it
  // serves as an index.
  const auto Exceptions =
      static_cast<std::size_t>(std::find(Titles.begin(), Titles.end(), "Exceptions") - Titles.begin());
  const auto ByCode = TStatistics::ExceptionsByCodeColumn;
  ASSERT_LT(Exceptions, Titles.size());
  EXPECT_EQ(Titles.at(ByCode), "Exceptions by code");
  const auto Rows = Stats.Rows();
  ASSERT_EQ(Rows.size(), 2u);
  ASSERT_EQ(Rows[0].size(), Titles.size());
  EXPECT_EQ(Rows[0][1], "4") << "requests";
  EXPECT_EQ(Rows[0][Exceptions], "3");
  EXPECT_EQ(Rows[0][ByCode], "2 x code 2, 1 x code 4") << "by code, ascending";
  EXPECT_EQ(Rows[1][Exceptions], "0");
  EXPECT_EQ(Rows[1][ByCode], "");
}

}  // namespace
