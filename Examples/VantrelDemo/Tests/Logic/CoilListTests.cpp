// The two write lists: rows follow start and count, marks and values stay by position.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Logic/CoilList.h"
#include "Logic/RegisterList.h"

using namespace VantrelDemo;

namespace {

TEST(CoilList, RebuildsKeepMarksByPositionAndLabelFromTheStart) {
  TCoilList List;
  int Rebuilt = 0;
  List.SetOnRebuilt([&] { ++Rebuilt; });
  // A new list has one row for address 0, before any rebuild.
  ASSERT_EQ(List.RowCount(), 1);
  EXPECT_EQ(List.Label(0), "Coil 0");
  EXPECT_FALSE(List.Checked(0));
  // A single write is offered only while the list has exactly one row.
  EXPECT_TRUE(List.SingleWriteEnabled());
  List.SetChecked(0, true);

  auto Labels = [&] {
    std::vector<std::string> Texts;
    for (int Row = 0; Row < List.RowCount(); ++Row) Texts.push_back(List.Label(Row));
    return Texts;
  };
  List.Rebuild(0, 3);
  EXPECT_EQ(List.Values(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(Labels(), (std::vector<std::string>{"Coil 0", "Coil 1", "Coil 2"}));
  EXPECT_FALSE(List.SingleWriteEnabled());
  List.SetChecked(2, true);
  // Only the start moves. The mark of row 2 stays in row 2 and now stands for coil 12 instead of
  // coil 2.
  List.Rebuild(10, 3);
  EXPECT_EQ(List.Values(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(Labels(), (std::vector<std::string>{"Coil 10", "Coil 11", "Coil 12"}));
  List.Rebuild(10, 1);
  EXPECT_EQ(List.Values(), (std::vector<bool>{true}));
  EXPECT_TRUE(List.SingleWriteEnabled());
  // A removed row's mark does not come back.
  List.Rebuild(10, 3);
  EXPECT_EQ(List.Values(), (std::vector<bool>{true, false, false}));
  List.Rebuild(65535, 2);
  EXPECT_EQ(Labels(), (std::vector<std::string>{"Coil 65535", "Coil 65536"}));
  // The address is not cut to 16 bits: 65535 + 1 gives 65536, not 0. The list shows it as it is
  // and leaves the refusal to the client.
  EXPECT_EQ(List.Address(1), 65536);
  // One call for each Rebuild above; setting a mark does not count as one.
  EXPECT_EQ(Rebuilt, 5);
  EXPECT_THROW(List.Checked(2), std::out_of_range);
}

TEST(RegisterList, RebuildsKeepValuesByPosition) {
  TRegisterList List;
  ASSERT_EQ(List.RowCount(), 1);
  EXPECT_EQ(List.Label(0), "Register 0");
  EXPECT_EQ(List.ValueText(0), "0");
  // No value means that the edit was accepted; otherwise the result is the message to show.
  ASSERT_EQ(List.EditValue(0, "11"), std::nullopt);
  List.Rebuild(5, 3);
  ASSERT_EQ(List.EditValue(2, "33"), std::nullopt);
  EXPECT_EQ(List.Values(), (Vantrel::TRegValues{11, 0, 33}));
  EXPECT_EQ(List.Label(2), "Register 7");
  EXPECT_FALSE(List.SingleWriteEnabled());
  // Cuts off the row that holds 33. When the list grows again, the new rows start at 0.
  List.Rebuild(100, 2);
  EXPECT_EQ(List.Values(), (Vantrel::TRegValues{11, 0}));
  List.Rebuild(100, 4);
  EXPECT_EQ(List.Values(), (Vantrel::TRegValues{11, 0, 0, 0}));
  EXPECT_EQ(List.Label(3), "Register 103");
  List.Rebuild(100, 1);
  EXPECT_TRUE(List.SingleWriteEnabled());
  EXPECT_EQ(List.ValueText(0), "11");
}

TEST(RegisterList, ValuesTakeTwosComplementNegativesAndRefuseTheRestKeepingTheOldValue) {
  struct TCase {
    const char* Text;
    int Stored;  // -1: refused
  };
  // The accepted range is -32768 to 65535. Negatives wrap by 65536, so -32768 is stored as 32768,
  // and one step past either end is refused. A dollar sign or an x starts a hexadecimal number,
  // and the number must take up the whole text: 12abc is refused, not read as 12.
  const TCase Cases[] = {
      {"0", 0},         {"65535", 65535},
      {"-1", 65535},    {"-32768", 32768},
      {"$FFFF", 65535}, {" +12", 12},
      {"x10", 16},      {"65536", -1},
      {"70000", -1},    {"-32769", -1},
      {"abc", -1},      {"", -1},
      {"12abc", -1},    {"99999999999999999999", -1},
  };
  TRegisterList List;
  List.Rebuild(5, 1);
  ASSERT_EQ(List.EditValue(0, "4321"), std::nullopt);
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    const Vantrel::Word Before = List.Value(0);
    const auto Error = List.EditValue(0, Case.Text);
    if (Case.Stored < 0) {
      // The message names the row by its label, here Register 5 because the list starts at 5.
      EXPECT_EQ(Error, std::optional<std::string>("You've entered an invalid value for 'Register 5'"));
      EXPECT_EQ(List.Value(0), Before);
    } else {
      EXPECT_EQ(Error, std::nullopt);
      EXPECT_EQ(List.ValueText(0), std::to_string(Case.Stored));
      // Goes back to 4321, which no case in the table stores, so a later refusal is checked
      // against a value it could not have produced itself.
      ASSERT_EQ(List.EditValue(0, "4321"), std::nullopt);
    }
  }
}

}  // namespace
