#pragma once
// Turning an exception caught at the engine's interface into a result code and a custom message: the
// pair is remembered as the calling thread's last converted exception, so that the exception built
// for that code on the client side shows the same text, infos and exception data; optionally the
// exception is written to an event log.

#include "foundation/qmllMemoryManager.h"

#include <cstdint>
#include <exception>
#include <string>

namespace qm
{

class TqmBaseLog;

// A converter answers True when it takes the exception, with its code and message.
using TqmExceptionConverter = bool (*)(const std::exception& aException, int32_t& aErrorCode,
                                       std::u16string& aMessage);
// Offered every exception before the built-in rules, in the order added. Start-up only.
void qmAddExceptionConverter(TqmExceptionConverter aConverter);
void qmRemoveExceptionConverter(TqmExceptionConverter aConverter);

// The code of aException (see the rules in the source); the custom message is stored as the thread's
// last converted exception. aSource, when it describes itself (IqmExceptionData), adds its exception
// data; aLog receives "Exception Cvt: <message>". aClientVersion 0 is the thread's effective client
// version, which also decides the form of the info markers.
int32_t qmConvertException(const std::exception& aException, TqmBaseLog* aLog, TqmObject* aSource,
                           int32_t aClientVersion = 0);
// The same for the exception being handled; call it inside a catch block. A thrown object that is
// no std::exception converts as an unexpected one.
int32_t qmConvertCurrentException(TqmBaseLog* aLog, TqmObject* aSource, int32_t aClientVersion = 0);

// The class name an exception reports: the platform's ClassName, else the C++ type name without
// namespaces.
std::u16string qmExceptionClassName(const std::exception& aException);

} // namespace qm
