/*
 * Provides an editable list of text lines, each with an optional object pointer. TStrings builds
 * its operations, including name=value lines and delimited text, on a few primitives such as Get,
 * Delete and InsertObject; TStringList keeps the lines in a vector and can hold them sorted. When
 * sorted, Find gives both the answer to searches and the place for new lines, so the order must
 * match CompareStrings. Edits made between BeginUpdate and EndUpdate are reported as one change.
 * Text searches and sorting by text go through StringListCompare, whose procedure is shared by the
 * whole process.
 */
#include "platform/StringList.h"

#include "platform/Exceptions.h"
#include "platform/Format.h"

#include <algorithm>
#include <atomic>
#include <unicode/stringoptions.h>
#include <unicode/ustring.h>

namespace qm
{

namespace
{

// Folding changes only A-Z among ASCII characters, so two ASCII texts (engine, class and descriptor
// names, nearly every lookup) compare without ICU; -2 when either text is not ASCII.
int AsciiCompare(std::u16string_view a, std::u16string_view b, bool caseSensitive)
{
    const size_t n = std::min(a.size(), b.size());
    int r = 0;
    size_t i = 0;
    for (; i < n; ++i)
    {
        char16_t ca = a[i], cb = b[i];
        // The or of two units reaches 0x80 as soon as one of them does, so a single test covers
        // both texts.
        if ((ca | cb) >= 0x80) return -2;
        // The result is settled, but the rest is still scanned: a later non-ASCII character must
        // send the whole pair to ICU.
        if (r != 0) continue;
        if (!caseSensitive)
        {
            if (ca >= u'A' && ca <= u'Z') ca = char16_t(ca + 32);
            if (cb >= u'A' && cb <= u'Z') cb = char16_t(cb + 32);
        }
        if (ca != cb) r = ca < cb ? -1 : 1;
    }
    // The longer text's tail counts too: for ab against abé the answer is -2, not -1.
    for (size_t j = i; j < a.size(); ++j)
        if (a[j] >= 0x80) return -2;
    for (size_t j = i; j < b.size(); ++j)
        if (b[j] >= 0x80) return -2;
    if (r != 0) return r;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

int DefaultCompare(std::u16string_view a, std::u16string_view b, bool caseSensitive)
{
    int r = AsciiCompare(a, b, caseSensitive);
    if (r != -2) return r;
    // The last argument selects code point order, in which U+FF21 precedes U+10000; by UTF-16
    // units the surrogate 0xD800 would come first.
    if (caseSensitive)
        r = u_strCompare(a.data(), int32_t(a.size()), b.data(), int32_t(b.size()), true);
    else
    {
        UErrorCode status = U_ZERO_ERROR;
        r = u_strCaseCompare(a.data(), int32_t(a.size()), b.data(), int32_t(b.size()),
                             U_FOLD_CASE_DEFAULT | U_COMPARE_CODE_POINT_ORDER, &status);
    }
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

std::atomic<StringListCompareProc> gCompare{nullptr};

bool IsBlankOrControl(char16_t c)
{
    // Covers U+0000 to U+0020 only; wider blanks such as U+3000 count as text.
    return c <= u' ';
}

// Runs body between BeginUpdate and EndUpdate, ending the update also when body raises.
template <class Body> void InUpdate(TStrings& list, Body body)
{
    list.BeginUpdate();
    try
    {
        body();
    }
    catch (...)
    {
        list.EndUpdate();
        throw;
    }
    list.EndUpdate();
}

} // namespace

int StringListCompare(std::u16string_view a, std::u16string_view b, bool caseSensitive)
{
    StringListCompareProc proc = gCompare.load(std::memory_order_acquire);
    int r = proc ? proc(a, b, caseSensitive) : DefaultCompare(a, b, caseSensitive);
    // An installed procedure may return other values than these; callers get -1, 0 or 1.
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

void SetStringListCompare(StringListCompareProc proc)
{
    // Only stores the procedure; no list is sorted again. Find needs its lines in the current
    // order, so a sorted list that is already filled must agree with the new procedure.
    gCompare.store(proc, std::memory_order_release);
}

// ---- TStrings ----

void TStrings::IndexError(int index)
{
    throw EStringListError(Format(SListIndexError, {index}));
}

void TStrings::Error(std::u16string_view message)
{
    throw EStringListError(std::u16string(message));
}

void TStrings::Put(int index, const std::u16string& s)
{
    // Fetched first, since Delete drops the line together with its object.
    void* object = GetObject(index);
    InUpdate(*this,
             [&]
             {
                 Delete(index);
                 InsertObject(index, s, object);
             });
}

void* TStrings::GetObject(int /*index*/) const
{
    return nullptr;
}

void TStrings::PutObject(int /*index*/, void* /*object*/) {}

int TStrings::Add(const std::u16string& s)
{
    return AddObject(s, nullptr);
}

int TStrings::AddObject(const std::u16string& s, void* object)
{
    int index = Count();
    InsertObject(index, s, object);
    return index;
}

void TStrings::AddStrings(const TStrings& source)
{
    // A copy first, so that adding a list to itself sees the lines as they were.
    std::vector<std::pair<std::u16string, void*>> lines;
    int count = source.Count();
    lines.reserve(size_t(count));
    for (int i = 0; i < count; ++i)
        lines.emplace_back(source.Get(i), source.GetObject(i));
    InUpdate(*this,
             [&]
             {
                 for (auto& line : lines)
                     AddObject(line.first, line.second);
             });
}

void TStrings::Assign(const TStrings& source)
{
    // Clear below would otherwise empty the source too.
    if (&source == this) return;
    InUpdate(*this,
             [&]
             {
                 Clear();
                 fDelimiter = source.fDelimiter;
                 fQuoteChar = source.fQuoteChar;
                 fNameValueSeparator = source.fNameValueSeparator;
                 AddStrings(source);
             });
}

// Compares exactly, without CompareStrings, so case matters here; objects are not compared.
bool TStrings::Equals(const TStrings& other) const
{
    int count = Count();
    if (count != other.Count()) return false;
    for (int i = 0; i < count; ++i)
        if (Get(i) != other.Get(i)) return false;
    return true;
}

void TStrings::Exchange(int index1, int index2)
{
    std::u16string s1 = Get(index1);
    std::u16string s2 = Get(index2);
    void* o1 = GetObject(index1);
    void* o2 = GetObject(index2);
    InUpdate(*this,
             [&]
             {
                 Put(index1, s2);
                 PutObject(index1, o2);
                 Put(index2, s1);
                 PutObject(index2, o1);
             });
}

void TStrings::Move(int curIndex, int newIndex)
{
    if (curIndex == newIndex) return;
    std::u16string s = Get(curIndex);
    // Checked before the line is taken out, so that a bad target cannot lose it.
    if (newIndex < 0 || newIndex >= Count()) IndexError(newIndex);
    void* object = GetObject(curIndex);
    InUpdate(*this,
             [&]
             {
                 // newIndex counts after the removal: Move(0, 2) on A B C D first leaves B C D,
                 // and inserting at 2 gives B C A D.
                 Delete(curIndex);
                 InsertObject(newIndex, s, object);
             });
}

int TStrings::IndexOf(std::u16string_view s) const
{
    int count = Count();
    for (int i = 0; i < count; ++i)
        if (CompareStrings(Get(i), s) == 0) return i;
    return -1;
}

// Looks at the part before the first separator. Lines without one have no name and are passed
// over, even if the whole line equals name.
int TStrings::IndexOfName(std::u16string_view name) const
{
    int count = Count();
    for (int i = 0; i < count; ++i)
    {
        std::u16string line = Get(i);
        size_t p = line.find(fNameValueSeparator);
        if (p != std::u16string::npos && CompareStrings(std::u16string_view(line).substr(0, p), name) == 0)
            return i;
    }
    return -1;
}

int TStrings::IndexOfObject(const void* object) const
{
    int count = Count();
    for (int i = 0; i < count; ++i)
        if (GetObject(i) == object) return i;
    return -1;
}

void TStrings::BeginUpdate()
{
    // Called while the count is still 0, and in EndUpdate after it is 0 again, because TStringList
    // reports changes only at count 0. Nested calls do not report.
    if (fUpdateCount == 0) SetUpdateState(true);
    ++fUpdateCount;
}

void TStrings::EndUpdate()
{
    // An unmatched call is ignored, so the count cannot go negative.
    if (fUpdateCount <= 0) return;
    if (--fUpdateCount == 0) SetUpdateState(false);
}

void TStrings::SetUpdateState(bool /*updating*/) {}

std::u16string TStrings::Names(int index) const
{
    std::u16string line = Get(index);
    size_t p = line.find(fNameValueSeparator);
    return p == std::u16string::npos ? std::u16string() : line.substr(0, p);
}

std::u16string TStrings::Values(std::u16string_view name) const
{
    int index = IndexOfName(name);
    return index < 0 ? std::u16string() : ValueFromIndex(index);
}

// An empty value deletes the first line with that name, or does nothing if there is none;
// otherwise the line is replaced or appended.
void TStrings::SetValues(std::u16string_view name, std::u16string_view value)
{
    int index = IndexOfName(name);
    if (!value.empty())
    {
        std::u16string line = std::u16string(name) + fNameValueSeparator + std::u16string(value);
        if (index < 0)
            Add(line);
        else
            Put(index, line);
    }
    else if (index >= 0)
        Delete(index);
}

// Splits at the first separator: with '=' the line a=b=c has the value b=c. A line without a
// separator gives an empty value.
std::u16string TStrings::ValueFromIndex(int index) const
{
    std::u16string line = Get(index);
    size_t p = line.find(fNameValueSeparator);
    return p == std::u16string::npos ? std::u16string() : line.substr(p + 1);
}

// A negative index appends a line with an empty name, such as =value, unless the value is empty
// too; an empty value at a valid index deletes the line.
void TStrings::SetValueFromIndex(int index, std::u16string_view value)
{
    if (!value.empty())
    {
        std::u16string tail = fNameValueSeparator + std::u16string(value);
        if (index < 0)
            Add(tail);
        else
            Put(index, Names(index) + tail);
    }
    else if (index >= 0)
        Delete(index);
}

std::u16string TStrings::Text() const
{
    std::u16string text;
    int count = Count();
    for (int i = 0; i < count; ++i)
    {
        text += Get(i);
        // The last line gets a break too, so one empty line is distinct from no lines.
        text += u"\r\n";
    }
    return text;
}

void TStrings::SetText(std::u16string_view text)
{
    InUpdate(*this,
             [&]
             {
                 Clear();
                 size_t p = 0;
                 size_t n = text.size();
                 while (p < n)
                 {
                     size_t start = p;
                     while (p < n && text[p] != u'\r' && text[p] != u'\n')
                         ++p;
                     Add(std::u16string(text.substr(start, p - start)));
                     // CR LF, a lone CR and a lone LF each end one line: a, CR LF, CR LF, b gives
                     // a, an empty line and b. A break at the very end adds no further line, so
                     // the output of Text reads back unchanged as long as no line holds a break.
                     if (p < n && text[p] == u'\r') ++p;
                     if (p < n && text[p] == u'\n') ++p;
                 }
             });
}

std::u16string TStrings::GetDelimitedText(char16_t delimiter, char16_t quote) const
{
    int count = Count();
    // Without the two quotes a single empty line would give empty text, which parses as no lines.
    if (count == 1 && Get(0).empty()) return std::u16string(2, quote);
    std::u16string text;
    for (int i = 0; i < count; ++i)
    {
        if (i > 0) text += delimiter;
        std::u16string line = Get(i);
        bool quoted = false;
        // Blanks, quotes and delimiters could split or change the item when parsed, so they force
        // quoting: with '"' as the quote, a b becomes "a b" and x"y becomes "x""y".
        for (char16_t c : line)
            if (IsBlankOrControl(c) || c == quote || c == delimiter)
            {
                quoted = true;
                break;
            }
        if (!quoted)
        {
            text += line;
            continue;
        }
        text += quote;
        for (char16_t c : line)
        {
            text += c;
            if (c == quote) text += quote;
        }
        text += quote;
    }
    return text;
}

// Blanks separate unquoted items just as the delimiter does: with a comma, a b,c gives a, b and c.
// Two delimiters in a row enclose an empty item, so a,,b gives three items.
void TStrings::ParseDelimitedText(std::u16string_view text, char16_t delimiter, char16_t quote)
{
    InUpdate(*this,
             [&]
             {
                 Clear();
                 size_t p = 0;
                 size_t n = text.size();
                 auto skipBlanks = [&]
                 {
                     while (p < n && IsBlankOrControl(text[p]))
                         ++p;
                 };
                 skipBlanks();
                 while (p < n)
                 {
                     std::u16string item;
                     if (text[p] == quote)
                     {
                         // Quoted: up to the closing quote, a doubled quote standing for one; an unclosed
                         // quote runs to the end.
                         ++p;
                         while (p < n)
                         {
                             if (text[p] == quote)
                             {
                                 // Looks one unit ahead: "x""y" yields x"y, since the pair adds
                                 // one quote and the next single quote closes the item.
                                 if (p + 1 < n && text[p + 1] == quote)
                                 {
                                     item += quote;
                                     p += 2;
                                     continue;
                                 }
                                 ++p;
                                 break;
                             }
                             item += text[p++];
                         }
                     }
                     else
                     {
                         size_t start = p;
                         while (p < n && !IsBlankOrControl(text[p]) && text[p] != delimiter)
                             ++p;
                         item.assign(text.substr(start, p - start));
                     }
                     Add(item);
                     skipBlanks();
                     if (p < n && text[p] == delimiter)
                     {
                         // A delimiter that ends the text stands before one more, empty, item.
                         if (p + 1 == n) Add(std::u16string());
                         ++p;
                         skipBlanks();
                     }
                 }
             });
}

std::u16string TStrings::DelimitedText() const
{
    return GetDelimitedText(fDelimiter, fQuoteChar);
}

void TStrings::SetDelimitedText(std::u16string_view text)
{
    ParseDelimitedText(text, fDelimiter, fQuoteChar);
}

std::u16string TStrings::CommaText() const
{
    return GetDelimitedText(u',', u'"');
}

void TStrings::SetCommaText(std::u16string_view text)
{
    ParseDelimitedText(text, u',', u'"');
}

int TStrings::CompareStrings(std::u16string_view a, std::u16string_view b) const
{
    return StringListCompare(a, b, false);
}

// ---- TStringList ----

TStringList::TStringList(TDuplicates duplicates, bool sorted, bool caseSensitive)
    : fSorted(sorted), fCaseSensitive(caseSensitive), fDuplicates(duplicates)
{
}

void TStringList::CheckIndex(int index) const
{
    if (index < 0 || index >= Count()) IndexError(index);
}

std::u16string TStringList::Get(int index) const
{
    CheckIndex(index);
    return fItems[size_t(index)].text;
}

void TStringList::Put(int index, const std::u16string& s)
{
    // Replacing text in place could break the order that Find relies on; ReplaceSorted deletes and
    // adds instead.
    if (fSorted) Error(SSortedListError);
    CheckIndex(index);
    Changing();
    fItems[size_t(index)].text = s;
    Changed();
}

void* TStringList::GetObject(int index) const
{
    CheckIndex(index);
    return fItems[size_t(index)].object;
}

// Allowed in a sorted list too, because objects play no part in the order.
void TStringList::PutObject(int index, void* object)
{
    CheckIndex(index);
    Changing();
    fItems[size_t(index)].object = object;
    Changed();
}

void TStringList::Clear()
{
    if (fItems.empty()) return;
    Changing();
    fItems.clear();
    Changed();
}

void TStringList::Delete(int index)
{
    CheckIndex(index);
    Changing();
    fItems.erase(fItems.begin() + index);
    Changed();
}

void TStringList::InsertObject(int index, const std::u16string& s, void* object)
{
    if (fSorted) Error(SSortedListError);
    if (index < 0 || index > Count()) IndexError(index);
    InsertItem(index, s, object);
}

// Checks neither the index nor the order; its callers must pass a place from 0 to Count that keeps
// a sorted list in order.
void TStringList::InsertItem(int index, const std::u16string& s, void* object)
{
    Changing();
    fItems.insert(fItems.begin() + index, Item{s, object});
    Changed();
}

int TStringList::AddObject(const std::u16string& s, void* object)
{
    int index = Count();
    // In a sorted list Find replaces index by the place for s: with a and c present, b gets 1. An
    // unsorted list appends and never looks for duplicates.
    if (fSorted && Find(s, index))
    {
        // The line already there keeps its object; the one passed in is not stored.
        if (fDuplicates == dupIgnore) return index;
        if (fDuplicates == dupError) Error(SDuplicateString);
    }
    // An equal line that is allowed goes in before the ones already there, as Find gives the first
    // of them.
    InsertItem(index, s, object);
    return index;
}

void TStringList::Exchange(int index1, int index2)
{
    CheckIndex(index1);
    CheckIndex(index2);
    if (fSorted) Error(SSortedListError);
    Changing();
    std::swap(fItems[size_t(index1)], fItems[size_t(index2)]);
    Changed();
}

void TStringList::Move(int curIndex, int newIndex)
{
    if (curIndex == newIndex) return;
    CheckIndex(curIndex);
    CheckIndex(newIndex);
    if (fSorted) Error(SSortedListError);
    TStrings::Move(curIndex, newIndex);
}

int TStringList::IndexOf(std::u16string_view s) const
{
    if (fSorted)
    {
        int index;
        return Find(s, index) ? index : -1;
    }
    for (size_t i = 0; i < fItems.size(); ++i)
        if (CompareStrings(fItems[i].text, s) == 0) return int(i);
    return -1;
}

void TStringList::ReplaceSorted(int index, const std::u16string& text)
{
    // Refuse before anything changes, so that a refused line does not lose the old one.
    int found;
    // A text that compares equal to the old line is let through, since it would otherwise collide
    // with the very line it replaces.
    if (fDuplicates == dupError && CompareStrings(fItems[size_t(index)].text, text) != 0 && Find(text, found))
        Error(SDuplicateString);
    void* object = fItems[size_t(index)].object;
    InUpdate(*this,
             [&]
             {
                 Delete(index);
                 // Adding finds the new place, which may differ from index, and carries the object
                 // along.
                 AddObject(text, object);
             });
}

void TStringList::SetValues(std::u16string_view name, std::u16string_view value)
{
    // TStrings would call Put, which a sorted list refuses; with an empty value it only deletes,
    // which is allowed.
    if (!fSorted || value.empty())
    {
        TStrings::SetValues(name, value);
        return;
    }
    std::u16string line = std::u16string(name) + NameValueSeparator() + std::u16string(value);
    int index = IndexOfName(name);
    if (index < 0)
        Add(line);
    else
        ReplaceSorted(index, line);
}

void TStringList::SetValueFromIndex(int index, std::u16string_view value)
{
    if (!fSorted || value.empty() || index < 0)
    {
        TStrings::SetValueFromIndex(index, value);
        return;
    }
    ReplaceSorted(index, Names(index) + NameValueSeparator() + std::u16string(value));
}

// The list must be in CompareStrings order. For b in a, c, d: mid 1 (c) lowers high to 1, mid 0
// (a) raises low to 1, so index is 1 and the answer false. A text above all lines gives index
// Count.
bool TStringList::Find(std::u16string_view s, int& index) const
{
    // Lower bound: the first line not below s.
    int low = 0;
    int high = Count();
    while (low < high)
    {
        int mid = low + (high - low) / 2;
        if (CompareStrings(fItems[size_t(mid)].text, s) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    index = low;
    return low < Count() && CompareStrings(fItems[size_t(low)].text, s) == 0;
}

void TStringList::SortBy(const std::function<int(int, int)>& compare)
{
    // Stable merge sort of the positions; the lines move only once the order is known, so a compare
    // that raises leaves the list as it was, and an inconsistent one cannot run outside the list.
    size_t n = fItems.size();
    std::vector<int> order(n);
    std::vector<int> scratch(n);
    for (size_t i = 0; i < n; ++i)
        order[i] = int(i);
    // Merges runs of 1, 2, 4 and so on; five lines need widths 1, 2 and 4. The runs are cut short
    // at n, and one without a partner is copied as it is.
    for (size_t width = 1; width < n; width *= 2)
    {
        for (size_t left = 0; left < n; left += 2 * width)
        {
            size_t mid = std::min(left + width, n);
            size_t right = std::min(left + 2 * width, n);
            size_t a = left;
            size_t b = mid;
            size_t out = left;
            // The right one goes first only when strictly smaller; on a tie the left is taken,
            // which keeps equal lines in their old order.
            while (a < mid && b < right)
                scratch[out++] = compare(order[b], order[a]) < 0 ? order[b++] : order[a++];
            while (a < mid)
                scratch[out++] = order[a++];
            while (b < right)
                scratch[out++] = order[b++];
        }
        order.swap(scratch);
    }
    Changing();
    std::vector<Item> sorted;
    sorted.reserve(n);
    for (int i : order)
        sorted.push_back(std::move(fItems[size_t(i)]));
    fItems.swap(sorted);
    Changed();
}

void TStringList::Sort()
{
    if (!fSorted && Count() > 1)
        SortBy([this](int a, int b)
               { return CompareStrings(fItems[size_t(a)].text, fItems[size_t(b)].text); });
}

void TStringList::CustomSort(const SortCompare& compare)
{
    // A sorted list is left alone, since another order would mislead Find.
    if (!fSorted && Count() > 1) SortBy([&](int a, int b) { return compare(*this, a, b); });
}

void TStringList::SetSorted(bool value)
{
    if (value == fSorted) return;
    // Sorted before the flag is set, because Sort does nothing on a sorted list. Duplicates
    // already present stay, whatever fDuplicates says; clearing the flag keeps the lines in place.
    if (value) Sort();
    fSorted = value;
}

void TStringList::SetCaseSensitive(bool value)
{
    if (value == fCaseSensitive) return;
    // Set first because the comparison reads it. SortBy is called directly, as Sort would do
    // nothing on a sorted list.
    fCaseSensitive = value;
    if (fSorted && Count() > 1)
        SortBy([this](int a, int b)
               { return CompareStrings(fItems[size_t(a)].text, fItems[size_t(b)].text); });
}

int TStringList::CompareStrings(std::u16string_view a, std::u16string_view b) const
{
    return StringListCompare(a, b, fCaseSensitive);
}

void TStringList::Changed()
{
    if (UpdateCount() == 0 && fOnChange) fOnChange(*this);
}

void TStringList::Changing()
{
    if (UpdateCount() == 0 && fOnChanging) fOnChanging(*this);
}

void TStringList::SetUpdateState(bool updating)
{
    // Reports once before the first edit and once after the last, so a group of edits gives one
    // pair of events, even when nothing changed.
    if (updating)
        Changing();
    else
        Changed();
}

} // namespace qm
