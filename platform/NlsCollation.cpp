#include "platform/Nls.h"
#include "platform/NlsInternal.h"

#include "platform/CodePages.h"
#include "platform/Exceptions.h"

#include <unicode/normalizer2.h>
#include <unicode/ucol.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace qm
{

namespace
{

constexpr uint32_t kCompareFlags = NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS |
                                   SORT_STRINGSORT | NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH;

void CheckCompareFlags(uint32_t flags, uint32_t extra = 0)
{
    if (flags & ~(kCompareFlags | extra)) nls::RaiseError(NLS_ERROR_INVALID_FLAGS);
}

// One collator per locale, opened with quaternary strength (the Japanese tailoring keeps hiragana and
// katakana apart only there) and canonical normalisation. The compare flags never touch the collator:
// they are applied to the text beforehand (see Prepare), so a collator is configured once, before it
// is published, and afterwards only used through ICU's const, thread-safe operations.
class CollatorCache
{
  public:
    ~CollatorCache()
    {
        for (auto& [lcid, collator] : fMap)
            ucol_close(collator);
    }

    const UCollator* Get(const LocaleData& locale)
    {
        {
            std::shared_lock lock(fLock);
            auto it = fMap.find(locale.Lcid);
            if (it != fMap.end()) return it->second;
        }
        std::unique_lock lock(fLock);
        auto it = fMap.find(locale.Lcid);
        if (it != fMap.end()) return it->second;
        UErrorCode status = U_ZERO_ERROR;
        UCollator* collator = ucol_open(nls::IcuCollationId(locale).c_str(), &status);
        if (U_SUCCESS(status))
        {
            ucol_setAttribute(collator, UCOL_STRENGTH, UCOL_QUATERNARY, &status);
            ucol_setAttribute(collator, UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
        }
        if (U_FAILURE(status))
        {
            ucol_close(collator);
            nls::RaiseError(NLS_ERROR_INVALID_PARAMETER);
        }
        fMap.emplace(locale.Lcid, collator);
        return collator;
    }

  private:
    std::shared_mutex fLock;
    std::unordered_map<uint32_t, UCollator*> fMap;
};

CollatorCache& Collators()
{
    // Never destroyed: threads keep pointers to its collators (below), also during exit.
    static CollatorCache* cache = new CollatorCache;
    return *cache;
}

const UCollator* CollatorFor(const LocaleData& locale)
{
    // Entries live until the end of the process, so the last one a thread used can be kept.
    thread_local uint32_t lastLcid = 0;
    thread_local const UCollator* last = nullptr;
    if (last && lastLcid == locale.Lcid) return last;
    last = Collators().Get(locale);
    lastLcid = locale.Lcid;
    return last;
}

// The canonical decomposition (NFD) of the text.
icu::UnicodeString Decomposed(std::u16string_view text)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) nls::RaiseError(NLS_ERROR_INVALID_PARAMETER);
    icu::UnicodeString decomposed = nfd->normalize(
        icu::UnicodeString(false, reinterpret_cast<const UChar*>(text.data()), int32_t(text.size())), status);
    if (U_FAILURE(status)) nls::RaiseError(NLS_ERROR_INVALID_PARAMETER);
    return decomposed;
}

} // namespace

