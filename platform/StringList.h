#pragma once
// The platform's string lists: TStrings, the abstract list of UTF-16 lines with an object pointer
// each, and TStringList, its stored form with sorting, duplicate handling and change notification.
// Not thread-safe; shared lists are guarded by their owners.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

// Messages of the string list errors (EStringListError).
inline constexpr std::u16string_view SListIndexError = u"リストのインデックスが範囲を超えています (%d)";
inline constexpr std::u16string_view SDuplicateString = u"文字列リストは重複を許しません";
inline constexpr std::u16string_view SSortedListError =
    u"ソートされる文字列リストに対しては許されない動作です";

// The comparison behind every TStrings (case-insensitive) and TStringList (either case): the
// locale-aware compare of the platform. Until the locale layer installs its own, case-insensitive
// means full Unicode case folding and case-sensitive means code-point order. Results are -1, 0, 1.
using StringListCompareProc = int (*)(std::u16string_view a, std::u16string_view b, bool caseSensitive);
int StringListCompare(std::u16string_view a, std::u16string_view b, bool caseSensitive);
// Installs the process-wide comparison (at start-up, before lists are filled); nullptr restores the
// default. Sorted lists keep the order they were built with.
void SetStringListCompare(StringListCompareProc proc);

class TStrings
{
  public:
    TStrings() = default;
    TStrings(const TStrings&) = delete;
    TStrings& operator=(const TStrings&) = delete;
    virtual ~TStrings() = default;

    virtual int Count() const = 0;
    // The line at index; an index outside 0..Count-1 raises EStringListError (SListIndexError).
    virtual std::u16string Get(int index) const = 0;
    virtual void Put(int index, const std::u16string& s);
    virtual void* GetObject(int index) const;
    virtual void PutObject(int index, void* object);
    virtual void Clear() = 0;
    virtual void Delete(int index) = 0;
    virtual void InsertObject(int index, const std::u16string& s, void* object) = 0;
    void Insert(int index, const std::u16string& s) { InsertObject(index, s, nullptr); }
    // Both answer the index of the line.
    virtual int Add(const std::u16string& s);
    virtual int AddObject(const std::u16string& s, void* object);
    void Append(const std::u16string& s) { Add(s); }
    // Every line of source with its object, inside one update.
    virtual void AddStrings(const TStrings& source);
    // Clear, then AddStrings; also takes the source's delimiter, quote and name-value separator.
    virtual void Assign(const TStrings& source);
    // Same count and the same lines, compared exactly.
    bool Equals(const TStrings& other) const;
    virtual void Exchange(int index1, int index2);
    // Both indexes must lie inside the list; the line keeps its object.
    virtual void Move(int curIndex, int newIndex);

    // First line equal to s under CompareStrings, -1 when none.
    virtual int IndexOf(std::u16string_view s) const;
    // First line whose part before the name-value separator equals name under CompareStrings;
    // lines without separator are skipped.
    int IndexOfName(std::u16string_view name) const;
    int IndexOfObject(const void* object) const;

    // Nestable; the list reports its changes once, when the outermost update ends.
    void BeginUpdate();
    void EndUpdate();
    int UpdateCount() const { return fUpdateCount; }

    std::u16string Strings(int index) const { return Get(index); }
    void* Objects(int index) const { return GetObject(index); }
    void SetObjects(int index, void* object) { PutObject(index, object); }

    // Name=value lines. Names: the part before the first separator, empty when there is none.
    std::u16string Names(int index) const;
    // The value of the first line named name, empty when there is none.
    std::u16string Values(std::u16string_view name) const;
    // A non-empty value replaces the named line (or adds one); an empty value deletes it.
    virtual void SetValues(std::u16string_view name, std::u16string_view value);
    // The part after the first separator, empty for a line without one.
    std::u16string ValueFromIndex(int index) const;
    virtual void SetValueFromIndex(int index, std::u16string_view value);

    // Every line followed by CR LF. Setting splits at CR, LF or CR LF; a final break adds no line.
    std::u16string Text() const;
    void SetText(std::u16string_view text);
    // The lines joined by the delimiter; a line holding a blank or control character, the quote or
    // the delimiter is quoted (inner quotes doubled); a single empty line reads as two quotes.
    // Setting splits at delimiters and at blanks outside quotes.
    std::u16string DelimitedText() const;
    void SetDelimitedText(std::u16string_view text);
    // DelimitedText with ',' and '"'.
    std::u16string CommaText() const;
    void SetCommaText(std::u16string_view text);

