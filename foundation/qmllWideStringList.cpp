/*
 * Implements a list of UTF-16 lines with an object pointer beside each, and its array-backed form
 * that can keep itself sorted. Incoming text is converted to UTF-16, passed through the list's
 * transformer and then stored; searches transform their key the same way before the comparer sees
 * it. The general operations are built on the few storage methods the concrete list supplies.
 * Loading from a file, stream or byte block ends in SetText, which splits the text into lines, and
 * saving joins them again. Changes are bracketed by Changing and Changed, which a running update
 * holds back until its outermost end.
 */
#include "foundation/qmllWideStringList.h"

#include "foundation/qmllStreams.h"
#include "foundation/qmllUtils.h"
#include "foundation/qmllWideString.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"
#include "platform/Nls.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <memory>

namespace qm
{

namespace
{

TqmWideString W(std::u16string_view aString)
{
    return TqmWideString(aString.begin(), aString.end());
}

std::u16string U(const TqmWideString& aString)
{
    return std::u16string(aString.begin(), aString.end());
}

// The list's own marker for the default code page becomes 0 for the conversion routines; other
// values pass unchanged.
uint16_t EightBitCodePage(uint16_t aCodePage)
{
    return aCodePage == qmWideStringsDefaultCodePage ? 0 : aCodePage;
}

TqmWideString FromEightBit(std::string_view aString, uint16_t aCodePage)
{
    TqmWideString result;
    qmStringToWideString(aString, EightBitCodePage(aCodePage), result);
    return result;
}

// Covers NUL, LF, VT, FF, CR and the Unicode line and paragraph separators. A NUL inside a text
// therefore ends a line rather than the text.
bool IsLineBreak(char16_t c)
{
    return c == 0 || (c >= 10 && c <= 13) || c == 0x2028 || c == 0x2029;
}

bool IsHighSurrogate(char16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

constexpr char16_t kLineSeparator = 0x2028;

} // namespace

// ---------------------------------------------------------------------------------------------------
// Comparers

int8_t TqmWideStringByteComparer::Compare(const TqmWideString& a, const TqmWideString& b)
{
    // The common prefix decides first; only when it is equal does the length count, the shorter
    // string coming first. "ab" is thus less than "abc".
    const size_t common = std::min(a.size(), b.size());
    if (int32_t r = qmCompareBytes(a.data(), b.data(), common * sizeof(char16_t))) return int8_t(r);
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

TqmBaseWideStringCompareStringComparer::TqmBaseWideStringCompareStringComparer(uint32_t aLocale,
                                                                               uint32_t aFlags)
    : bwscscLocale(aLocale), bwscscFlags(aFlags)
{
}

int8_t TqmWideStringCompareStringWComparer::Compare(const TqmWideString& a, const TqmWideString& b)
{
    // Empty strings are ordered here, before any call to CompareStringW: two empty ones are equal,
    // and an empty one precedes any other.
    if (a.empty() || b.empty()) return a.size() == b.size() ? 0 : (a.empty() ? -1 : 1);
    // CompareStringW takes its lengths as int, so a longer string would be passed with a wrong
    // length by the casts below.
    if (a.size() > size_t(INT_MAX) || b.size() > size_t(INT_MAX))
        throw EOSError(u"The parameter is incorrect.", NLS_ERROR_INVALID_PARAMETER);
    // CompareStringW reports less, equal and greater as 1, 2 and 3; subtracting CSTR_EQUAL (2)
    // gives the -1, 0 and 1 that FindTransformed tests for.
    return int8_t(
        CompareStringW(bwscscLocale, bwscscFlags, a.data(), int(a.size()), b.data(), int(b.size())) -
        CSTR_EQUAL);
}

// ---------------------------------------------------------------------------------------------------
// Transformers

void TqmWideStringNullTransformer::Transform(const TqmWideString& aSource, TqmWideString& aResult)
{
    aResult = aSource;
}

TqmWideStringFoldStringTransformer::TqmWideStringFoldStringTransformer(uint32_t aFlags) : wsfstFlags(aFlags)
{
}

void TqmWideStringFoldStringTransformer::Transform(const TqmWideString& aSource, TqmWideString& aResult)
{
    if (aSource.empty())
    {
        aResult.clear();
        return;
    }
    std::u16string folded;
    try
    {
        folded = FoldStringW(wsfstFlags, std::u16string_view(aSource.data(), aSource.size()));
    }
    catch (const EOSError&)
    {
        // The folding error is replaced by an EINVAL system error whose text names this call, so
        // callers meet the same kind of error as from other failed system calls.
        errno = EINVAL;
        qmRaiseLastOSError(u"TqmWideStringFoldStringTransformer.Transform/FoldStringW/1", 0);
    }
    aResult.assign(folded.begin(), folded.end());
}

TqmWideStringPreComposeTransformer::TqmWideStringPreComposeTransformer()
    : TqmWideStringFoldStringTransformer(MAP_PRECOMPOSED)
{
}

TqmWideStringLocaleMappingTransformer::TqmWideStringLocaleMappingTransformer(uint32_t aLocale,
                                                                             uint32_t aFlags)
    : wslmtLocale(aLocale), wslmtFlags(aFlags)
{
    // A sort key is a string of bytes rather than text, so it could not be stored as a line.
    // Refusing the flag at construction means Transform need not check it.
    if (aFlags & LCMAP_SORTKEY)
        throw EqmWideStringLocaleMappingTransformerException(qmWideStringSortKeyNotSupported,
                                                             qmWideStringSortKeyNotSupportedText);
}

void TqmWideStringLocaleMappingTransformer::Transform(const TqmWideString& aSource, TqmWideString& aResult)
{
    if (aSource.empty())
    {
        aResult.clear();
        return;
    }
    const std::u16string mapped =
        qmDelphiWideLCMapString(std::u16string_view(aSource.data(), aSource.size()), wslmtLocale, wslmtFlags);
    aResult.assign(mapped.begin(), mapped.end());
}

TqmWideStringLowerCaseTransformer::TqmWideStringLowerCaseTransformer(uint32_t aLocale)
    : TqmWideStringLocaleMappingTransformer(aLocale, LCMAP_LOWERCASE)
{
}

TqmWideStringUpperCaseTransformer::TqmWideStringUpperCaseTransformer(uint32_t aLocale)
    : TqmWideStringLocaleMappingTransformer(aLocale, LCMAP_UPPERCASE)
{
}

TqmWideStringTruncateTransformer::TqmWideStringTruncateTransformer(int32_t aMaxLength)
    : wsttMaxLength(aMaxLength)
{
}

void TqmWideStringTruncateTransformer::Transform(const TqmWideString& aSource, TqmWideString& aResult)
{
    // A negative limit counts as 0 and gives an empty result.
    const size_t max = size_t(std::max(wsttMaxLength, 0));
    if (aSource.size() <= max)
    {
        aResult = aSource;
        return;
    }
    // With a limit of 3 and the source "ab" plus a surrogate pair (4 units), unit 2 is the high
    // half, so length drops to 2 and the result is "ab".
    size_t length = max;
    // Keep a surrogate pair whole: drop its high half rather than split it.
    if (length > 0 && IsHighSurrogate(aSource[length - 1])) --length;
    // Built apart from aResult, so that source and result may be the same string.
    TqmWideString cut(aSource.begin(), aSource.begin() + ptrdiff_t(length));
    aResult = std::move(cut);
}

TqmWideStringTransformerHub::TqmWideStringTransformerHub(TqmWideStringTransformers aTransformers)
    : wsthTransformers(std::move(aTransformers))
{
}

// Runs the transformers in list order, each fed with the output of the one before. Without any
// transformer the result is a plain copy.
void TqmWideStringTransformerHub::Transform(const TqmWideString& aSource, TqmWideString& aResult)
{
    TqmWideString current = aSource;
    for (const TqmWideStringTransformerRef& transformer : wsthTransformers)
    {
        // Empty entries are allowed and change nothing.
        if (!transformer) continue;
        TqmWideString next;
        transformer->Transform(current, next);
        current = std::move(next);
    }
    // Written only after the last step, so a transformer that throws leaves aResult as it was.
    aResult = std::move(current);
}

// ---------------------------------------------------------------------------------------------------
// TqmWideStrings

TqmWideStrings::TqmWideStrings(TqmWideStringComparerRef aComparer, TqmWideStringTransformerRef aTransformer)
    : wsComparer(aComparer ? std::move(aComparer)
                           : TqmWideStringComparerRef(qmNew<TqmWideStringByteComparer>())),
      wsTransformer(aTransformer ? std::move(aTransformer)
                                 : TqmWideStringTransformerRef(qmNew<TqmWideStringNullTransformer>()))
{
}

// Does not return. Callers such as CheckIndex and Add rely on the throw to stop them before they
// touch the list.
void TqmWideStrings::Error(std::u16string_view aMessage, int32_t aData)
{
    throw EStringListError(Format(aMessage, {aData}));
}

// Remembers how many exceptions are in flight already, so that the destructor can tell an error
// raised inside its own scope from one that was under way before, as when a list is changed during
// unwinding.
TqmWideStrings::TqmUpdateGuard::TqmUpdateGuard(TqmWideStrings& aList)
    : fList(aList), fUncaught(std::uncaught_exceptions())
{
    fList.BeginUpdate();
}

// Declared noexcept(false) because ending the outermost update can run a change handler, and an
// error from it must reach the caller when no other error is on its way.
TqmWideStrings::TqmUpdateGuard::~TqmUpdateGuard() noexcept(false)
{
    // While an error propagates, a failing end of update must not replace it.
    if (std::uncaught_exceptions() > fUncaught)
    {
        try
        {
            fList.EndUpdate();
        }
        catch (...)
        {
        }
    }
    else
        fList.EndUpdate();
}

void TqmWideStrings::BeginUpdate()
{
    // Notifies before counting: Changing stays silent while the count is above 0. A handler that
    // throws here also leaves the count unchanged.
    if (wsUpdateCount == 0) SetUpdateState(true);
    ++wsUpdateCount;
}

void TqmWideStrings::EndUpdate()
{
    // A surplus call is ignored, so the count cannot become negative.
    if (wsUpdateCount <= 0) return;
    // Lowered before the notification, since Changed fires only at a count of 0. Of nested
    // updates, only the last to end reports the change.
    --wsUpdateCount;
    if (wsUpdateCount == 0) SetUpdateState(false);
}

// The base has nothing to notify; TqmWideStringList overrides this to raise its events.
void TqmWideStrings::SetUpdateState(bool) {}

int32_t TqmWideStrings::GetCapacity() const
{
    return GetCount();
}

void TqmWideStrings::SetCapacity(int32_t) {}

void* TqmWideStrings::wsGetObject(int32_t) const
{
    return nullptr;
}

int8_t TqmWideStrings::CompareStrings(const TqmWideString& a, const TqmWideString& b) const
{
    return wsComparer->Compare(a, b);
}

TqmWideString TqmWideStrings::TransformString(const TqmWideString& aString) const
{
    TqmWideString result;
    wsTransformer->Transform(aString, result);
    return result;
}

// Separators go between lines and not after the last: "a", "b" with ";" gives "a;b". A list with a
// single line returns that line alone.
TqmWideString TqmWideStrings::GetSeparatedText(const TqmWideString& aSeparators) const
{
    TqmWideString result;
    const int32_t count = GetCount();
    for (int32_t i = 0; i < count; ++i)
    {
        if (i > 0) result.insert(result.end(), aSeparators.begin(), aSeparators.end());
        const TqmWideString line = wsGetString(i);
        result.insert(result.end(), line.begin(), line.end());
    }
    return result;
}

TqmWideString TqmWideStrings::GetSeparatedText(char16_t aSeparator) const
{
    return GetSeparatedText(TqmWideString{aSeparator});
}

TqmWideString TqmWideStrings::GetText() const
{
    return GetSeparatedText(kLineSeparator);
}

// Replaces all lines within one update. A break ends a line, so "a\n\nb" gives "a", "" and "b",
// while "a\n" gives just "a" because no line is started at the end of the text. An empty text
// leaves the list empty. Lines go through Add, so a sorted list orders them and applies its
// duplicate rule.
void TqmWideStrings::SetText(const TqmWideString& aText)
{
    TqmUpdateGuard update(*this);
    Clear();
    const size_t size = aText.size();
    size_t p = 0;
    while (p < size)
    {
        const size_t start = p;
        while (p < size && !IsLineBreak(aText[p]))
            ++p;
        Add(TqmWideString(aText.begin() + ptrdiff_t(start), aText.begin() + ptrdiff_t(p)));
        if (p < size)
        {
            // CR LF is one break.
            if (aText[p] == u'\r' && p + 1 < size && aText[p + 1] == u'\n') ++p;
            ++p;
        }
    }
}

int32_t TqmWideStrings::Add(const TqmWideString& aString)
{
    const int32_t index = GetCount();
    Insert(index, aString);
    return index;
}

int32_t TqmWideStrings::Add(std::u16string_view aString)
{
    return Add(W(aString));
}

int32_t TqmWideStrings::Add(std::string_view aString, uint16_t aCodePage)
{
    return Add(FromEightBit(aString, aCodePage));
}

int32_t TqmWideStrings::AddObject(const TqmWideString& aString, void* aObject)
{
    // Add decides the position, which in a sorted list need not be the end. If that list ignores a
    // duplicate, the index is that of the line already there, and its object is replaced.
    const int32_t index = Add(aString);
    wsPutObject(index, aObject);
    return index;
}

int32_t TqmWideStrings::AddObject(std::u16string_view aString, void* aObject)
{
    return AddObject(W(aString), aObject);
}

int32_t TqmWideStrings::AddObject(std::string_view aString, uint16_t aCodePage, void* aObject)
{
    return AddObject(FromEightBit(aString, aCodePage), aObject);
}

void TqmWideStrings::Insert(int32_t aIndex, std::u16string_view aString)
{
    Insert(aIndex, W(aString));
}

void TqmWideStrings::Insert(int32_t aIndex, std::string_view aString, uint16_t aCodePage)
{
    Insert(aIndex, FromEightBit(aString, aCodePage));
}

// Two separate changes, so outside an update each raises its own pair of events.
void TqmWideStrings::InsertObject(int32_t aIndex, const TqmWideString& aString, void* aObject)
{
    Insert(aIndex, aString);
    wsPutObject(aIndex, aObject);
}

void TqmWideStrings::InsertObject(int32_t aIndex, std::u16string_view aString, void* aObject)
{
    InsertObject(aIndex, W(aString), aObject);
}

void TqmWideStrings::InsertObject(int32_t aIndex, std::string_view aString, uint16_t aCodePage, void* aObject)
{
    InsertObject(aIndex, FromEightBit(aString, aCodePage), aObject);
}

// The code page is unused, since the lines of a TStrings arrive as UTF-16 already.
void TqmWideStrings::AddStrings(const TStrings& aStrings, uint16_t)
{
    TqmUpdateGuard update(*this);
    const int count = aStrings.Count();
    for (int i = 0; i < count; ++i)
        AddObject(W(aStrings.Get(i)), aStrings.GetObject(i));
}

void TqmWideStrings::AddStrings(const TqmWideStrings& aStrings)
{
    TqmUpdateGuard update(*this);
    // Counted once, so that adding a list to itself doubles it rather than running forever.
    const int32_t count = aStrings.GetCount();
    for (int32_t i = 0; i < count; ++i)
        AddObject(aStrings.wsGetString(i), aStrings.wsGetObject(i));
}

void TqmWideStrings::Assign(const TqmWideStrings& aSource)
{
    // Without this check Clear would empty the source before it is copied.
    if (&aSource == this) return;
    TqmUpdateGuard update(*this);
    Clear();
    AddStrings(aSource);
}

void TqmWideStrings::Assign(const TStrings& aSource)
{
    TqmUpdateGuard update(*this);
    Clear();
    AddStrings(aSource, qmWideStringsDefaultCodePage);
}

// The update on the destination is ended by hand on both paths, as TqmUpdateGuard works only on a
// TqmWideStrings.
void TqmWideStrings::AssignTo(TStrings& aDest) const
{
    aDest.BeginUpdate();
    try
    {
        aDest.Clear();
        const int32_t count = GetCount();
        for (int32_t i = 0; i < count; ++i)
            aDest.AddObject(U(wsGetString(i)), wsGetObject(i));
    }
    catch (...)
    {
        aDest.EndUpdate();
        throw;
    }
    aDest.EndUpdate();
}

void TqmWideStrings::AssignTo(TqmWideStrings& aDest) const
{
    if (&aDest == this) return;
    aDest.Clear();
    aDest.AddStrings(*this);
}

// Compares line by line, in order, with this list's own comparer. Attached objects are not looked
// at.
bool TqmWideStrings::Equals(const TqmWideStrings& aStrings) const
{
    const int32_t count = GetCount();
    if (count != aStrings.GetCount()) return false;
    for (int32_t i = 0; i < count; ++i)
        if (CompareStrings(wsGetString(i), aStrings.wsGetString(i)) != 0) return false;
    return true;
}

void TqmWideStrings::Exchange(int32_t aIndex1, int32_t aIndex2)
{
    TqmUpdateGuard update(*this);
    // Both lines and both objects are read before the first write, so a bad index raises an error
    // while the list is still unchanged.
    const TqmWideString s1 = wsGetString(aIndex1);
    void* const o1 = wsGetObject(aIndex1);
    const TqmWideString s2 = wsGetString(aIndex2);
    void* const o2 = wsGetObject(aIndex2);
    wsPutString(aIndex1, s2);
    wsPutObject(aIndex1, o2);
    wsPutString(aIndex2, s1);
    wsPutObject(aIndex2, o1);
}

// The new index is the final position, counted after the removal: in a, b, c, d, Move(0, 2)
// removes a, inserts it at index 2 of b, c, d and gives b, c, a, d.
void TqmWideStrings::Move(int32_t aCurIndex, int32_t aNewIndex)
{
    if (aCurIndex == aNewIndex) return;
    // Both checked before the line is taken out, so that a bad target cannot lose it.
    const int32_t count = GetCount();
    if (aCurIndex < 0 || aCurIndex >= count) Error(SListIndexError, aCurIndex);
    if (aNewIndex < 0 || aNewIndex >= count) Error(SListIndexError, aNewIndex);
    TqmUpdateGuard update(*this);
    const TqmWideString line = wsGetString(aCurIndex);
    void* const object = wsGetObject(aCurIndex);
    Delete(aCurIndex);
    InsertObject(aNewIndex, line, object);
}

// Scans from the front and returns the first match, or -1. The key is transformed because the
// stored lines were, so a list with a lower-case transformer finds "ABC" as "abc".
int32_t TqmWideStrings::IndexOf(const TqmWideString& aString) const
{
    const TqmWideString key = TransformString(aString);
    const int32_t count = GetCount();
    for (int32_t i = 0; i < count; ++i)
        if (CompareStrings(wsGetString(i), key) == 0) return i;
    return -1;
}

// Matches by address; searching for null finds the first line without an object.
int32_t TqmWideStrings::IndexOfObject(const void* aObject) const
{
    const int32_t count = GetCount();
    for (int32_t i = 0; i < count; ++i)
        if (wsGetObject(i) == aObject) return i;
    return -1;
}

// The name is the part of a line before its first "=". Lines without "=" are skipped, so they
// never match, not even an empty name.
int32_t TqmWideStrings::IndexOfName(const TqmWideString& aName) const
{
    const TqmWideString key = TransformString(aName);
    const int32_t count = GetCount();
    for (int32_t i = 0; i < count; ++i)
    {
        const TqmWideString line = wsGetString(i);
        const auto separator = std::find(line.begin(), line.end(), u'=');
        if (separator == line.end()) continue;
        if (CompareStrings(TqmWideString(line.begin(), separator), key) == 0) return i;
    }
    return -1;
}

// A line without "=" has no name and yields an empty string, the same as a line that begins with
// "=".
TqmWideString TqmWideStrings::wsGetName(int32_t aIndex) const
{
    const TqmWideString line = wsGetString(aIndex);
    const auto separator = std::find(line.begin(), line.end(), u'=');
    return separator == line.end() ? TqmWideString() : TqmWideString(line.begin(), separator);
}

TqmWideString TqmWideStrings::wsGetValue(const TqmWideString& aName) const
{
    const int32_t index = IndexOfName(aName);
    // A missing name and an empty value both give an empty string; IndexOfName tells them apart.
    if (index < 0) return {};
    // Behind the stored line's own "=", which a transformer may have moved.
    const TqmWideString line = wsGetString(index);
    // IndexOfName accepts only lines that hold "=", so the separator is found and stepping past it
    // is valid. For "a=b=c" the value is "b=c".
    const auto separator = std::find(line.begin(), line.end(), u'=');
    return TqmWideString(separator + 1, line.end());
}

// Sets the value of the first line with this name, or adds such a line. An empty value removes the
// line, and does nothing if there is none.
void TqmWideStrings::wsSetValue(const TqmWideString& aName, const TqmWideString& aValue)
{
    const int32_t index = IndexOfName(aName);
    if (aValue.empty())
    {
        if (index >= 0) Delete(index);
        return;
    }
    TqmWideString line = aName;
    line.push_back(u'=');
    line.insert(line.end(), aValue.begin(), aValue.end());
    // A new line is added whole, so that a refused change never leaves an empty line behind.
    if (index < 0)
        Add(line);
    else
        wsPutString(index, line);
}

// A byte order mark decides first: FF FE means little-endian and FE FF big-endian UTF-16, whatever
// the arguments say. Without one, aForceUnicode selects little-endian UTF-16, otherwise the bytes
// are converted from aCodePage. The mark itself does not become part of the text.
void TqmWideStrings::LoadFromBytes(const uint8_t* aData, size_t aSize, bool aForceUnicode, uint16_t aCodePage)
{
    TqmUpdateGuard update(*this);
    // Joins byte pairs into UTF-16 units independently of the host: 41 00 unswapped and 00 41
    // swapped both give U+0041. The callers halve the size, so an odd last byte is dropped.
    auto units = [](const uint8_t* aBytes, size_t aCount, bool aSwapped)
    {
        TqmWideString text(aCount);
        for (size_t i = 0; i < aCount; ++i)
        {
            const uint8_t lo = aBytes[2 * i + (aSwapped ? 1 : 0)];
            const uint8_t hi = aBytes[2 * i + (aSwapped ? 0 : 1)];
            text[i] = char16_t(lo | (hi << 8));
        }
        return text;
    };
    TqmWideString text;
    if (aSize >= 2 && aData[0] == 0xFF && aData[1] == 0xFE)
        text = units(aData + 2, (aSize - 2) / 2, false);
    else if (aSize >= 2 && aData[0] == 0xFE && aData[1] == 0xFF)
        text = units(aData + 2, (aSize - 2) / 2, true);
    else if (aForceUnicode)
        text = units(aData, aSize / 2, false);
    else
        text = FromEightBit(std::string_view(reinterpret_cast<const char*>(aData), aSize), aCodePage);
    SetText(text);
}

// The Unicode form is little-endian UTF-16 with U+2028 between lines, which LoadFromBytes
// recognises by the mark. Saved without the mark, it must be loaded with aForceUnicode. The 8-bit
// form ignores aWithBOM.
std::vector<uint8_t> TqmWideStrings::SaveToBytes(bool aUnicode, bool aWithBOM, uint16_t aCodePage) const
{
    std::vector<uint8_t> bytes;
    if (aUnicode)
    {
        const TqmWideString text = GetText();
        bytes.reserve(text.size() * 2 + 2);
        if (aWithBOM)
        {
            bytes.push_back(0xFF);
            bytes.push_back(0xFE);
        }
        for (char16_t c : text)
        {
            bytes.push_back(uint8_t(c & 0xFF));
            bytes.push_back(uint8_t(c >> 8));
        }
        return bytes;
    }
    // No 8-bit code page holds U+2028: lines end in CR LF there, so that they survive a reload.
    qmTqmWideStringToBytes(GetSeparatedText(W(u"\r\n")), EightBitCodePage(aCodePage), bytes);
    return bytes;
}

void TqmWideStrings::LoadFromFile(const std::u16string& aFileName, bool aForceUnicode, uint16_t aCodePage)
{
    std::unique_ptr<File> file = DefaultFileSystem().Open(aFileName, FileAccess::Read, FileShare::Shared,
                                                          FileDisposition::OpenExisting);
    const uint64_t size = file->Size();
    // Checked before the cast to size_t, which could cut a large file size short on a 32-bit
    // build.
    if (size > uint64_t(SIZE_MAX / 2)) FileSystem::RaiseError(EFBIG, u"Read", aFileName);
    std::vector<uint8_t> data(static_cast<size_t>(size));
    if (!data.empty()) file->ReadExactAt(0, data.data(), data.size());
    // Closed before the lines are set, so the file is no longer held open while change handlers
    // run.
    file->Close();
    LoadFromBytes(data.data(), data.size(), aForceUnicode, aCodePage);
}

void TqmWideStrings::SaveToFile(const std::u16string& aFileName, bool aUnicode, bool aWithBOM,
                                uint16_t aCodePage) const
{
    // Converted before the file is opened: CreateAlways discards the old content, so a failing
    // conversion must come first to leave an existing file intact.
    const std::vector<uint8_t> data = SaveToBytes(aUnicode, aWithBOM, aCodePage);
    std::unique_ptr<File> file = DefaultFileSystem().Open(aFileName, FileAccess::Write, FileShare::Exclusive,
                                                          FileDisposition::CreateAlways);
    if (!data.empty()) file->WriteAt(0, data.data(), data.size());
    file->Close();
}

void TqmWideStrings::LoadFromStream(TStream& aStream, bool aForceUnicode, uint16_t aCodePage)
{
    // Only the part from the current position to the end is read; a position past the end counts
    // as nothing left, and the list becomes empty.
    const int64_t size = std::max<int64_t>(aStream.Size() - aStream.Position(), 0);
    if (uint64_t(size) > uint64_t(SIZE_MAX / 2)) throw EReadError(std::u16string(SReadError));
    std::vector<uint8_t> data(static_cast<size_t>(size));
    if (size > 0) aStream.ReadBuffer(data.data(), size);
    LoadFromBytes(data.data(), data.size(), aForceUnicode, aCodePage);
}

void TqmWideStrings::SaveToStream(TStream& aStream, bool aUnicode, bool aWithBOM, uint16_t aCodePage) const
{
    const std::vector<uint8_t> data = SaveToBytes(aUnicode, aWithBOM, aCodePage);
    if (!data.empty()) aStream.WriteBuffer(data.data(), int64_t(data.size()));
}

// Without an ancestor, a list with lines has data to write. With one, it has data only if it
// differs under Equals, so a change of objects alone does not count; an ancestor of another kind
// always counts as different.
bool TqmWideStrings::wsHasStreamedData(const TqmObject* aAncestor) const
{
    if (!aAncestor) return GetCount() > 0;
    const auto* ancestor = dynamic_cast<const TqmWideStrings*>(aAncestor);
    return !ancestor || !Equals(*ancestor);
}

// Writes the lines as one string joined by U+2028, which wsReadStreamedData splits again through
// SetText. Object pointers are not written.
void TqmWideStrings::wsWriteStreamedData(TqmWriter& aWriter) const
{
    aWriter.WriteString(U(GetText()));
}

void TqmWideStrings::wsReadStreamedData(TqmReader& aReader)
{
    SetText(W(aReader.ReadString()));
}

// ---------------------------------------------------------------------------------------------------
// TqmWideStringList

TqmWideStringList::~TqmWideStringList()
{
    // The handlers are dropped first and the items cleared directly, so that no event reaches an
    // owner with a list that is being destroyed.
    wslOnChange = nullptr;
    wslOnChanging = nullptr;
    wslList.clear();
    wslCount = 0;
}

void TqmWideStringList::CheckIndex(int32_t aIndex) const
{
    if (aIndex < 0 || aIndex >= wslCount) Error(SListIndexError, aIndex);
}

// Silent during an update; EndUpdate reaches this through SetUpdateState once the count is back to
// 0.
void TqmWideStringList::Changed()
{
    if (UpdateCount() == 0 && wslOnChange) wslOnChange(*this);
}

void TqmWideStringList::Changing()
{
    if (UpdateCount() == 0 && wslOnChanging) wslOnChanging(*this);
}

void TqmWideStringList::SetUpdateState(bool aUpdating)
{
    if (aUpdating)
        Changing();
    else
        Changed();
}

// The size of wslList is the capacity, while wslCount says how many slots at its front are in use.
// Slots from wslCount on are spare, so code must not take the vector's size for the number of
// lines.
int32_t TqmWideStringList::GetCapacity() const
{
    return int32_t(wslList.size());
}

void TqmWideStringList::SetCapacity(int32_t aCapacity)
{
    if (aCapacity < 0) Error(SListIndexError, aCapacity);
    wslList.resize(size_t(aCapacity));
    // Shrinking below the count drops the last lines, without raising events itself.
    if (wslCount > aCapacity) wslCount = aCapacity;
}

void TqmWideStringList::Grow()
{
    const int32_t capacity = GetCapacity();
    // From empty, the capacity runs 4, 8, 12, 28, 44, 60, 76, 95: steps of 4 up to 8, steps of 16
    // up to 64, then a quarter more each time.
    const int32_t delta = capacity > 64 ? capacity / 4 : (capacity > 8 ? 16 : 4);
    SetCapacity(capacity + delta);
}

TqmWideString TqmWideStringList::wsGetString(int32_t aIndex) const
{
    CheckIndex(aIndex);
    return wslList[size_t(aIndex)].wsiString;
}

void TqmWideStringList::wsPutString(int32_t aIndex, const TqmWideString& aString)
{
    // A new text could break the order that the binary search depends on, so a sorted list refuses
    // it.
    if (wslSorted) Error(SSortedListError, 0);
    CheckIndex(aIndex);
    // Transformed before Changing, so a transformer that throws changes nothing and raises no
    // event.
    TqmWideString transformed = TransformString(aString);
    Changing();
    wslList[size_t(aIndex)].wsiString = std::move(transformed);
    Changed();
}

void* TqmWideStringList::wsGetObject(int32_t aIndex) const
{
    CheckIndex(aIndex);
    return wslList[size_t(aIndex)].wsiObject;
}

// Allowed in a sorted list too, since objects play no part in the order.
void TqmWideStringList::wsPutObject(int32_t aIndex, void* aObject)
{
    CheckIndex(aIndex);
    Changing();
    wslList[size_t(aIndex)].wsiObject = aObject;
    Changed();
}

void TqmWideStringList::Clear()
{
    // An empty list raises no events and keeps its spare slots.
    if (wslCount == 0) return;
    Changing();
    wslCount = 0;
    SetCapacity(0);
    Changed();
}

// Stores a line that is already transformed. The caller must have checked that aIndex lies in
// 0..wslCount, and for a sorted list that the position keeps the order.
void TqmWideStringList::InsertTransformed(int32_t aIndex, TqmWideString aTransformed)
{
    Changing();
    // Guarantees the spare slot at wslCount that the rotation below reaches into.
    if (wslCount == GetCapacity()) Grow();
    // Shift the following items up by one; the free slot at the end moves to aIndex.
    std::rotate(wslList.begin() + aIndex, wslList.begin() + wslCount, wslList.begin() + wslCount + 1);
    wslList[size_t(aIndex)].wsiString = std::move(aTransformed);
    wslList[size_t(aIndex)].wsiObject = nullptr;
    ++wslCount;
    Changed();
}

// Appends, or in a sorted list inserts at the place the search returns. wslDuplicates matters only
// there: an unsorted list takes every line. dupIgnore returns the index of the existing line
// without raising events, dupError raises an error, and dupAccept inserts the new line in front of
// the match found.
int32_t TqmWideStringList::Add(const TqmWideString& aString)
{
    TqmWideString transformed = TransformString(aString);
    int32_t index = wslCount;
    if (wslSorted && FindTransformed(transformed, index))
    {
        switch (wslDuplicates)
        {
        case dupIgnore:
            return index;
        case dupError:
            Error(SDuplicateString, 0);
        case dupAccept:
            break;
        }
    }
    InsertTransformed(index, std::move(transformed));
    return index;
}

// An index equal to the count appends. A sorted list refuses explicit positions, which is why Add
// goes to InsertTransformed directly.
void TqmWideStringList::Insert(int32_t aIndex, const TqmWideString& aString)
{
    if (wslSorted) Error(SSortedListError, 0);
    if (aIndex < 0 || aIndex > wslCount) Error(SListIndexError, aIndex);
    InsertTransformed(aIndex, TransformString(aString));
}

void TqmWideStringList::Delete(int32_t aIndex)
{
    CheckIndex(aIndex);
    Changing();
    // Moves the deleted item behind the others: deleting index 0 of a, b, c gives b, c, a, and the
    // last slot is then spare.
    std::rotate(wslList.begin() + aIndex, wslList.begin() + aIndex + 1, wslList.begin() + wslCount);
    --wslCount;
    // Resets the spare slot, so it keeps neither the old text nor the old object pointer.
    wslList[size_t(wslCount)] = TqmWideStringItem();
    Changed();
}

void TqmWideStringList::Move(int32_t aCurIndex, int32_t aNewIndex)
{
    // Refused before the base method runs, which would delete the line first and lose it when
    // Insert then raised the same error.
    if (wslSorted && aCurIndex != aNewIndex) Error(SSortedListError, 0);
    TqmWideStrings::Move(aCurIndex, aNewIndex);
}

int32_t TqmWideStringList::IndexOf(const TqmWideString& aString) const
{
    // Only a sorted list can be searched by halving; otherwise the lines are scanned one by one.
    if (!wslSorted) return TqmWideStrings::IndexOf(aString);
    int32_t index = 0;
    return Find(aString, index) ? index : -1;
}

// Meaningful only while the lines are in the comparer's order, which is not checked here. On a
// miss, aIndex receives the position where the string would belong.
bool TqmWideStringList::Find(const TqmWideString& aString, int32_t& aIndex) const
{
    return FindTransformed(TransformString(aString), aIndex);
}

// Binary search for a key that is already transformed. Among equal lines it returns the one it
// happens to probe, not necessarily the first.
bool TqmWideStringList::FindTransformed(const TqmWideString& aTransformed, int32_t& aIndex) const
{
    int32_t low = 0;
    int32_t high = wslCount - 1;
    while (low <= high)
    {
        const int32_t probe = int32_t(uint32_t(low + high) >> 1);
        const int8_t c = CompareStrings(wslList[size_t(probe)].wsiString, aTransformed);
        // The comparer must return exactly -1 or 1 for unequal strings, because any other value is
        // taken as a match.
        if (c == -1)
            low = probe + 1;
        else if (c == 1)
            high = probe - 1;
        else
        {
            aIndex = probe;
            return true;
        }
    }
    // On a miss, low is the insertion point. Searching "d" in "a", "c", "e" probes 1 (low becomes
    // 2), then 2 (high becomes 1), and gives 2. An empty list gives 0.
    aIndex = low;
    return false;
}

void TqmWideStringList::Sort()
{
    // A list with wslSorted set is in order already, as Add places each line and other changes of
    // text or position are refused.
    if (wslSorted || wslCount < 2) return;
    // Order a permutation first: a comparer that fails leaves the list as it was.
    std::vector<int32_t> order(static_cast<size_t>(wslCount));
    for (int32_t i = 0; i < wslCount; ++i)
        order[size_t(i)] = i;
    // Stable, so lines that compare equal keep their relative order. For "c", "a", "b" the
    // permutation becomes 1, 2, 0.
    std::stable_sort(
        order.begin(), order.end(),
        [this](int32_t a, int32_t b)
        { return CompareStrings(wslList[size_t(a)].wsiString, wslList[size_t(b)].wsiString) < 0; });
    Changing();
    // Given the full size of the old array, so the capacity survives the sort.
    TqmWideStringItemList sorted(wslList.size());
    for (int32_t i = 0; i < wslCount; ++i)
        sorted[size_t(i)] = std::move(wslList[size_t(order[size_t(i)])]);
    wslList = std::move(sorted);
    Changed();
}

void TqmWideStringList::SetSorted(bool aValue)
{
    if (aValue == wslSorted) return;
    // Must come before the flag is set, since Sort returns at once for a sorted list. If a
    // comparer throws, the list stays marked unsorted. Switching the flag off leaves the lines in
    // their present order.
    if (aValue) Sort();
    wslSorted = aValue;
}

} // namespace qm
