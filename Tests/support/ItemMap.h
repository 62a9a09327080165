// The item map the server end-to-end and interop tests serve: 100 items of each kind; coils
// and holding registers read/write, holding values above 60000 refused; discrete input A on
// when A is even, input register A = 1000 + A.
#pragma once

#include <array>

#include "ModbusServer.h"

namespace VantrelTest {

struct TItemMap {
  static constexpr int Items = 100;
  static constexpr Vantrel::Word LargestValue = 60000;
  std::array<bool, Items> Coils{};
  std::array<Vantrel::Word, Items> Holding{};

  void Serve(Vantrel::TModbusServer& Server) {
    using namespace Vantrel;
    Server.SetOnAcceptCommand([](TModbusServer*, Byte, bool& Accept) { Accept = true; });
    auto Exists = [](TModbusServer*, Word Addr, bool& Allow) { Allow = Addr < Items; };
    Server.SetOnCanReadCoil(Exists);
    Server.SetOnCanReadDiscreteInput(Exists);
    Server.SetOnCanReadHoldingRegister(Exists);
    Server.SetOnCanReadInputRegister(Exists);
    Server.SetOnCanWriteCoil([](TModbusServer*, Word Addr, bool, TItemWriteStatus& Status) {
      if (Addr < Items) Status = TItemWriteStatus::iwsAllowWrite;
    });
    Server.SetOnCanWriteHoldingRegister([](TModbusServer*, Word Addr, Word Value, TItemWriteStatus& Status) {
      if (Addr < Items)
        Status = Value > LargestValue ? TItemWriteStatus::iwsIllegalValue : TItemWriteStatus::iwsAllowWrite;
    });
    Server.SetOnGetCoilValue([this](TModbusServer*, Word Addr, bool& Value) { Value = Coils[Addr]; });
    Server.SetOnGetDiscreteInputValue([](TModbusServer*, Word Addr, bool& Value) { Value = Addr % 2 == 0; });
    Server.SetOnGetHoldingRegisterValue([this](TModbusServer*, Word Addr, Word& Value) { Value = Holding[Addr]; });
    Server.SetOnGetInputRegisterValue(
        [](TModbusServer*, Word Addr, Word& Value) { Value = static_cast<Word>(1000 + Addr); });
    Server.SetOnSetCoilValue([this](TModbusServer*, Word Addr, bool Value) { Coils[Addr] = Value; });
    Server.SetOnSetHoldingRegisterValue([this](TModbusServer*, Word Addr, Word Value) { Holding[Addr] = Value; });
  }
};

}  // namespace VantrelTest
