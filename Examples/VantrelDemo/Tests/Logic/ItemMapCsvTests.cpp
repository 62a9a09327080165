// The item map as CSV: the page's texts out, the same texts back in with the editor's checks,
// the page's merge rule and one report of the refused rows.
#include <gtest/gtest.h>

#include <string>

#include "DemoFixture.h"
#include "Logic/ItemMapCsv.h"

namespace {

using namespace VantrelDemo;

TEST(ItemMapCsv, ExportedRowsComeBackAsTheSameItems) {
  TItemMap Map;
  Map.Add(NewServerItem(5, TItemKind::ikCoil, 1, 0, 65535, true));
  Map.Add(NewServerItem(7, TItemKind::ikDiscreteInput, 0, 0, 65535, true));
  Map.Add(NewServerItem(1, TItemKind::ikHoldingRegister, 30, 10, 50, false));
  Map.Add(NewServerItem(2, TItemKind::ikInputRegister, 65535, 0, 65535, true));
  const std::string Csv = ItemMapToCsv(Map);
  EXPECT_EQ(Csv,
            "Addr,Kind,Value,Min,Max,Status\n5,Coil,On,N/A,N/A,Read/Write\n7,Discrete Input,Off,N/A,N/A,Read-Only\n"
            "1,Holding Register,30,10,50,Read-Only\n2,Input Register,65535,0,65535,Read-Only\n");
  const auto Import = ParseItemMapCsv(Csv);
  EXPECT_TRUE(Import.Refused.empty());
  TItemMap Again;
  MergeItemMapCsv(Again, Import, "map.csv");
  EXPECT_EQ(Again.Items(), Map.Items());
}

TEST(ItemMapCsv, EachRowIsCheckedAsTheEditorChecksAndRefusalsAreReportedTogether) {
  const std::string Text =
      "\"5\",coil,on,,,\"Read/Write\"\r\n"             // 1: quotes, any case, CR LF
      "6,Holding Register,60,10,50,Read/Write\n"       // 2: value above max
      "7,Holding Register,1,10,5,Read/Write\n"         // 3: max below min
      "70000,Coil,Off,N/A,N/A,Read-Only\n"             // 4: address out of range
      "\n"                                             // 5: empty, skipped
      "8,Relay,1,0,1,Read-Only\n"                      // 6: no such kind
      "9,Coil,2,N/A,N/A,Read-Only\n"                   // 7: a bit is On or Off
      "10,Input Register,abc,0,5,Read-Only\n"          // 8: not a number
      "11,Holding Register,3\n"                        // 9: too few fields
      "12,Holding Register,3,0,9,Writable\n"           // 10: no such status
      "$10,Holding Register,$20,0,65535,Read/Write\n"  // 11: integer text as the editor takes it
      "5,Coil,Off,N/A,N/A,Read-Only";                  // 12: merges into line 1's coil 5
  const auto Import = ParseItemMapCsv(Text);
  TItemMap Map;
  const std::string Report = MergeItemMapCsv(Map, Import, "in.csv");
  EXPECT_EQ(Report,
            "3 items imported from \"in.csv\".\n8 rows were refused:\n"
            "Line 2: Value must be between 10 and 50\nLine 3: Value must be between 10 and 65535\n"
            "Line 4: Value must be between 0 and 65535\nLine 6: 'Relay' is not an item kind\n"
            "Line 7: '2' is not On or Off\nLine 8: 'abc' is not a valid integer value\n"
            "Line 9: 6 fields needed, 3 found\nLine 10: 'Writable' is not Read/Write or Read-Only");
  ASSERT_EQ(Map.Count(), 2);
  EXPECT_EQ(Map.Item(0), NewServerItem(5, TItemKind::ikCoil, 0, 0, 65535, false)) << "the later row merged";
  EXPECT_EQ(Map.Item(1), NewServerItem(16, TItemKind::ikHoldingRegister, 32, 0, 65535, true));
}

TEST(ItemMapCsv, FilesThatCannotBeReadOrWrittenAreNamed) {
  DemoTest::TTempFolder Folder;
  const std::string Missing = Folder / "none/map.csv";
  try {
    WriteTextFile(Missing, "x");
    ADD_FAILURE();
  } catch (const std::runtime_error& E) {
    EXPECT_EQ(std::string(E.what()), "Unable to write to " + Missing);
  }
  EXPECT_THROW(ReadTextFile(Missing), std::runtime_error);
  WriteTextFile(Folder / "map.csv", "a\nb");
  EXPECT_EQ(ReadTextFile(Folder / "map.csv"), "a\nb");
}

}  // namespace