    char16_t Delimiter() const { return fDelimiter; }
    void SetDelimiter(char16_t value) { fDelimiter = value; }
    char16_t QuoteChar() const { return fQuoteChar; }
    void SetQuoteChar(char16_t value) { fQuoteChar = value; }
    char16_t NameValueSeparator() const { return fNameValueSeparator; }
    void SetNameValueSeparator(char16_t value) { fNameValueSeparator = value; }

    // Line comparison used by searches: case-insensitive here.
    virtual int CompareStrings(std::u16string_view a, std::u16string_view b) const;

  protected:
    // Called when the outermost update begins (true) and ends (false).
    virtual void SetUpdateState(bool updating);
    [[noreturn]] static void IndexError(int index);
    [[noreturn]] static void Error(std::u16string_view message);

  private:
    std::u16string GetDelimitedText(char16_t delimiter, char16_t quote) const;
    void ParseDelimitedText(std::u16string_view text, char16_t delimiter, char16_t quote);

    int fUpdateCount = 0;
    char16_t fDelimiter = u',';
    char16_t fQuoteChar = u'"';
    char16_t fNameValueSeparator = u'=';
};

enum TDuplicates : uint8_t
{
    dupIgnore,
    dupAccept,
    dupError
};

class TStringList : public TStrings
{
  public:
    using NotifyEvent = std::function<void(TStringList& sender)>;
    // Negative, zero or positive, comparing the lines at index1 and index2.
    using SortCompare = std::function<int(TStringList& list, int index1, int index2)>;

    TStringList() = default;
    TStringList(TDuplicates duplicates, bool sorted, bool caseSensitive);
    // Destruction reports no change.
    ~TStringList() override = default;

    int Count() const override { return int(fItems.size()); }
    std::u16string Get(int index) const override;
    // Raises SSortedListError on a sorted list.
    void Put(int index, const std::u16string& s) override;
    void* GetObject(int index) const override;
    void PutObject(int index, void* object) override;
    void Clear() override;
    void Delete(int index) override;
    // Raises SSortedListError on a sorted list; index may be 0..Count.
    void InsertObject(int index, const std::u16string& s, void* object) override;
    // Sorted: at the position Find gives; a line already present is ignored (its index answered),
    // refused with SDuplicateString, or accepted, as Duplicates says.
    int AddObject(const std::u16string& s, void* object) override;
    // Both refuse a sorted list (SSortedListError), whose order they would break.
    void Exchange(int index1, int index2) override;
    void Move(int curIndex, int newIndex) override;
    int IndexOf(std::u16string_view s) const override;
    // On a sorted list the changed line is taken out and added again at its place.
    void SetValues(std::u16string_view name, std::u16string_view value) override;
    void SetValueFromIndex(int index, std::u16string_view value) override;

    // Binary search of a sorted list: true with the first equal line's index, else false with the
    // insertion point.
    virtual bool Find(std::u16string_view s, int& index) const;
    // Sort and CustomSort do nothing on a list that is already Sorted. Equal lines keep their order.
    virtual void Sort();
    virtual void CustomSort(const SortCompare& compare);

    bool Sorted() const { return fSorted; }
    // Switching it on sorts the list.
    void SetSorted(bool value);
    TDuplicates Duplicates() const { return fDuplicates; }
    void SetDuplicates(TDuplicates value) { fDuplicates = value; }
    bool CaseSensitive() const { return fCaseSensitive; }
    // A sorted list is sorted again under the new comparison.
    void SetCaseSensitive(bool value);

    int CompareStrings(std::u16string_view a, std::u16string_view b) const override;

    // Called before and after every change, unless an update is in progress.
    void SetOnChange(NotifyEvent handler) { fOnChange = std::move(handler); }
    void SetOnChanging(NotifyEvent handler) { fOnChanging = std::move(handler); }

  protected:
    virtual void Changed();
    virtual void Changing();
    void SetUpdateState(bool updating) override;
    void InsertItem(int index, const std::u16string& s, void* object);

  private:
    struct Item
    {
        std::u16string text;
        void* object = nullptr;
    };

    void CheckIndex(int index) const;
    // Orders the lines by a three-way compare of their current indexes.
    void SortBy(const std::function<int(int, int)>& compare);
    // Replaces line index of a sorted list by text, keeping object, at its sorted place.
    void ReplaceSorted(int index, const std::u16string& text);

    std::vector<Item> fItems;
    bool fSorted = false;
    bool fCaseSensitive = false;
    TDuplicates fDuplicates = dupIgnore;
    NotifyEvent fOnChange;
    NotifyEvent fOnChanging;
};

} // namespace qm
