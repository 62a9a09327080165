// The suite's chief header.
#pragma once

#include "FrameCodec.h"
#include "Framework/Component.h"
#include "Framework/ExceptionReport.h"
#include "Framework/MainThreadQueue.h"
#include "ModbusBuffer.h"
#include "ModbusClient.h"
#include "ModbusCommands.h"
#include "ModbusConnection.h"
#include "ModbusServer.h"
#include "ModbusTransaction.h"
#include "ServerCore.h"
#include "SettingOrdinals.h"
#include "SystemServices.h"
#include "VantrelError.h"
#include "VantrelMessages.h"
#include "VantrelVersion.h"
