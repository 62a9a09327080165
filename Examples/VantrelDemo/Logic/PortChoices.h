// The options dialog's port list: the machine's ports by name, each shown with what a USB
// adapter calls itself; choosing one still puts only its name in the box.
#pragma once

#include <string>
#include <vector>

#include "SystemServices.h"

namespace VantrelDemo {

// Sorted by name, a name listed once.
std::vector<Vantrel::TSerialPortInfo> PortChoices(std::vector<Vantrel::TSerialPortInfo> Ports);
// "/dev/ttyUSB0 - FT232R USB UART"; the name alone for a port without a description.
std::string PortChoiceText(const Vantrel::TSerialPortInfo& Port);

}  // namespace VantrelDemo
