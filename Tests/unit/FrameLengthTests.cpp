#include <gtest/gtest.h>

#include <vector>

#include "FrameLength.h"

using namespace Vantrel;

TEST(FrameLength, RepliesSizedByCommandByteCountOrExceptionForm) {
  struct Case {
    std::vector<Byte> Head;
    Byte QueryCommand;
    int Expected;
  };
  const Case Cases[] = {
      {{0x01}, 0x03, FrameLengthNeedMore},
      {{0x01, 0x03}, 0x03, FrameLengthNeedMore},
      {{0x01, 0x03, 0x14}, 0x03, 3 + 20 + 2},
      {{0x01, 0x01, 0x01}, 0x01, 6},
      {{0x01, 0x83}, 0x03, 5},
      {{0x01, 0x90}, 0x10, 5},
      {{0x01, 0x06}, 0x06, 8},
      {{0x01, 0x10}, 0x10, 8},
      {{0x01, 0x0F}, 0x0F, 8},
      {{0x01, 0x05}, 0x05, 8},
      {{0x01, 0x08}, 0x08, 8},
      {{0x01, 0x07}, 0x07, 5},
      {{0x01, 0x16}, 0x16, 10},
      {{0x01, 0x17, 0x04}, 0x17, 9},
      {{0x01, 0x11, 0x03}, 0x11, 8},
      {{0x01, 0x14, 0x07}, 0x14, 12},
      {{0x01, 0x04}, 0x03, FrameLengthUnknown},  // another command: let the silence decide
      {{0x01, 0x41}, 0x41, FrameLengthUnknown},
  };
  for (const Case& C : Cases) {
    EXPECT_EQ(ExpectedReplyLength(C.Head.data(), static_cast<int>(C.Head.size()), C.QueryCommand), C.Expected)
        << int(C.QueryCommand) << " with " << C.Head.size() << " bytes";
  }
}

TEST(FrameLength, QueriesSizedForTheServedCommands) {
  struct Case {
    std::vector<Byte> Head;
    int Expected;
  };
  const Case Cases[] = {
      {{0x01}, FrameLengthNeedMore},
      {{0x01, 0x03}, 8},
      {{0x00, 0x06}, 8},
      {{0x01, 0x0F, 0x00, 0x00, 0x00, 0x09}, FrameLengthNeedMore},
      {{0x01, 0x0F, 0x00, 0x00, 0x00, 0x09, 0x02}, 11},
      {{0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04}, 13},
      {{0x01, 0x11}, FrameLengthUnknown},
      {{0x01, 0x83}, FrameLengthUnknown},
  };
  for (const Case& C : Cases) {
    EXPECT_EQ(ExpectedQueryLength(C.Head.data(), static_cast<int>(C.Head.size())), C.Expected);
  }
}
