/*
 * Selects the index a table dataset reads by and keeps what depends on it in step. A choice by
 * name or by field list is resolved to an index name through definitions built on demand from the
 * table's descriptor. A closed dataset only stores the choice, and the open resolves it; an open
 * one switches its cursor at once, works out bookmark size and key field map anew, lays out its
 * buffers again and resynchronises. Two flags record how the index was chosen, while the index
 * name holds the one in use. Ranges and key buffers belong to one index, so they are dropped
 * before a switch.
 */
#include "client/qmdbIndexDataSet.h"

#include "client/qmdbUtils.h"
#include "dictionary/qmsdDataDictionaryFulltext.h"
#include "dictionary/qmsdFilterEngine.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdSimpleExpressionFilter.h"
#include "dictionary/qmsdTableDescriptor.h"

namespace qm
{

QM_CLASS_INFO(TqmIndexDataSet, TqmDataset)

namespace
{

// Names of the key fields with a property, joined by ";".
std::u16string JoinNames(const std::vector<std::u16string>& aNames)
{
    std::u16string joined;
    for (const std::u16string& name : aNames)
    {
        if (!joined.empty()) joined += u';';
        joined += name;
    }
    return joined;
}

} // namespace

bool qmdbIsTextEngineType(TqmFieldType aType)
{
    return aType == qmtChar || aType == qmtWideChar || aType == qmtShortString || aType == qmtNullString ||
           aType == qmtWideString;
}

bool qmdbKeyFieldIgnoresCase(TqmKeyFieldDescriptor& aKeyField)
{
    // A key field that is not text gives false, so it counts as respecting case.
    auto* text = dynamic_cast<TqmTextKeyFieldDescriptor*>(&aKeyField);
    return text && text->IgnoreCase();
}

void TqmIndexDef::Assign(const TIndexDef& aSource)
{
    TIndexDef::Assign(aSource);
    // A plain TIndexDef carries no filter, so assigning from one leaves the filter already held
    // here as it is.
    if (auto* source = dynamic_cast<const TqmIndexDef*>(&aSource))
    {
        FFilterType = source->FFilterType;
        FFilterExpression = source->FFilterExpression;
    }
}

TqmIndexDataSet::TqmIndexDataSet(TComponent* aOwner)
    : TqmDataset(aOwner), idIndexDefs(std::make_unique<TqmIndexDefs>(this))
{
    // The handlers capture this, which is why the destructor clears them before it detaches the
    // link.
    idMasterLink.OnMasterChange = [this](TMasterDataLink&) { MasterChanged(); };
    idMasterLink.OnMasterDisable = [this](TMasterDataLink&) { MasterDisabled(); };
}

TqmIndexDataSet::~TqmIndexDataSet()
{
    // The link must not call back into a dataset that is going.
    idMasterLink.OnMasterChange = nullptr;
    idMasterLink.OnMasterDisable = nullptr;
    idMasterLink.SetDataSource(nullptr);
}

std::u16string TqmIndexDataSet::IndexName() const
{
    // While the dataset is open the stored name is the resolved one even for a default or field
    // choice, so the flags decide whether it may be shown.
    return idFieldsIndex || idDefaultIndex ? std::u16string() : idIndexName;
}

std::u16string TqmIndexDataSet::IndexFieldNames() const
{
    return idFieldsIndex && !idDefaultIndex ? idIndexFieldNames : std::u16string();
}

void TqmIndexDataSet::SetIndexName(const std::u16string& aValue)
{
    SetIndex(false, aValue);
}

void TqmIndexDataSet::SetIndexFieldNames(const std::u16string& aValue)
{
    // An empty field list is passed on as an empty index name, which means the default index.
    SetIndex(!aValue.empty(), aValue);
}

void TqmIndexDataSet::SetIndex(bool aByFields, const std::u16string& aValue)
{
    const std::u16string& stored = aByFields ? idIndexFieldNames : idIndexName;
    // The last test compares how the index was chosen. If the default index "A" is in use and "A"
    // is now asked for by name, the names agree but the default flag is still set, so the call
    // goes on and makes the choice explicit.
    if (aByFields == idFieldsIndex && aValue == stored && (aValue.empty() == idDefaultIndex)) return;
    if (Active())
    {
        CheckBrowseMode();
        // Resolved before the cursor is touched, so an unknown index raises its error while the
        // old index is still in use.
        const std::u16string name = ResolveIndexName(aByFields, aValue);
        SwitchCursorToIndex(name);
        idDefaultIndex = aValue.empty();
        // The switch has dropped the detail range, so it is built again from the master's values
        // on the new index.
        if (idMasterLink.Active() && !idMasterLink.Fields().empty())
        {
            SetLinkRanges();
            ApplyRangeToCursor();
        }
    }
    else
    {
        // Nothing is checked while closed. A field list leaves the index name empty, to be found
        // when the dataset opens.
        idDefaultIndex = aValue.empty();
        idIndexName = aByFields ? u"" : aValue;
    }
    // Set only after the switch has succeeded; clearing the field list for a choice by name leaves
    // a single choice in force.
    idFieldsIndex = aByFields;
    idIndexFieldNames = aByFields ? aValue : u"";
    if (Active()) Resync({});
}

std::u16string TqmIndexDataSet::ChosenIndexName()
{
    if (idDefaultIndex) return ResolveIndexName(false, u"");
    return idFieldsIndex ? ResolveIndexName(true, idIndexFieldNames) : ResolveIndexName(false, idIndexName);
}

std::u16string TqmIndexDataSet::ResolveIndexName(bool aByFields, const std::u16string& aValue)
{
    idIndexDefs->Update();
    if (aValue.empty())
    {
        TqmMainIndicesDescriptor* indices =
            TableDescriptor() ? TableDescriptor()->IndicesDescriptor() : nullptr;
        // An empty result means that no index is named: the table has no indices or no default
        // among them.
        if (!indices || indices->DefaultIndex() < 0) return {};
        return indices->IndexDescriptor(indices->DefaultIndex())->Name();
    }
    if (aByFields) return idIndexDefs->FindIndexForFields(aValue)->Name();
    const int index = idIndexDefs->IndexOf(aValue);
    if (index < 0)
    {
        // The sequential access index has no definition but may still be chosen by name.
        if (TableDescriptor() && TableDescriptor()->GetIndexFromName(aValue) >= 0) return aValue;
        RaiseCode(qmdbIndexDoesNotExist);
    }
    return idIndexDefs->Items(index)->Name();
}

void TqmIndexDataSet::UpdateIndexDefs()
{
    // Current definitions are kept. The nested open below comes back here with a cursor and so
    // takes the building path instead of opening again.
    if (idIndexDefs->Updated()) return;
    if (!Active() && !AbstractCursor())
    {
        // The definitions come from the table: a cursor opened for the definitions only, whose open
        // resolves the index through them, fills them.
        InitFieldDefs();
        return;
    }
    TqmMainIndicesDescriptor* indices = TableDescriptor() ? TableDescriptor()->IndicesDescriptor() : nullptr;
    idIndexDefs->Clear();
    if (indices)
        for (int32_t i = 0; i < indices->IndexCount(); ++i)
        {
            TqmIndexDescriptor& index = *indices->IndexDescriptor(i);
            if (index.Name() == qmSequentialAccessIndexName) continue;
            // Null for a key that is not composite; such an index still gets a definition, but
            // without fields.
            auto* key = dynamic_cast<TqmCompKeyDescriptor*>(index.KeyDescriptor());
            auto* def = static_cast<TqmIndexDef*>(idIndexDefs->AddIndexDef());
            def->SetName(index.Name());
            TIndexOptions options;
            // Every setting other than idAll is reported as unique, and the table's default index
            // as primary.
            if (index.Dups() != idAll) options.Include(ixUnique);
            if (i == indices->DefaultIndex()) options.Include(ixPrimary);
            if (key && key->KeyFieldCount() > 0)
            {
                std::vector<std::u16string> fields, caseIns, desc;
                bool allCaseIns = true, allDesc = true;
                for (int32_t k = 0; k < key->KeyFieldCount(); ++k)
                {
                    TqmKeyFieldDescriptor& keyField = *key->ckdGetKeyField(k);
                    const std::u16string name = keyField.Field() ? keyField.Field()->Name() : u"";
                    fields.push_back(name);
                    if (qmdbKeyFieldIgnoresCase(keyField))
                        caseIns.push_back(name);
                    else
                        allCaseIns = false;
                    if (!keyField.Ascend())
                        desc.push_back(name);
                    else
                        allDesc = false;
                }
                // With Name (ignoring case, descending) and No (a number, ascending) the lists
                // become "Name;No", "Name" and "Name". No has cleared both flags, so neither the
                // case-insensitive nor the descending option is set.
                def->SetFields(JoinNames(fields));
                def->SetCaseInsFields(JoinNames(caseIns));
                def->SetDescFields(JoinNames(desc));
                if (allCaseIns) options.Include(ixCaseInsensitive);
                if (allDesc) options.Include(ixDescending);
            }
            if (TqmBaseFilterDescriptor* filter =
                    index.KeyDescriptor() ? index.KeyDescriptor()->Filter() : nullptr)
            {
                if (auto* sql = dynamic_cast<TqmBaseSqlFilterDescriptor*>(filter))
                {
                    def->SetFilterType(ftSqlWhere);
                    def->SetFilterExpression(sql->bsfdExpression);
                }
                else if (auto* simple = dynamic_cast<TqmBaseSimpleExpressionFilterDescriptor*>(filter))
                {
                    def->SetFilterType(ftSimple);
                    def->SetFilterExpression(simple->bsfdFilterText);
                }
            }
            def->SetOptions(options);
        }
    // Marked last, so that an exception while building leaves the definitions stale and the next
    // request builds them again.
    idIndexDefs->SetUpdated(true);
}

// Besides the size, this sets the key field map, key length and direct key setter of the index
// named by idIndexName, so that name must be set before the call.
int32_t TqmIndexDataSet::ComputeBookmarkSize()
{
    // Everything is reset first, since the early return and the keys without fields would
    // otherwise keep the previous index's values.
    idIndexFieldMap.clear();
    idIndexFieldMapNC.clear();
    idIndexDirectKey = false;
    idDirectKeySetFields = nullptr;
    idIndexKeySize = 0;
    TqmBaseTableDescriptor* table = TableDescriptor();
    TqmMainIndicesDescriptor* indices = table->IndicesDescriptor();
    const int32_t index = indices ? indices->GetIndexFromName(idIndexName) : -1;
    if (index < 0) return int32_t(table->tdGetBookmarkSize(indices ? 0 : -1));
    TqmBaseKeyDescriptor* key = indices->IndexDescriptor(index)->KeyDescriptor();
    idIndexKeySize = key->KeyLen();
    if (auto* comp = dynamic_cast<TqmCompKeyDescriptor*>(key))
        for (int32_t k = 0; k < comp->KeyFieldCount(); ++k)
        {
            TqmKeyFieldDescriptor& keyField = *comp->ckdGetKeyField(k);
            // Stored from 1, as FieldByNumber takes it: engine field 0 becomes 1, and IndexFields
            // subtracts 1 again to reach the descriptor.
            idIndexFieldMap.push_back(keyField.FieldNumber() + 1);
            idIndexFieldMapNC.push_back(qmdbKeyFieldIgnoresCase(keyField));
        }
    else if (dynamic_cast<TqmMainIndexTokenKeyDescriptor*>(key))
        idDirectKeySetFields = &TqmIndexDataSet::SetTokenKey;
    else if (dynamic_cast<TqmRefKeyDescriptor*>(key))
        idDirectKeySetFields = &TqmIndexDataSet::SetRefKey;
    idIndexDirectKey = idDirectKeySetFields != nullptr;
    return int32_t(table->tdGetBookmarkSize(index));
}

void TqmIndexDataSet::AfterLayout()
{
    AllocKeyBuffers();
    if (!dsInternalState.Contains(disIndexInvalid)) return;
    // Dropped before the switch, so the pending change is tried once; without the flag this call
    // only allocates key buffers.
    dsInternalState.Exclude(disIndexInvalid);
    if (!idIndexName.empty()) CheckEngineResult(dsAbstractCursor->SwitchToIndex(idIndexName, -1, false));
}

void TqmIndexDataSet::SwitchCursorToIndex(const std::u16string& aIndexName)
{
    // The range goes first, as its bounds are keys of the old index; then the cursor is brought to
    // the dataset's current record, the one the switch tries to keep.
    ResetRangeOnCursor();
    UpdateCursorPos();
    FreeKeyBuffers();
    // The first try keeps the current record. The four codes below mean there is none to keep, so
    // the switch is repeated without that demand; another error is raised with the old index name
    // still stored.
    uint32_t code = dsAbstractCursor->SwitchToIndex(aIndexName, -1, true);
    const bool onRecord = code == 0;
    if (code == qmdbBof || code == qmdbEof || code == qmdbKeyDeleted || code == qmdbNoCurrentRecord)
        code = dsAbstractCursor->SwitchToIndex(aIndexName, -1, false);
    CheckEngineResult(code);
    idIndexName = aIndexName;
    const int buffers = BufferCount();
    // The buffers are given up before the layout changes, because the bookmark size of the new
    // index may differ.
    SetBufferCount(0);
    try
    {
        SetBookmarkSize(ComputeBookmarkSize());
        LayoutRecordBuffer();
        AfterLayout();
        // Filling the buffers again reads on from the cursor; the record the switch kept is found again
        // by its bookmark in the new index, so that the resynchronisation shows it.
        std::vector<uint8_t> kept;
        if (onRecord)
        {
            kept.resize(BookmarkBytes());
            // A bookmark that cannot be read is no error: the record is then not looked for again.
            if (dsAbstractCursor->GetBookmark(kept.data(), BookmarkBytes()) != 0) kept.clear();
        }
        SetBufferCount(buffers);
        if (!kept.empty()) CheckEngineResult(dsAbstractCursor->SetToBookmark(kept.data(), BookmarkBytes()));
    }
    catch (...)
    {
        // The cursor is already on the new index while the buffers may be half laid out, so the
        // dataset is closed before the error goes on.
        Close();
        throw;
    }
}

TField* TqmIndexDataSet::IndexFields(int32_t aPosition)
{
    if (aPosition < 0 || aPosition >= IndexFieldCount()) DatabaseError(SFieldIndexError, this);
    const int32_t fieldNo = idIndexFieldMap[size_t(aPosition)];
    // A key field may have no field object in the dataset; the error then names it from the
    // engine's descriptor.
    if (TField* field = Fields().FieldByNumber(fieldNo)) return field;
    const std::u16string name =
        FieldsDescriptor() ? FieldsDescriptor()->FieldDescriptor(fieldNo - 1)->Name() : std::u16string();
    DatabaseErrorFmt(SIndexFieldMissing, {name}, this);
}

void TqmIndexDataSet::SetIndexFields(int32_t aPosition, const TField& aValue)
{
    IndexFields(aPosition)->SetAsVariant(aValue.AsVariant());
}

void TqmIndexDataSet::GetIndexNames(TStrings* aList)
{
    if (!aList) return;
    // The sequential access index does not appear, as the definitions omit it, though it can be
    // chosen by name.
    idIndexDefs->Update();
    TqmListUpdate update(*aList);
    for (int i = 0; i < idIndexDefs->Count(); ++i)
        aList->Add(idIndexDefs->Items(i)->Name());
}

void TqmIndexDataSet::DataEvent(TDataEvent aEvent, intptr_t aInfo)
{
    // Marked stale before the event is passed on, so code reached through the base class does not
    // see old definitions as current.
    if (aEvent == dePropertyChange) idIndexDefs->SetUpdated(false);
    TqmDataset::DataEvent(aEvent, aInfo);
}

void TqmIndexDataSet::DoAfterClose()
{
    // Done before the base class runs its after-close step, for the same reason.
    idIndexDefs->SetUpdated(false);
    TqmDataset::DoAfterClose();
}

} // namespace qm
