/*
 * Turns a record field into its part of a composite index key and compares such parts. Facts
 * gathered from a descriptor or a bare field go to an engine's constructor, which settles type,
 * locale, code pages and direction once and keeps the result as plain function pointers; later
 * calls just jump through them. Named engines swap in another build routine after the base
 * constructor has run and leave the comparison alone. A locked registry maps engine names to
 * factories, and counted start and stop calls add and remove the standard ones.
 */
#include "dictionary/qmsdKeyFieldEngineBase.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdNativeVariantConverter.h"
#include "dictionary/qmsdRecordLayout.h"
#include "foundation/qmllSync.h"
#include "foundation/qmllUtils.h"
#include "platform/Bcd.h"
#include "platform/Exceptions.h"
#include "platform/CodePages.h"
#include "platform/Guid.h"
#include "platform/Nls.h"
#include "platform/StringList.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <cstring>
#include <mutex>
#include <vector>

namespace qm
{

namespace
{

using E = TqmCompositeKeyFieldEngine;

// No mapping for a character in the target code page.
constexpr int64_t kNoUnicodeTranslation = 1113;

// Copies the bytes out instead of dereferencing a cast pointer: a key part can begin at an odd
// address, where a direct read would be undefined behaviour.
template <typename T> T Load(const void* p)
{
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// Works by comparison and not by subtraction, so extreme values cannot overflow and unsigned types
// order correctly.
template <typename T> int8_t Sign(T a, T b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Folds the 26 ASCII letters only; bytes from 0x80 up stay as they are, whatever the code page.
// 'a' (97) becomes 'A' (65).
inline uint8_t FoldA(uint8_t c)
{
    return c >= 'a' && c <= 'z' ? uint8_t(c - 32) : c;
}

inline char16_t FoldW(char16_t c)
{
    return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c;
}

// The locale answer moved to -1/0/1; anything else is a failed collation and raises.
int8_t FromCstr(int r)
{
    if (r < CSTR_LESS_THAN || r > CSTR_GREATER_THAN)
        throw EqmCompositeKeyFieldEngineException(u"Locale comparison failed");
    return int8_t(r - 2);
}

// The limit is tested before the cast, because a negative one would turn into a huge size_t. Text
// without a terminator gives aMax.
size_t BoundedLenA(const void* p, int32_t aMax)
{
    return aMax <= 0 ? 0 : strnlen(static_cast<const char*>(p), size_t(aMax));
}

// Wide text in keys need not be aligned (key fields follow a null bitmap and each other): read it
// unit by unit.
char16_t WideAt(const void* p, size_t aIndex)
{
    return Load<char16_t>(static_cast<const uint8_t*>(p) + aIndex * 2);
}

// Counts 16-bit units, not bytes, so callers multiply by 2 for memcpy and memcmp. Without a
// terminator the answer is aMax.
size_t BoundedLenW(const void* p, int32_t aMax)
{
    size_t n = 0;
    while (int32_t(n) < aMax && WideAt(p, n) != 0)
        ++n;
    return n;
}

// The wide text of a key as an aligned string of n units.
std::u16string WideCopy(const void* p, size_t n)
{
    std::u16string s(n, u'\0');
    std::memcpy(s.data(), p, n * 2);
    return s;
}

} // namespace

// Static compare and build routines; a friend so that they read the engine's settings.
struct TqmCkfeAccess
{
    template <typename T> static int8_t Int(const E&, const void* a, const void* b)
    {
        return Sign(Load<T>(a), Load<T>(b));
    }

    // Unsigned numbers in the order Int<T> and Float<T> compare.
    // The value in the high bytes: the low ones, all alike, cost a radix sort no pass.
    template <typename T> static uint64_t IntPrefix(const void* a)
    {
        using U = std::make_unsigned_t<T>;
        // Flipping the sign bit makes unsigned order match signed order. For int8_t, -1 is 0xFF
        // and becomes 0x7F, 0 becomes 0x80 and 1 becomes 0x81; the shift by 56 then moves the byte
        // to the top.
        U v = U(Load<T>(a));
        if constexpr (std::is_signed_v<T>) v ^= U(U(1) << (8 * sizeof(T) - 1));
        return uint64_t(v) << (64 - 8 * sizeof(T));
    }

    // Maps a float to an unsigned number of the same order. Widening to double is exact, so single
    // and double share the code. NaN takes the highest value, above +infinity at
    // 0xFFF0000000000000, which agrees with FloatOrder.
    template <typename T> static uint64_t FloatPrefix(const void* a)
    {
        const double v = double(Load<T>(a));
        if (std::isnan(v)) return UINT64_MAX;
        // -0 equals +0.
        const double d = v == 0 ? 0.0 : v;
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        // Negative values have all bits inverted, as a larger magnitude must sort lower; the
        // others get the top bit set to land above them. So -1.0 (0xBFF0000000000000) gives
        // 0x400FFFFFFFFFFFFF and 1.0 gives 0xBFF0000000000000.
        return bits >> 63 ? ~bits : bits | (uint64_t(1) << 63);
    }

    // Both bytes are reduced to zero or non-zero first, so 1 and 255 are the same true.
    static int8_t Bool(const E&, const void* a, const void* b)
    {
        return Sign<int>(*static_cast<const uint8_t*>(a) != 0, *static_cast<const uint8_t*>(b) != 0);
    }

    // One place for NaN in every width: after +infinity, all NaNs equal.
    template <typename T> static int8_t FloatOrder(T x, T y)
    {
        const bool nx = std::isnan(x), ny = std::isnan(y);
        if (nx || ny) return nx == ny ? 0 : (nx ? 1 : -1);
        return Sign(x, y);
    }

    template <typename T> static int8_t Float(const E&, const void* a, const void* b)
    {
        return FloatOrder(Load<T>(a), Load<T>(b));
    }

    // Copies ten bytes, not sizeof(long double): the type is padded to 12 or 16 bytes on common
    // x86 ABIs, and a full read would run past the key part.
    static int8_t Extended(const E&, const void* a, const void* b)
    {
        long double x = 0, y = 0;
        std::memcpy(&x, a, 10);
        std::memcpy(&y, b, 10);
        return FloatOrder(x, y);
    }

    static int8_t FmtBcd(const E& e, const void* a, const void* b)
    {
        // A field holds only the leading bytes of a packed decimal, as many as its precision needs.
        const size_t n = std::min(size_t(e.ckfeKeyLength), sizeof(TBcd));
        // Both start zeroed, so the bytes beyond the n copied ones count as zero in the
        // comparison.
        TBcd x{}, y{};
        std::memcpy(&x, a, n);
        std::memcpy(&y, b, n);
        const int r = BcdCompare(x, y);
        return int8_t(r < 0 ? -1 : (r > 0 ? 1 : 0));
    }

    static int8_t Bytes(const E& e, const void* a, const void* b)
    {
        const int r = std::memcmp(a, b, size_t(e.ckfeKeyLength));
        return int8_t(r < 0 ? -1 : (r > 0 ? 1 : 0));
    }

    // aLen counts bytes here. It is clamped to the key part, so a zero or negative length compares
    // nothing and answers equal. Unlike the text forms, this one does not look for the marker
    // lengths that Resolve handles.
    static int8_t BytesPartial(const E& e, const void* a, const void* b, int32_t aLen)
    {
        const int32_t n = std::clamp(aLen, 0, e.ckfeKeyLength);
        const int r = std::memcmp(a, b, size_t(n));
        return int8_t(r < 0 ? -1 : (r > 0 ? 1 : 0));
    }

    // Orders GUIDs by their text form. The locale is fixed here and the flags are 0, so neither
    // the engine's locale nor its case setting has a say.
    static int8_t GuidText(const E&, const void* a, const void* b)
    {
        const std::u16string x = GuidToString(GuidFromBytes(static_cast<const uint8_t*>(a)));
        const std::u16string y = GuidToString(GuidFromBytes(static_cast<const uint8_t*>(b)));
        return FromCstr(CompareStringW(2048, 0, x.data(), int(x.size()), y.data(), int(y.size())));
    }

    // --- single characters
    static int8_t CharOrder(const E& e, const void* a, const void* b)
    {
        uint8_t x = *static_cast<const uint8_t*>(a), y = *static_cast<const uint8_t*>(b);
        if (e.ckfeIgnoreCase) x = FoldA(x), y = FoldA(y);
        return Sign(x, y);
    }

    // No folding here: the constructor has put the ignore-case bit into ckfeCompareFlags, and the
    // collation applies it.
    static int8_t CharLocale(const E& e, const void* a, const void* b)
    {
        return FromCstr(CompareStringA(e.ckfeLocale, e.ckfeCompareFlags, static_cast<const char*>(a), 1,
                                       static_cast<const char*>(b), 1));
    }

    static int8_t WideCharOrder(const E& e, const void* a, const void* b)
    {
        char16_t x = Load<char16_t>(a), y = Load<char16_t>(b);
        if (e.ckfeIgnoreCase) x = FoldW(x), y = FoldW(y);
        return Sign(x, y);
    }

    static int8_t WideCharLocale(const E& e, const void* a, const void* b)
    {
        // The local copies give CompareStringW aligned characters; the key bytes themselves may
        // not be.
        const char16_t x = Load<char16_t>(a), y = Load<char16_t>(b);
        return FromCstr(CompareStringW(e.ckfeLocale, e.ckfeCompareFlags, &x, 1, &y, 1));
    }

    // --- texts; each compare takes the character limit n.
    static int32_t ShortCap(const E& e) { return std::max(e.ckfeKeyLength - 1, 0); }
    // One byte is kept for the terminator, so a key part of 11 bytes holds at most 10 characters.
    static int32_t NullCap(const E& e) { return std::max(e.ckfeKeyLength - 1, 0); }
    // The limit is in characters: 22 bytes are 11 units, less one for the terminator, which leaves
    // 10.
    static int32_t WideCap(const E& e) { return std::max(e.ckfeKeyLength / 2 - 1, 0); }

    // The length byte is capped by the room in the key part, so a value too large for it cannot
    // lead a compare past its end.
    static size_t ShortLen(const E& e, const void* p)
    {
        return std::min<size_t>(*static_cast<const uint8_t*>(p), size_t(ShortCap(e)));
    }

    // n must not be negative, since it is cast to size_t; Resolve and the capacity functions see
    // to that. Equal beginnings are decided by length, so "AB" comes before "ABC".
    static int8_t ShortOrderN(const E& e, const void* a, const void* b, int32_t n)
    {
        const uint8_t* x = static_cast<const uint8_t*>(a);
        const uint8_t* y = static_cast<const uint8_t*>(b);
        const size_t lx = std::min<size_t>(ShortLen(e, a), size_t(n)),
                     ly = std::min<size_t>(ShortLen(e, b), size_t(n));
        const size_t common = std::min(lx, ly);
        // Byte 0 is the length, so the text runs from index 1 up to and including the common
        // length.
        for (size_t i = 1; i <= common; ++i)
        {
            uint8_t cx = x[i], cy = y[i];
            if (e.ckfeIgnoreCase) cx = FoldA(cx), cy = FoldA(cy);
            if (cx != cy) return cx < cy ? -1 : 1;
        }
        return Sign(lx, ly);
    }

    static int8_t ShortLocaleN(const E& e, const void* a, const void* b, int32_t n)
    {
        const int lx = int(std::min<size_t>(ShortLen(e, a), size_t(n))),
                  ly = int(std::min<size_t>(ShortLen(e, b), size_t(n)));
        // Identical bytes need no collation. This also settles two empty texts without calling it.
        if (lx == ly &&
            std::memcmp(static_cast<const char*>(a) + 1, static_cast<const char*>(b) + 1, size_t(lx)) == 0)
            return 0;
        return FromCstr(CompareStringA(e.ckfeLocale, e.ckfeCompareFlags, static_cast<const char*>(a) + 1, lx,
                                       static_cast<const char*>(b) + 1, ly));
    }

    static int8_t NullOrderN(const E& e, const void* a, const void* b, int32_t n)
    {
        const uint8_t* x = static_cast<const uint8_t*>(a);
        const uint8_t* y = static_cast<const uint8_t*>(b);
        for (int32_t i = 0; i < n; ++i)
        {
            uint8_t cx = x[i], cy = y[i];
            if (e.ckfeIgnoreCase) cx = FoldA(cx), cy = FoldA(cy);
            if (cx != cy) return cx < cy ? -1 : 1;
            // Both characters are equal at this point, so a zero means both texts ended together.
            // If just one had ended, its zero would already have sorted it lower in the line
            // above.
            if (cx == 0) return 0;
        }
        return 0;
    }

    static int8_t NullLocaleN(const E& e, const void* a, const void* b, int32_t n)
    {
        const size_t lx = BoundedLenA(a, n), ly = BoundedLenA(b, n);
        if (lx == ly && std::memcmp(a, b, lx) == 0) return 0;
        return FromCstr(CompareStringA(e.ckfeLocale, e.ckfeCompareFlags, static_cast<const char*>(a), int(lx),
                                       static_cast<const char*>(b), int(ly)));
    }

    // Orders by UTF-16 code unit, not by code point: U+1F600 begins with the unit 0xD83D and
    // therefore sorts before U+FF21.
    static int8_t WideOrderN(const E& e, const void* a, const void* b, int32_t n)
    {
        for (int32_t i = 0; i < n; ++i)
        {
            char16_t cx = WideAt(a, size_t(i)), cy = WideAt(b, size_t(i));
            if (e.ckfeIgnoreCase) cx = FoldW(cx), cy = FoldW(cy);
            if (cx != cy) return cx < cy ? -1 : 1;
            if (cx == 0) return 0;
        }
        return 0;
    }

    static int8_t WideLocaleN(const E& e, const void* a, const void* b, int32_t n)
    {
        // The same code units compare equal under every collation: a key inside a range's bounds, or
        // equal to its probe, is then told without the collation.
        const size_t lx = BoundedLenW(a, n), ly = BoundedLenW(b, n);
        if (lx == ly && std::memcmp(a, b, lx * 2) == 0) return 0;
        // The collation gets aligned copies cut to their lengths, since the key bytes may be
        // unaligned and may go on beyond the limit n.
        const std::u16string x = WideCopy(a, lx), y = WideCopy(b, ly);
        return FromCstr(CompareStringW(e.ckfeLocale, e.ckfeCompareFlags, x.data(), int(x.size()), y.data(),
                                       int(y.size())));
    }

    // Whole-key forms.
    template <int8_t (*F)(const E&, const void*, const void*, int32_t), int32_t (*Cap)(const E&)>
    static int8_t Whole(const E& e, const void* a, const void* b)
    {
        // The full capacity serves as the limit, so whole and partial comparisons of the common
        // text types run the same routine and cannot drift apart.
        return F(e, a, b, Cap(e));
    }

    // Text length of a key part, for the partial lengths taken from the keys.
    static int32_t TextLen(const E& e, const void* p)
    {
        // Answers in characters without the length byte or the terminator. The default branch is
        // the wide string: Partial is instantiated for the three string types alone.
        switch (e.ckfeFieldType)
        {
        case qmtShortString:
            return int32_t(ShortLen(e, p));
        case qmtNullString:
            return int32_t(BoundedLenA(p, NullCap(e)));
        default:
            return int32_t(BoundedLenW(p, WideCap(e)));
        }
    }

    // The markers are tested before the clamp, so they are recognised whatever their sign. Other
    // negative lengths become 0, which makes any two texts equal.
    static int32_t Resolve(const E& e, const void* a, const void* b, int32_t aLen)
    {
        if (aLen == qmPartialLenKey1) return TextLen(e, a);
        if (aLen == qmPartialLenKey2) return TextLen(e, b);
        return std::max(aLen, 0);
    }

    template <int8_t (*F)(const E&, const void*, const void*, int32_t), int32_t (*Cap)(const E&)>
    static int8_t Partial(const E& e, const void* a, const void* b, int32_t aLen)
    {
        // A prefix search works through the marker: with "AB" as the first key, "ABCD" as the
        // second and qmPartialLenKey1, the limit is 2 and the answer is 0. A limit beyond the
        // key's capacity falls back to that capacity.
        return F(e, a, b, std::min(Resolve(e, a, b, aLen), Cap(e)));
    }

    // An 8-bit key part in an MBCS compare code page, as UTF-16.
    static std::u16string Widen(const E& e, const char* p, size_t aLen, const char16_t* aAction)
    {
        std::u16string w;
        // An empty part has to leave early, because a size of 0 from the measuring call below is
        // treated as a failure.
        if (aLen == 0) return w;
        const int need = MultiByteToWide(e.ckfeCompareCodepage, p, int(aLen), nullptr, 0);
        if (need <= 0) qmRaiseLastOSError(aAction, kNoUnicodeTranslation);
        w.resize(size_t(need));
        if (MultiByteToWide(e.ckfeCompareCodepage, p, int(aLen), w.data(), need) != need)
            qmRaiseLastOSError(aAction, kNoUnicodeTranslation);
        return w;
    }

    // Used where characters can take more than one byte. The limit counts UTF-16 units after
    // widening, not bytes: three double-byte characters fill six bytes, and a limit of 2 keeps two
    // whole characters, where a byte limit would keep one.
    template <bool Short, bool Desc>
    static int8_t PartialMbcs(const E& e, const void* a, const void* b, int32_t aLen)
    {
        const char16_t* action = Short
                                     ? (Desc ? u"DescendShortAnsiStrPartialCompareKeyMBCS/MultiByteToWideChar"
                                             : u"ShortAnsiStrPartialCompareKeyMBCS/MultiByteToWideChar")
                                     : (Desc ? u"DescendNullAnsiStrPartialCompareKeyMBCS/MultiByteToWideChar"
                                             : u"NullAnsiStrPartialCompareKeyMBCS/MultiByteToWideChar");
        auto text = [&](const void* p)
        {
            const char* s = static_cast<const char*>(p);
            return Short ? Widen(e, s + 1, ShortLen(e, p), action)
                         : Widen(e, s, BoundedLenA(p, NullCap(e)), action);
        };
        std::u16string x = text(a), y = text(b);
        // The markers are resolved on the widened texts. TextLen would return the byte length,
        // which is too long for double-byte characters.
        size_t n = aLen == qmPartialLenKey1
                       ? x.size()
                       : (aLen == qmPartialLenKey2 ? y.size() : size_t(std::max(aLen, 0)));
        // The minimum matters, because resizing to a larger n would pad the text with zero
        // characters and change the collation.
        x.resize(std::min(n, x.size()));
        y.resize(std::min(n, y.size()));
        const int8_t r = FromCstr(CompareStringW(e.ckfeLocale, e.ckfeCompareFlags, x.data(), int(x.size()),
                                                 y.data(), int(y.size())));
        return Desc ? int8_t(-r) : r;
    }

    // Negation is enough and cannot overflow, as the compare routines answer -1, 0 or 1.
    template <int8_t (*F)(const E&, const void*, const void*)>
    static int8_t Descend(const E& e, const void* a, const void* b)
    {
        return int8_t(-F(e, a, b));
    }

    // The result is negated and the operands keep their places. Swapping them would make
    // qmPartialLenKey1 and qmPartialLenKey2 take the length from the wrong key.
    template <int8_t (*F)(const E&, const void*, const void*, int32_t)>
    static int8_t DescendPartial(const E& e, const void* a, const void* b, int32_t n)
    {
        return int8_t(-F(e, a, b, n));
    }

    // --- key building
    static void CopyBuild(const E& e, const void* aField, void* aKey)
    {
        // Copies no more than the shorter of field and key. A longer key part gets a zeroed tail,
        // so equal fields give equal key bytes whatever the buffer held before.
        std::memcpy(aKey, aField, size_t(e.ckfeBuildKeyLength));
        if (e.ckfeKeyLength > e.ckfeBuildKeyLength)
            std::memset(static_cast<uint8_t*>(aKey) + e.ckfeBuildKeyLength, 0,
                        size_t(e.ckfeKeyLength - e.ckfeBuildKeyLength));
    }

    static void ShortCopyBuild(const E& e, const void* aField, void* aKey)
    {
        const uint8_t* f = static_cast<const uint8_t*>(aField);
        uint8_t* k = static_cast<uint8_t*>(aKey);
        std::memset(k, 0, size_t(e.ckfeKeyLength));
        // The stored length is held to the field first and to the key next. With a field of 21
        // bytes, a length byte of 20 and a build length of 6, l is 5.
        const int32_t stored = std::min<int32_t>(f[0], e.ckfeFieldLength - 1);
        const int32_t l = std::clamp(std::min(stored, e.ckfeBuildKeyLength - 1), 0, 255);
        k[0] = uint8_t(l);
        std::memcpy(k + 1, f + 1, size_t(l));
    }

    static void NullCopyBuild(const E& e, const void* aField, void* aKey)
    {
        CopyBuild(e, aField, aKey);
        // A field filled to its last byte has no terminator within the copied part, so the last
        // built byte is forced to zero. CopyBuild has already cleared what follows.
        if (e.ckfeBuildKeyLength > 0) static_cast<uint8_t*>(aKey)[e.ckfeBuildKeyLength - 1] = 0;
    }

    static void WideCopyBuild(const E& e, const void* aField, void* aKey)
    {
        // The count includes the terminator: a build length of 12 bytes copies 6 units, and the
        // sixth is then overwritten with zero, which leaves 5 characters of text.
        const int32_t chars = e.ckfeBuildKeyLength / 2;
        std::memset(aKey, 0, size_t(e.ckfeKeyLength));
        std::memcpy(aKey, aField, size_t(chars) * 2);
        if (chars > 0) std::memset(static_cast<uint8_t*>(aKey) + (chars - 1) * 2, 0, 2);
    }

    // The text in aTarget, cut at a character boundary to at most aMaxBytes bytes.
    static std::string Narrow(const std::u16string& w, uint32_t aTarget, int32_t aMaxBytes,
                              const char16_t* aAction)
    {
        // Cut by length rather than by resizing: the text itself never changes.
        for (size_t len = w.size();;)
        {
            // Reached for empty text, and also when not even the first character fits; the key
            // text is then empty.
            if (len == 0) return {};
            // Characters differ in byte length in the target code page, so the fit is measured on
            // each round and the text shortened by one character until it holds.
            const int need = WideToMultiByte(aTarget, w.data(), int(len), nullptr, 0);
            if (need <= 0) qmRaiseLastOSError(aAction, kNoUnicodeTranslation);
            if (need <= aMaxBytes)
            {
                std::string s(size_t(need), '\0');
                if (WideToMultiByte(aTarget, w.data(), int(len), s.data(), need) != need)
                    qmRaiseLastOSError(aAction, kNoUnicodeTranslation);
                return s;
            }
            size_t cut = len - 1;
            // A surrogate pair goes as a whole. For "A" followed by a pair, len is 3 and cut is 2,
            // between the halves; moving it to 1 leaves "A" and not a lone half that fails to
            // convert.
            if (cut > 0 && w[cut] >= 0xDC00 && w[cut] <= 0xDFFF && w[cut - 1] >= 0xD800 &&
                w[cut - 1] <= 0xDBFF)
                --cut;
            len = cut;
        }
    }

    // Converts stored text to UTF-16 so that callers can cut it by characters. aMax caps the
    // result, and the empty text leaves before the measuring call, whose 0 would raise.
    static std::u16string WidenStored(uint32_t aCp, const char* s, size_t aLen, size_t aMax,
                                      const char16_t* aAction)
    {
        if (aLen == 0) return {};
        const int need = MultiByteToWide(aCp, s, int(aLen), nullptr, 0);
        if (need <= 0) qmRaiseLastOSError(aAction, kNoUnicodeTranslation);
        std::u16string w(size_t(need), u'\0');
        if (MultiByteToWide(aCp, s, int(aLen), w.data(), need) != need)
            qmRaiseLastOSError(aAction, kNoUnicodeTranslation);
        if (w.size() > aMax) w.resize(aMax);
        return w;
    }

    // Goes from the storage code page through UTF-16 to the target. Without a conversion the
    // target is the storage code page itself, and the detour serves to cut multi-byte text between
    // characters.
    static void ShortConvertBuild(const E& e, const void* aField, void* aKey)
    {
        const bool convert = e.ckfeConversion;
        const uint32_t target = convert ? e.ckfeCompareCodepage : e.ckfeStorageCodepage;
        const char16_t* a1 = convert ? u"ShortStrBuildKeyConvert/MultiByteToWideChar"
                                     : u"ShortStrBuildKeyTruncate/MultiByteToWideChar";
        const char16_t* a2 = convert ? u"ShortStrBuildKeyConvert/WideCharToMultiByte"
                                     : u"ShortStrBuildKeyTruncate/WideCharToMultiByte";
        const uint8_t* f = static_cast<const uint8_t*>(aField);
        const size_t stored = std::min<size_t>(f[0], size_t(std::max(e.ckfeFieldLength - 1, 0)));
        std::u16string w =
            WidenStored(e.ckfeStorageCodepage, reinterpret_cast<const char*>(f + 1), stored, 256, a1);
        // Two limits apply in turn: the key's character count here, and its byte room in Narrow.
        // The second can shorten the text further when characters take several bytes.
        if (w.size() > size_t(e.ckfeKeyChars)) w.resize(size_t(e.ckfeKeyChars));
        // One byte goes to the length, and that length cannot exceed 255.
        const std::string s = Narrow(std::move(w), target, std::min(e.ckfeKeyLength - 1, 255), a2);
        uint8_t* k = static_cast<uint8_t*>(aKey);
        std::memset(k, 0, size_t(e.ckfeKeyLength));
        k[0] = uint8_t(s.size());
        std::memcpy(k + 1, s.data(), s.size());
    }

    static void NullConvertBuild(const E& e, const void* aField, void* aKey)
    {
        const bool convert = e.ckfeConversion;
        const uint32_t target = convert ? e.ckfeCompareCodepage : e.ckfeStorageCodepage;
        const char16_t* a1 = convert ? u"NullStrBuildKeyConvert/MultiByteToWideChar"
                                     : u"NullStrBuildKeyTruncate/MultiByteToWideChar";
        const char16_t* a2 = convert ? u"NullStrBuildKeyConvert/WideCharToMultiByte"
                                     : u"NullStrBuildKeyTruncate/WideCharToMultiByte";
        std::memset(aKey, 0, size_t(e.ckfeKeyLength));
        // The field may be filled without a terminator, so the scan is bounded by the field
        // length.
        const size_t stored = BoundedLenA(aField, e.ckfeFieldLength);
        std::u16string w =
            WidenStored(e.ckfeStorageCodepage, static_cast<const char*>(aField), stored, 65536, a1);
        if (w.size() > size_t(e.ckfeKeyChars)) w.resize(size_t(e.ckfeKeyChars));
        // Narrowing to one byte less than the key leaves the last cleared byte in place as the
        // terminator.
        const std::string s = Narrow(std::move(w), target, e.ckfeKeyLength - 1, a2);
        std::memcpy(aKey, s.data(), s.size());
    }

    // --- named engines
    static void NumbersOnlyBuild(const E& e, const void* aField, void* aKey)
    {
        // Clearing the key part first provides the terminators and makes the unused tail the same
        // for equal digits.
        std::memset(aKey, 0, size_t(e.ckfeKeyLength));
        switch (e.ckfeFieldType)
        {
        case qmtShortString:
        {
            const uint8_t* f = static_cast<const uint8_t*>(aField);
            uint8_t* k = static_cast<uint8_t*>(aKey);
            const size_t len = std::min<size_t>(f[0], size_t(std::max(e.ckfeFieldLength - 1, 0)));
            const int32_t max = std::min(e.ckfeBuildKeyLength - 1, 255);
            int32_t n = 0;
            // The limit applies to digits kept, not characters read. With room for 4, "a1b2c3d4e5"
            // gives "1234", and n ends up as the length byte.
            for (size_t i = 1; i <= len && n < max; ++i)
                if (f[i] >= '0' && f[i] <= '9') k[1 + n++] = f[i];
            k[0] = uint8_t(n);
            break;
        }
        case qmtNullString:
        {
            const char* f = static_cast<const char*>(aField);
            char* k = static_cast<char*>(aKey);
            const size_t len = BoundedLenA(aField, e.ckfeFieldLength);
            int32_t n = 0;
            // One byte of the build length stays unwritten, so the digits remain zero-terminated.
            for (size_t i = 0; i < len && n < e.ckfeBuildKeyLength - 1; ++i)
                if (f[i] >= '0' && f[i] <= '9') k[n++] = f[i];
            break;
        }
        case qmtWideString:
        {
            auto* k = static_cast<uint8_t*>(aKey);
            const size_t len = BoundedLenW(aField, e.ckfeFieldLength / 2);
            int32_t n = 0;
            // The limit is in units less one for the terminator; the scan itself is bounded by the
            // length of the field, as the digits may come late in the text.
            for (size_t i = 0; i < len && n < e.ckfeBuildKeyLength / 2 - 1; ++i)
                if (const char16_t c = WideAt(aField, i); c >= u'0' && c <= u'9')
                    std::memcpy(k + 2 * n++, &c, 2);
            break;
        }
        default:
            CopyBuild(e, aField, aKey);
            break;
        }
    }

    // Cuts a millisecond value down to the start of its day and lets a derived engine move that
    // day further back. 90000000 is day 1 plus an hour and becomes 86400000.
    static void DateOnlyBuild(const E& e, const void* aField, void* aKey)
    {
        const double ms = Load<double>(aField);
        double out = ms;
        // NaN, infinities and values near the edge of int64_t are copied unchanged, because
        // casting them to an integer would be undefined behaviour.
        if (std::isfinite(ms) && std::fabs(ms) < 9.0e18)
        {
            constexpr int64_t msPerDay = 86400000;
            const int64_t v = int64_t(std::nearbyint(ms));
            int64_t day = v / msPerDay;
            // Division truncates toward zero, so negative values with a remainder need one day
            // less: -1 ms gives day 0 from the division and belongs to day -1.
            if (v % msPerDay < 0) --day;
            // The plain date engine is not of this class and keeps the day; the week, month and
            // year engines supply their own ProcessDay.
            const auto* p = dynamic_cast<const TqmDateOnlyProcessCKFE*>(&e);
            if (p) day = p->ProcessDay(day);
            out = double(day * msPerDay);
        }
        std::memcpy(aKey, &out, 8);
    }
};

namespace
{

using A = TqmCkfeAccess;

// What one field type needs for comparison. Members left unset stay null or 0: no PAsc means no
// partial comparison, no Prefix means no sort prefix, and IntegerBytes of 0 means the key is not a
// plain integer.
struct Routines
{
    E::CompareFunc Asc = nullptr;
    E::CompareFunc Desc = nullptr;
    E::PartialFunc PAsc = nullptr;
    E::PartialFunc PDesc = nullptr;
    E::PrefixFunc Prefix = nullptr;
    int32_t IntegerBytes = 0;
    bool IntegerSigned = false;
};

template <E::CompareFunc F> constexpr Routines Plain()
{
    return {F, &A::Descend<F>, nullptr, nullptr};
}

template <typename T> constexpr Routines Integer()
{
    return {&A::Int<T>,         &A::Descend<&A::Int<T>>, nullptr, nullptr, &A::IntPrefix<T>,
            int32_t(sizeof(T)), std::is_signed_v<T>};
}

template <typename T> constexpr Routines Real()
{
    return {&A::Float<T>, &A::Descend<&A::Float<T>>, nullptr, nullptr, &A::FloatPrefix<T>};
}

// Derives all four compare routines from one limited compare and its capacity, so both directions
// and both lengths share one order.
template <int8_t (*F)(const E&, const void*, const void*, int32_t), int32_t (*Cap)(const E&)>
constexpr Routines Text()
{
    return {&A::Whole<F, Cap>, &A::Descend<&A::Whole<F, Cap>>, &A::Partial<F, Cap>,
            &A::DescendPartial<&A::Partial<F, Cap>>};
}

// -------- registry
struct RegEntry
{
    TqmCompositeKeyFieldEngineClass Create;
    bool (*Supports)(TqmFieldType);
};

// List finds entries by name and points into Entries, which owns them. A list row must therefore
// go before its entry is freed.
struct Registry
{
    TqmPadlock Lock;
    std::unique_ptr<TStringList> List;
    std::vector<std::unique_ptr<RegEntry>> Entries;
};

// Created on first use, so a registration made during static initialisation does not depend on the
// order in which units start.
Registry& Reg()
{
    static Registry r;
    return r;
}

// Holds the registry lock for a scope and releases it on exceptions too. Scopes nest, as
// RegisterStandardEngines calls Register while holding it, so the lock has to let the same thread
// in again.
struct Held
{
    Held() { Reg().Lock.Lock(); }
    ~Held() { Reg().Lock.Unlock(); }
};

// The caller must hold the lock, and use the entry under that same hold: Unregister frees it. Null
// stands for an unknown name or a registry not yet filled.
RegEntry* Find(const std::u16string& aName)
{
    auto& r = Reg();
    int i = 0;
    if (!r.List || !r.List->Find(aName, i)) return nullptr;
    return static_cast<RegEntry*>(r.List->Objects(i));
}

[[noreturn]] void NotRegistered(const std::u16string& aName)
{
    throw EqmCompositeKeyFieldEngineException(qmKeyFieldEngineNotRegisteredErrorCode,
                                              u"CompositeKeyFieldEngine \"%s\" is not registered", {aName});
}

// Gives each engine class a plain function of the factory type. Its address also serves as the
// identity by which Unregister finds the class.
template <typename T> std::unique_ptr<E> Make(const TqmKeyFieldFacts& aFacts)
{
    return std::make_unique<T>(aFacts);
}

} // namespace

// -------- facts from descriptors

namespace
{

// Fills what depends on the field alone. Key length and key characters are left to the callers,
// since a key field can override them and a bare field cannot.
void FieldFacts(TqmFieldDescriptor* aField, TqmKeyFieldFacts& f)
{
    f.FieldName = aField->Name();
    f.FieldType = aField->FieldType();
    f.FieldDecPl = aField->DecPl();
    f.FieldLength = aField->Length();
    f.FieldOffset = aField->Offset();
    f.FieldNumber = aField->Number();
    f.FieldUnits = aField->Units();
    f.StorageCodepage = aField->UsedStorageCodePage();
}

// Climbs the chain of owners, beginning above the item. It gives up with null at the first owner
// that is not a dictionary item or when the chain ends.
const TqmDataDictionary* EnclosingDictionary(const TqmDictionaryItem* aItem)
{
    for (TqmPersistent* p = aItem->GetOwner(); p;)
    {
        auto* item = dynamic_cast<TqmDictionaryItem*>(p);
        if (!item) return nullptr;
        if (item->IsDataDictionary()) return dynamic_cast<const TqmDataDictionary*>(item);
        p = item->GetOwner();
    }
    return nullptr;
}

void LocaleFacts(TqmLocaleDescriptor* aLocale, const TqmDictionaryItem* aItem, TqmKeyFieldFacts& f)
{
    f.LocaleDescriptor = aLocale;
    if (aLocale)
    {
        // Its options count even without a locale: wide text may still compare through locale 0.
        f.LocaleFlags = aLocale->Flags();
        // Locale 0 means no collation of its own: the locale, compare code page and version facts
        // keep their defaults.
        if (aLocale->Locale() != 0)
        {
            f.Locale = aLocale->Locale();
            f.CompareCodepage = aLocale->CompareCodepage();
            f.NLSVersionChanged = !aLocale->CurrentLocaleVersionEqualToBuildVersion();
        }
    }
    // The enclosing dictionary decides how wide text without a locale is ordered; an item outside
    // a dictionary follows the process-wide switch instead.
    if (const auto* dictionary = EnclosingDictionary(aItem))
        f.UseByteOrderForWideString = dictionary->UseByteOrderForWideString();
    else
        f.UseByteOrderForWideString = !qmDisable30900LocaleFixes.load();
}

} // namespace

// Describes a key field to the engine. Lengths come from the key field and so include its
// overrides, and a field number without a field raises before anything is read from it.
TqmKeyFieldFacts qmKeyFieldFacts(TqmKeyFieldDescriptor* aKeyFieldDescriptor)
{
    TqmFieldDescriptor* field = aKeyFieldDescriptor->Field();
    if (!field)
        throw EqmKeyFieldDescriptorException(9999, u"Invalid field number: %d",
                                             {aKeyFieldDescriptor->FieldNumber()});
    TqmKeyFieldFacts f;
    FieldFacts(field, f);
    f.KeyChars = aKeyFieldDescriptor->KeyChars();
    f.KeyLength = aKeyFieldDescriptor->KeyLength();
    f.Ascend = aKeyFieldDescriptor->Ascend();
    f.NullBehaviour = aKeyFieldDescriptor->NullBehaviour();
    if (auto* text = dynamic_cast<TqmTextKeyFieldDescriptor*>(aKeyFieldDescriptor))
    {
        f.TextKeyField = true;
        f.IgnoreCase = text->IgnoreCase();
    }
    LocaleFacts(aKeyFieldDescriptor->UsedLocaleDescriptor(), aKeyFieldDescriptor, f);
    return f;
}

// Describes a bare field without a key field: both length overrides are 0, and direction, null
// placement and text settings keep the defaults of TqmKeyFieldFacts.
TqmKeyFieldFacts qmKeyFieldFacts(TqmFieldDescriptor* aField)
{
    TqmKeyFieldFacts f;
    FieldFacts(aField, f);
    f.KeyChars = qmKeyFieldChars(f.FieldType, f.FieldUnits, 0);
    f.KeyLength = qmKeyFieldLength(f.FieldType, f.FieldLength, f.FieldUnits, 0, 0);
    LocaleFacts(aField->UsedLocaleDescriptor(), aField, f);
    return f;
}

// Decides everything that later calls rely on. The order counts: flags and locale come first, as
// they choose between byte order and collation and tell whether code pages differ, and those
// results select the compare and build routines.
TqmCompositeKeyFieldEngine::TqmCompositeKeyFieldEngine(const TqmKeyFieldFacts& f)
    : ckfeFieldName(f.FieldName), ckfeFieldType(f.FieldType), ckfeFieldDecPl(f.FieldDecPl),
      ckfeFieldLength(f.FieldLength), ckfeFieldOffset(f.FieldOffset), ckfeFieldNumber(f.FieldNumber),
      ckfeKeyChars(f.KeyChars), ckfeKeyLength(f.KeyLength), ckfeLocaleDescriptor(f.LocaleDescriptor),
      ckfeStorageCodepage(f.StorageCodepage)
{
    const TqmFieldType t = ckfeFieldType;
    // The upper bound also guards the name lookup below, which would otherwise index past the
    // table of type names.
    if (qmBlobFieldTypes.Contains(t) || int(t) >= qmFieldTypeCount)
        throw EqmCompositeKeyFieldEngineException(
            qmKeyFieldTypeNotSupportedErrorCode,
            u"FieldType \"%s\" not supported by TqmCompositeKeyFieldEngine",
            {std::u16string(int(t) < qmFieldTypeCount ? qmFieldTypeNames[t] : u"")});
    if (ckfeKeyLength <= 0 || ckfeFieldLength <= 0)
        throw EqmCompositeKeyFieldEngineException(u"Key field \"%s\" has no length", {ckfeFieldName});

    // nbAsAscend ties nulls to the direction: they are inverted, as with nbBottom, when the key
    // field descends, and stay as with nbTop when it ascends.
    switch (f.NullBehaviour)
    {
    case nbBottom:
        InvertNull = true;
        break;
    case nbAsAscend:
        InvertNull = !f.Ascend;
        break;
    case nbFilterNull:
        FilterNull = true;
        break;
    case nbFilterNonNull:
        FilterNonNull = true;
        break;
    case nbTop:
        break;
    }
    const bool stringType = qmStringFieldTypes.Contains(t);
    ckfeKeyUnits = stringType ? ckfeKeyChars : f.FieldUnits;
    // A text field of 50 characters under a key of 10 is truncated; other types never are.
    ckfeTruncated = stringType && f.FieldUnits > ckfeKeyChars;
    // Taking the shorter length keeps the plain copy from reading past the field or writing past
    // the key.
    ckfeBuildKeyLength = std::min(ckfeKeyLength, ckfeFieldLength);
    ckfeTextKeyField = f.TextKeyField;
    ckfeIgnoreCase = f.TextKeyField && f.IgnoreCase;
    if (ckfeIgnoreCase) ckfeCompareFlags |= qmCmpIgnoreCase;
    // The mask leaves out the ignore-case bit, so case is governed by the key field alone and not
    // by the locale's options.
    ckfeCompareFlags |= f.LocaleFlags & (qmCmpIgnoreKanaType | qmCmpIgnoreNonSpace | qmCmpIgnoreSymbols |
                                         qmCmpIgnoreWidth | qmCmpStringSort);
    if (f.Locale != 0)
    {
        ckfeLocale = f.Locale;
        ckfeCompareCodepage = f.CompareCodepage;
        ckfeNLSVersionChanged = f.NLSVersionChanged && qmTextFieldTypes.Contains(t);
    }
    // A locale always means collation. Without one, wide text follows the facts and may still be
    // collated through locale 0, while other types use byte order.
    if (ckfeLocale != 0)
        ckfeUseByteOrder = false;
    else if (t == qmtWideChar || t == qmtWideString)
        ckfeUseByteOrder = f.UseByteOrderForWideString;
    else
        ckfeUseByteOrder = true;

    // Both code pages must be known and differ. Without a locale the compare code page keeps its
    // default, and the text is not converted if that is 0.
    ckfeConversion =
        ckfeStorageCodepage != 0 && ckfeCompareCodepage != 0 && ckfeStorageCodepage != ckfeCompareCodepage;
    // Code page 0 stands for none and counts as single-byte; an unknown code page raises here and
    // not at the first comparison.
    auto mbcs = [](uint16_t cp)
    {
        if (cp == 0) return false;
        CPInfo info;
        if (!GetCPInfo(cp, info)) qmRaiseLastOSError(u"GetCPInfo", 87);
        return info.MaxCharSize > 1;
    };
    ckfeStorageMBCS = mbcs(ckfeStorageCodepage);
    ckfeCompareMBCS = mbcs(ckfeCompareCodepage);

    // Compare routines.
    const bool order = ckfeUseByteOrder;
    Routines r;
    switch (t)
    {
    case qmtBoolean:
        r = Plain<&A::Bool>();
        break;
    case qmtByte:
        r = Integer<uint8_t>();
        break;
    case qmtWord16:
        r = Integer<uint16_t>();
        break;
    case qmtWord32:
    case qmtAutoInc:
    case qmtRecRev:
        r = Integer<uint32_t>();
        break;
    case qmtInt8:
        r = Integer<int8_t>();
        break;
    case qmtInt16:
        r = Integer<int16_t>();
        break;
    case qmtInt32:
    case qmtDate:
    case qmtTime:
        r = Integer<int32_t>();
        break;
    case qmtInt64:
    case qmtCurrency:
    case qmtBCD:
        r = Integer<int64_t>();
        break;
    case qmtSingle:
        r = Real<float>();
        break;
    case qmtExtended:
        r = Plain<&A::Extended>();
        break;
    case qmtDouble:
    case qmtDateTime:
    case qmtInterval:
        r = Real<double>();
        break;
    case qmtFmtBCD:
        r = Plain<&A::FmtBcd>();
        break;
    case qmtByteArray:
        r = {&A::Bytes, &A::Descend<&A::Bytes>, &A::BytesPartial, &A::DescendPartial<&A::BytesPartial>};
        break;
    case qmtGuid:
        if (ckfeTextKeyField)
            r = {&A::GuidText, [](const E& e, const void* a, const void* b) { return A::GuidText(e, b, a); },
                 nullptr, nullptr};
        else
            r = Plain<&A::Bytes>();
        break;
    case qmtChar:
        r = order ? Plain<&A::CharOrder>() : Plain<&A::CharLocale>();
        break;
    case qmtWideChar:
        r = order ? Plain<&A::WideCharOrder>() : Plain<&A::WideCharLocale>();
        break;
    case qmtShortString:
        r = order ? Text<&A::ShortOrderN, &A::ShortCap>() : Text<&A::ShortLocaleN, &A::ShortCap>();
        // Only the partial forms are replaced for multi-byte code pages. A whole-key comparison
        // cuts nothing, so it cannot split a character.
        if (!order && ckfeCompareMBCS)
            r.PAsc = &A::PartialMbcs<true, false>, r.PDesc = &A::PartialMbcs<true, true>;
        break;
    case qmtNullString:
        r = order ? Text<&A::NullOrderN, &A::NullCap>() : Text<&A::NullLocaleN, &A::NullCap>();
        if (!order && ckfeCompareMBCS)
            r.PAsc = &A::PartialMbcs<false, false>, r.PDesc = &A::PartialMbcs<false, true>;
        break;
    case qmtWideString:
        r = order ? Text<&A::WideOrderN, &A::WideCap>() : Text<&A::WideLocaleN, &A::WideCap>();
        break;
    default:
        break;
    }
    // The direction is built into the chosen routine, so callers must not negate the answer again.
    ckfeCompareKey = f.Ascend ? r.Asc : r.Desc;
    ckfePartialCompareKey = f.Ascend ? r.PAsc : r.PDesc;
    ckfeAscend = f.Ascend;
    // The prefix rises with the value in both directions, so whoever sorts by it has to take
    // ckfeAscend into account.
    ckfeSortPrefix = r.Prefix;
    ckfeIntegerBytes = r.IntegerBytes;
    ckfeIntegerSigned = r.IntegerSigned;

    // Key building.
    ckfeBuildKey = &A::CopyBuild;
    switch (t)
    {
    case qmtShortString:
        // Text goes through UTF-16 when its code page changes, or when cutting by bytes could
        // split a multi-byte character. Other cases are a plain byte copy with a limit.
        if (ckfeConversion || (ckfeTruncated && ckfeStorageMBCS))
        {
            ckfeBuildKey = &A::ShortConvertBuild;
            ckfeKeySameAsRecordFormat = false;
        }
        else
        {
            if (ckfeTruncated)
            {
                // The extra byte is the length byte: 10 key characters need a build length of 11.
                ckfeBuildKeyLength = std::min(ckfeKeyChars + 1, ckfeKeyLength);
                ckfeKeySameAsRecordFormat = false;
            }
            ckfeBuildKey = &A::ShortCopyBuild;
        }
        break;
    case qmtNullString:
        if (ckfeConversion || (ckfeTruncated && ckfeStorageMBCS))
        {
            ckfeBuildKey = &A::NullConvertBuild;
            ckfeKeySameAsRecordFormat = false;
        }
        else
        {
            if (ckfeTruncated)
            {
                // The extra byte is the terminator, which NullCopyBuild writes into the last built
                // position.
                ckfeBuildKeyLength = std::min(ckfeKeyChars + 1, ckfeKeyLength);
                ckfeKeySameAsRecordFormat = false;
            }
            ckfeBuildKey = &A::NullCopyBuild;
        }
        break;
    case qmtWideString:
        if (ckfeTruncated)
        {
            // Two bytes per unit with the terminator included: 10 key characters give 22 bytes.
            ckfeBuildKeyLength = std::min((ckfeKeyChars + 1) * 2, ckfeKeyLength);
            ckfeKeySameAsRecordFormat = false;
        }
        ckfeBuildKey = &A::WideCopyBuild;
        break;
    default:
        break;
    }
    // Record bytes may stand in for the key only when neither the format nor the length differs.
    // Otherwise field comparisons have to build both keys first.
    ckfeDirectIsKey = ckfeKeySameAsRecordFormat && ckfeKeyLength == ckfeFieldLength;
}

// True when the key part is an unpadded plain copy of the field. String types have builders of
// their own, so they answer false even where the bytes would match.
bool TqmCompositeKeyFieldEngine::KeyIsFieldBytes() const
{
    return ckfeBuildKey == &A::CopyBuild && ckfeBuildKeyLength == ckfeKeyLength;
}

// Call it after the base constructor, which sets the same members. Both flags must fall, or
// CompareFieldDirect would compare the raw field bytes and find "1-2" and "12" different under the
// digits-only engine.
void TqmCompositeKeyFieldEngine::SetBuildKey(BuildFunc aBuild)
{
    ckfeBuildKey = aBuild;
    ckfeKeySameAsRecordFormat = false;
    ckfeDirectIsKey = false;
}

bool TqmCompositeKeyFieldEngine::SupportsFieldType(TqmFieldType t)
{
    // Relies on the order of the enumeration: a type inserted within either range is accepted
    // without a change here.
    return (t >= qmtBoolean && t <= qmtInterval) || (t >= qmtByteArray && t <= qmtGuid);
}

// Compares two record fields as their keys would compare. Unless the field bytes already are the
// key, each call allocates two buffers and builds both keys.
int8_t TqmCompositeKeyFieldEngine::CompareFieldDirect(const void* aField1, const void* aField2) const
{
    if (ckfeDirectIsKey) return ckfeCompareKey(*this, aField1, aField2);
    const size_t klen = static_cast<size_t>(ckfeKeyLength);
    std::vector<uint8_t> k1(klen), k2(klen);
    BuildKey(aField1, k1.data());
    BuildKey(aField2, k2.data());
    return ckfeCompareKey(*this, k1.data(), k2.data());
}

int8_t TqmCompositeKeyFieldEngine::PartialCompareKey(const void* aKey1, const void* aKey2,
                                                     int32_t aPartialLen) const
{
    if (!ckfePartialCompareKey)
        throw EqmCompositeKeyFieldEngineException(u"Key field \"%s\" has no partial comparison",
                                                  {ckfeFieldName});
    return ckfePartialCompareKey(*this, aKey1, aKey2, aPartialLen);
}

int8_t TqmCompositeKeyFieldEngine::PartialCompareFieldDirect(const void* aField1, const void* aField2,
                                                             int32_t aPartialLen) const
{
    // A type without partial comparison also goes this way, so it raises before the keys are built
    // for nothing.
    if (ckfeDirectIsKey || !ckfePartialCompareKey) return PartialCompareKey(aField1, aField2, aPartialLen);
    const size_t klen = static_cast<size_t>(ckfeKeyLength);
    std::vector<uint8_t> k1(klen), k2(klen);
    BuildKey(aField1, k1.data());
    BuildKey(aField2, k2.data());
    return ckfePartialCompareKey(*this, k1.data(), k2.data(), aPartialLen);
}

Variant TqmCompositeKeyFieldEngine::KeyAsVariant(const void* aKey) const
{
    Variant v;
    // Uses the key's own unit count and length, since the key may hold a shortened form of the
    // field.
    VariantFromFieldBuffer(ckfeFieldType, ckfeCompareCodepage, ckfeKeyUnits, ckfeFieldDecPl, aKey,
                           ckfeKeyLength, v);
    return v;
}

// -------- named engines

TqmNumbersOnlyCKFE::TqmNumbersOnlyCKFE(const TqmKeyFieldFacts& aFacts) : TqmCompositeKeyFieldEngine(aFacts)
{
    // Other types keep the plain copy inside the digit builder.
    SetBuildKey(&TqmCkfeAccess::NumbersOnlyBuild);
}

bool TqmNumbersOnlyCKFE::SupportsFieldType(TqmFieldType t)
{
    return qmStringFieldTypes.Contains(t);
}

TqmDateOnlyCKFE::TqmDateOnlyCKFE(const TqmKeyFieldFacts& aFacts) : TqmCompositeKeyFieldEngine(aFacts)
{
    // DateOnlyBuild reads and writes eight bytes as a double of milliseconds, so another type must
    // be refused here.
    if (ckfeFieldType != qmtDateTime)
        throw EAssertionFailed(u"Assertion failed (qmsdKeyFieldEngineBase): DateOnly needs a DateTime field");
    SetBuildKey(&TqmCkfeAccess::DateOnlyBuild);
}

bool TqmDateOnlyCKFE::SupportsFieldType(TqmFieldType t)
{
    return t == qmtDateTime;
}

TqmDateOnlyProcessCKFE::TqmDateOnlyProcessCKFE(const TqmKeyFieldFacts& aFacts) : TqmDateOnlyCKFE(aFacts) {}

namespace
{

// The % operator takes the sign of the dividend, and this one stays within 0 to m - 1:
// FloorMod(-1, 7) is 6.
int64_t FloorMod(int64_t a, int64_t m)
{
    const int64_t r = a % m;
    return r < 0 ? r + m : r;
}

// Proleptic Gregorian civil date of day d (day 1 = 0001-01-01).
void CivilFromDay(int64_t d, int64_t& y, unsigned& m, unsigned& dd)
{
    // Counting years from March puts the leap day at the end of a year. Day 1 gives z = 306, era
    // 0, yoe 0, doy 306 and mp 10, which comes out as day 1 of month 1 in year 1.
    const int64_t z = d + 305; // days since 0000-03-01
    // Rounds down for negative z as well. An era is 400 years or 146097 days, after which the
    // calendar repeats.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    dd = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the year that began in March, so they belong to the next civil
    // year.
    if (m <= 2) ++y;
}

// The inverse of CivilFromDay with the same March-based years: for 0001-01-01, y becomes 0, doy
// and doe are 306, and the result is day 1.
int64_t DayFromCivil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 305;
}

} // namespace

int64_t TqmDateOnlyWeekCKFE::ProcessDay(int64_t d) const
{
    // Weeks start on days 1, 8, 15 and so on, which are Mondays as 0001-01-01 was one. Day 10
    // gives 10 - 2 = 8; the first week and anything earlier collapse to day 1.
    return d <= 7 ? 1 : d - FloorMod(d - 1, 7);
}

int64_t TqmDateOnlyMonthCKFE::ProcessDay(int64_t d) const
{
    // Days of the first month and before it share day 1, so no month start falls below that. Day
    // 45 is 0001-02-14 and gives 45 - 13 = 32, the first of February.
    if (d <= 31) return 1;
    int64_t y;
    unsigned m, dd;
    CivilFromDay(d, y, m, dd);
    return d - (dd - 1);
}

int64_t TqmDateOnlyYearCKFE::ProcessDay(int64_t d) const
{
    // Year 1 has 365 days, and earlier days join it on day 1. Day 400 lies in year 2 and gives
    // 366.
    if (d <= 365) return 1;
    int64_t y;
    unsigned m, dd;
    CivilFromDay(d, y, m, dd);
    return DayFromCivil(y, 1, 1);
}

// -------- registry

void TqmCompositeKeyFieldEngine::Register(const std::u16string& aName, TqmCompositeKeyFieldEngineClass aClass,
                                          bool (*aSupports)(TqmFieldType))
{
    Held h;
    auto& r = Reg();
    // dupError makes a second registration of a name raise. The new entry is still owned by the
    // local pointer then and is freed.
    if (!r.List) r.List = std::make_unique<TStringList>(dupError, true, false);
    auto entry = std::make_unique<RegEntry>(RegEntry{aClass, aSupports});
    r.List->AddObject(aName, entry.get());
    r.Entries.push_back(std::move(entry));
}

void TqmCompositeKeyFieldEngine::Unregister(TqmCompositeKeyFieldEngineClass aClass)
{
    Held h;
    auto& r = Reg();
    if (!r.List) return;
    // Runs backwards so that a deletion does not shift rows still to be visited. Every name
    // registered with this factory goes, not just the first.
    for (int i = r.List->Count() - 1; i >= 0; --i)
    {
        auto* e = static_cast<RegEntry*>(r.List->Objects(i));
        if (e->Create != aClass) continue;
        r.List->Delete(i);
        std::erase_if(r.Entries, [e](const auto& p) { return p.get() == e; });
    }
}

std::u16string TqmCompositeKeyFieldEngine::RegisteredEngines()
{
    Held h;
    return Reg().List ? Reg().List->CommaText() : std::u16string();
}

std::unique_ptr<TqmCompositeKeyFieldEngine>
TqmCompositeKeyFieldEngine::CreateEngine(const std::u16string& aEngineName, const TqmKeyFieldFacts& aFacts)
{
    // Held through the construction as well, so the entry cannot be unregistered between the
    // lookup and the call of its factory.
    Held h;
    RegEntry* e = Find(aEngineName);
    if (!e) NotRegistered(aEngineName);
    return e->Create(aFacts);
}

void TqmCompositeKeyFieldEngine::CheckValidBase(const std::u16string& aEngineName,
                                                const TqmKeyFieldFacts& aFacts)
{
    // The engine is built and dropped at once: its constructor raises on facts it cannot handle,
    // and that is the check.
    CreateEngine(aEngineName, aFacts);
}

bool TqmCompositeKeyFieldEngine::CheckSupportsFieldType(const std::u16string& aEngineName,
                                                        TqmFieldType aFieldType)
{
    Held h;
    RegEntry* e = Find(aEngineName);
    // An unknown name answers false here, whereas CreateEngine raises for it.
    return e && e->Supports(aFieldType);
}

std::unique_ptr<TqmCompositeKeyFieldEngine>
TqmCompositeKeyFieldEngine::CreateEngine(TqmKeyFieldDescriptor* aKeyFieldDescriptor)
{
    Held h;
    RegEntry* e = Find(aKeyFieldDescriptor->KeyFieldEngine());
    if (!e) NotRegistered(aKeyFieldDescriptor->KeyFieldEngine());
    // Facts are gathered after the name lookup, so an unregistered engine is reported ahead of an
    // invalid field number.
    return e->Create(qmKeyFieldFacts(aKeyFieldDescriptor));
}

void TqmCompositeKeyFieldEngine::CheckValidBase(TqmKeyFieldDescriptor* aKeyFieldDescriptor)
{
    CreateEngine(aKeyFieldDescriptor);
}

void TqmCompositeKeyFieldEngine::CheckValid(TqmKeyFieldDescriptor* aKeyFieldDescriptor)
{
    // Constructs this class directly, without the registry, so the engine name in the descriptor
    // plays no part in the check.
    TqmCompositeKeyFieldEngine engine(qmKeyFieldFacts(aKeyFieldDescriptor));
}

void TqmNumbersOnlyCKFE::CheckValid(TqmKeyFieldDescriptor* aKeyFieldDescriptor)
{
    TqmNumbersOnlyCKFE engine(qmKeyFieldFacts(aKeyFieldDescriptor));
}

void TqmDateOnlyCKFE::CheckValid(TqmKeyFieldDescriptor* aKeyFieldDescriptor)
{
    // The constructor chain raises for a missing field, a field without length and a type other
    // than date-time.
    TqmDateOnlyCKFE engine(qmKeyFieldFacts(aKeyFieldDescriptor));
}

namespace
{

struct TqmStandardKeyFieldEngine
{
    const char16_t* Name;
    TqmCompositeKeyFieldEngineClass Create;
    bool (*Supports)(TqmFieldType);
};

// The week, month and year engines share the type test of DateOnly but have factories of their
// own, so unregistering one class leaves the others in place.
const TqmStandardKeyFieldEngine cStandardKeyFieldEngines[] = {
    {u"", &Make<TqmCompositeKeyFieldEngine>, &TqmCompositeKeyFieldEngine::SupportsFieldType},
    {u"NumbersOnly", &Make<TqmNumbersOnlyCKFE>, &TqmNumbersOnlyCKFE::SupportsFieldType},
    {u"DateOnly", &Make<TqmDateOnlyCKFE>, &TqmDateOnlyCKFE::SupportsFieldType},
    {u"DateOnlyWeek", &Make<TqmDateOnlyWeekCKFE>, &TqmDateOnlyCKFE::SupportsFieldType},
    {u"DateOnlyMonth", &Make<TqmDateOnlyMonthCKFE>, &TqmDateOnlyCKFE::SupportsFieldType},
    {u"DateOnlyYear", &Make<TqmDateOnlyYearCKFE>, &TqmDateOnlyCKFE::SupportsFieldType},
};

// Guards the start count and the list below. Start and stop both take it before the registry lock;
// new code must keep that order to rule out a deadlock.
std::mutex gKeyFieldUnitLock;
int gKeyFieldUnitStarts = 0;
// The standard engines the unit start registered (a name another caller registered first stays
// theirs).
std::vector<TqmCompositeKeyFieldEngineClass> gKeyFieldUnitRegistered;

} // namespace

// Can be called repeatedly, as names already present are skipped. What it adds is not recorded for
// qmStopKeyFieldEngines, so those engines stay until Unregister is called for them.
void TqmCompositeKeyFieldEngine::RegisterStandardEngines()
{
    Held h;
    for (const TqmStandardKeyFieldEngine& e : cStandardKeyFieldEngines)
        if (!Find(e.Name)) Register(e.Name, e.Create, e.Supports);
}

void qmStartKeyFieldEngines()
{
    std::lock_guard lock(gKeyFieldUnitLock);
    if (gKeyFieldUnitStarts++ > 0) return;
    // Held across lookup and registration, so no other thread can take a name between the two.
    Held h;
    for (const TqmStandardKeyFieldEngine& e : cStandardKeyFieldEngines)
        if (!Find(e.Name))
        {
            TqmCompositeKeyFieldEngine::Register(e.Name, e.Create, e.Supports);
            gKeyFieldUnitRegistered.push_back(e.Create);
        }
}

void qmStopKeyFieldEngines()
{
    std::lock_guard lock(gKeyFieldUnitLock);
    // A stop without a start is ignored and the count never drops below 0. After two starts, the
    // first stop only lowers the count to 1 and the second removes the engines.
    if (gKeyFieldUnitStarts == 0 || --gKeyFieldUnitStarts > 0) return;
    for (TqmCompositeKeyFieldEngineClass c : gKeyFieldUnitRegistered)
        TqmCompositeKeyFieldEngine::Unregister(c);
    gKeyFieldUnitRegistered.clear();
}

} // namespace qm
