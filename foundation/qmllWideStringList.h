#pragma once
// Lists of TqmWideString lines with attached objects, with two pluggable strategies: a comparer that
// decides order and equality, and a transformer that every stored or searched line passes through
// first (case mapping, Unicode folding, truncation, or a chain of these). The comparers and
// transformers also serve on their own (SQL UPPER and LOWER, full-text token filters).
//
// Errors of the lists are the platform's string-list errors (EStringListError) with the platform's
// texts.

#include "foundation/qmllException.h"
#include "foundation/qmllMemoryManager.h"
#include "foundation/qmllTypes.h"
#include "platform/Stream.h"
#include "platform/StringList.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

class TqmReader;
class TqmWriter;

QM_DECLARE_EXCEPTION(EqmWideStringLocaleMappingTransformerException, EqmBaseException)

inline constexpr uint32_t qmWideStringSortKeyNotSupported = 12289;
inline constexpr char16_t qmWideStringSortKeyNotSupportedText[] =
    u"LCMAP_SORTKEY is not supported by TqmWideStringLocaleMappingTransformer";

// ---------------------------------------------------------------------------------------------------
// Strategies

class IqmWideStringComparer : public virtual IInterface
{
  public:
    // -1, 0 or 1.
    virtual int8_t Compare(const TqmWideString& a, const TqmWideString& b) = 0;

  protected:
    ~IqmWideStringComparer() = default;
};

class IqmWideStringTransformer : public virtual IInterface
{
  public:
    virtual void Transform(const TqmWideString& aSource, TqmWideString& aResult) = 0;

  protected:
    ~IqmWideStringTransformer() = default;
};

using TqmWideStringComparerRef = TqmIntf<IqmWideStringComparer>;
using TqmWideStringTransformerRef = TqmIntf<IqmWideStringTransformer>;
using TqmWideStringTransformers = std::vector<TqmWideStringTransformerRef>;

// Code units in memory order, byte by byte (so U+0100 sorts before U+00FF); on equal prefixes the
// shorter string is smaller.
class TqmWideStringByteComparer : public TqmInterfacedObject, public IqmWideStringComparer
{
  public:
    int8_t Compare(const TqmWideString& a, const TqmWideString& b) override;
};

class TqmBaseWideStringCompareStringComparer : public TqmInterfacedObject, public IqmWideStringComparer
{
  public:
    TqmBaseWideStringCompareStringComparer(uint32_t aLocale, uint32_t aFlags);

    uint32_t Locale() const { return bwscscLocale; }
    uint32_t Flags() const { return bwscscFlags; }

  protected:
    uint32_t bwscscLocale;
    uint32_t bwscscFlags;
};

// The locale's comparison with the compare flags; an empty string is smaller than any other.
class TqmWideStringCompareStringWComparer : public TqmBaseWideStringCompareStringComparer
{
  public:
    using TqmBaseWideStringCompareStringComparer::TqmBaseWideStringCompareStringComparer;
    int8_t Compare(const TqmWideString& a, const TqmWideString& b) override;
};

class TqmWideStringNullTransformer : public TqmInterfacedObject, public IqmWideStringTransformer
{
  public:
    void Transform(const TqmWideString& aSource, TqmWideString& aResult) override;
};

// Unicode folding (MAP_* flags of FoldStringW).
class TqmWideStringFoldStringTransformer : public TqmInterfacedObject, public IqmWideStringTransformer
{
  public:
    explicit TqmWideStringFoldStringTransformer(uint32_t aFlags);
    void Transform(const TqmWideString& aSource, TqmWideString& aResult) override;

  protected:
    uint32_t wsfstFlags;
};

// Canonical composition.
class TqmWideStringPreComposeTransformer : public TqmWideStringFoldStringTransformer
{
  public:
    TqmWideStringPreComposeTransformer();
};

// The locale's mapping (LCMAP_* flags); LCMAP_SORTKEY is refused.
class TqmWideStringLocaleMappingTransformer : public TqmInterfacedObject, public IqmWideStringTransformer
{
  public:
    TqmWideStringLocaleMappingTransformer(uint32_t aLocale, uint32_t aFlags);
    void Transform(const TqmWideString& aSource, TqmWideString& aResult) override;

