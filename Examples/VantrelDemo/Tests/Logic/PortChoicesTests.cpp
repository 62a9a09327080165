// The options dialog's port list: sorted, each name once, USB adapters with their names.
#include <gtest/gtest.h>

#include "Logic/PortChoices.h"

namespace {

using namespace VantrelDemo;
using Vantrel::TSerialPortInfo;

TEST(PortChoices, SortedOnceWithTheAdaptersDescriptions) {
  const auto Choices = PortChoices({{"/dev/ttyUSB1", "CP2102 USB to UART"},
                                    {"/dev/ttyS0", ""},
                                    {"/dev/ttyUSB0", "FT232R USB UART"},
                                    {"/dev/ttyS0", ""}});
  std::vector<std::string> Texts;
  for (const auto& Port : Choices) Texts.push_back(PortChoiceText(Port));
  EXPECT_EQ(Texts, (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyUSB0 - FT232R USB UART",
                                             "/dev/ttyUSB1 - CP2102 USB to UART"}));
}

}  // namespace
