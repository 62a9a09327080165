// The suite's message table: every text an EVantrelError carries. Kept in one place so that
// the texts can be translated without touching the logic.
#pragma once

namespace Vantrel::Messages {

// Texts without "%d" can go to RaiseVantrelError, which throws them unchanged. A "%d" added to one
// of them would be shown literally unless its raiser switches to RaiseVantrelErrorFmt.
inline constexpr const char* SNotEnoughSpace =
    "There is not enough space in the buffer to perform the requested action";
inline constexpr const char* SInvalidBufferPosition = "Buffer position is invalid (%d)";
inline constexpr const char* SInvalidBufferSize = "Buffer size is invalid (%d)";
// Thrown by RaiseInternalError, which adds no detail of its own.
inline constexpr const char* SInternalError = "Internal error";
inline constexpr const char* SFailedToEncodeFrame = "Failed to encode frame";
inline constexpr const char* SFailedToDecodeFrame = "Failed to decode frame";

inline constexpr const char* SConnectionMustBeActive =
    "Connection MUST be active for the requested action to be performed";
inline constexpr const char* SConnectionMustNotBeActive =
    "Connection must NOT be active for the requested action to be performed";
// Takes the lower bound, then the upper. SettingFromOrdinal passes 0 and the member count less
// one, so a bad TBaudRate ordinal reads "between 0 and 15".
inline constexpr const char* SValueOutOfRange = "Value must be between %d and %d";

inline constexpr const char* SCouldNotOpenPort = "Could not open serial port";
inline constexpr const char* SFailedToInitBuffers = "Failed to initialize serial I/O buffers";
inline constexpr const char* SFailedToInitTimeouts = "Failed to initialize communication timeouts";
inline constexpr const char* SFailedToInitEventMask = "Failed to initialize serial event mask";
inline constexpr const char* SFailedToUpdateDCB = "Failed to update device control block";
inline constexpr const char* SInvalidFlowControl = "Flow control is not valid for the requested action to be performed";
// Raised by the TSystemClockResolutionEnhancer constructor on either platform, so it can come out
// of StartupSuite, which then leaves ClockResolutionEnhancer empty.
inline constexpr const char* SFailedToEnhanceClockResolution = "Failed to enhance system clock resolution";

inline constexpr const char* SNoActiveConnection = "There is no active connection";
inline constexpr const char* SClientMustBeDisconnected = "Client must be disconnected";
// The lower bound is part of the text, so the only argument is the upper one. Passing two, as for
// SValueOutOfRange, would print the first as the limit and drop the second.
inline constexpr const char* SInvalidDiscreteCount = "Discrete i/o count must be between 1 and %d";
inline constexpr const char* SInvalidDiscreteStart = "Starting discrete i/o index is invalid (%d)";
inline constexpr const char* SInvalidRegisterCount = "Register count must be between 1 and %d";
inline constexpr const char* SInvalidRegisterStart = "Starting register index is invalid (%d)";
inline constexpr const char* SInvalidRegisterIndex = "Register index is invalid (%d)";
inline constexpr const char* SInvalidRequestDataSize = "Invalid request data size (%d)";
inline constexpr const char* SUnknownDiagnosticAction = "Diagnostic action was not recognized";
inline constexpr const char* SInvalidFileRecordList = "File record list is empty or invalid";

inline constexpr const char* SNoActiveTransaction = "There is no active transaction";

inline constexpr const char* SScanRunning = "A server scan is already running";
inline constexpr const char* SScanNeedsClientMode = "A server scan needs a connection in client mode";
inline constexpr const char* SScanCommandNotARead = "A server scan cannot try function code %d";
// FormatMessage fills placeholders by position, so a translation has to keep the first address
// bound before the last.
inline constexpr const char* SScanAddressRange =
    "Scan addresses must lie between %d and %d, the first not above the last";

}  // namespace Vantrel::Messages