  protected:
    uint32_t wslmtLocale;
    uint32_t wslmtFlags;
};

class TqmWideStringLowerCaseTransformer : public TqmWideStringLocaleMappingTransformer
{
  public:
    explicit TqmWideStringLowerCaseTransformer(uint32_t aLocale);
};

class TqmWideStringUpperCaseTransformer : public TqmWideStringLocaleMappingTransformer
{
  public:
    explicit TqmWideStringUpperCaseTransformer(uint32_t aLocale);
};

// At most aMaxLength code units, never splitting a surrogate pair.
class TqmWideStringTruncateTransformer : public TqmInterfacedObject, public IqmWideStringTransformer
{
  public:
    explicit TqmWideStringTruncateTransformer(int32_t aMaxLength);
    void Transform(const TqmWideString& aSource, TqmWideString& aResult) override;

  protected:
    int32_t wsttMaxLength;
};

// The transformers in order, each result feeding the next.
class TqmWideStringTransformerHub : public TqmInterfacedObject, public IqmWideStringTransformer
{
  public:
    explicit TqmWideStringTransformerHub(TqmWideStringTransformers aTransformers);
    void Transform(const TqmWideString& aSource, TqmWideString& aResult) override;

  protected:
    TqmWideStringTransformers wsthTransformers;
};

// ---------------------------------------------------------------------------------------------------
// Lists

// The 8-bit overloads take this code page for the engine's default one.
inline constexpr uint16_t qmWideStringsDefaultCodePage = 0xFFFF;

// The stored property under which a list streams its lines as a component property.
inline constexpr char16_t qmWideStringsPropertyName[] = u"WideStrings";

class TqmWideStrings : public TqmObject
{
  public:
    // A nil comparer means a byte comparer, a nil transformer one that changes nothing.
    explicit TqmWideStrings(TqmWideStringComparerRef aComparer = nullptr,
                            TqmWideStringTransformerRef aTransformer = nullptr);
    ~TqmWideStrings() override = default;

    virtual int32_t GetCapacity() const;
    virtual void SetCapacity(int32_t aCapacity);
    virtual int32_t GetCount() const = 0;
    int32_t Capacity() const { return GetCapacity(); }
    int32_t Count() const { return GetCount(); }

    // Lines and objects; the line stored is the transformed one.
    virtual TqmWideString wsGetString(int32_t aIndex) const = 0;
    virtual void wsPutString(int32_t aIndex, const TqmWideString& aString) = 0;
    virtual void* wsGetObject(int32_t aIndex) const;
    virtual void wsPutObject(int32_t aIndex, void* aObject) = 0;

    // Lines joined by U+2028. Setting splits at U+0000, LF, VT, FF, CR, U+2028 and U+2029 (CR LF is
    // one break; a break at the very end adds no empty line).
    virtual TqmWideString GetText() const;
    virtual void SetText(const TqmWideString& aText);
    TqmWideString Text() const { return GetText(); }

    // The comparer's answer, and the transformer's result.
    virtual int8_t CompareStrings(const TqmWideString& a, const TqmWideString& b) const;
    virtual TqmWideString TransformString(const TqmWideString& aString) const;

    virtual void Clear() = 0;
    // Index of the new line (of the existing one where a sorted list ignores duplicates).
    virtual int32_t Add(const TqmWideString& aString);
    int32_t Add(std::u16string_view aString);
    int32_t Add(std::string_view aString, uint16_t aCodePage);
    virtual int32_t AddObject(const TqmWideString& aString, void* aObject);
    int32_t AddObject(std::u16string_view aString, void* aObject);
    int32_t AddObject(std::string_view aString, uint16_t aCodePage, void* aObject);
    void Append(const TqmWideString& aString) { Add(aString); }
    void Append(std::u16string_view aString) { Add(aString); }
    void Append(std::string_view aString, uint16_t aCodePage) { Add(aString, aCodePage); }
    virtual void Insert(int32_t aIndex, const TqmWideString& aString) = 0;
    void Insert(int32_t aIndex, std::u16string_view aString);
    void Insert(int32_t aIndex, std::string_view aString, uint16_t aCodePage);
    void InsertObject(int32_t aIndex, const TqmWideString& aString, void* aObject);
    void InsertObject(int32_t aIndex, std::u16string_view aString, void* aObject);
    void InsertObject(int32_t aIndex, std::string_view aString, uint16_t aCodePage, void* aObject);
    virtual void Delete(int32_t aIndex) = 0;

