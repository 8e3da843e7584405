#pragma once
// Root of the engine's exception tree. Every engine exception carries an error code, a message in one
// fixed form ("QumraDB: <text> [$<hex>/<decimal>]" or "QumraDB: <text> [no error code]") and name=value
// details (infos) that travel inside message texts between markers, so that they survive any path that
// carries only text. A routine that returns an error code instead of raising can leave a message for
// the calling thread; the next exception built for that code on that thread takes it over.

#include "foundation/qmllMemoryManager.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/StringList.h"

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm
{

// ---------------------------------------------------------------------------------------------------
// Message pieces

inline constexpr char16_t qmMessagePrefix[] = u"QumraDB: ";
inline constexpr char16_t qmMessageCodeFormat[] = u"%s [$%x/%d]";
inline constexpr char16_t qmMessageNoCodeFormat[] = u"%s [no error code]";

// Client versions below this one read the markers with U+00FE inside.
inline constexpr int32_t qmMarkerClientVersion = 41200;

inline constexpr char16_t qmInfoOpen[] = u"<[--!";
inline constexpr char16_t qmInfoClose[] = u"!--]>";
inline constexpr char16_t qmOrgPlaceholderText[] = u"<[!Org!]>";
inline constexpr char16_t qmInfoOpenOld[] = u"<[--!\u00FE";
inline constexpr char16_t qmInfoCloseOld[] = u"\u00FE!--]>";
inline constexpr char16_t qmOrgPlaceholderTextOld[] = u"<[!\u00FEOrg\u00FE!>";

// The info marker for name=value, in the form the calling thread's effective client version reads.
std::u16string qmMakeInfoMarker(std::u16string_view aName, std::u16string_view aValue);
// The code-text placeholder in the same form: replaced by the text of the exception's code.
std::u16string qmOrgPlaceholder();
// Takes every embedded info out of aText, those with the older markers first, into aInfos (a later
// info of the same name replaces an earlier one); infos without a name or a value are dropped. A start
// marker without an end marker takes the rest of the text.
void qmExtractMessageInfos(std::u16string& aText, TStringList& aInfos);

// ---------------------------------------------------------------------------------------------------
// Interfaces of every engine exception (and of the client's error class). Not reference-counted: their
// lifetime is that of the raised exception.

class IqmBaseException : public virtual IInterface
{
  public:
    virtual uint32_t ErrorCode() const = 0;

  protected:
    ~IqmBaseException() = default;
};

class IqmException : public IqmBaseException
{
  public:
    virtual std::u16string ErrorString() const = 0;
    virtual std::u16string ProcessedErrorString() const = 0;
    virtual bool ExtendedMsg() const = 0;
    virtual uint32_t OSError() const = 0;
    // Name=value lines, created empty on first request.
    virtual TStringList& CustomInfos() const = 0;
    // The exception-data container (IqmExceptionDataContainer), created empty on first request; nil
    // while no exception-data support is installed.
    virtual IInterface* ExceptionData() const = 0;

  protected:
    ~IqmException() = default;
};

// The exception-data unit installs these at its start; until then exceptions carry no data tree and a
// "$ExceptionData$" info stays a plain info.
struct TqmExceptionDataSupport
{
    // An empty root container with that name.
    TqmIntf<IInterface> (*CreateContainer)(const std::u16string& aName);
    // The tree of an encoded text; nil when its root is not a container. Raises for a malformed text.
    TqmIntf<IInterface> (*FromText)(const std::u16string& aText);
};
// Nil uninstalls. Call at start-up only.
void qmSetExceptionDataSupport(const TqmExceptionDataSupport* aSupport);

// Arguments of the operating-system error constructor (EqmBaseException::CreateOSError). The OS error
// is read by the caller before anything else can overwrite it.
struct TqmOSErrorInit
{
    int64_t ErrorCode;
    std::u16string Action;
    int OSError;
};

// ---------------------------------------------------------------------------------------------------

class EqmBaseException : public Exception, public IqmException
{
  public:
    // The constructors (qmCreate). A code's low 32 bits become ErrorCode. A custom message may hold
    // infos and the code-text placeholder.

    // Takes the thread's pending message when it was left for this code.
    explicit EqmBaseException(int64_t aErrorCode);
    EqmBaseException(int64_t aErrorCode, std::u16string_view aAltMsg);
    EqmBaseException(int64_t aErrorCode, std::u16string_view aAltMsg, std::initializer_list<FormatArg> aArgs);
    // Without a code: the message ends in "[no error code]".
    explicit EqmBaseException(std::u16string_view aMsg);
    EqmBaseException(std::u16string_view aMsg, std::initializer_list<FormatArg> aArgs);
    // For the calling thread's last operating-system error; see CreateOSError.
    explicit EqmBaseException(const TqmOSErrorInit& aInit);

    EqmBaseException(const EqmBaseException& aOther);
    EqmBaseException(EqmBaseException&&) = default;
    ~EqmBaseException() override = default;

    const char* ClassName() const noexcept override { return "EqmBaseException"; }

    // Exception of class E for the calling thread's last OS error (errno): infos "OSError" and
    // "Action", code aErrorCode or 11047 when that is 0.
    template <class E = EqmBaseException>
    static E CreateOSError(int64_t aErrorCode, std::u16string_view aAction)
    {
        int error = errno;
        return E(TqmOSErrorInit{aErrorCode, std::u16string(aAction), error});
    }
    // The action is formatted after the OS error was read: formatting may overwrite it.
    template <class E = EqmBaseException>
    static E CreateOSErrorFmt(int64_t aErrorCode, std::u16string_view aAction,
                              std::initializer_list<FormatArg> aArgs)
    {
        int error = errno;
        return E(TqmOSErrorInit{aErrorCode, Format(aAction, aArgs), error});
    }

    // The calling thread's pending (code, message) pair. qmSetMessage returns aErrorCode, so that a
    // routine can return its result; qmSetMessage(0, u"") clears the pair.
    static uint32_t qmSetMessage(uint32_t aErrorCode, std::u16string_view aAltMsg);
    static uint32_t qmSetMessage(uint32_t aErrorCode, std::u16string_view aAltMsg,
                                 std::initializer_list<FormatArg> aArgs);
    static void SetLastConvertedException(uint32_t aErrorCode, std::u16string_view aCustomMessage);
    static void GetLastConvertedException(uint32_t& aErrorCode, std::u16string& aCustomMessage);

    // IqmException
    uint32_t ErrorCode() const override { return beErrorCode; }
    std::u16string ErrorString() const override { return beErrorString; }
    std::u16string ProcessedErrorString() const override;
    bool ExtendedMsg() const override { return beExtendedMsg; }
    uint32_t OSError() const override { return beOSError; }
    TStringList& CustomInfos() const override;
    IInterface* ExceptionData() const override;

    // The text of an error code; the base class answers with qmBdeErrorText.
    virtual std::u16string CodeText(uint32_t aErrorCode) const;

  protected:
    // For subclasses that compose the message their own way: fields only, no message yet.
    struct TqmBareInit
    {
    };
    explicit EqmBaseException(TqmBareInit) {}

    // Sets the code and takes the thread's pending message when it was left for that code.
    void InitCode(int64_t aErrorCode);
    // Takes the infos out of a custom message into CustomInfos; the rest becomes ErrorString.
    void ExtractInfos(std::u16string aMsg);
    // ProcessedErrorString passed through qmTrimMessageLines: the text of the final message.
    std::u16string MessageText() const;
    // Clears the thread's pending message; the last step of every constructor.
    static void ClearPendingMessage();

  private:
    void Compose(bool aWithCode);
    // IInterface: no reference counting.
    int32_t _AddRef() override { return -1; }
    int32_t _Release() override { return -1; }

    uint32_t beErrorCode = 0;
    std::u16string beErrorString;
    bool beExtendedMsg = false;
    mutable std::unique_ptr<TStringList> beCustomInfos;
    uint32_t beOSError = 0;
    mutable TqmIntf<IInterface> beExceptionData;
};

// Raises EqmBaseException(aErrorCode) when the code is not 0.
void qmCheckErrorCode(int64_t aErrorCode);

// ---------------------------------------------------------------------------------------------------
// The process-wide fatal-error flag. The storage layer sets it when it meets a failure after which the
// state of the table files can no longer be trusted; from then on flushes, session calls and new
// sessions are refused with 15443 until the process restarts.

inline constexpr uint32_t qmFatalErrorCode = 15443;
inline constexpr char16_t qmFatalErrorMessage[] =
    u"A fatal error has occurred. Server operations are suspended until the server is restarted. Check "
    u"exception log at server for further information";

bool qmFatalErrorOccurred();
void qmSetFatalError();
// Only for tests, which model a restart.
void qmClearFatalError();

// ---------------------------------------------------------------------------------------------------
// Per-thread exception hook (owned by the session that sets it).

struct TqmExceptionHookInfo
{
    std::u16string ehiUserName;
    std::u16string ehiConnectedFrom;
    std::u16string ehiQuery;
    int64_t ehiSessionID = 0;
    std::u16string ehiClient;
};

// Stores the pointer for the calling thread while the process-wide exception-hook switch is on (it is
// off in this system), nil otherwise.
void qmSetThreadExceptionHookInfo(TqmExceptionHookInfo* aInfo);
TqmExceptionHookInfo* qmGetThreadExceptionHookInfo();

} // namespace qm
