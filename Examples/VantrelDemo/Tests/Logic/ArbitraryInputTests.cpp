// Hand-edited and damaged files: any bytes read back unchanged and never break the readers.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "DemoFixture.h"
#include "Logic/IniFile.h"
#include "Logic/RtfText.h"

namespace {

using namespace VantrelDemo;

// Random text over the characters the readers treat specially, and any byte now and then.
std::string RandomText(std::mt19937& Random, const std::string& Alphabet) {
  // The upper limit of 200 characters is also a factor in the size check of
  // RtfReaderTakesAnyBytes, so the two numbers change together.
  std::uniform_int_distribution<int> Length(0, 200);
  std::uniform_int_distribution<std::size_t> Pick(0, Alphabet.size() - 1);
  std::uniform_int_distribution<int> AnyByte(0, 255);
  std::string Text;
  for (int I = Length(Random); I > 0; --I) {
    // About one character in sixteen is an arbitrary byte, NUL included. The others come from the
    // alphabet, where a character listed twice is drawn twice as often.
    Text += Random() % 16 == 0 ? static_cast<char>(AnyByte(Random)) : Alphabet[Pick(Random)];
  }
  return Text;
}

TEST(ArbitraryInput, IniFileKeepsAnyBytesUntilAKeyIsWritten) {
  DemoTest::TTempFolder Folder;
  std::mt19937 Random(20261215);
  const std::string Alphabet = "[]=;# \t\r\n\r\nabAB01$x-\xEF\xBB\xBF";
  for (int Round = 0; Round < 2000; ++Round) {
    const std::string Bytes = RandomText(Random, Alphabet);
    DemoTest::WriteFile(Folder / "a.ini", Bytes);
    TIniFile Ini(Folder / "a.ini");
    ASSERT_EQ(Ini.Content(), Bytes) << "round " << Round;
    (void)Ini.ReadInteger("a", "b", 0);
    Ini.WriteInteger("a", "b", Round);
    // The key was written as a/b and is read back as A/B, so the lookup must ignore case. The
    // fallback -1 can never equal a round, so a key that was not found fails here.
    EXPECT_EQ(Ini.ReadInteger("A", "B", -1), Round) << "round " << Round << ": " << Bytes;
  }
}

TEST(ArbitraryInput, RtfReaderTakesAnyBytes) {
  std::mt19937 Random(42);
  const std::string Alphabet = "{}\\\\\\'u-0123456789abcdefparlinetabuc* \r\n";
  for (int Round = 0; Round < 5000; ++Round) {
    const std::string Text = RtfToPlainText(RandomText(Random, Alphabet));
    // Four output bytes for each of at most 200 input characters: 800 is the limit.
    EXPECT_LE(Text.size(), 4u * 200u) << "round " << Round;
  }
}

}  // namespace