    // Every line with its object, inside one update. The platform list's lines are wide already; the
    // code page plays no part.
    virtual void AddStrings(const TStrings& aStrings, uint16_t aCodePage);
    virtual void AddStrings(const TqmWideStrings& aStrings);
    // Clear, then AddStrings.
    void Assign(const TqmWideStrings& aSource);
    void Assign(const TStrings& aSource);
    // Clears aDest and fills it with these lines and objects.
    void AssignTo(TStrings& aDest) const;
    void AssignTo(TqmWideStrings& aDest) const;
    // Same count, and every pair of lines equal under this list's comparer.
    bool Equals(const TqmWideStrings& aStrings) const;

    virtual void Exchange(int32_t aIndex1, int32_t aIndex2);
    // Takes line and object out and puts them back at aNewIndex; both indexes must lie in the list.
    virtual void Move(int32_t aCurIndex, int32_t aNewIndex);

    virtual TqmWideString GetSeparatedText(const TqmWideString& aSeparators) const;
    TqmWideString GetSeparatedText(char16_t aSeparator) const;

    // -1 when absent; the search string is transformed first.
    virtual int32_t IndexOf(const TqmWideString& aString) const;
    int32_t IndexOfObject(const void* aObject) const;
    // The first line whose part before its first "=" equals the transformed name; -1 when none.
    int32_t IndexOfName(const TqmWideString& aName) const;
    // Name=value lines: the part before the first "=" (empty without one), the value of a name
    // (empty when not found). Setting a non-empty value replaces the named line or adds one; an empty
    // value deletes the named line.
    TqmWideString wsGetName(int32_t aIndex) const;
    TqmWideString wsGetValue(const TqmWideString& aName) const;
    void wsSetValue(const TqmWideString& aName, const TqmWideString& aValue);

    // Reads from a file, or from the stream's position to its end, and sets Text: FF FE starts
    // little-endian UTF-16, FE FF big-endian; otherwise the bytes are UTF-16 little-endian when
    // aForceUnicode, else 8-bit text in aCodePage.
    virtual void LoadFromFile(const std::u16string& aFileName, bool aForceUnicode, uint16_t aCodePage);
    virtual void LoadFromStream(TStream& aStream, bool aForceUnicode, uint16_t aCodePage);
    // Writes Text: with aUnicode as UTF-16 little-endian (after FF FE when aWithBOM), otherwise in
    // aCodePage with CR LF between the lines. A file is created or truncated.
    virtual void SaveToFile(const std::u16string& aFileName, bool aUnicode, bool aWithBOM,
                            uint16_t aCodePage) const;
    virtual void SaveToStream(TStream& aStream, bool aUnicode, bool aWithBOM, uint16_t aCodePage) const;

    // Component streaming of the property qmWideStringsPropertyName. It is stored when there is an
    // ancestor that is not a list, when the ancestor list differs (Equals), or, without ancestor,
    // when the list is not empty. The value is Text as a string; reading takes any string form.
    bool wsHasStreamedData(const TqmObject* aAncestor) const;
    void wsWriteStreamedData(TqmWriter& aWriter) const;
    void wsReadStreamedData(TqmReader& aReader);

    void BeginUpdate();
    void EndUpdate();

  protected:
    // Called when the outermost update begins (true) and ends (false).
    virtual void SetUpdateState(bool aUpdating);
    int32_t UpdateCount() const { return wsUpdateCount; }

