// The index operations of the table proxy: numbering, the questions the planner and the schema
// statements ask about a table's keys, the fit of a key in the table's blocks, and indexes added to an
// open table. Adding and dropping an index works on the open server table cursor itself (a second,
// exclusive cursor could not be had while this one is open), and the new index is filled by a rebuild
// task run to its end in the calling thread.

#include "sql/qmsqlProxiesTable.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdDataDictionaryFulltext.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "server/qmsdServerEngineStatement.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "sql/qmsqlBase.h"

#include <algorithm>
#include <memory>

namespace qm
{

namespace
{

// Passed to SetCurIndex after a schema change. SetCurIndex recognises it and clears fIndexKnown,
// so CurrentCompoundKey looks its key up afresh.
inline constexpr char16_t cUnknownIndex[] = u"$$$UnKnOwN$$$";
// HasDefaultIndex counts a default index of this name as no primary key, so AddIndex may still add
// one.
inline constexpr char16_t cSequentialAccessIndex[] = u"Sequential Access Index";
// Columns of these types get a text key field in the name-list AddIndex, since only that class
// takes the ignore-case setting; the other keyed types get a plain key field.
inline constexpr TqmFieldTypes cTextKeyTypes{qmtChar, qmtWideChar, qmtShortString, qmtNullString,
                                             qmtWideString};
// The name-list AddIndex leaves columns of these types out of the key without an error.
inline constexpr TqmFieldTypes cUnkeyedTypes{qmtBlob, qmtBlobMemo, qmtBlobGraphic, qmtByteArray,
                                             qmtBlobWideMemo};

// Null both for a null index and for an index whose key is of another class, such as a fulltext
// key, so callers need one test for both cases.
TqmCompKeyDescriptor* CompoundKey(TqmIndexDescriptor* aIndex)
{
    return aIndex ? dynamic_cast<TqmCompKeyDescriptor*>(aIndex->KeyDescriptor()) : nullptr;
}

// Needs an index that has a key descriptor; the search loops therefore call CompoundKey first and
// test its result before coming here. A filtered index is passed over in those searches because it
// need not hold every record, so it can prove neither uniqueness nor a complete read.
bool Unfiltered(TqmIndexDescriptor* aIndex)
{
    return aIndex->KeyDescriptor()->Filter() == nullptr;
}

// Null for a plain key field. Extended text key fields pass as well, because their class derives
// from the text key class.
TqmTextKeyFieldDescriptor* TextKey(TqmKeyFieldDescriptor* aKeyField)
{
    return dynamic_cast<TqmTextKeyFieldDescriptor*>(aKeyField);
}

// The locale a key field compares with: 0 unless it is a text key with a locale.
uint32_t KeyLocale(TqmKeyFieldDescriptor* aKeyField)
{
    if (!TextKey(aKeyField)) return 0;
    TqmLocaleDescriptor* locale = aKeyField->UsedLocaleDescriptor();
    return locale ? locale->Locale() : 0;
}

// True for a text key that keeps letter case and has a nonzero locale. The index searches refuse
// such a key when the caller needs range intervals.
bool CaseSensitiveLocalizedText(TqmKeyFieldDescriptor* aKeyField)
{
    TqmTextKeyFieldDescriptor* text = TextKey(aKeyField);
    return text && !text->IgnoreCase() && KeyLocale(aKeyField) != 0;
}

// The position of aName in aList, letter case ignored; -1 when absent.
int32_t PositionIn(const TStrings& aList, const std::u16string& aName)
{
    for (int32_t i = 0; i < aList.Count(); ++i)
        if (qmCompareTextOrdinal(aList.Strings(i), aName) == 0) return i;
    return -1;
}

// The name of key field aPosition's table field.
const std::u16string& KeyFieldName(TqmFieldsDescriptor* aFields, TqmCompKeyDescriptor* aKey,
                                   int32_t aPosition)
{
    return aFields->FieldDescriptor(aKey->ckdGetKeyField(aPosition)->FieldNumber())->Name();
}

// The first index, in table order, with an unfiltered compound key for which aTest answers True; nil
// when none does.
template <class F> TqmIndexDescriptor* FindUnfilteredKey(TqmMainIndicesDescriptor* aIndices, F&& aTest)
{
    // A null aIndices ends the loop at once and gives nil. aTest is called after the key has been
    // found compound and unfiltered, so tests may use both arguments without checking them.
    for (int32_t i = 0; aIndices && i < aIndices->IndexCount(); ++i)
    {
        TqmIndexDescriptor* index = aIndices->IndexDescriptor(i);
        TqmCompKeyDescriptor* key = CompoundKey(index);
        if (key && Unfiltered(index) && aTest(index, key)) return index;
    }
    return nullptr;
}

// Lets std::unique_ptr release a standalone index through qmFree instead of delete, so that
// AddIndex frees it on each throw and early return.
struct TIndexDescriptorFree
{
    void operator()(TqmIndexDescriptor* aIndex) const { qmFree(aIndex); }
};

} // namespace

// May be null when the table has no index list, so callers test it. It is read from the live
// cursor at each call, because another cursor may have taken the place of the last one.
TqmMainIndicesDescriptor* TqmSqlTableProxy::Indices()
{
    return LiveCursor().TableDescriptor()->IndicesDescriptor();
}

// Nil when there is no index list, when the cursor reports an error, or when its index number lies
// outside the list. GetCurrentIndexIndex, by contrast, throws on a cursor error.
TqmIndexDescriptor* TqmSqlTableProxy::CurrentIndexDescriptor()
{
    TqmMainIndicesDescriptor* indices = Indices();
    int32_t id = -1;
    if (!indices || LiveCursor().sbcGetIndexID(id) != 0 || id < 0 || id >= indices->IndexCount())
        return nullptr;
    return indices->IndexDescriptor(id);
}

// The table's own indexes and the external ones share one numbering, own ones first: 3 own and 2
// external indexes give 5. Without an open cursor just the external ones can be counted.
int32_t TqmSqlTableProxy::GetIndexCount()
{
    const int32_t external = int32_t(ExternalIndices.size());
    if (!stpCursor) return external;
    TqmMainIndicesDescriptor* indices = Indices();
    return (indices ? indices->IndexCount() : 0) + external;
}

// With 3 own and 2 external indexes, numbers 0 to 2 name own indexes, 3 and 4 name
// ExternalIndices[0] and [1], and 5 or a negative number gives an empty name.
std::u16string TqmSqlTableProxy::IndexName(int32_t aIndex)
{
    TqmMainIndicesDescriptor* indices = Indices();
    const int32_t count = indices ? indices->IndexCount() : 0;
    if (aIndex >= count && aIndex - count < int32_t(ExternalIndices.size()))
        return ExternalIndices[size_t(aIndex - count)].first;
    if (aIndex < 0 || aIndex >= count) return {};
    return indices->IndexDescriptor(aIndex)->Name();
}

// Searches the table's own indexes; an external index gives -1 here. AddIndex depends on that when
// it decides whether there is an index on the server to drop. IndexExists covers both sorts.
int32_t TqmSqlTableProxy::GetIndexIndex(const std::u16string& IndexName)
{
    TqmMainIndicesDescriptor* indices = Indices();
    return indices ? indices->GetIndexFromName(IndexName) : -1;
}

// Answers in the same numbering as IndexName. While an external index table is in use, its
// position after the own indexes is given and the cursor's own index is not asked.
int32_t TqmSqlTableProxy::GetCurrentIndexIndex()
{
    if (ExternalIndexTable)
    {
        TqmMainIndicesDescriptor* indices = Indices();
        for (size_t i = 0; i < ExternalIndices.size(); ++i)
            if (ExternalIndices[i].second == ExternalIndexTable)
                return (indices ? indices->IndexCount() : 0) + int32_t(i);
    }
    // Reached also when ExternalIndexTable is set but not found in the list; the cursor's index is
    // then the answer.
    int32_t id = -1;
    if (uint32_t code = LiveCursor().sbcGetIndexID(id)) throw EqmSqlTableProxyException(int64_t(code));
    return id;
}

// Returns the remembered key while the cursor, the known flag and the stamp are all as they were
// at the last lookup. A null answer is remembered too, so a current index without a compound key
// is not looked up again each time. While the index is unknown, every call looks it up.
TqmCompKeyDescriptor* TqmSqlTableProxy::CurrentCompoundKey()
{
    // An index added or dropped sets the name unknown; a transplanted cursor is another cursor.
    if (stpCursor && fCurKeyCursor == stpCursor && fIndexKnown && fCurKeyStamp == fIndexStamp) return fCurKey;
    fCurKey = CompoundKey(CurrentIndexDescriptor());
    fCurKeyCursor = stpCursor;
    fCurKeyStamp = fIndexStamp;
    return fCurKey;
}

// The stamp rises even when the name stays the same, because an index dropped and made again under
// one name has a new key descriptor, and the remembered pointer must not outlive the old one.
void TqmSqlTableProxy::SetCurIndex(const std::u16string& aName)
{
    CurIndex = aName;
    fIndexKnown = aName != cUnknownIndex;
    ++fIndexStamp;
}

// The number of fields in the key in use: the external table's answer when one is active,
// otherwise the compound key's field count, or 0 for no index or another kind of key.
int32_t TqmSqlTableProxy::GetSegments()
{
    if (ExternalIndexTable) return ExternalIndexTable->GetSegments();
    TqmCompKeyDescriptor* key = CurrentCompoundKey();
    return key ? key->KeyFieldCount() : 0;
}

bool TqmSqlTableProxy::CurrentIndexIsFulltext()
{
    TqmIndexDescriptor* index = CurrentIndexDescriptor();
    return index && dynamic_cast<TqmMainIndexTokenKeyDescriptor*>(index->KeyDescriptor());
}

// Fills the output arguments for an own or an external index and throws for an unknown name. An
// index without a compound key still reports its constraint, duplicates rule and filter, with no
// segments and a field count of 0.
void TqmSqlTableProxy::GetIndexProperties(const std::u16string& aIndexName, TqmIndexDups& aDups,
                                          bool& aFiltered, int32_t& aIndexFieldCount,
                                          TqmSqlIndexSegmentInfoArray& SegmentInfo,
                                          std::u16string& aConstraintName)
{
    // External indexes are asked first, so one of them hides an own index of the same name.
    if (TqmSqlTableProxy* external = ExternalIndices.empty() ? nullptr : FindExternalIndex(aIndexName))
    {
        external->GetIndexProperties(aIndexName, aDups, aFiltered, aIndexFieldCount, SegmentInfo,
                                     aConstraintName);
        // The index table's fields are copies of this table's fields of the same names.
        for (TqmSqlIndexSegmentInfo& segment : SegmentInfo)
            segment.FieldNo = FieldByName(external->FieldC(segment.FieldNo)->Name())->Index();
        return;
    }
    TqmMainIndicesDescriptor* indices = Indices();
    TqmIndexDescriptor* index = indices ? indices->GetDescriptorFromName(aIndexName) : nullptr;
    if (!index) throw EqmSqlTableProxyException(int64_t(9997), u"Index does not exist.");
    aConstraintName = index->ConstraintName();
    aDups = index->Dups();
    aFiltered = !Unfiltered(index);
    // Cleared before the early return below, so a key that is not compound does not leave the
    // caller's earlier segments in place.
    SegmentInfo.clear();
    aIndexFieldCount = 0;
    TqmCompKeyDescriptor* key = CompoundKey(index);
    if (!key) return;
    aIndexFieldCount = key->KeyFieldCount();
    for (int32_t k = 0; k < key->KeyFieldCount(); ++k)
    {
        TqmKeyFieldDescriptor* keyField = key->ckdGetKeyField(k);
        TqmTextKeyFieldDescriptor* text = TextKey(keyField);
        TqmSqlIndexSegmentInfo segment;
        segment.FieldNo = keyField->FieldNumber();
        segment.Ascending = keyField->Ascend();
        segment.NullBehaviour = keyField->NullBehaviour();
        segment.siLocale = keyField->UsedLocaleDescriptor();
        segment.IsTextKey = text != nullptr;
        // Stays false for a key field that is not text, where letter case has no meaning;
        // IsTextKey tells the two cases apart.
        segment.IgnoreCase = text && text->IgnoreCase();
        SegmentInfo.push_back(segment);
    }
}

// Looks at external and own indexes alike, which keeps names made by UniqueKeyName clear of both.
bool TqmSqlTableProxy::IndexExists(const std::u16string& IndexName)
{
    return (!ExternalIndices.empty() && FindExternalIndex(IndexName)) || GetIndexIndex(IndexName) >= 0;
}

// Counts up from 0 until a name is free: with prefix "K" and indexes K0 and K1 present, the answer
// is K2. The name is not reserved, so two calls without an index added between them give the same
// name.
std::u16string TqmSqlTableProxy::UniqueKeyName(const std::u16string& aPrefix)
{
    for (int64_t n = 0;; ++n)
        if (!IndexExists(aPrefix + IntToStr(n))) return aPrefix + IntToStr(n);
}

// Goes by the name's prefix. A number out of range has an empty name and so answers False.
bool TqmSqlTableProxy::IsSqlKey(int32_t aIndex)
{
    return IndexName(aIndex).starts_with(u"$SQL$");
}

bool TqmSqlTableProxy::HasDefaultIndex()
{
    const std::u16string name = DefaultIndex();
    return !name.empty() && name != cSequentialAccessIndex;
}

// The number of the default index is checked against the list before use; an unset or outdated
// number gives an empty name, which HasDefaultIndex reads as no primary key.
std::u16string TqmSqlTableProxy::DefaultIndex()
{
    TqmMainIndicesDescriptor* indices = Indices();
    if (!indices || indices->DefaultIndex() < 0 || indices->DefaultIndex() >= indices->IndexCount())
        return {};
    return indices->IndexDescriptor(indices->DefaultIndex())->Name();
}

// Asks whether values for FieldList pick out at most one record. Every key field must be in the
// list, in whatever order, and the list may hold more: for the list A, B, C a unique key on (B, A)
// serves, while one on (A, D) does not.
bool TqmSqlTableProxy::HasUniqueKeyOn(const TStrings& FieldList, bool AcceptNulls)
{
    TqmFieldsDescriptor* fields = LiveCursor().TableDescriptor()->FieldsDescriptor();
    return FindUnfilteredKey(Indices(),
                             [&](TqmIndexDescriptor* aIndex, TqmCompKeyDescriptor* aKey)
                             {
                                 if (aKey->KeyFieldCount() < 1) return false;
                                 // idNone always qualifies. idNull, which lets nulls repeat,
                                 // qualifies when the caller accepts nulls.
                                 if (aIndex->Dups() != idNone && !(AcceptNulls && aIndex->Dups() == idNull))
                                     return false;
                                 for (int32_t k = 0; k < aKey->KeyFieldCount(); ++k)
                                     if (PositionIn(FieldList, KeyFieldName(fields, aKey, k)) < 0)
                                         return false;
                                 return true;
                             });
}

// Asks for a key that begins with the listed fields in the listed order. For the list A, B a key
// on (A, B, C) serves and one on (B, A) does not. StopAt limits how many positions are compared.
bool TqmSqlTableProxy::HasKeyOn(const TStrings& FieldList, int32_t StopAt)
{
    TqmFieldsDescriptor* fields = LiveCursor().TableDescriptor()->FieldsDescriptor();
    return FindUnfilteredKey(
        Indices(),
        [&](TqmIndexDescriptor*, TqmCompKeyDescriptor* aKey)
        {
            // Tested against the full list even when StopAt is smaller: with two listed fields and
            // StopAt 1, a key on A alone is refused, while a key on (A, C) passes.
            if (aKey->KeyFieldCount() < FieldList.Count()) return false;
            const int32_t depth = std::min({aKey->KeyFieldCount(), FieldList.Count(), StopAt});
            for (int32_t k = 0; k < depth; ++k)
                if (PositionIn(FieldList, KeyFieldName(fields, aKey, k)) != k) return false;
            return true;
        });
}

// Collects the names of the indexes whose first key field is F and whose key suits the demands,
// and returns how many there are. External indexes come first, each asked through its own table's
// field of the same name.
int32_t TqmSqlTableProxy::IndexesOnField(TqmSqlFieldProxy* F, bool MustBeCaseInsensitive, bool MustHaveNulls,
                                         bool MustSupportRangeIntervals,
                                         std::vector<std::u16string>& IndexRefs)
{
    IndexRefs.clear();
    for (const auto& [name, external] : ExternalIndices)
    {
        TqmSqlFieldProxy* copy = external->FieldByName(F->Name());
        if (!copy) continue;
        // A separate list is needed because the nested call clears the one it is given, which
        // would lose the names gathered so far.
        std::vector<std::u16string> found;
        external->IndexesOnField(copy, MustBeCaseInsensitive, MustHaveNulls, MustSupportRangeIntervals,
                                 found);
        IndexRefs.insert(IndexRefs.end(), found.begin(), found.end());
    }
    TqmMainIndicesDescriptor* indices = Indices();
    for (int32_t i = 0; indices && i < indices->IndexCount(); ++i)
    {
        TqmIndexDescriptor* index = indices->IndexDescriptor(i);
        TqmCompKeyDescriptor* key = CompoundKey(index);
        if (!key || !Unfiltered(index) || key->KeyFieldCount() < 1) continue;
        TqmKeyFieldDescriptor* first = key->ckdGetKeyField(0);
        if (first->FieldNumber() != F->Index()) continue;
        if (MustBeCaseInsensitive)
        {
            TqmTextKeyFieldDescriptor* text = TextKey(first);
            // Ignoring case is not enough: the key must also compare with the field's own locale,
            // or its order and equality would differ from those of the column.
            if (!text || !text->IgnoreCase() || KeyLocale(first) != F->GetLocale()) continue;
        }
        // With MustHaveNulls an index that leaves nulls out is refused; without it, an index that
        // holds nothing but nulls is refused.
        if (first->NullBehaviour() == (MustHaveNulls ? nbFilterNull : nbFilterNonNull)) continue;
        if (MustSupportRangeIntervals && CaseSensitiveLocalizedText(first)) continue;
        if (!MustHaveNulls)
            for (int32_t k = 0; k < key->KeyFieldCount(); ++k)
                if (key->ckdGetKeyField(k)->NullBehaviour() == nbFilterNull) return int32_t(IndexRefs.size());
        IndexRefs.push_back(index->Name());
    }
    return int32_t(IndexRefs.size());
}

// Gives the first own index whose leading key fields are aFieldList in the same order, each
// passing the demands; the key may have further fields. External indexes are not considered. The
// result is empty when none fits or no cursor is open.
std::u16string TqmSqlTableProxy::IndexOnFields(std::span<TqmSqlFieldProxy* const> aFieldList,
                                               bool MustBeCaseInsensitive, bool MustHaveNulls,
                                               bool MustSupportRangeIntervals,
                                               std::vector<std::u16string>& IndexRefs,
                                               bool MustBeCaseSensitive)
{
    IndexRefs.clear();
    if (!stpCursor) return {};
    // Tests one key position against the field at the same place in the list. The caller has made
    // sure that the key has at least that many fields.
    auto passes = [&](TqmCompKeyDescriptor* aKey, size_t aPosition)
    {
        TqmKeyFieldDescriptor* keyField = aKey->ckdGetKeyField(int32_t(aPosition));
        TqmTextKeyFieldDescriptor* text = TextKey(keyField);
        if (keyField->FieldNumber() != aFieldList[aPosition]->Index()) return false;
        if (MustBeCaseInsensitive && !(text && text->IgnoreCase())) return false;
        if (keyField->NullBehaviour() == (MustHaveNulls ? nbFilterNull : nbFilterNonNull)) return false;
        // Range support is judged by the leading key field, whichever position is being tested.
        if (MustSupportRangeIntervals && CaseSensitiveLocalizedText(aKey->ckdGetKeyField(0))) return false;
        return !(MustBeCaseSensitive && text && text->IgnoreCase());
    };
    TqmIndexDescriptor* found = FindUnfilteredKey(Indices(),
                                                  [&](TqmIndexDescriptor*, TqmCompKeyDescriptor* aKey)
                                                  {
                                                      if (aKey->KeyFieldCount() < int32_t(aFieldList.size()))
                                                          return false;
                                                      for (size_t k = 0; k < aFieldList.size(); ++k)
                                                          if (!passes(aKey, k)) return false;
                                                      return true;
                                                  });
    return found ? found->Name() : std::u16string();
}

// Estimates the block space that the key's entries need and compares it with the usable size of
// the table's first file. Both AddIndex forms and AddAndSetIndex ask this before they change the
// table, so a key that is too wide leaves the existing indexes alone.
bool TqmSqlTableProxy::IndexFitsBlockSize(TqmIndexDescriptor* anIndexDescriptor)
{
    TqmSqlAbstractCursor& cursor = LiveCursor();
    TqmBaseKeyDescriptor* key = anIndexDescriptor->KeyDescriptor();
    int32_t length;
    bool canContainNulls;
    // An index that belongs to a dictionary already knows its fields and can tell its key length
    // directly.
    if (anIndexDescriptor->GetOwner())
    {
        length = key->KeyLen();
        canContainNulls = key->CanContainNulls();
    }
    else
    {
        // A free-standing key learns its fields from a copy of this table's fields.
        TqmDataDictionary* scratch = qmNew<TqmDataDictionary>();
        try
        {
            // The fields alone are copied, which is enough to size the key and leaves the table's
            // own dictionary untouched. The measured values are taken out before the scratch
            // dictionary, which holds the copied index, is freed.
            scratch->AssignOnlyFields(cursor.TableDescriptor());
            TqmIndexDescriptor* copy = scratch->EnsureIndicesDescriptor()->AddIndex(anIndexDescriptor);
            length = copy->KeyDescriptor()->KeyLen();
            canContainNulls = copy->KeyDescriptor()->CanContainNulls();
        }
        catch (...)
        {
            qmFree(scratch);
            throw;
        }
        qmFree(scratch);
    }
    // Longer keys are counted in whole groups of four bytes: 33 becomes 36, while 30 and 32 stay
    // as they are.
    if (length > 32) length = (length + 3) / 4 * 4;
    const bool referenceKey = dynamic_cast<TqmRefKeyDescriptor*>(key) != nullptr;
    const TqmIndexDups dups = anIndexDescriptor->Dups();
    // 1 when several records may share a key value. Unique keys and reference keys get 0, and so
    // does idNull when no key field can be null, since nothing can then repeat.
    const int32_t d = dups != idNone && !referenceKey && (dups != idNull || canContainNulls) ? 1 : 0;
    const int32_t r = referenceKey ? 0 : 1;
    // The larger of two demands counts. A unique key of 30 bytes needs max(4*30+60, 3*38+40) =
    // max(180, 154) = 180. With duplicates the first term grows by 32, to 212. The second term
    // wins for very short keys: length 2 gives max(68, 70) = 70.
    const int64_t need = std::max(4 * length + 60 + 32 * d, 3 * (length + 8 * r) + 40);
    const uint32_t usable = cursor._Dictionary()->FilesDescriptor()->FileDescriptor(0)->UsableBlockSize();
    // The comparison is strict: a need equal to the usable size does not fit.
    return need < int64_t(usable);
}

// Drops by name on the server cursor. A cursor of another class cannot do this and is reported
// with the same error code that the AddIndex forms use.
void TqmSqlTableProxy::DeleteIndex(const std::u16string& IndexName)
{
    auto* server = dynamic_cast<TqmServerTableCursor*>(&LiveCursor());
    const uint32_t code = server ? server->stcDropIndex(IndexName, -1) : 12289u;
    // Done before the code is tested, so that after a failed drop, too, the remembered key is not
    // trusted.
    SetCurIndex(cUnknownIndex);
    if (code != 0) throw EqmSqlTableProxyException(int64_t(code));
}

// Builds a key from column names with one case rule for all text columns. A key too wide for the
// block size ends the call quietly with no index made, unlike the other overload, which throws. An
// existing index of the same name is replaced.
void TqmSqlTableProxy::AddIndex(const std::u16string& Name, const TStrings& ColumnList, TqmIndexDups aDups,
                                bool Default, bool CaseInsensitive)
{
    if (Default && HasDefaultIndex())
        throw EqmInternalSQLException(u"Table %s already has a primary key", {FName});
    auto* server = dynamic_cast<TqmServerTableCursor*>(&LiveCursor());
    if (!server) throw EqmSqlTableProxyException(int64_t(12289), u"Indexes cannot be added to this table");
    // The standalone index stays owned here and is freed on every way out, after the server call
    // as well.
    std::unique_ptr<TqmIndexDescriptor, TIndexDescriptorFree> index(
        TqmIndexDescriptor::CreateStandalone(GetIndexCount(), Name, 0, TqmCompKeyDescriptor::StaticClass()));
    index->SetDups(aDups);
    auto* key = static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor());
    for (int32_t i = 0; i < ColumnList.Count(); ++i)
    {
        TqmSqlFieldProxy* field = FieldByName(ColumnList.Strings(i));
        // An unknown column throws while just the standalone index exists, so the table has not
        // been touched.
        if (!field)
            throw EqmInternalSQLException(u"Error in AddIndex list. Unknown column:%s",
                                          {ColumnList.Strings(i)});
        if (cUnkeyedTypes.Contains(field->GetRealType())) continue;
        if (cTextKeyTypes.Contains(field->GetRealType()))
            static_cast<TqmTextKeyFieldDescriptor*>(
                key->Add(field->Index(), TqmTextKeyFieldDescriptor::StaticClass()))
                ->SetIgnoreCase(CaseInsensitive);
        else
            key->Add(field->Index());
    }
    // The fit is known before an index of that name is given up for the new one.
    if (!IndexFitsBlockSize(index.get())) return;
    if (GetIndexIndex(Name) >= 0)
    {
        server->stcDropIndex(Name, -1);
        SetCurIndex(cUnknownIndex);
    }
    // The server fills the new index from the records in the same transaction.
    const uint32_t code = server->stcAddIndex(index.get(), false);
    // The name is set unknown whether the add succeeded or not, because either way the list of
    // indexes may have changed under the remembered key.
    SetCurIndex(cUnknownIndex);
    if (code == 0) return;
    // A refused add may leave the index described without its keys.
    if (GetIndexIndex(Name) >= 0) server->stcDropIndex(Name, -1);
    throw EqmSqlTableProxyException(int64_t(code));
}