namespace nls
{

namespace
{

// Combining marks that the root collation weighs as accents only (no primary weight): the marks
// NORM_IGNORENONSPACE drops.
const icu::UnicodeSet& AccentMarks()
{
    static const icu::UnicodeSet set = []
    {
        icu::UnicodeSet marks;
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeSet mn(u"[:Mn:]", status);
        UCollator* root = ucol_open("", &status);
        if (U_FAILURE(status)) return marks;
        ucol_setStrength(root, UCOL_PRIMARY);
        for (int32_t r = 0; r < mn.getRangeCount(); ++r)
            for (UChar32 c = mn.getRangeStart(r); c <= mn.getRangeEnd(r); ++c)
            {
                UChar probe[3] = {u'a'};
                int32_t n = 1;
                U16_APPEND_UNSAFE(probe, n, c);
                if (ucol_strcoll(root, probe, 1, probe, n) == UCOL_EQUAL) marks.add(c);
            }
        ucol_close(root);
        marks.freeze();
        return marks;
    }();
    return set;
}

bool IsSymbol(UChar32 c)
{
    return (U_GET_GC_MASK(c) & (U_GC_P_MASK | U_GC_S_MASK | U_GC_Z_MASK | U_GC_CC_MASK)) != 0;
}

} // namespace

std::u16string DropSymbols(std::u16string_view text)
{
    std::u16string kept;
    kept.reserve(text.size());
    for (size_t i = 0; i < text.size();)
    {
        const size_t start = i;
        UChar32 c;
        U16_NEXT(text.data(), i, text.size(), c);
        if (!IsSymbol(c)) kept.append(text.substr(start, i - start));
    }
    return kept;
}

std::u16string DropAccents(std::u16string_view text, bool turkic)
{
    const icu::UnicodeString decomposed = Decomposed(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) nls::RaiseError(NLS_ERROR_INVALID_PARAMETER);
    icu::UnicodeString kept;
    const icu::UnicodeSet& marks = AccentMarks();
    // Whether a dot above here would still sit on an I: marks of other combining classes than the
    // dot's may come between, as for Turkish lowercasing, which makes such an I an i.
    bool onI = false;
    for (int32_t i = 0; i < decomposed.length();)
    {
        UChar32 c = decomposed.char32At(i);
        if (turkic && c == 0x307 && onI)
            kept.append(c);
        else if (!marks.contains(c))
            kept.append(c);
        if (turkic)
        {
            const uint8_t combining = u_getCombiningClass(c);
            onI = c == u'I' || (onI && combining != 0 && combining != 230);
        }
        i += U16_LENGTH(c);
    }
    icu::UnicodeString composed = nfc->normalize(kept, status);
    if (U_FAILURE(status)) nls::RaiseError(NLS_ERROR_INVALID_PARAMETER);
    return std::u16string(reinterpret_cast<const char16_t*>(composed.getBuffer()), size_t(composed.length()));
}

} // namespace nls

namespace
{

// Characters that word sort leaves out of the main comparison.
constexpr char16_t kWordSortSpecials[] = {u'\'', u'-', u'\u2010', u'\u2011', u'\uFE63', u'\uFF07', u'\uFF0D'};

int SpecialIndex(char16_t c)
{
    // Most characters lie outside every range the specials are in.
    if (c < 0x2010 ? c != u'\'' && c != u'-' : c > 0x2011 && c < 0xFE63) return -1;
    for (size_t i = 0; i < std::size(kWordSortSpecials); ++i)
        if (kWordSortSpecials[i] == c) return int(i);
    return -1;
}

// Extra levels are bytes of 2 and above, so that 0 ends a key and 1 separates levels.
void AppendPosition(std::string& out, size_t position)
{
    const size_t p = std::min<size_t>(position, (size_t(1) << 21) - 1);
    out += char(2 + ((p >> 14) & 0x7F));
    out += char(2 + ((p >> 7) & 0x7F));
    out += char(2 + (p & 0x7F));
}

std::u16string FoldCase(std::u16string_view text, bool turkic)
{
    std::u16string lowered;
    if (turkic)
    {
        // The Turkic folding maps I to ı whatever follows; I with a combining dot above is İ, though,
        // and must fold to i as İ does. Turkish lowercasing knows that, on the decomposed text so that
        // every spelling of the same text folds alike.
        const icu::UnicodeString decomposed = Decomposed(text);
        lowered = nls::IcuString(
            size_t(decomposed.length()), [&](UChar* dst, int32_t capacity, UErrorCode* s)
            { return u_strToLower(dst, capacity, decomposed.getBuffer(), decomposed.length(), "tr", s); });
        text = lowered;
    }
    return nls::IcuString(text.size(),
                          [&](UChar* dst, int32_t capacity, UErrorCode* status)
                          {
                              return u_strFoldCase(
                                  dst, capacity, reinterpret_cast<const UChar*>(text.data()),
                                  int32_t(text.size()),
                                  turkic ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT, status);
                          });
}

// The text as the collator sees it under the flags, and the levels ICU cannot express, appended
// after its key: the positions of width variants (when width counts) and, in word sort, the hyphens
// and apostrophes taken out of the text.
class Prepared
{
  public:
    Prepared(std::u16string_view text, uint32_t flags, const LocaleData& locale) : fFlags(flags), fView(text)
    {
        if (flags & NORM_IGNOREWIDTH) Replace(nls::FoldWidth(fView));
        if (flags & NORM_IGNOREKANATYPE) Replace(nls::KatakanaToHiragana(fView));
        if (flags & NORM_IGNORECASE) Replace(FoldCase(fView, nls::IsTurkic(locale)));
        if (flags & NORM_IGNORENONSPACE) Replace(nls::DropAccents(fView, nls::IsTurkic(locale)));
        if (flags & NORM_IGNORESYMBOLS)
            Replace(nls::DropSymbols(fView));
        else if (!(flags & SORT_STRINGSORT))
        {
            size_t i = 0;
            while (i < fView.size() && SpecialIndex(fView[i]) < 0)
                ++i;
            if (i < fView.size())
            {
                std::u16string kept(fView.substr(0, i));
                for (; i < fView.size(); ++i)
                {
                    int special = SpecialIndex(fView[i]);
                    if (special < 0)
                        kept += fView[i];
                    else
                    {
                        AppendPosition(fSpecials, i);
                        fSpecials += char(2 + special);
                    }
                }
                Replace(std::move(kept));
            }
        }
    }

