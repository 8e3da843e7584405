/*
 * Maps a caught exception to a result code, a UTF-16 message with embedded info markers and, if a
 * log is given, a log entry. Registered converters are asked first; the built-in type tests run
 * when none accepts. Data from the source object is then appended to the message, the code and
 * message are stored through EqmBaseException, and the log is written last. The converter list is
 * one process-wide vector without a lock, so it must not change while conversions run.
 */
#include "foundation/qmllConvertException.h"

#include "foundation/qmllComponent.h"
#include "foundation/qmllException.h"
#include "foundation/qmllExceptionData.h"
#include "foundation/qmllUtils.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/WideStrings.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <new>
#include <typeinfo>
#include <vector>

namespace qm
{

namespace
{

std::vector<TqmExceptionConverter>& Converters()
{
    // Built on first call, so a converter can be registered even from another file's static
    // initialiser.
    static std::vector<TqmExceptionConverter> converters;
    return converters;
}

std::u16string Marker(std::u16string_view aName, std::u16string_view aValue, bool aOld)
{
    // With name OSError and value 5 the text between the opening and closing marker is
    // "OSError=5".
    std::u16string r(aOld ? qmInfoOpenOld : qmInfoOpen);
    r.append(aName).append(u"=").append(aValue).append(aOld ? qmInfoCloseOld : qmInfoClose);
    return r;
}

std::u16string FullMessage(const std::exception& aException)
{
    if (auto* e = dynamic_cast<const Exception*>(&aException)) return e->Message();
    return Utf8ToUtf16(aException.what());
}

TqmLogPriority PriorityOf(int32_t aCode)
{
    // The high byte of the code decides first: 11047 / 256 is 43 (0x2B), hence fatal. The codes
    // listed singly below all give 60, which has no case here, so they reach the second switch.
    // 9473 gives 37, matches neither and ends as a warning.
    switch (aCode / 256)
    {
    case 0x2B:
        return lpFatal;
    case 0x23:
    case 0x2F:
        return lpError;
    case 0x28:
        return lpInfo;
    default:
        break;
    }
    switch (aCode)
    {
    case 15461:
    case 15507:
        return lpInfo;
    case 15520:
    case 15521:
    case 15522:
        return lpError;
    default:
        return lpWarn;
    }
}

// A thrown object of no known type.
class EUnknownThrownObject : public std::exception
{
  public:
    const char* what() const noexcept override { return "unknown exception object"; }
};

} // namespace

void qmAddExceptionConverter(TqmExceptionConverter aConverter)
{
    Converters().push_back(aConverter);
}

void qmRemoveExceptionConverter(TqmExceptionConverter aConverter)
{
    auto& list = Converters();
    // Drops every entry equal to aConverter, so one call undoes repeated registrations; an absent
    // converter changes nothing.
    list.erase(std::remove(list.begin(), list.end(), aConverter), list.end());
}

std::u16string qmExceptionClassName(const std::exception& aException)
{
    if (auto* e = dynamic_cast<const Exception*>(&aException)) return Utf8ToUtf16(e->ClassName());
    const char* mangled = typeid(aException).name();
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, which is why the deleter is std::free. If
    // demangling fails, the mangled name is used.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    std::string name = status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
    // Keeps what follows the last "::", so "std::runtime_error" becomes "runtime_error".
    size_t p = name.rfind("::");
    if (p != std::string::npos) name.erase(0, p + 2);
    return Utf8ToUtf16(name);
}

int32_t qmConvertException(const std::exception& aException, TqmBaseLog* aLog, TqmObject* aSource,
                           int32_t aClientVersion)
{
    if (aClientVersion == 0) aClientVersion = qmEffectiveClientVersion();
    const bool old = aClientVersion < qmMarkerClientVersion;

    int32_t code = 0;
    std::u16string message;
    bool converted = false;
    for (TqmExceptionConverter converter : Converters())
    {
        // A converter that declined may have left text behind; clearing keeps it out of the next
        // attempt.
        message.clear();
        if (converter(aException, code, message))
        {
            converted = true;
            break;
        }
    }
    if (!converted)
    {
        message.clear();
        if (auto* e = dynamic_cast<const IqmException*>(&aException))
        {
            // An exception carrying code 0 is reported as 15520, with its full text as message,
            // instead of returning 0.
            if (e->ErrorCode() == 0)
            {
                code = 15520;
                message = FullMessage(aException);
            }
            else
            {
                code = int32_t(e->ErrorCode());
                // Without an extended message only the code is passed on and the message stays
                // empty.
                if (e->ExtendedMsg())
                {
                    message = e->ErrorString();
                    const TStringList& infos = e->CustomInfos();
                    for (int i = 0; i < infos.Count(); ++i)
                    {
                        std::u16string line = infos.Strings(i);
                        message += old ? qmInfoOpenOld : qmInfoOpen;
                        message += line;
                        message += old ? qmInfoCloseOld : qmInfoClose;
                    }
                }
            }
        }
        else if (auto* os = dynamic_cast<const EOSError*>(&aException))
        {
            code = 11047;
            message = os->Message() + Marker(u"OSError", Format(u"%u", {os->ErrorCode()}), old) +
                      Marker(u"Exception.Class", qmExceptionClassName(aException), old) +
                      Marker(u"Exception.Message", os->Message(), old);
        }
        else if (dynamic_cast<const EOutOfMemory*>(&aException) ||
                 dynamic_cast<const std::bad_alloc*>(&aException))
        {
            // The message is left empty here; the code alone describes the failure.
            code = 9473;
        }
        else
        {
            std::u16string className = qmExceptionClassName(aException);
            std::u16string text = FullMessage(aException);
            code = 15521;
            message = Format(u"Unexpected exception object raised: [%s] %s", {className, text}) +
                      Marker(u"Exception.Class", className, old) + Marker(u"Exception.Message", text, old);
        }
    }

    std::u16string dump;
    // A null aSource, or one without IqmExceptionData, gives null here and the step is skipped.
    if (auto* source = dynamic_cast<IqmExceptionData*>(aSource))
    {
        TqmIntf<IqmExceptionDataContainer> container =
            qmCreateExceptionDataContainer(u"ExceptionData", aSource);
        source->GetExceptionData(container.get());
        if (container->Count() > 0)
        {
            // Puts placeholder text before the data marker when there is no message, as with code
            // 9473.
            if (message.empty()) message = old ? qmOrgPlaceholderTextOld : qmOrgPlaceholderText;
            message += Marker(u"$ExceptionData$", container->ToEncodedText(aClientVersion), old);
            dump = container->ToString();
        }
    }

    // Runs even for an empty message, so the pair from an earlier exception does not linger.
    EqmBaseException::SetLastConvertedException(uint32_t(code), message);

    if (aLog)
    {
        // The log gets the exception's own text plus the readable dump, not the message with its
        // markers or a converter's wording.
        std::u16string text = FullMessage(aException);
        if (!dump.empty()) text += u"\r\n" + dump;
        aLog->WriteString(u"Exception Cvt: %s", {text}, uint32_t(code), PriorityOf(code), u"default", 0,
                          qmLogNoTimeBias);
    }
    return code;
}

int32_t qmConvertCurrentException(TqmBaseLog* aLog, TqmObject* aSource, int32_t aClientVersion)
{
    try
    {
        // Rethrowing recovers the current exception by reference with its dynamic type, which the
        // casts in qmConvertException depend on. With no exception being handled, this statement
        // calls std::terminate.
        throw;
    }
    catch (const std::exception& e)
    {
        return qmConvertException(e, aLog, aSource, aClientVersion);
    }
    catch (...)
    {
        return qmConvertException(EUnknownThrownObject(), aLog, aSource, aClientVersion);
    }
}

} // namespace qm