// Makes the index current, adding it first when the table has none of that name. An index already
// there is used as it stands, without comparing its key. False means the key does not fit the
// blocks, and then neither the table nor the current index has changed.
bool TqmSqlTableProxy::AddAndSetIndex(TqmIndexDescriptor* IndexDescriptor)
{
    if (!IndexFitsBlockSize(IndexDescriptor)) return false;
    if (GetIndexIndex(IndexDescriptor->Name()) < 0)
    {
        auto* server = dynamic_cast<TqmServerTableCursor*>(&LiveCursor());
        const uint32_t code = server ? server->stcAddIndex(IndexDescriptor, true) : 12289u;
        SetCurIndex(cUnknownIndex);
        if (code != 0) throw EqmSqlTableProxyException(int64_t(code));
    }
    SetIndex(IndexDescriptor->Name());
    return true;
}

// Builds a key from full column definitions, each with its own order, null rule and text
// comparison. Read-only state, constraint name, primary key, cursor class and key width are all
// checked before the server is called, so those refusals leave the table as it was.
void TqmSqlTableProxy::AddIndex(const std::u16string& Name, TqmIndexDups aDups, bool Default,
                                std::span<const TqmIndexFieldDef> ColumnList,
                                const std::u16string& aIndexProperty)
{
    if (FIsReadOnly) throw EqmSqlTableProxyException(int64_t(qmSqlTableReadOnlyCode), u"Table is read only.");
    TqmBaseTableDescriptor* table = LiveCursor().TableDescriptor();
    if (!aIndexProperty.empty() && table->GetConstraintByName(aIndexProperty))
        throw EqmInternalSQLException(u"Constraint name already in use: \"%s\"", {aIndexProperty});
    if (Default && HasDefaultIndex())
        throw EqmInternalSQLException(u"Table %s already has a primary key", {FName});
    auto* server = dynamic_cast<TqmServerTableCursor*>(&LiveCursor());
    if (!server) throw EqmSqlTableProxyException(int64_t(12289), u"Indexes cannot be added to this table");
    std::unique_ptr<TqmIndexDescriptor, TIndexDescriptorFree> index(
        TqmIndexDescriptor::CreateStandalone(GetIndexCount(), Name, 0, TqmCompKeyDescriptor::StaticClass()));
    index->SetDups(aDups);
    auto* key = static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor());
    for (const TqmIndexFieldDef& column : ColumnList)
    {
        TqmKeyFieldDescriptor* keyField = nullptr;
        switch (column.DescriptorTypeNeeded())
        {
        case kfdtPlain:
            keyField = key->Add(column.ifdFieldIndex);
            break;
        case kfdtSimpleText:
            keyField = key->Add(column.ifdFieldIndex, TqmTextKeyFieldDescriptor::StaticClass());
            static_cast<TqmTextKeyFieldDescriptor*>(keyField)->SetIgnoreCase(column.ifdIgnoreCase);
            break;
        case kfdtExtendedText:
        {
            // The extended class derives from the text class, which is why the cast below is
            // valid. It is chosen because it carries a locale descriptor, which a column with its
            // own comparison rules needs.
            keyField = key->Add(column.ifdFieldIndex, TqmExtTextKeyFieldDescriptor::StaticClass());
            static_cast<TqmTextKeyFieldDescriptor*>(keyField)->SetIgnoreCase(column.ifdIgnoreCase);
            TqmLocaleDescriptor* locale = keyField->AddLocaleDescriptor();
            locale->SetLocale(column.ifdLocale);
            locale->SetIgnoreKanaType(column.ifdIgnoreKanaType);
            locale->SetIgnoreNonSpace(column.ifdIgnoreNonSpace);
            locale->SetIgnoreSymbols(column.ifdIgnoreSymbols);
            locale->SetIgnoreWidth(column.ifdIgnoreWidth);
            locale->SetUseStringSort(column.ifdUseStringSort);
            break;
        }
        }
        // Order and null rule apply to every kind of key field, so they are set once after the
        // switch.
        keyField->SetAscend(!column.ifdDescending);
        keyField->SetNullBehaviour(column.ifdNullBehaviour);
    }
    if (!aIndexProperty.empty()) index->SetConstraintName(aIndexProperty);
    if (!IndexFitsBlockSize(index.get()))
        throw EqmSqlProxyException(
            u"Failed to add index \"%s\" to table \"%s\". The key definition is too wide "
            u"to fit in the current table page size",
            {Name, FName});
    // Must be read before the call: afterwards an index of that name could be the old one or the
    // remains of the refused add, and just the latter may be dropped.
    const bool existed = GetIndexIndex(Name) >= 0;
    const uint32_t code = server->stcAddIndex(index.get(), Default);
    SetCurIndex(cUnknownIndex);
    if (code != 0)
    {
        // A refused add may leave the index described without its keys; an index of that name that
        // was there before is not ours to drop.
        if (!existed && GetIndexIndex(Name) >= 0) server->stcDropIndex(Name, -1);
        throw EqmSqlTableProxyException(int64_t(code));
    }
}

