// Register values in the "View" menu's formats: as shown beside the decimal value, as typed
// back, in the reply log's blocks and in the settings file's "View" section.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DemoFixture.h"
#include "Logic/RegisterList.h"
#include "Logic/ReplyLog.h"
#include "Logic/ValueFormat.h"

namespace {

using namespace VantrelDemo;
using Vantrel::Word;
using F = TValueFormat;
using O = TWordOrder;

// Each register gets one text, so a pair format leaves the odd offset empty. High word first,
// 0xFFFF and 0xFFFE join to 0xFFFFFFFE, which is -2; low word first, the same number needs the
// registers swapped. Views without an order join the high word first, as the 1.5 from 0x3FC0,
// 0x0000 shows.
TEST(ValueFormat, RegistersAndPairsAsText) {
  struct TCase {
    std::vector<Word> Values;
    TValueView View;
    std::vector<std::string> Texts;
  };
  const TCase Cases[] = {
      {{0, 65535, 32768}, {F::Unsigned}, {"0", "65535", "32768"}},
      {{0, 65535, 32768, 32767}, {F::Signed}, {"0", "-1", "-32768", "32767"}},
      {{0, 0xBEEF, 0x000A}, {F::Hex}, {"0x0000", "0xBEEF", "0x000A"}},
      {{0x8001, 5}, {F::Binary}, {"1000 0000 0000 0001", "0000 0000 0000 0101"}},
      // Pairs: the value at the even offset; a lone last register shows nothing.
      {{0xFFFF, 0xFFFE, 0x0001}, {F::Int32, O::HighWordFirst}, {"-2", "", ""}},
      {{0xFFFE, 0xFFFF}, {F::Int32, O::LowWordFirst}, {"-2", ""}},
      {{0x0001, 0x0000}, {F::UInt32, O::HighWordFirst}, {"65536", ""}},
      {{0x0001, 0x0000}, {F::UInt32, O::LowWordFirst}, {"1", ""}},
      {{0x3FC0, 0x0000, 0xC2F6, 0xE979}, {F::Float32}, {"1.5", "", "-123.456", ""}},
      {{0x0000, 0x3FC0}, {F::Float32, O::LowWordFirst}, {"1.5", ""}},
      {{0x7FC0, 0x0000, 0xFF80, 0x0000}, {F::Float32}, {"NaN", "", "-Inf", ""}},
  };
  for (const auto& Case : Cases) {
    // Names the format and order in a failure, since the loop's line number is the same for every
    // case.
    SCOPED_TRACE(std::string(ValueFormatName(Case.View.Format)) + " " + WordOrderName(Case.View.Order));
    EXPECT_EQ(FormatBlock(Case.Values, Case.View), Case.Texts);
  }
}

// The result is one word for a register format, two for a pair format, and nullopt for refused
// text. The limits are tried from both sides: 4294967295 fills both words, 4294967296 is refused.
// 1e39 is a valid number but exceeds a 32-bit float, and "1.5x" fails on what follows the number.
TEST(ValueFormat, TypedTextBecomesTheRegistersToWrite) {
  struct TCase {
    std::string Text;
    TValueView View;
    std::optional<std::vector<Word>> Words;
  };
  const TCase Cases[] = {
      {"65535", {F::Unsigned}, std::vector<Word>{65535}},
      {"65536", {F::Unsigned}, std::nullopt},
      {"-1", {F::Unsigned}, std::nullopt},
      {" -32768 ", {F::Signed}, std::vector<Word>{0x8000}},
      {"32768", {F::Signed}, std::nullopt},
      {"0xbeef", {F::Hex}, std::vector<Word>{0xBEEF}},
      {"$10", {F::Hex}, std::vector<Word>{0x10}},
      {"12345", {F::Hex}, std::nullopt},
      {"1000 0000 0000 0001", {F::Binary}, std::vector<Word>{0x8001}},
      {"102", {F::Binary}, std::nullopt},
      {"-2", {F::Int32, O::HighWordFirst}, std::vector<Word>{0xFFFF, 0xFFFE}},
      {"-2", {F::Int32, O::LowWordFirst}, std::vector<Word>{0xFFFE, 0xFFFF}},
      {"2147483648", {F::Int32}, std::nullopt},
      {"4294967295", {F::UInt32}, std::vector<Word>{0xFFFF, 0xFFFF}},
      {"4294967296", {F::UInt32}, std::nullopt},
      {"1.5", {F::Float32}, std::vector<Word>{0x3FC0, 0x0000}},
      {"1.5", {F::Float32, O::LowWordFirst}, std::vector<Word>{0x0000, 0x3FC0}},
      {"1e39", {F::Float32}, std::nullopt},
      {"", {F::Float32}, std::nullopt},
      {"1.5x", {F::Float32}, std::nullopt},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text + " as " + ValueFormatName(Case.View.Format));
    EXPECT_EQ(ParseValue(Case.Text, Case.View), Case.Words);
  }
  // What is shown can be typed back.
  for (int Format = 0; Format < ValueFormatCount; ++Format) {
    // The loop turns ordinals into formats, so it relies on the enumerators running from 0 to
    // ValueFormatCount - 1 without gaps.
    const TValueView View{static_cast<F>(Format), O::LowWordFirst};
    // Low word first, these join to 0x0FDB4049, which the integer pair formats show as 266027081.
    // The two words differ, so swapping them on the way back would be noticed.
    const std::vector<Word> Pair{0x4049, 0x0FDB};
    const std::string Text =
        IsPairFormat(View.Format) ? FormatPair(Pair[0], Pair[1], View) : FormatRegister(Pair[0], View.Format);
    SCOPED_TRACE(Text);
    const auto Back = ParseValue(Text, View);
    ASSERT_TRUE(Back);
    // A single-register format only ever saw the first word, so only that one can come back.
    EXPECT_EQ(*Back, IsPairFormat(View.Format) ? Pair : std::vector<Word>{Pair[0]});
  }
}