    [[noreturn]] static void Error(std::u16string_view aMessage, int32_t aData);

    // The byte forms behind the file and stream operations.
    void LoadFromBytes(const uint8_t* aData, size_t aSize, bool aForceUnicode, uint16_t aCodePage);
    std::vector<uint8_t> SaveToBytes(bool aUnicode, bool aWithBOM, uint16_t aCodePage) const;

    // Begins an update and ends it on every way out.
    class TqmUpdateGuard
    {
      public:
        explicit TqmUpdateGuard(TqmWideStrings& aList);
        ~TqmUpdateGuard() noexcept(false);
        TqmUpdateGuard(const TqmUpdateGuard&) = delete;
        TqmUpdateGuard& operator=(const TqmUpdateGuard&) = delete;

      private:
        TqmWideStrings& fList;
        int fUncaught;
    };

  private:
    int32_t wsUpdateCount = 0;
    TqmWideStringComparerRef wsComparer;
    TqmWideStringTransformerRef wsTransformer;
};

struct TqmWideStringItem
{
    TqmWideString wsiString;
    void* wsiObject = nullptr; // not owned
};
using TqmWideStringItemList = std::vector<TqmWideStringItem>;

class TqmWideStringList : public TqmWideStrings
{
  public:
    using TqmNotifyEvent = std::function<void(TqmWideStringList& aSender)>;

    using TqmWideStrings::TqmWideStrings;
    ~TqmWideStringList() override;

    using TqmWideStrings::Add;
    using TqmWideStrings::Insert;

    int32_t GetCapacity() const override;
    // Below the count the list is cut; a negative capacity is refused.
    void SetCapacity(int32_t aCapacity) override;
    int32_t GetCount() const override { return wslCount; }
    TqmWideString wsGetString(int32_t aIndex) const override;
    // Refused on a sorted list.
    void wsPutString(int32_t aIndex, const TqmWideString& aString) override;
    void* wsGetObject(int32_t aIndex) const override;
    void wsPutObject(int32_t aIndex, void* aObject) override;

    void Clear() override;
    // Sorted: at the place Find gives; a line already there is ignored (its index answered), refused
    // or accepted as Duplicates says.
    int32_t Add(const TqmWideString& aString) override;
    // Refused on a sorted list; aIndex may be 0..Count.
    void Insert(int32_t aIndex, const TqmWideString& aString) override;
    void Delete(int32_t aIndex) override;
    // Refused on a sorted list, whose order it would break.
    void Move(int32_t aCurIndex, int32_t aNewIndex) override;
    int32_t IndexOf(const TqmWideString& aString) const override;

    // Binary search of a sorted list with the comparer: true with the index of a matching line, else
    // false with the insertion point.
    virtual bool Find(const TqmWideString& aString, int32_t& aIndex) const;
    // Sorts an unsorted list with the comparer.
    virtual void Sort();

    bool Sorted() const { return wslSorted; }
    // Switching it on sorts the list first.
    void SetSorted(bool aValue);
    TDuplicates Duplicates() const { return wslDuplicates; }
    void SetDuplicates(TDuplicates aValue) { wslDuplicates = aValue; }

    void SetOnChange(TqmNotifyEvent aHandler) { wslOnChange = std::move(aHandler); }
    void SetOnChanging(TqmNotifyEvent aHandler) { wslOnChanging = std::move(aHandler); }

  protected:
    // Called after and before every change, unless an update is in progress.
    virtual void Changed();
    virtual void Changing();
    void SetUpdateState(bool aUpdating) override;

  private:
    void CheckIndex(int32_t aIndex) const;
    bool FindTransformed(const TqmWideString& aTransformed, int32_t& aIndex) const;
    void InsertTransformed(int32_t aIndex, TqmWideString aTransformed);
    void Grow();

    TqmWideStringItemList wslList; // its length is the capacity
    int32_t wslCount = 0;
    bool wslSorted = false;
    TDuplicates wslDuplicates = dupIgnore;
    TqmNotifyEvent wslOnChange;
    TqmNotifyEvent wslOnChanging;
};

} // namespace qm