// Finds an index by its constraint name, letter case ignored, and gives the index name. With
// AcceptFailure a missing constraint gives an empty string instead of an exception.
std::u16string TqmSqlTableProxy::IndexNameByProperty(const std::u16string& PropertyString, bool AcceptFailure)
{
    TqmMainIndicesDescriptor* indices = Indices();
    for (int32_t i = 0; indices && i < indices->IndexCount(); ++i)
        if (qmCompareTextOrdinal(indices->IndexDescriptor(i)->ConstraintName(), PropertyString) == 0)
            return indices->IndexDescriptor(i)->Name();
    if (AcceptFailure) return {};
    throw EqmSqlProxyException(u"No such constraint found:\"%s\"", {PropertyString});
}

// Refuses a second unique constraint on the same columns in the same order. With a constraint on
// (A, B), a new one on (A, B) throws, while (B, A) or (A, B, C) passes.
void TqmSqlTableProxy::CheckThatUniqueKeyDoesNotExist(std::span<const TqmIndexFieldDef> ColumnList)
{
    TqmIndexDescriptor* found = FindUnfilteredKey(
        Indices(),
        [&](TqmIndexDescriptor* aIndex, TqmCompKeyDescriptor* aKey)
        {
            // A unique constraint is recognised by idNull together with a constraint name. Keys
            // with idNone, and unnamed indexes, do not count.
            if (aIndex->Dups() != idNull || aIndex->ConstraintName().empty() ||
                aKey->KeyFieldCount() != int32_t(ColumnList.size()))
                return false;
            for (int32_t k = 0; k < aKey->KeyFieldCount(); ++k)
                if (aKey->ckdGetKeyField(k)->FieldNumber() != ColumnList[size_t(k)].ifdFieldIndex)
                    return false;
            return true;
        });
    if (found)
        throw EqmInternalSQLException(u"Table %s already has a unique constraint with this set of columns",
                                      {FName});
}

// Reports the first own index that begins with the column; a later place in a key does not count.
// Filtered indexes are included here, unlike in the planner's searches. RefKey is left alone when
// the answer is False.
bool TqmSqlTableProxy::AnyKeyRefersTo(const std::u16string& ColumnName, std::u16string& RefKey)
{
    TqmSqlFieldProxy* field = FieldByName(ColumnName);
    if (!field) throw EqmInternalSQLException(u"Unknown column:" + ColumnName);
    TqmMainIndicesDescriptor* indices = Indices();
    for (int32_t i = 0; indices && i < indices->IndexCount(); ++i)
    {
        TqmIndexDescriptor* index = indices->IndexDescriptor(i);
        TqmCompKeyDescriptor* key = CompoundKey(index);
        if (key && key->KeyFieldCount() > 0 && key->ckdGetKeyField(0)->FieldNumber() == field->Index())
        {
            RefKey = u"Index: " + index->Name() + u" - Constraint: " + index->ConstraintName();
            return true;
        }
    }
    return false;
}

} // namespace qm