    const UChar* Data() const { return reinterpret_cast<const UChar*>(fView.data()); }
    int32_t Length() const { return int32_t(fView.size()); }

    // The bytes after the collator's key: width level, separator, word-sort level.
    std::string ExtraLevels() const
    {
        std::string out;
        if (!(fFlags & NORM_IGNOREWIDTH))
        {
            size_t position = 0;
            for (size_t i = 0; i < fView.size(); ++position)
            {
                UChar32 c;
                U16_NEXT(fView.data(), i, fView.size(), c);
                if (int variant = nls::WidthVariant(c))
                {
                    AppendPosition(out, position);
                    out += char(2 + variant);
                }
            }
        }
        out += '\x01';
        out += fSpecials;
        return out;
    }

  private:
    void Replace(std::u16string text)
    {
        fStorage = std::move(text);
        fView = fStorage;
    }

    uint32_t fFlags;
    std::u16string_view fView;
    std::u16string fStorage;
    std::string fSpecials;
};

int Sign(int v)
{
    return (v > 0) - (v < 0);
}

int CompareBytes(std::string_view a, std::string_view b)
{
    const size_t n = std::min(a.size(), b.size());
    int r = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (r != 0) return Sign(r);
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

std::u16string_view CheckedView(const char16_t* text, int length)
{
    if (length < 0) return text ? std::u16string_view(text) : std::u16string_view();
    if (!text && length > 0) nls::RaiseError(NLS_ERROR_INVALID_PARAMETER);
    return std::u16string_view(text, size_t(length));
}

std::string_view CheckedView(const char* text, int length)
{
    if (length < 0) return text ? std::string_view(text) : std::string_view();
    if (!text && length > 0) nls::RaiseError(NLS_ERROR_INVALID_PARAMETER);
    return std::string_view(text, size_t(length));
}

} // namespace

namespace
{

int CompareIn(const LocaleData& locale, uint32_t flags, std::u16string_view a, std::u16string_view b)
{
    const UCollator* collator = CollatorFor(locale);
    Prepared pa(a, flags, locale);
    Prepared pb(b, flags, locale);
    UCollationResult r = ucol_strcoll(collator, pa.Data(), pa.Length(), pb.Data(), pb.Length());
    if (r != UCOL_EQUAL) return r == UCOL_LESS ? -1 : 1;
    return CompareBytes(pa.ExtraLevels(), pb.ExtraLevels());
}

// An 8-bit text in UTF-16: in the caller's buffer when it fits (keys and names nearly always do), so
// a compare allocates nothing; else in a string of its own.
class WideText
{
  public:
    WideText(std::string_view text, uint32_t codePage)
    {
        const int n = text.empty() ? 0
                                   : MultiByteToWide(codePage, text.data(), int(text.size()), fBuffer,
                                                     int(std::size(fBuffer)));
        if (n > 0 || text.empty())
            fView = std::u16string_view(fBuffer, size_t(n));
        else
        {
            fStorage = AnsiToUnicode(text, codePage);
            fView = fStorage;
        }
    }
    std::u16string_view View() const { return fView; }

