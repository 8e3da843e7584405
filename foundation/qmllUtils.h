#pragma once
// Small stateless routines every layer calls: three-way compares, minimum and maximum, bit sets,
// string helpers, the ELF hash, number conversions, identifier rules, raising operating-system
// errors, object ids, memory status, string arrays, command-line switches and client versions.
//
// Compare convention: 1 when the first operand is greater, 0 when equal, -1 when less.

#include "foundation/qmllMemoryManager.h"
#include "foundation/qmllTypes.h"
#include "platform/DateTime.h"
#include "platform/Format.h"
#include "platform/Guid.h"
#include "platform/StringList.h"
#include "platform/Variant.h"

#include <bitset>
#include <cmath>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

// ---------------------------------------------------------------------------------------------------
// Compares

template <class T> constexpr int32_t qmCompareValues(T a, T b)
{
    return a > b ? 1 : (a < b ? -1 : 0);
}

inline int32_t qmCompareByte(uint8_t a, uint8_t b)
{
    return qmCompareValues(a, b);
}
inline int32_t qmCompareWord(uint16_t a, uint16_t b)
{
    return qmCompareValues(a, b);
}
inline int32_t qmCompareCardinal(uint32_t a, uint32_t b)
{
    return qmCompareValues(a, b);
}
inline int32_t qmComparePointer(const void* a, const void* b)
{
    return qmCompareValues(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
}
// List items: unsigned values of pointer width.
inline int32_t qmCompareNativeUInt(uintptr_t a, uintptr_t b)
{
    return qmCompareValues(a, b);
}
inline int32_t qmCompareShortInt(int8_t a, int8_t b)
{
    return qmCompareValues(a, b);
}
inline int32_t qmCompareSmallInt(int16_t a, int16_t b)
{
    return qmCompareValues(a, b);
}
inline int32_t qmCompareInteger(int32_t a, int32_t b)
{
    return qmCompareValues(a, b);
}
inline int32_t qmCompareInt64(int64_t a, int64_t b)
{
    return qmCompareValues(a, b);
}
inline int8_t qmCompareInt64Ref(const int64_t* a, const int64_t* b)
{
    return int8_t(qmCompareValues(*a, *b));
}

// Floats in a total order, as a B*-tree needs: NaN is greater than every number (+infinity included)
// and all NaNs are equal; -0 equals +0.
template <class F> inline int8_t qmCompareFloat(F a, F b)
{
    bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return int8_t(na == nb ? 0 : (na ? 1 : -1));
    return int8_t(qmCompareValues(a, b));
}
inline int8_t qmCompareSingle(float a, float b)
{
    return qmCompareFloat(a, b);
}
inline int8_t qmCompareDouble(double a, double b)
{
    return qmCompareFloat(a, b);
}

// First differing byte decides, unsigned; length 0 gives 0.
inline int32_t qmCompareBytes(const void* a, const void* b, size_t aLength)
{
    if (aLength == 0) return 0;
    int r = std::memcmp(a, b, aLength);
    return r > 0 ? 1 : (r < 0 ? -1 : 0);
}
// Common prefix, then the lengths.
int32_t qmCompareByteArrays(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
// Length-prefixed byte strings (length byte first); each length is capped at aMaxLength.
int32_t qmCompareShortStr(const uint8_t* a, const uint8_t* b, int aMaxLength);
// As qmCompareShortStr with a-z folded to A-Z.
int32_t qmCompareShortStrIC(const uint8_t* a, const uint8_t* b, int aMaxLength);

// The platform's locale comparison in the system default locale, without and with NORM_IGNORECASE.
// A failing comparison raises; the result is always -1, 0 or 1.
int8_t qmCompareStringLocale(std::u16string_view a, std::u16string_view b);
int8_t qmCompareStringLocaleIC(std::u16string_view a, std::u16string_view b);

bool qmSameByteArrays(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
// The 16 bytes are identical.
bool qmSameGuid(const TGUID& a, const TGUID& b);
// True when the string begins with the prefix (code units compared); an empty prefix always matches.
bool qmStartsWith(std::u16string_view aString, std::u16string_view aPrefix);

// ---------------------------------------------------------------------------------------------------
// Minimum and maximum

inline uint16_t qmMinWord(uint16_t a, uint16_t b)
{
    return a < b ? a : b;
}
inline uint16_t qmMaxWord(uint16_t a, uint16_t b)
{
    return a > b ? a : b;
}
inline uint32_t qmMinCardinal(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}
inline uint32_t qmMaxCardinal(uint32_t a, uint32_t b)
{
    return a > b ? a : b;
}
inline int32_t qmMinInteger(int32_t a, int32_t b)
{
    return a < b ? a : b;
}
inline int32_t qmMaxInteger(int32_t a, int32_t b)
{
    return a > b ? a : b;
}
inline int64_t qmMinInt64(int64_t a, int64_t b)
{
    return a < b ? a : b;
}
inline int64_t qmMaxInt64(int64_t a, int64_t b)
{
    return a > b ? a : b;
}

// ---------------------------------------------------------------------------------------------------
// Bit sets: bit n in word n / 32 at position n % 32, least significant first (so byte n / 8, bit n % 8
// on this little-endian machine). Routines on "n bits" touch (n + 7) / 8 bytes.

inline void qmClearAllBits(void* aSet, int aCount)
{
    std::memset(aSet, 0, size_t(aCount + 7) / 8);
}
inline void qmSetAllBits(void* aSet, int aCount)
{
    std::memset(aSet, 0xFF, size_t(aCount + 7) / 8);
}
inline void qmClearBit(void* aSet, int aBit)
{
    static_cast<uint8_t*>(aSet)[aBit >> 3] &= uint8_t(~(1u << (aBit & 7)));
}
inline void qmSetBit(void* aSet, int aBit)
{
    static_cast<uint8_t*>(aSet)[aBit >> 3] |= uint8_t(1u << (aBit & 7));
}
inline bool qmTestBit(const void* aSet, int aBit)
{
    return (static_cast<const uint8_t*>(aSet)[aBit >> 3] >> (aBit & 7)) & 1;
}
// Lowest clear bit below aCount, or -1.
int qmFindFirstClearBit(const void* aSet, int aCount);
// ORs the first aCount bits' bytes of the source into the target.
void qmOrBits(void* aTarget, const void* aSource, int aCount);

// ---------------------------------------------------------------------------------------------------
// Strings

// 256-bit character set; characters of 256 and above are never members.
using TqmCharSet = std::bitset<256>;

// Lower-cases a zero-terminated string in place (the platform's simple case mapping).
void qmCharLowerW(char16_t* aText);
// First occurrence of aSub in aText (zero-terminated, code units); nil when either is nil, aSub is
// empty or longer than aText, or it does not occur.
const char16_t* qmStrPosW(const char16_t* aText, const char16_t* aSub);
// 0 when aSub occurs in aText, -1 otherwise.
int32_t qmContainsText(const char16_t* aText, const char16_t* aSub);
// Copies min(n, length) characters and a terminating 0 (the buffer holds n + 1); nil buffer ignored.
void qmStrToWideBuffer(std::u16string_view aString, char16_t* aBuffer, int aCount);
// Splits at the first character that is in the set; the separator is dropped.
void qmSplitAtCharSet(std::u16string_view aString, const TqmCharSet& aSet, std::u16string& aBefore,
                      std::u16string& aAfter);
// Each byte becomes the character of that code (no code page).
void qmBytesToWideChars(const uint8_t* aBytes, char16_t* aWide, int aCount);
// Swaps the two bytes of each of n 16-bit values in place.
void qmSwapByteOrder16(void* aBuffer, int aCount);
// At most n characters of two zero-terminated strings; the difference of the first unequal units.
int32_t qmStrLCompW(const char16_t* a, const char16_t* b, int aCount);
// As qmStrLCompW with a-z folded to A-Z.
int32_t qmStrLICompW(const char16_t* a, const char16_t* b, int aCount);
// Drops trailing blank lines: "" when none is left, the single line right-trimmed when one is left,
// else every line followed by CR LF plus one more CR LF.
std::u16string qmTrimMessageLines(std::u16string_view aText);
// Without the leading and trailing blanks and control characters (code units up to U+0020).
std::u16string qmTrim(std::u16string_view aText);

// ---------------------------------------------------------------------------------------------------
// Hashes

// The ELF (PJW) hash of the System V object-file format.
uint32_t qmElfHash(const void* aBuffer, size_t aLength);
// qmElfHash over the UTF-16 code units, low byte first.
uint32_t qmElfHashString(std::u16string_view aString);

// ---------------------------------------------------------------------------------------------------
// Conversions (the AnsiString forms in the system ANSI code page)

std::u16string qmIntToStr(int32_t aValue);
std::string qmIntToAnsiStr(int32_t aValue);
std::u16string qmInt64ToStr(int64_t aValue);
std::string qmInt64ToAnsiStr(int64_t aValue);
// The default on any error.
int32_t qmAnsiStrToIntDef(std::string_view aText, int32_t aDefault);
std::u16string qmFloatToStr(long double aValue, const FormatSettings& aSettings = DefaultFormatSettings());
std::string qmFloatToAnsiStr(long double aValue, const FormatSettings& aSettings = DefaultFormatSettings());
std::u16string qmTimeToStr(TDateTime aValue, const FormatSettings& aSettings = DefaultFormatSettings());
std::string qmTimeToAnsiStr(TDateTime aValue, const FormatSettings& aSettings = DefaultFormatSettings());
std::u16string qmDateToStr(TDateTime aValue, const FormatSettings& aSettings = DefaultFormatSettings());
std::string qmDateToAnsiStr(TDateTime aValue, const FormatSettings& aSettings = DefaultFormatSettings());
std::u16string qmDateTimeToStr(TDateTime aValue, const FormatSettings& aSettings = DefaultFormatSettings());
std::string qmDateTimeToAnsiStr(TDateTime aValue, const FormatSettings& aSettings = DefaultFormatSettings());
// Day number (0001-01-01 = 1) and milliseconds of the day.
TTimeStamp qmMakeTimeStamp(int32_t aDate, int32_t aTime);
// Braced registry form with upper-case digits.
std::u16string qmGuidToStr(const TGUID& aGuid);
std::string qmGuidToAnsiStr(const TGUID& aGuid);

// ---------------------------------------------------------------------------------------------------
// Identifiers and names

inline constexpr int qmMaxIdentifierLength = 128;

// True for the 81 identifier characters: space ! # $ % & ( ) + - . 0-9 @ A-Z [ ] ^ _ a-z { } ~.
bool qmIsIdentifierChar(char16_t aChar);
// 0 for a valid identifier; else aErrorCode, with a pending message for that code explaining why.
uint32_t qmCheckIdentifier(std::u16string_view aName, uint32_t aErrorCode, bool aAllowEmpty,
                           bool aAllowReserved);
// A text that passes qmCheckIdentifier (apart from the empty and "$" cases).
std::u16string qmMakeValidIdentifier(std::u16string_view aText);
// Not empty and none of " * . / : < > ? \ |.
bool qmIsValidNameChars(std::u16string_view aName);

// ---------------------------------------------------------------------------------------------------
// Operating-system errors

// Raises EqmBaseException for the calling thread's last OS error (errno).
[[noreturn]] void qmRaiseLastOSError(std::u16string_view aAction, int64_t aErrorCode);
// Action "[unknown]", code 0.
[[noreturn]] void qmRaiseLastOSErrorUnknown();
// Returns aResult; False raises the last OS error with the action text and code 0.
bool qmCheckOSResult(bool aResult, std::u16string_view aAction);

// ---------------------------------------------------------------------------------------------------
// Object ids: 32-bit identifiers of live objects handed to callers outside the engine.

// Registers a live object and returns its id (never 0).
TqmBaseID qmRegisterObjectID(TqmObject* aObject);
// Unregisters an id before its object goes away; an unknown id is ignored.
void qmUnregisterObjectID(TqmBaseID aID);
// True with the object when the id belongs to a live registered object; False with nil for any other
// value, never a fault.
bool qmTryGetClassOfPointer(TqmBaseID aID, TqmObject*& aObject);

// ---------------------------------------------------------------------------------------------------
// Memory status

struct TqmMemoryStatusEx
{
    uint32_t dwMemoryLoad = 0; // percent of physical memory in use
    uint64_t ullTotalPhys = 0;
    uint64_t ullAvailPhys = 0;
    uint64_t ullTotalPageFile = 0; // physical memory plus swap
    uint64_t ullAvailPageFile = 0;
    uint64_t ullTotalVirtual = 0; // the process's user address space
    uint64_t ullAvailVirtual = 0;
    uint64_t ullAvailExtendedVirtual = 0;
};

// Fills the status from the system; False when it cannot be read.
bool qmGlobalMemoryStatusEx(TqmMemoryStatusEx& aStatus);

// The physical memory the process may use, in bytes: the machine's, capped by the memory limit of the
// process's control group when there is one; 0 when it cannot be read. Tests replace the probe.
using TqmPhysicalMemoryProbe = uint64_t (*)();
uint64_t qmPhysicalMemory();
// Installs a probe (nil: the system's) and returns the previous one.
TqmPhysicalMemoryProbe qmSetPhysicalMemoryProbe(TqmPhysicalMemoryProbe aProbe);
// The system's answer (what the default probe gives).
uint64_t qmSystemPhysicalMemory();

// ---------------------------------------------------------------------------------------------------
// String arrays

// Number of elements of a variant array (high bound - low bound + 1); a variant that is not an array
// raises EVariantInvalidArgError.
int qmVarArrayCount(const Variant& aVariant);
// The array holds exactly that string, or nothing for an empty string.
void qmSetSingleString(std::u16string_view aString, TqmUnicodeStrings& aArray);
void qmAppendString(TqmUnicodeStrings& aArray, std::u16string_view aString);
// Returns element aIndex and removes it; an index outside the array raises ERangeError.
std::u16string qmExtractString(TqmUnicodeStrings& aArray, int aIndex);
// Clears the array, then copies every line of the list (nil: an empty array).
void qmStringsToArray(const TStrings* aStrings, TqmUnicodeStrings& aArray);
// Clears the list and adds every element, inside one update.
void qmStringsFromArray(const TqmUnicodeStrings& aArray, TStrings& aStrings);

// ---------------------------------------------------------------------------------------------------
// Command line and hooks

// True when the program's command line holds the switch, introduced by "-" or "/", in any case.
bool qmHasCmdLineSwitch(std::u16string_view aSwitch);
// The same over the given arguments (program name first).
bool qmHasCmdLineSwitch(std::u16string_view aSwitch, const TqmUnicodeStrings& aArgs);

inline constexpr int32_t qmE_NOTIMPL = int32_t(0x80004001);

// Optional global hooks; the system installs none.
using TqmObjectDestroyingHook = int32_t (*)(IInterface* aObject);
using TqmTransitionHook = void (*)(uintptr_t aData);
inline TqmObjectDestroyingHook qmObjectDestroyingHook = nullptr;
inline TqmTransitionHook qmTransitionHook = nullptr;

// Hook variables filled by a higher layer at its start: installs aHook unless another is there, and
// removes it again only when it is still the one installed.
template <class T> void qmInstallHook(std::atomic<T>& aVariable, T aHook)
{
    T empty{};
    aVariable.compare_exchange_strong(empty, aHook);
}
template <class T> void qmRemoveHook(std::atomic<T>& aVariable, T aHook)
{
    aVariable.compare_exchange_strong(aHook, T{});
}

// The hook's answer, or qmE_NOTIMPL with no hook.
int32_t qmNotifyObjectDestroying(IInterface* aObject);
void qmCallTransitionHook(uintptr_t aData);

// ---------------------------------------------------------------------------------------------------
// Versions

inline constexpr int32_t qmEngineVersion = 45028;

// The client version registered for the calling thread, or the engine version when none is.
int32_t qmThreadClientVersion();
// Registers the calling thread's client version (0: none).
void qmSetThreadClientVersion(int32_t aVersion);
// The smaller of qmThreadClientVersion and the engine version.
int32_t qmEffectiveClientVersion();

} // namespace qm
