// What the scan window shows of the library's server scan: the reads it offers, each address's
// outcome and the progress line.
#pragma once

#include <string>

#include "ModbusScan.h"

namespace VantrelDemo {

inline constexpr int ScanCommandCount = 6;
// The scan's reads in the order of the window's list: the command code and its caption.
Vantrel::Byte ScanCommand(int Index);
const char* ScanCommandCaption(int Index);
// True for the four reads of a start and a count.
bool ScanCommandTakesRange(int Index);

// "17: Normal reply", "18: Exception 2 (Illegal data address)", "19: No reply".
std::string ScanResultText(const Vantrel::TScanResult& Result);
// "Tried 5 of 247 addresses, 1 server found." and how it ended.
std::string ScanProgressText(int Tried, int Total, int Found, bool Running, Vantrel::TScanEnd End);

}  // namespace VantrelDemo
