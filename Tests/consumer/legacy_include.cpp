// Programs written before the namespaced path include the library's header by its name alone;
// that keeps building, through a forwarder. From an installed library, no other header of it is
// on the include path by its name alone.
#include "Vantrel.h"

#if defined(VANTREL_CONSUMER_INSTALLED) && (__has_include("ModbusClient.h") || __has_include(<SystemServices.h>))
#error "a header of the library other than Vantrel.h is on the include path by its name"
#endif

Vantrel::TModbusClient* LegacyIncludeClient() { return nullptr; }