// The decimal text stays in every line, and the formatted value is appended in brackets when a
// view other than the default is set.
TEST(ValueFormat, ReplyLogAddsTheFormattedValueAfterTheDecimalOne) {
  std::vector<std::string> Lines;
  TReplyLog Log([&](const std::string& Text) { Lines.push_back(Text); });
  Vantrel::TTransactionInfo Info;
  Info.ID = 7;
  Info.Reply = Vantrel::TServerReply::srNormalReply;
  // Registers 10 to 12. The first two hold 1.5 as a high-word-first float; the third has no
  // partner.
  const Vantrel::TRegValues Values{0x3FC0, 0x0000, 0xFFFF};
  Log.ModbusClient1HoldingRegistersRead(nullptr, Info, 10, 3, Values);
  const std::vector<std::string> Plain = Lines;
  // Index 3 because three lines come first: the command, the outcome and the number of registers.
  EXPECT_EQ(Plain[3], "Value of holding register 10 is 16320") << "the unsigned default adds nothing";

  Lines.clear();
  Log.SetValueView({F::Float32, O::HighWordFirst});
  Log.ModbusClient1HoldingRegistersRead(nullptr, Info, 10, 3, Values);
  // The float is written once, at register 10. Register 11 is its second half and register 12 has
  // no register after it in the reply, so both stay plain.
  EXPECT_EQ(Lines, (std::vector<std::string>{"DONE: Read Holding Registers (code $03) [ID: 7]",
                                             "SUCCESS: Normal response", "3 holding registers were processed.",
                                             "Value of holding register 10 is 16320 (32-bit Float of 10..11: 1.5)",
                                             "Value of holding register 11 is 0",
                                             "Value of holding register 12 is 65535", ""}));
  Lines.clear();
  Log.SetValueView({F::Signed});
  Log.ModbusClient1SingleRegisterWrite(nullptr, Info, 4, 65535);
  EXPECT_EQ(Lines.at(3), "Value of holding register 4 is 65535 (Signed: -1)");
}