  private:
    char16_t fBuffer[256];
    std::u16string fStorage;
    std::u16string_view fView;
};

} // namespace

int CompareText(uint32_t lcid, uint32_t flags, std::u16string_view a, std::u16string_view b)
{
    CheckCompareFlags(flags);
    return CompareIn(nls::RequireLocale(lcid), flags, a, b);
}

int CompareTextA(uint32_t lcid, uint32_t flags, std::string_view a, std::string_view b)
{
    CheckCompareFlags(flags, LOCALE_USE_CP_ACP);
    const LocaleData& locale = nls::RequireLocale(lcid);
    // The same bytes are the same text, under every flag.
    if (a == b) return 0;
    const uint32_t cp = nls::EightBitCodePage(locale, flags);
    const WideText wa(a, cp), wb(b, cp);
    return CompareIn(locale, flags & ~LOCALE_USE_CP_ACP, wa.View(), wb.View());
}

int CompareStringW(uint32_t lcid, uint32_t flags, const char16_t* a, int lenA, const char16_t* b, int lenB)
{
    return CompareText(lcid, flags, CheckedView(a, lenA), CheckedView(b, lenB)) + 2;
}

int CompareStringA(uint32_t lcid, uint32_t flags, const char* a, int lenA, const char* b, int lenB)
{
    return CompareTextA(lcid, flags, CheckedView(a, lenA), CheckedView(b, lenB)) + 2;
}

std::vector<uint8_t> SortKey(uint32_t lcid, uint32_t flags, std::u16string_view text)
{
    CheckCompareFlags(flags);
    const LocaleData& locale = nls::RequireLocale(lcid);
    const UCollator* collator = CollatorFor(locale);
    Prepared p(text, flags, locale);
    std::vector<uint8_t> key(size_t(p.Length()) * 4 + 32);
    int32_t n = ucol_getSortKey(collator, p.Data(), p.Length(), key.data(), int32_t(key.size()));
    if (n > int32_t(key.size()))
    {
        key.resize(size_t(n));
        n = ucol_getSortKey(collator, p.Data(), p.Length(), key.data(), int32_t(key.size()));
    }
    if (n <= 0) nls::RaiseError(NLS_ERROR_INVALID_PARAMETER);
    key.resize(size_t(n - 1)); // without ICU's terminating 0
    const std::string extra = p.ExtraLevels();
    key.push_back(1);
    key.insert(key.end(), extra.begin(), extra.end());
    key.push_back(0);
    return key;
}

int CompareSortKeys(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    return CompareBytes(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

int LocaleStringListCompare(std::u16string_view a, std::u16string_view b, bool caseSensitive)
{
    return CompareText(LOCALE_USER_DEFAULT, caseSensitive ? 0 : NORM_IGNORECASE, a, b);
}

int CompareOrdinal(std::u16string_view a, std::u16string_view b, bool ignoreCase)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size())
    {
        UChar32 ca, cb;
        U16_NEXT(a.data(), i, a.size(), ca);
        U16_NEXT(b.data(), j, b.size(), cb);
        if (ignoreCase)
        {
            ca = u_toupper(ca);
            cb = u_toupper(cb);
        }
        if (ca != cb)
        {
            // Code-unit order: a supplementary character ranks by its lead surrogate.
            const uint32_t ua = ca > 0xFFFF ? U16_LEAD(ca) : uint32_t(ca);
            const uint32_t ub = cb > 0xFFFF ? U16_LEAD(cb) : uint32_t(cb);
            if (ua != ub) return ua < ub ? -1 : 1;
            return ca < cb ? -1 : 1;
        }
    }
    const size_t ra = a.size() - i, rb = b.size() - j;
    return ra < rb ? -1 : ra > rb ? 1 : 0;
}

NlsVersionInfoEx MakeNlsVersionInfo(const uint8_t collatorVersion[4], const uint8_t ucaVersion[4],
                                    uint32_t lcid)
{
    NlsVersionInfoEx info;
    info.dwNLSVersion = uint32_t(collatorVersion[0]) << 24 | uint32_t(collatorVersion[1]) << 16 |
                        uint32_t(collatorVersion[2]) << 8 | collatorVersion[3];
    info.dwDefinedVersion = 0x514D0000u | uint32_t(ucaVersion[0]) << 8 | ucaVersion[1];
    info.dwEffectiveId = lcid;
    const uint8_t guid[16] = {'Q',
                              'M',
                              'I',
                              'C',
                              'U',
                              0,
                              0,
                              0,
                              collatorVersion[0],
                              collatorVersion[1],
                              collatorVersion[2],
                              collatorVersion[3],
                              ucaVersion[0],
                              ucaVersion[1],
                              ucaVersion[2],
                              ucaVersion[3]};
    std::memcpy(&info.guidCustomVersion, guid, sizeof guid);
    return info;
}

bool GetNLSVersion(uint32_t function, uint32_t lcid, NlsVersionInfoEx* info)
{
    if (function != COMPARE_STRING || !info) return false;
    const uint32_t size = info->dwNLSVersionInfoSize;
    if (size != sizeof(NlsVersionInfoEx) && size != NLS_VERSION_INFO_SHORT_SIZE) return false;
    const LocaleData* locale = FindLocale(lcid);
    if (!locale) return false;
    UVersionInfo collatorVersion, ucaVersion;
    const UCollator* collator = nullptr;
    try
    {
        collator = CollatorFor(*locale);
    }
    catch (const EOSError&)
    {
        return false;
    }
    ucol_getVersion(collator, collatorVersion);
    ucol_getUCAVersion(collator, ucaVersion);
    NlsVersionInfoEx record = MakeNlsVersionInfo(collatorVersion, ucaVersion, locale->Lcid);
    record.dwNLSVersionInfoSize = size;
    std::memcpy(info, &record, size);
    return true;
}

} // namespace qm
