/*
 * Prepares the serial port list by sorting it and dropping repeated names, and builds each entry's
 * display text.
 */
#include "Logic/PortChoices.h"

#include <algorithm>

namespace VantrelDemo {

std::vector<Vantrel::TSerialPortInfo> PortChoices(std::vector<Vantrel::TSerialPortInfo> Ports) {
  // Sorting brings equal names together, as unique drops only adjacent repeats; being stable, it
  // keeps the first given entry of each name.
  std::stable_sort(Ports.begin(), Ports.end(), [](const auto& A, const auto& B) { return A.Name < B.Name; });
  Ports.erase(std::unique(Ports.begin(), Ports.end(), [](const auto& A, const auto& B) { return A.Name == B.Name; }),
              Ports.end());
  return Ports;
}

std::string PortChoiceText(const Vantrel::TSerialPortInfo& Port) {
  return Port.Description.empty() ? Port.Name : Port.Name + " - " + Port.Description;
}

}  // namespace VantrelDemo