// The cases share one list, and each expects the values the earlier ones left, so their order
// matters. A refused edit must change nothing.
TEST(ValueFormat, TheRegisterWriteListTakesFormattedValues) {
  TRegisterList List;
  List.Rebuild(100, 3);
  struct TCase {
    int Row;
    std::string Text;
    TValueView View;
    std::optional<std::string> Error;
    std::vector<Word> Values;
  };
  // -2 is stored as 65534. A pair starts at the edited row, even an odd one: 1.5 at row 1 fills
  // rows 1 and 2, while row 2 is the last and cannot start one. 70000 is 0x11170, so low word
  // first it puts 0x1170 in row 0 and 0x0001 over the 0x3FC0 in row 1.
  const TCase Cases[] = {
      {0, "-2", {F::Signed}, std::nullopt, {65534, 0, 0}},
      {1, "1.5", {F::Float32, O::HighWordFirst}, std::nullopt, {65534, 0x3FC0, 0}},
      {0, "0xBEEF", {F::Hex}, std::nullopt, {0xBEEF, 0x3FC0, 0}},
      {2, "1", {F::UInt32}, "'Register 102' needs the register after it in the list", {0xBEEF, 0x3FC0, 0}},
      {0, "1.5.", {F::Float32}, "You've entered an invalid value for 'Register 100'", {0xBEEF, 0x3FC0, 0}},
      {0, "70000", {F::UInt32, O::LowWordFirst}, std::nullopt, {0x1170, 0x0001, 0}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    EXPECT_EQ(List.EditFormatted(Case.Row, Case.Text, Case.View), Case.Error);
    EXPECT_EQ(List.Values(), Case.Values);
  }
  // Here pairs are counted from the top of the list: rows 0 and 1 join, and row 2 is left without
  // a partner.
  EXPECT_EQ(List.FormattedTexts({F::UInt32, O::LowWordFirst}), (std::vector<std::string>{"70000", "", ""}));
  EXPECT_EQ(List.ValueText(0), "4464") << "the Value column stays decimal";
}

// Runs the demo's main logic on settings files in a temporary folder. Folder and View are declared
// before Main because Main's initializer uses them, and they outlive it for the same reason.
class ViewSettings : public ::testing::Test {
 protected:
  DemoTest::TTempFolder Folder;
  DemoTest::TRecordingView View;
  TVantrelDemoMain Main{View, DemoTest::FilesIn(Folder)};
  void Load() { Main.RunWithIniFile(Main.GetSettingsFileName(), &TVantrelDemoMain::LoadSettings); }
  void Save() { Main.RunWithIniFile(Main.GetSettingsFileName(), &TVantrelDemoMain::SaveSettings); }
};

// Saving alone must not add the section. Only after a view command does it appear, and a second
// instance then reads it back.
TEST_F(ViewSettings, AnOlderFileHasNoViewSectionAndKeepsNone) {
  const std::string Older = "[ModbusClient1]\nServerAddress=5\n";
  DemoTest::WriteFile(Main.GetSettingsFileName(), Older);
  Load();
  EXPECT_EQ(Main.ValueView(), TValueView{});
  EXPECT_TRUE(Main.LoadRefusals().empty());
  Save();
  EXPECT_EQ(DemoTest::ReadFile(Main.GetSettingsFileName()).find("[View]"), std::string::npos)
      << "only the View menu writes the section";

  std::vector<TValueView> Told;
  Main.OnValueViewChanged = [&](TValueView V) { Told.push_back(V); };
  // No Save() follows: the command itself has to write the file that is read next.
  Main.ValueViewCommand({F::Float32, O::LowWordFirst});
  EXPECT_EQ(Told, (std::vector<TValueView>{TValueView{F::Float32, O::LowWordFirst}}));
  const std::string Saved = DemoTest::ReadFile(Main.GetSettingsFileName());
  // 6 and 1 are the ordinals of Float32 and LowWordFirst, so reordering either enum would change
  // what existing files mean.
  EXPECT_NE(Saved.find("[View]\nValueFormat=6\nWordOrder=1\n"), std::string::npos) << Saved;
  // rfind with position 0 can match only at the very start, which makes it a test for a prefix.
  EXPECT_EQ(Saved.rfind("[ModbusClient1]\nServerAddress=5\n", 0), 0u) << "the older sections stay first";

  // Starts from defaults on the same folder, so the view it reports can only have come from the
  // file.
  TVantrelDemoMain Again{View, DemoTest::FilesIn(Folder)};
  Again.RunWithIniFile(Again.GetSettingsFileName(), &TVantrelDemoMain::LoadSettings);
  EXPECT_EQ(Again.ValueView(), (TValueView{F::Float32, O::LowWordFirst}));
}

// 7 is one past the last format. Each key is judged by itself: the bad format falls back to
// Unsigned while the valid word order beside it is still taken.
TEST_F(ViewSettings, AnOrdinalOutOfRangeIsRefusedAndTheDefaultKept) {
  DemoTest::WriteFile(Main.GetSettingsFileName(), "[View]\nValueFormat=7\nWordOrder=1\n");
  Load();
  EXPECT_EQ(Main.ValueView(), (TValueView{F::Unsigned, O::LowWordFirst}));
  ASSERT_EQ(Main.LoadRefusals().size(), 1u);
  EXPECT_EQ(Main.LoadRefusals()[0].Key, "ValueFormat");
  EXPECT_EQ(Main.LoadRefusals()[0].Reason, "Value must be between 0 and 6");
}

}  // namespace
