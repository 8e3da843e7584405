/*
 * Builds engine exceptions from an error code, a custom text or an operating-system error. Custom
 * text goes through ExtractInfos, which moves the marked name=value details into the info list;
 * Compose then forms the final message and clears the thread's pending message. A routine that
 * returns a code can leave that message through qmSetMessage, and InitCode takes it when the codes
 * match. The pending message belongs to one thread, while the fatal-error flag and the
 * exception-data support pointer are atomic and shared by the process.
 */
#include "foundation/qmllException.h"

#include "foundation/qmllBde.h"
#include "foundation/qmllUtils.h"
#include "platform/WideStrings.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace qm
{

namespace
{

// The calling thread's pending (code, message) pair.
struct TqmPendingMessage
{
    uint32_t Code = 0;
    std::u16string Message;
};
thread_local TqmPendingMessage tPending;

thread_local TqmExceptionHookInfo* tExceptionHookInfo = nullptr;
// Process-wide switch of the exception hook; nothing in this system turns it on.
constexpr bool cExceptionHookEnabled = false;

// Constant-initialized, so it is already null before any dynamic initializer runs. A unit that
// installs its support from a static object's constructor therefore cannot have the pointer reset
// afterwards, whatever the initialization order of the source files.
std::atomic<const TqmExceptionDataSupport*> gExceptionDataSupport{nullptr};

bool OldMarkers()
{
    return qmEffectiveClientVersion() < qmMarkerClientVersion;
}

// Removes every info between the two markers from aMsg, storing name=value pairs into aInfos.
void TakeInfos(std::u16string& aMsg, std::u16string_view aOpen, std::u16string_view aClose,
               TStringList& aInfos)
{
    // Each pass erases at least the opening marker, so the loop ends. "Disk
    // full<[--!Table=Orders!--]> now" stores Table=Orders and leaves "Disk full now". The split is
    // at the first equals sign, so a value may contain further ones.
    for (size_t pos; (pos = aMsg.find(aOpen)) != std::u16string::npos;)
    {
        size_t start = pos + aOpen.size();
        size_t close = aMsg.find(aClose, start);
        size_t end = close == std::u16string::npos ? aMsg.size() : close;
        std::u16string info = aMsg.substr(start, end - start);
        aMsg.erase(pos, (close == std::u16string::npos ? aMsg.size() : close + aClose.size()) - pos);
        size_t eq = info.find(u'=');
        if (eq != std::u16string::npos && eq > 0 && eq + 1 < info.size())
            aInfos.SetValues(std::u16string_view(info).substr(0, eq),
                             std::u16string_view(info).substr(eq + 1));
    }
}

void TakeAllInfos(std::u16string& aMsg, TStringList& aInfos)
{
    // The older markers must go first: the newer opening marker is a prefix of the older one, so
    // searching for it first would match old infos too and leave U+00FE at the start of their
    // names.
    TakeInfos(aMsg, qmInfoOpenOld, qmInfoCloseOld, aInfos);
    TakeInfos(aMsg, qmInfoOpen, qmInfoClose, aInfos);
}

// Blanks and control characters, as the platform's Trim sees them.
bool IsBlank(char16_t c)
{
    return c <= u' ';
}

std::u16string_view Trim(std::u16string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Decimal number of an "OSError" info; 0 when it is not one.
uint32_t ParseOSError(std::u16string_view s)
{
    bool negative = !s.empty() && s[0] == u'-';
    if (negative || (!s.empty() && s[0] == u'+')) s.remove_prefix(1);
    // Ten digits are enough for 4294967295, and the limit keeps the 64-bit sum from overflowing
    // before the range check below.
    if (s.empty() || s.size() > 10) return 0;
    uint64_t v = 0;
    for (char16_t c : s)
    {
        if (c < u'0' || c > u'9') return 0;
        v = v * 10 + (c - u'0');
    }
    if (v > (negative ? uint64_t(INT32_MAX) + 1 : uint64_t(UINT32_MAX))) return 0;
    // A negative number is kept as its 32-bit two's complement: "-1" becomes 4294967295, and
    // "-2147483648", the lowest value accepted, becomes 2147483648.
    return negative ? uint32_t(-int64_t(v)) : uint32_t(v);
}

std::u16string SystemErrorText(int aError)
{
    char buffer[256];
    // The GNU form of strerror_r returns the text and may leave the buffer untouched, so the
    // returned pointer is read and not the buffer.
    const char* text = strerror_r(aError, buffer, sizeof buffer);
    return Utf8ToUtf16(text ? text : "");
}

} // namespace

// ---------------------------------------------------------------------------------------------------

std::u16string qmMakeInfoMarker(std::u16string_view aName, std::u16string_view aValue)
{
    bool old = OldMarkers();
    std::u16string r(old ? qmInfoOpenOld : qmInfoOpen);
    r.append(aName).append(u"=").append(aValue).append(old ? qmInfoCloseOld : qmInfoClose);
    return r;
}

std::u16string qmOrgPlaceholder()
{
    return OldMarkers() ? qmOrgPlaceholderTextOld : qmOrgPlaceholderText;
}

void qmExtractMessageInfos(std::u16string& aText, TStringList& aInfos)
{
    TakeAllInfos(aText, aInfos);
}

// ---------------------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------------

void qmSetExceptionDataSupport(const TqmExceptionDataSupport* aSupport)
{
    gExceptionDataSupport.store(aSupport);
}

EqmBaseException::EqmBaseException(int64_t aErrorCode)
{
    InitCode(aErrorCode);
    Compose(true);
}

// The text is not run through Format, so a percent sign in it stays as it is. The constructor with
// arguments formats first and extracts afterwards, so infos inside its arguments are found as
// well.
EqmBaseException::EqmBaseException(int64_t aErrorCode, std::u16string_view aAltMsg)
{
    beErrorCode = uint32_t(aErrorCode);
    ExtractInfos(std::u16string(aAltMsg));
    Compose(true);
}

EqmBaseException::EqmBaseException(int64_t aErrorCode, std::u16string_view aAltMsg,
                                   std::initializer_list<FormatArg> aArgs)
{
    beErrorCode = uint32_t(aErrorCode);
    ExtractInfos(Format(aAltMsg, aArgs));
    Compose(true);
}

EqmBaseException::EqmBaseException(std::u16string_view aMsg)
{
    ExtractInfos(std::u16string(aMsg));
    Compose(false);
}

EqmBaseException::EqmBaseException(std::u16string_view aMsg, std::initializer_list<FormatArg> aArgs)
{
    ExtractInfos(Format(aMsg, aArgs));
    Compose(false);
}

EqmBaseException::EqmBaseException(const TqmOSErrorInit& aInit)
{
    int error = aInit.OSError;
    beOSError = uint32_t(error);
    // This creates the info list, so ExtractInfos below examines it even when the final text holds
    // no marker. An "$ExceptionData$" info that came with the action is decoded that way.
    CustomInfos().SetValues(u"OSError", UIntToStr(beOSError));
    CustomInfos().SetValues(u"Action", aInit.Action);
    std::u16string action = aInit.Action;
    // Only the local copy loses its infos, which keeps markers out of the message text built from
    // it.
    TakeAllInfos(action, CustomInfos());
    std::u16string text;
    if (error != 0)
    {
        std::u16string system = SystemErrorText(error);
        text = action.empty() ? Format(u"Operating system error: %s ($%x/%d)", {system, beOSError, beOSError})
                              : Format(u"Operating system error in %s: %s ($%x/%d)",
                                       {action, system, beOSError, beOSError});
    }
    else
        text = action.empty() ? std::u16string(u"A call to an OS function failed.")
                              : Format(u"A call to an OS function failed in %s", {action});
    beErrorCode = uint32_t(aInit.ErrorCode != 0 ? aInit.ErrorCode : 11047);
    ExtractInfos(std::move(text));
    Compose(true);
}

void EqmBaseException::InitCode(int64_t aErrorCode)
{
    beErrorCode = uint32_t(aErrorCode);
    // ExtractInfos receives a copy. It has to, because decoding exception data can raise another
    // EqmBaseException on this thread, and composing that one clears tPending.Message.
    if (tPending.Code == beErrorCode && !tPending.Message.empty()) ExtractInfos(tPending.Message);
}

// The newer opening marker also begins the older one, so a single search detects both forms. Infos
// already in the list are examined too, not just those found in aMsg.
void EqmBaseException::ExtractInfos(std::u16string aMsg)
{
    // The list is made only when an info is found.
    if (aMsg.find(qmInfoOpen) != std::u16string::npos) TakeAllInfos(aMsg, CustomInfos());
    if (beCustomInfos)
    {
        TStringList& infos = *beCustomInfos;
        int i = infos.IndexOfName(u"OSError");
        if (i >= 0) beOSError = ParseOSError(infos.ValueFromIndex(i));
        i = infos.IndexOfName(u"$ExceptionData$");
        const TqmExceptionDataSupport* support = gExceptionDataSupport.load();
        if (i >= 0 && support && support->FromText)
        {
            // An info that does not decode must not replace the error being built: it stays a
            // plain info.
            bool decoded = false;
            TqmIntf<IInterface> data;
            try
            {
                data = support->FromText(infos.ValueFromIndex(i));
                decoded = true;
            }
            catch (const Exception&)
            {
            }
            // A decoded info is removed even when it gave no tree because its root is not a
            // container.
            if (decoded)
            {
                if (data) beExceptionData = std::move(data);
                infos.Delete(i);
            }
        }
    }
    beErrorString = std::move(aMsg);
    beExtendedMsg = true;
}

// Text without the placeholder is returned trimmed, and empty text gives way to the code's text.
// Otherwise the code's text replaces the first placeholder, followed by a period if it lacks one:
// "Open failed: <[!Org!]> Retry." with the code text "No table" becomes "Open failed: No table.
// Retry."
std::u16string EqmBaseException::ProcessedErrorString() const
{
    std::u16string_view t = Trim(beErrorString);
    std::u16string placeholder = qmOrgPlaceholder();
    size_t p = t.find(placeholder);
    if (!t.empty() && p == std::u16string_view::npos) return std::u16string(t);
    std::u16string r;
    if (p != std::u16string_view::npos) r = t.substr(0, p);
    r += CodeText(beErrorCode);
    if (p != std::u16string_view::npos)
    {
        if (r.size() > 1 && r.back() != u'.') r += u'.';
        r += t.substr(p + placeholder.size());
    }
    return r;
}

std::u16string EqmBaseException::MessageText() const
{
    return qmTrimMessageLines(ProcessedErrorString());
}

// Code and error string must be set before this call. It runs inside constructors of this class,
// where a virtual call does not reach a subclass, so an overridden CodeText has no part in this
// message. The text is passed as an argument, not as the format, so its percent signs survive.
// Code 12289 ends the message in "[$3001/12289]".
void EqmBaseException::Compose(bool aWithCode)
{
    std::u16string text = MessageText();
    std::u16string message(qmMessagePrefix);
    message += aWithCode ? Format(qmMessageCodeFormat, {text, beErrorCode, beErrorCode})
                         : Format(qmMessageNoCodeFormat, {text});
    SetMessage(std::move(message));
    ClearPendingMessage();
}

// Only the text is cleared. InitCode also requires a non-empty text, so the code left behind
// matches nothing there, though GetLastConvertedException still returns it.
void EqmBaseException::ClearPendingMessage()
{
    tPending.Message.clear();
}

EqmBaseException::EqmBaseException(const EqmBaseException& aOther)
    : Exception(aOther), beErrorCode(aOther.beErrorCode), beErrorString(aOther.beErrorString),
      beExtendedMsg(aOther.beExtendedMsg), beOSError(aOther.beOSError),
      beExceptionData(aOther.beExceptionData)
{
    // The list is held by a unique_ptr and must be copied by content. A source without infos
    // leaves the copy without a list.
    if (aOther.beCustomInfos) CustomInfos().Assign(*aOther.beCustomInfos);
}

TStringList& EqmBaseException::CustomInfos() const
{
    if (!beCustomInfos) beCustomInfos = std::make_unique<TStringList>();
    return *beCustomInfos;
}

// The exception keeps ownership of the returned pointer, so it must not be used after the
// exception is gone. While no support is installed nothing is stored, and a later call tries
// again.
IInterface* EqmBaseException::ExceptionData() const
{
    if (!beExceptionData)
    {
        const TqmExceptionDataSupport* support = gExceptionDataSupport.load();
        if (support && support->CreateContainer) beExceptionData = support->CreateContainer(u"ExceptionData");
    }
    return beExceptionData.get();
}

std::u16string EqmBaseException::CodeText(uint32_t aErrorCode) const
{
    return qmBdeErrorText(int32_t(aErrorCode));
}

uint32_t EqmBaseException::qmSetMessage(uint32_t aErrorCode, std::u16string_view aAltMsg)
{
    tPending.Code = aErrorCode;
    tPending.Message = aAltMsg;
    return aErrorCode;
}

uint32_t EqmBaseException::qmSetMessage(uint32_t aErrorCode, std::u16string_view aAltMsg,
                                        std::initializer_list<FormatArg> aArgs)
{
    return qmSetMessage(aErrorCode, Format(aAltMsg, aArgs));
}

void EqmBaseException::SetLastConvertedException(uint32_t aErrorCode, std::u16string_view aCustomMessage)
{
    tPending.Code = aErrorCode;
    tPending.Message = aCustomMessage;
}

void EqmBaseException::GetLastConvertedException(uint32_t& aErrorCode, std::u16string& aCustomMessage)
{
    aErrorCode = tPending.Code;
    aCustomMessage = tPending.Message;
}

void qmCheckErrorCode(int64_t aErrorCode)
{
    // The one-argument constructor goes through InitCode, so a message left by qmSetMessage for
    // this code ends up in the raised exception.
    if (aErrorCode != 0) throw EqmBaseException(aErrorCode);
}

namespace
{
// The release store and acquire load make sure that a thread that sees the flag set also sees what
// the setting thread wrote before it.
std::atomic<bool> gFatalError{false};
} // namespace

bool qmFatalErrorOccurred()
{
    return gFatalError.load(std::memory_order_acquire);
}

void qmSetFatalError()
{
    gFatalError.store(true, std::memory_order_release);
}

void qmClearFatalError()
{
    gFatalError.store(false, std::memory_order_release);
}

void qmSetThreadExceptionHookInfo(TqmExceptionHookInfo* aInfo)
{
    tExceptionHookInfo = cExceptionHookEnabled ? aInfo : nullptr;
}

TqmExceptionHookInfo* qmGetThreadExceptionHookInfo()
{
    return tExceptionHookInfo;
}

} // namespace qm
