/*
 * Joins the TDataSet framework to an engine cursor. Opening starts the cursor component, gets the
 * engine cursor, builds the field mappers, then defines the fields and lays out the record buffer:
 * engine record, bookmark, calculated fields and five information bytes. Reads fill such a buffer
 * and may leave its bookmark unsealed until it is first used, while field access converts through
 * tables indexed by field number. Closing drops the engine cursor and the mappers before it stops
 * the component, and two internal state flags keep the dataset's close and the component's stop
 * from calling each other in a circle.
 */
#include "client/qmdbDataSet.h"

#include "client/dataset/DataSource.h"
#include "client/qmdbBase.h"
#include "client/qmdbBlobStream.h"
#include "client/qmdbCursor.h"
#include "client/qmdbDatabase.h"
#include "client/qmdbFields.h"
#include "client/qmdbUtils.h"
#include "dictionary/qmsdDefaultValueEngines.h"
#include "dictionary/qmsdValidationEngines.h"
#include "platform/Format.h"

#include <cstring>

namespace qm
{

QM_CLASS_INFO(TqmDataset, TDataSet)

namespace
{

template <class F> TField* MakeField(TComponent* aOwner)
{
    return qmNew<F>(aOwner);
}

// Byte offsets inside the record information block.
constexpr int32_t cUnsealedOffset = 0;
constexpr int32_t cBookmarkFlagOffset = 4;

} // namespace

TqmDataset::TqmDataset(TComponent* aOwner) : TDataSet(aOwner)
{
    dsCursor = qmNew<TqmCursor>(this);
    // While loading, the session and alias properties may still be on their way, so Loaded
    // attaches the defaults instead.
    if (!IsLoading()) AttachDefaultSessionAndDatabase();
}

void TqmDataset::RelinkToDatabase()
{
    if (TqmDatabase* database = dsCursor->Database())
    {
        // The cursor's setter returns at once for the database it already has, so the link is
        // removed first and then made anew. Both calls run the inactive check.
        dsCursor->SetDatabase(nullptr);
        dsCursor->SetDatabase(database);
    }
}

TqmDataset::~TqmDataset()
{
    // A dataset destroyed without BeforeDestruction still lets go of its cursor component.
    qmFreeAndNil(dsCursor);
}

void TqmDataset::BeforeDestruction()
{
    TDataSet::BeforeDestruction();
    // Virtual calls still reach a derived class here, which they no longer do in the destructor.
    // The pointer is nil afterwards, so the destructor finds nothing left to free.
    qmFreeAndNil(dsCursor);
}

void TqmDataset::SetName(const std::u16string& aName)
{
    TDataSet::SetName(aName);
    dsCursor->SetName(aName + u"_Cursor");
}

void TqmDataset::Loaded()
{
    TDataSet::Loaded();
    // While loading, SetActiveRuntime and SetActiveDesigntime only store their value. It is acted
    // on below, once the session and database are attached, because an open needs both.
    AttachDefaultSessionAndDatabase();
    if (Active()) return;
    if (IsDesigning())
    {
        try
        {
            SetActive(dsActiveDesigntime);
        }
        catch (...)
        {
            // At design time a failing open is only reported.
        }
    }
    else
        SetActive(dsActiveRuntime);
}

// ---------------------------------------------------------------------------------------------------
// The client error

void TqmDataset::CheckEngineResult(uint32_t aErrorCode)
{
    if (aErrorCode != 0) RaiseCode(aErrorCode);
}

void TqmDataset::RaiseCode(uint32_t aErrorCode)
{
    throw EqmDatabaseError::qmcCreate(this, aErrorCode);
}

void TqmDataset::RaiseMsg(std::u16string_view aMessage)
{
    throw EqmDatabaseError::qmcCreate(this, aMessage);
}

void TqmDataset::RaiseMsgFmt(std::u16string_view aMessage, std::initializer_list<FormatArg> aArgs)
{
    throw EqmDatabaseError::qmcCreate(this, aMessage, aArgs);
}

void TqmDataset::RaiseCodeMsg(uint32_t aErrorCode, std::u16string_view aMessage)
{
    throw EqmDatabaseError::qmcCreate(this, aErrorCode, aMessage);
}

void TqmDataset::RaiseFieldError(const TField& aField, uint32_t aErrorCode)
{
    throw EqmDatabaseError::qmcCreate(&aField, aErrorCode);
}

void TqmDataset::RaiseFieldError(const TField& aField, std::u16string_view aMessage)
{
    throw EqmDatabaseError::qmcCreate(&aField, aMessage);
}

// ---------------------------------------------------------------------------------------------------
// Connection

void TqmDataset::AttachDefaultSessionAndDatabase()
{
    // Only gaps are filled: a session or database set earlier stays. With an alias no default
    // database is linked, since the alias is looked up later, by Database() or when the cursor
    // starts.
    if (!dsSession) dsSession = TqmBaseSession::DefaultSession();
    dsCursor->WatchSession(dsSession);
    if (dsAliasName.empty() && dsSession && !dsCursor->Database())
        dsCursor->SetDatabase(dsSession->DefaultDatabase());
}

TqmBaseSession* TqmDataset::Session()
{
    // The linked database's session wins over the remembered one. The watch moves along with it,
    // so that SessionRemoved is called for the session really in use.
    if (TqmDatabase* database = dsCursor->Database();
        database && database->Session() && database->Session() != dsSession)
    {
        dsSession = database->Session();
        dsCursor->WatchSession(dsSession);
    }
    return dsSession;
}

void TqmDataset::SetSession(TqmBaseSession* aValue)
{
    if (aValue == dsSession) return;
    TqmDatabase* database = dsCursor->Database();
    // A database that already belongs to the new session is kept, and the dataset may stay open.
    // Otherwise the inactive check comes first, and the link changes to the new session's default
    // database, or to none when an alias is set or the session is null.
    if (!(database && database->Session() == aValue))
    {
        CheckInactive();
        dsCursor->SetDatabase(dsAliasName.empty() && aValue ? aValue->DefaultDatabase() : nullptr);
    }
    dsSession = aValue;
    dsCursor->WatchSession(aValue);
    DataEvent(dePropertyChange, 0);
}

TqmDatabase* TqmDataset::Database()
{
    if (!dsAliasName.empty() && dsSession)
    {
        // With an alias the database is found on demand: a missing link, or one whose alias
        // differs, is replaced by the session's implicit database. The replacement goes through
        // the cursor's setter, so this getter can run the inactive check.
        TqmDatabase* database = dsCursor->Database();
        if (!database || !qmdbSameText(database->AliasName(), dsAliasName))
            dsCursor->SetDatabase(dsSession->GetImplicitDatabase(dsAliasName, true));
    }
    return dsCursor->Database();
}

void TqmDataset::SetDatabase(TqmDatabase* aValue)
{
    TqmDatabase* old = dsCursor->Database();
    if (aValue == old) return;
    CheckInactive();
    if (aValue)
    {
        dsSession = aValue->Session();
        // An implicit database is known by its alias, so the alias is taken over. For an explicit
        // one the alias must be emptied, or the next call of Database() would replace the database
        // just set with the alias's own.
        dsAliasName = aValue->Implicit() ? aValue->AliasName() : u"";
        dsCursor->SetDatabase(aValue);
    }
    else
    {
        // Losing the database does not lose the session: the dataset stays with the one the old
        // database used.
        if (old) dsSession = old->Session();
        dsCursor->SetDatabase(nullptr);
        dsAliasName.clear();
    }
    dsCursor->WatchSession(dsSession);
    DataEvent(dePropertyChange, 0);
}

void TqmDataset::SetAliasName(const std::u16string& aValue)
{
    const std::u16string value = qmTrim(aValue);
    // A new spelling that qmdbSameText takes as equal is stored without the inactive check, so it
    // is allowed on an open dataset.
    if (qmdbSameText(value, dsAliasName))
    {
        dsAliasName = value;
        return;
    }
    CheckInactive();
    // Without a link, Database() or the next start looks up the new alias. An empty alias leaves
    // the present database linked.
    if (!value.empty()) dsCursor->SetDatabase(nullptr);
    dsAliasName = value;
    DataEvent(dePropertyChange, 0);
}

void TqmDataset::SessionRemoved()
{
    try
    {
        Close();
    }
    catch (...)
    {
        // At design time a failing close is swallowed, so that the links below are still cleared.
        if (!IsDesigning()) throw;
    }
    dsSession = nullptr;
    // Follows the close because the cursor's setter runs the inactive check.
    dsCursor->SetDatabase(nullptr);
}

void TqmDataset::SetTimeout(int32_t aValue)
{
    if (aValue == dsTimeout) return;
    dsTimeout = aValue;
    ApplyTimeout();
}

uint32_t TqmDataset::EffectiveTimeout()
{
    // A negative value means inherit: -1 falls through to the database, then the session, then the
    // default constant. Zero is a value of its own and is returned as 0.
    if (dsTimeout >= 0) return uint32_t(dsTimeout);
    if (TqmDatabase* database = dsCursor->Database()) return database->EffectiveTimeout();
    if (TqmBaseSession* session = Session()) return session->EffectiveTimeout();
    return qmDefaultClientTimeout;
}

void TqmDataset::ApplyTimeout()
{
    if (dsAbstractCursor) dsAbstractCursor->SetTimeout(EffectiveTimeout());
}

void TqmDataset::SetActiveRuntime(bool aValue)
{
    dsActiveRuntime = aValue;
    if (!IsDesigning() && !IsLoading()) SetActive(aValue);
}

void TqmDataset::SetActiveDesigntime(bool aValue)
{
    dsActiveDesigntime = aValue;
    if (IsDesigning() && !IsLoading()) SetActive(aValue);
}

void TqmDataset::SetActive(bool aValue)
{
    // Opening, and closing what is already closed, is left to the framework. Only a real close
    // goes on and sets dsDeactivating, which the scope exit resets even when Cancel or the close
    // throws.
    if (aValue || !Active())
    {
        TDataSet::SetActive(aValue);
        return;
    }
    dsDeactivating = true;
    TqmScopeExit reset([this] { dsDeactivating = false; });
    // A unidirectional dataset closed from inside its own scroll only forgets its records.
    if (dsInsideScroll && IsUniDirectional())
    {
        // Returning here skips the framework's close, so the engine cursor stays alive for the
        // scroll that is still running.
        ClearBuffers();
        return;
    }
    // An edit in progress is given up, not posted.
    Cancel();
    TDataSet::SetActive(false);
}

void TqmDataset::SetFlipOrder(bool aValue)
{
    if (aValue == dsFlipOrder) return;
    const bool open = State() != dsInactive && State() != dsOpening;
    if (open)
    {
        // The edit is settled and the engine cursor put on the shown record while the old order
        // still holds. Resync can then rebuild the window around that same record in the new
        // direction.
        CheckBrowseMode();
        UpdateCursorPos();
    }
    dsFlipOrder = aValue;
    if (open) Resync({});
}

void TqmDataset::SetOptions(TqmDataSetOptions aValue)
{
    if (aValue == dsOptions) return;
    // The locking option may not change in the middle of an edit, and the key field is added only
    // when the fields are created, so changing that option needs a closed dataset. Both tests come
    // before the assignment: a refused change leaves the options as they were.
    if (aValue.Contains(dsoOptimisticLocks) != dsOptions.Contains(dsoOptimisticLocks) &&
        dsEditModes.Contains(State()))
        RaiseMsg(SqmEditing);
    if (aValue.Contains(dsoAddKeyAsVariantField) != dsOptions.Contains(dsoAddKeyAsVariantField))
        CheckInactive();
    dsOptions = aValue;
}

std::u16string TqmDataset::Version() const
{
    // The version number is scaled by 10000, so a value of 12345 would be shown as 1.2345.
    return Format(u"%5.4f %s", {double(qmEngineVersion) / 10000.0, std::u16string(qmEngineBuildDescription)});
}

void TqmDataset::SetFilterTimeout(uint32_t aValue)
{
    dsFilterTimeout = aValue;
    if (dsAbstractCursor) dsAbstractCursor->FilterSetTimeout(aValue);
}

TqmFieldDescriptor* TqmDataset::EngineFieldDescriptor(const TField& aField) const
{
    // Framework field numbers start at 1 and descriptor positions at 0, so field 1 is descriptor
    // 0. Calculated fields, whose numbers are below 1, give null, and so does a closed dataset,
    // which has no descriptor.
    if (!dsFieldsDescriptor || aField.FieldNo() < 1 || aField.FieldNo() > dsFieldsDescriptor->FieldCount())
        return nullptr;
    return dsFieldsDescriptor->FieldDescriptor(aField.FieldNo() - 1);
}

TFieldClass TqmDataset::GetFieldClass(TFieldType aType) const
{
    switch (aType)
    {
    case ftString:
        return MakeField<TqmStringField>;
    case ftAutoInc:
        return MakeField<TUnsignedAutoIncField>;
    case ftMemo:
        return MakeField<TqmMemoField>;
    case ftLargeint:
        return MakeField<TqmLargeintField>;
    default:
        return TDataSet::GetFieldClass(aType);
    }
}

// ---------------------------------------------------------------------------------------------------
// Opening and closing

void TqmDataset::OpenCursor(bool aInfoQuery)
{
    // Starting the component first settles the database, or raises when there is none, before the
    // engine cursor is asked for.
    dsCursor->SetActive(true);
    OpenEngineCursor(aInfoQuery);
    // A statement without a result set leaves the dataset closed.
    if (!dsAbstractCursor) return;
    // The mappers must exist before InternalOpen runs, because its BindFields hands them to the
    // fields. An info query goes without them.
    if (!aInfoQuery) SetupMappersAndHandlers();
    TDataSet::OpenCursor(aInfoQuery);
}

void TqmDataset::CloseCursor()
{
    // Block reading is switched off by the close and on again for the next open.
    const int32_t blockReadSize = dsBlockReadSize;
    // The framework closes first, while the engine cursor, the descriptors and the mappers are
    // still there for InternalClose and whatever else it calls.
    TDataSet::CloseCursor();
    dsBlockReadStream.reset();
    dsSpareBlockReadStream.reset();
    SetBlockReadSize(blockReadSize);
    BeforeLayoutChange();
    ForgetEngineCursor();
    FreeMappersAndHandlers();
    // A close can start at either end. If the component stops first, ShutdownFromCursor has set
    // disShutdownFromCursor, and the component, already stopping, is left alone. If the dataset
    // closes first, disClosing makes the ShutdownFromCursor call that comes back from
    // SetActive(false) return at once.
    if (dsInternalState.Contains(disShutdownFromCursor)) return;
    dsInternalState.Include(disClosing);
    TqmScopeExit reset([this] { dsInternalState.Exclude(disClosing); });
    dsCursor->SetActive(false);
}

void TqmDataset::ForgetEngineCursor()
{
    // The dictionary and the descriptors are only forgotten here, not freed. They are cleared
    // together with the filter numbers and the cursor, so that nothing refers to a closed table;
    // EngineFieldDescriptor, for one, takes a null descriptor as the sign of a closed dataset.
    ds_Dictionary = nullptr;
    dsTableDescriptor = nullptr;
    dsFieldsDescriptor = nullptr;
    dsRecRevField = false;
    dsExprFilter = 0;
    dsFuncFilter = 0;
    qmFreeAndNil(dsAbstractCursor);
    LookupStateInvalid();
}

void TqmDataset::ShutdownFromCursor()
{
    if (dsInternalState.Contains(disClosing)) return;
    dsInternalState.Include(disShutdownFromCursor);
    TqmScopeExit reset([this] { dsInternalState.Exclude(disShutdownFromCursor); });
    Close();
}

void TqmDataset::CloseRequestFromCursor()
{
    // The qualified name skips virtual dispatch, so no override of the check can lead back into
    // the cursor's CheckInactive, which makes this call.
    TDataSet::CheckInactive();
}

void TqmDataset::SetupMappersAndHandlers()
{
    FreeMappersAndHandlers();
    const int32_t count = dsFieldsDescriptor->FieldCount();
    // Slot 0 stays empty so that the framework's field number is the index: three fields give four
    // slots, and descriptor 2 lands in slot 3. An empty method in a slot means there is no
    // conversion that way; GetFieldData then reports no value, and SetFieldData raises the
    // read-only error.
    dsMapperQumraToVcl.assign(size_t(count) + 1, {});
    dsMapperVclToQumra.assign(size_t(count) + 1, {});
    dsMapperFieldOffset.assign(size_t(count) + 1, 0);
    dsMappers.assign(size_t(count) + 1, nullptr);
    for (int32_t i = 0; i < count; ++i)
    {
        TqmFieldDescriptor& field = *dsFieldsDescriptor->FieldDescriptor(i);
        const size_t n = size_t(i) + 1;
        TqmBaseVclFieldMapper* mapper = TqmBaseVclFieldMapper::GetMapperForDescriptor(
            field, dsMapperQumraToVcl[n], dsMapperVclToQumra[n]);
        dsMappers[n] = mapper;
        // The list owns the mappers and frees them through qmFree. dsMappers holds bare pointers
        // to the same objects, so the two must be cleared together.
        if (mapper) dsMapperList.emplace_back(mapper, [](TqmBaseVclFieldMapper* p) { qmFree(p); });
        dsMapperFieldOffset[n] = field.Offset();
    }
    // Works from the conversion and offset tables, so it must wait until the loop has filled them.
    SetInPlaceFields(InPlaceFields());
    dsDefaultValueHandler = TqmDefaultValueHandler::CreateFor(dsFieldsDescriptor, aaClient, dsAbstractCursor);
    dsValidationsHandler = TqmValidationsHandler::CreateFor(dsFieldsDescriptor, aaClient, dsAbstractCursor);
}

// Describes the fields whose stored form needs no conversion, as plain bytes or plain text, by
// their place in the record and their null bit. The result is indexed by field number like the
// mapper tables; a field that needs a real conversion keeps its default entry.
std::vector<TDataSet::TInPlaceField> TqmDataset::InPlaceFields() const
{
    std::vector<TInPlaceField> fields(dsMapperQumraToVcl.size());
    for (size_t n = 1; n < fields.size(); ++n)
    {
        const TqmVclMapperMethod& method = dsMapperQumraToVcl[n];
        if (!method) continue;
        TInPlaceField& field = fields[n];
        // The two tests treat zero differently: a width of 0 means the method is no plain copy,
        // while a text length of 0 units still qualifies and only a negative one refuses.
        if (const int32_t width = qmPlainCopyWidth(method))
        {
            field.Kind = TInPlaceKind::Bytes;
            field.Size = uint32_t(width);
        }
        else if (const int32_t units = TqmBaseStringVclFieldMapper::PlainStoredTextUnits(method); units >= 0)
        {
            field.Kind = TInPlaceKind::Text;
            field.Size = uint32_t(units);
        }
        else
            continue;
        const uint32_t index = uint32_t(n - 1);
        field.Offset = uint32_t(dsMapperFieldOffset[n]);
        // The null bits follow the logical record, one per field, lowest bit first. Field number
        // 11 has index 10: its byte is 10 >> 3 = 1 past the start of the bits, and its mask is 1
        // << (10 & 7) = 4.
        field.NullByte = uint32_t(dsFieldsDescriptor->LogicalRecordLength()) + (index >> 3);
        field.NullMask = uint8_t(1u << (index & 7));
    }
    return fields;
}

void TqmDataset::FreeMappersAndHandlers()
{
    // Withdrawn first, since the entries describe offsets and null bits of the layout that is
    // about to go.
    SetInPlaceFields({});
    dsMapperQumraToVcl.clear();
    dsMapperVclToQumra.clear();
    dsMapperFieldOffset.clear();
    dsMappers.clear();
    dsMapperList.clear();
    qmFreeAndNil(dsDefaultValueHandler);
    qmFreeAndNil(dsValidationsHandler);
}

int32_t TqmDataset::ComputeBookmarkSize()
{
    // The size depends on the active index. A table without index descriptors keeps -1, and the
    // size is asked for with that.
    int32_t index = -1;
    if (dsTableDescriptor->IndicesDescriptor()) CheckEngineResult(dsAbstractCursor->GetIndexID(index));
    return int32_t(dsTableDescriptor->tdGetBookmarkSize(index));
}

void TqmDataset::InternalOpen()
{
    // The order below is fixed by what each step needs: fields come from the definitions, the
    // definitions from the descriptors, and LayoutRecordBuffer adds up the record length, the
    // bookmark size and the size of the calculated fields. Changing one of these after the layout
    // would leave the offsets wrong.
    dsRecordLength = dsFieldsDescriptor->RecordLength();
    SetBookmarkSize(ComputeBookmarkSize());
    InternalInitFieldDefs();
    if (DefaultFields())
        CreateFields();
    else
        for (TField* field : Fields())
        {
            if (field->FieldKind() != fkData) continue;
            const int index = FieldDefs().IndexOf(field->FullName());
            if (index < 0) continue;
            TFieldDef* def = FieldDefs().Items(index);
            // Persistent string fields take the length the table has now. Other types, and fields
            // without a definition, keep what they have.
            if (field->DataType() == ftString && def->DataType() == ftString) field->SetSize(def->Size());
        }
    BindFields(true);
    LayoutRecordBuffer();
    AfterLayout();
    // The framework's first fill reads nothing while block reading: the block read starts after the
    // open.
    if (dsBlockReadSize > 0) dsInternalWriteOnly = true;
    // The filters are installed before the cursor is set to its start, so the first read already
    // goes through them.
    InstallFilters();
    AfterEngineOpen();
    InternalFirst();
}

void TqmDataset::DoAfterOpen()
{
    // Ends the write-only state that InternalOpen may have set to keep the first fill empty. It
    // must come before block reading starts, because reads answer with the end of the data while
    // the flag is on.
    dsInternalWriteOnly = dsWriteOnly;
    if (dsBlockReadSize > 0) SetBlockReadSize(dsBlockReadSize);
    TDataSet::DoAfterOpen();
}

void TqmDataset::InternalClose()
{
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    // The list holds bare pointers, and DestroyFields may just have freed the fields behind them.
    dsBlobFields.clear();
}

void TqmDataset::InternalInitFieldDefs()
{
    TFieldDefs& defs = FieldDefs();
    defs.BeginUpdate();
    TqmScopeExit end([&] { defs.EndUpdate(); });
    defs.Clear();
    for (int32_t i = 0; i < dsFieldsDescriptor->FieldCount(); ++i)
    {
        TqmFieldDescriptor& field = *dsFieldsDescriptor->FieldDescriptor(i);
        TFieldType type;
        uint16_t size;
        TFieldAttributes attributes;
        TqmBaseVclFieldMapper::MapQumraDescriptorToVcl(field, type, size, attributes);
        // A type the client does not know leaves a gap in the numbers, not a shift. If the second
        // of three descriptors is skipped, the definitions are numbered 1 and 3, so each number
        // still leads to its own descriptor and mapper.
        if (type == ftUnknown) continue;
        TFieldDef* def = defs.Add(field.Name(), type, size, field.Required());
        def->SetFieldNo(i + 1);
        def->SetAttributes(attributes);
        AdjustFieldDef(*def, field);
    }
}

void TqmDataset::AdjustFieldDef(TFieldDef& aDef, const TqmFieldDescriptor& aField)
{
    // The revision is the engine's: the framework sees it as computed.
    if (aField.FieldType() == qmtRecRev) aDef.SetInternalCalcField(true);
    if (aField.FieldType() == qmtBCD || aField.FieldType() == qmtFmtBCD)
    {
        // For both decimal types the total number of digits becomes the precision and the decimal
        // places become the size: Units 10 with DecPl 2 gives precision 10 and size 2.
        aDef.SetPrecision(aField.Units());
        aDef.SetSize(aField.DecPl());
    }
}

void TqmDataset::CreateFields()
{
    TDataSet::CreateFields();
    if (!dsOptions.Contains(dsoAddKeyAsVariantField)) return;
    TField* key = qmNew<TqmKeyAsVariantField>(this);
    try
    {
        key->SetDataSet(this);
    }
    catch (...)
    {
        // A field that could not be attached is freed at once, so it does not linger as a
        // component owned by the dataset.
        qmFree(key);
        throw;
    }
}

void TqmDataset::BindFields(bool aBinding)
{
    TDataSet::BindFields(aBinding);
    if (!aBinding) return;
    CollectBlobFields();
    ConfigureFieldsByMappers();
}

void TqmDataset::CollectBlobFields()
{
    dsBlobFields.clear();
    for (TField* field : Fields())
        if (auto* blob = dynamic_cast<TBlobField*>(field)) dsBlobFields.push_back(blob);
}

void TqmDataset::ConfigureFieldsByMappers()
{
    // The range test passes over calculated fields, whose numbers are below 1; a field whose slot
    // has no mapper is left unbound.
    for (TField* field : Fields())
        if (field->FieldNo() >= 1 && size_t(field->FieldNo()) < dsMappers.size())
            if (TqmBaseVclFieldMapper* mapper = dsMappers[size_t(field->FieldNo())]) mapper->Bind(field);
}

void TqmDataset::LayoutRecordBuffer()
{
    // A buffer already handed out has the old size and offsets, so a new layout could make later
    // writes run past its end. For a record of 100 bytes, a bookmark of 12 and calculated fields
    // of 20, the offsets become 100, 112 and 132, and the size 137.
    qmdbAssert(dsRecordBufferCount == 0, u"The record buffers were laid out again while buffers are taken");
    dsOffsetBookmark = dsRecordLength;
    dsOffsetCalcFlds = dsOffsetBookmark + BookmarkSize();
    dsOffsetRecInfos = dsOffsetCalcFlds + CalcFieldsSize();
    dsRecordBufferSize = dsOffsetRecInfos + 5;
}

TRecordBuffer TqmDataset::AllocRecordBuffer()
{
    // LayoutRecordBuffer relies on this count, so each buffer taken must come back through
    // FreeRecordBuffer. The empty parentheses in the new expression zero the buffer: its
    // calculated fields start as null and its bookmark as not unsealed.
    ++dsRecordBufferCount;
    return new uint8_t[size_t(dsRecordBufferSize)]();
}

void TqmDataset::FreeRecordBuffer(TRecordBuffer& aBuffer)
{
    if (!aBuffer) return;
    delete[] aBuffer;
    aBuffer = nullptr;
    --dsRecordBufferCount;
}

// ---------------------------------------------------------------------------------------------------
// Reading

bool TqmDataset::ServerFilterTimeoutCancel()
{
    bool cancel = false;
    if (OnServerFilterTimeout) OnServerFilterTimeout(*this, cancel);
    return cancel;
}

uint32_t TqmDataset::ReadStep(bool aForward, uint8_t* aBuffer)
{
    // A write-only dataset looks empty in both directions, without a call to the engine.
    if (dsInternalWriteOnly) return aForward ? qmdbEof : qmdbBof;
    return RetryFilterTimeout(
        [&](bool)
        {
            return aForward ? dsAbstractCursor->RecordGetNext(qmltNoLock, aBuffer)
                            : dsAbstractCursor->RecordGetPrior(qmltNoLock, aBuffer);
        });
}

uint32_t TqmDataset::RetryStepMarked(bool aForward, uint8_t* aBuffer, uint32_t& aBookmarkResult)
{
    // Takes over when the step in ReadNextStraight has timed out, with that time-out passed on as
    // the first result. This keeps the retry work out of the common path.
    return RetryAfterFilterTimeout(
        [&](bool)
        {
            return dsAbstractCursor->RecordGetStepUnsealed(aForward, qmltNoLock, aBuffer, BookmarkOf(aBuffer),
                                                           BookmarkBytes(), aBookmarkResult);
        },
        qmdbFilterTimedOut);
}

uint32_t TqmDataset::ReadNext(uint8_t* aBuffer)
{
    return ReadStep(true, aBuffer);
}

uint32_t TqmDataset::ReadPrior(uint8_t* aBuffer)
{
    return ReadStep(false, aBuffer);
}

uint32_t TqmDataset::ReadCurrent(uint8_t* aBuffer)
{
    if (dsInternalWriteOnly) return qmdbBof;
    return dsAbstractCursor->RecordGet(qmltNoLock, aBuffer);
}

bool TqmDataset::ReadsStraight() const
{
    // Each of these needs the general path: flipped order turns the step round, a write-only
    // dataset must not read, and block reading keeps its records outside the framework's buffers.
    return !dsFlipOrder && !dsInternalWriteOnly && State() != dsBlockRead;
}

// A scan's step, forward in the index's order, in a straight line (ReadsStraight): the rest is rare.
[[gnu::always_inline]] inline TGetResult TqmDataset::ReadNextStraight(TRecordBuffer aBuffer, bool aDoCheck)
{
    uint32_t bookmarkResult = 0;
    uint32_t code = dsAbstractCursor->RecordGetStepUnsealed(true, qmltNoLock, aBuffer, BookmarkOf(aBuffer),
                                                            BookmarkBytes(), bookmarkResult);
    if (code == qmdbFilterTimedOut) [[unlikely]]
        code = RetryStepMarked(true, aBuffer, bookmarkResult);
    // The plain end of the data also arrives here as a code; EndGetRecord turns it into a result
    // or raises.
    if (code != 0 || bookmarkResult != 0) [[unlikely]]
        return EndGetRecord(aBuffer, code, bookmarkResult, true, aDoCheck);
    // EndGetRecord's infos: unsealed, current, the rest cleared.
    uint8_t* infos = aBuffer + dsOffsetRecInfos;
    // The bytes below are written by literal index, so moving either constant has to stop the
    // build here.
    static_assert(cUnsealedOffset == 0 && cBookmarkFlagOffset == 4);
    infos[0] = 1;
    infos[1] = infos[2] = infos[3] = 0;
    infos[4] = uint8_t(bfCurrent);
    GetCalcFields(aBuffer);
    return grOK;
}

TGetResult TqmDataset::GetRecord(TRecordBuffer aBuffer, TGetMode aGetMode, bool aDoCheck)
{
    if (aGetMode == gmNext && ReadsStraight()) [[likely]]
        return ReadNextStraight(aBuffer, aDoCheck);
    return GetRecordGeneral(aBuffer, aGetMode, aDoCheck);
}

int TqmDataset::StepStraight()
{
    if (!ReadsStraight()) [[unlikely]]
        return TDataSet::StepStraight();
    // With the check on, errors raise, so a result other than grOK can only mean that the data has
    // ended. The return value is the number of records moved, 1 or 0.
    if (ReadNextStraight(StraightSpare(), true) != grOK)
    {
        StraightEnded();
        return 0;
    }
    StraightStepped();
    return 1;
}

TGetResult TqmDataset::GetRecordGeneral(TRecordBuffer aBuffer, TGetMode aGetMode, bool aDoCheck)
{
    // While block reading the records are read in place in the block; the framework's window of
    // buffers stays empty.
    if (State() == dsBlockRead) return grEOF;
    // A step reads the bookmark with the record, in one engine call.
    uint32_t code;
    uint32_t bookmarkResult = 0;
    bool marked = true;
    switch (aGetMode)
    {
    case gmNext:
        // In flipped order the dataset's next record is the engine's prior one, so the direction
        // is negated here and passed unchanged for gmPrior.
        code = ReadStepMarked(!dsFlipOrder, aBuffer, bookmarkResult);
        break;
    case gmPrior:
        code = ReadStepMarked(dsFlipOrder, aBuffer, bookmarkResult);
        break;
    default:
        // Reads again at the engine's present position. No bookmark comes with it, so clearing
        // marked makes EndGetRecord fetch one.
        code = ReadCurrent(aBuffer);
        marked = false;
        break;
    }
    return EndGetRecord(aBuffer, code, bookmarkResult, marked, aDoCheck);
}

TGetResult TqmDataset::EndGetRecord(TRecordBuffer aBuffer, uint32_t aCode, uint32_t aBookmarkResult,
                                    bool aMarked, bool aDoCheck)
{
    // The engine reports ends in index order, the framework wants them in dataset order. In
    // flipped order gmNext steps backwards and finally meets qmdbBof, which has to be told as
    // grEOF.
    if (aCode == qmdbBof) return dsFlipOrder ? grEOF : grBOF;
    if (aCode == qmdbEof) return dsFlipOrder ? grBOF : grEOF;
    if (aCode != 0)
    {
        // Without the check only "no record there" (a deleted or missing record) and a filtered read
        // its handler gave up end quietly: a lock, a time-out, a damaged table or an I/O error must not
        // look like the end of the data.
        if (aDoCheck || (qmdbCategory(aCode) != qmdbNotFoundCategory && aCode != qmdbFilterTimedOut))
            RaiseCode(aCode);
        return grError;
    }
    // Buffers are reused, so the marks of the record held before are wiped before the new ones are
    // set.
    std::memset(aBuffer + dsOffsetRecInfos, 0, 5);
    aBuffer[dsOffsetRecInfos + cBookmarkFlagOffset] = uint8_t(bfCurrent);
    // A step's bookmark is completed when it is first used (SealedBookmarkOf): most never are.
    if (aMarked)
        aBuffer[dsOffsetRecInfos + cUnsealedOffset] = 1;
    else
        aBookmarkResult = dsAbstractCursor->GetBookmark(BookmarkOf(aBuffer), BookmarkBytes());
    // Raises even when aDoCheck is false: without its bookmark the record could not be found again
    // from the buffer.
    if (aBookmarkResult != 0) [[unlikely]]
        RaiseCode(aBookmarkResult);
    GetCalcFields(aBuffer);
    return grOK;
}

bool TqmDataset::GetCurrentRecord(uint8_t* aBuffer)
{
    // A record that is still being inserted has no stored counterpart, so only a bfCurrent record
    // is read. The engine cursor may stand elsewhere in the window of buffers, hence the
    // repositioning before the read.
    if (dsInternalWriteOnly || IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return false;
    UpdateCursorPos();
    return dsAbstractCursor->RecordGet(qmltNoLock, aBuffer) == 0;
}

// ---------------------------------------------------------------------------------------------------
// Field data

uint8_t* TqmDataset::GetActiveRecordBuffer()
{
    // The state alone decides which record the fields work on. Null means there is none:
    // GetFieldData then reports no value, and SetFieldData raises.
    switch (State())
    {
    case dsBrowse:
        return IsEmpty() ? nullptr : ActiveBuffer();
    case dsEdit:
    case dsInsert:
        return ActiveBuffer();
    case dsCalcFields:
        return BlockReading() ? BlockReadRecord() : CalcBuffer();
    case dsOldValue:
        return dsOldValuesBuffer;
    case dsSetKey:
        return KeyRecordBuffer();
    case dsFilter:
        return const_cast<uint8_t*>(dsRecordToFilter);
    case dsBlockRead:
        return BlockReadRecord();
    default:
        return nullptr;
    }
}

bool TqmDataset::GetFieldData(TField* aField, void* aBuffer)
{
    uint8_t* record = GetActiveRecordBuffer();
    if (!record) return false;
    const int fieldNo = aField->FieldNo();
    if (fieldNo >= 1)
    {
        // A BLOB collected for a record of a batch has its value, while the record holds none yet.
        if (!aBuffer && BatchAppendBlobHasData(fieldNo - 1)) return true;
        if (size_t(fieldNo) >= dsMapperQumraToVcl.size() || !dsMapperQumraToVcl[size_t(fieldNo)])
            return false;
        // The mapper list has a slot per field of the descriptor, so the number needs no second check.
        if (dsFieldsDescriptor->IsRecordFieldNullFast(fieldNo - 1, record)) return false;
        // A null aBuffer only asks whether the field has a value; nothing is converted.
        if (aBuffer)
            dsMapperQumraToVcl[size_t(fieldNo)](record + dsMapperFieldOffset[size_t(fieldNo)], aBuffer);
        return true;
    }
    constexpr TDataSetStates calcStates{dsBrowse, dsEdit, dsInsert, dsCalcFields, dsBlockRead};
    if (!calcStates.Contains(State())) return false;
    // While block reading the calculated fields live in the spare buffer.
    const uint8_t* slot = (BlockReading() ? TempBuffer() : record) + dsOffsetCalcFlds + aField->Offset();
    // Byte 0 of a calculated field's slot tells whether it has a value, and the value starts at
    // byte 1, just as SetFieldData stores it.
    if (!(slot[0] & 1)) return false;
    if (aBuffer) std::memcpy(aBuffer, slot + 1, size_t(aField->DataSize()));
    return true;
}

bool TqmDataset::MappedFieldText(const TField& aField, std::string_view& aText)
{
    // The same answers as GetFieldData for a data field.
    const int fieldNo = aField.FieldNo();
    // False sends the caller elsewhere, here because the field is not a stored one. True with the
    // empty view set below means that there is no value. A view owns no text, so it must be used
    // before the record buffer changes.
    if (fieldNo < 1) return false;
    aText = {};
    uint8_t* record = GetActiveRecordBuffer();
    if (!record || size_t(fieldNo) >= dsMapperQumraToVcl.size()) return true;
    const TqmVclMapperMethod& method = dsMapperQumraToVcl[size_t(fieldNo)];
    if (!method || dsFieldsDescriptor->IsRecordFieldNullFast(fieldNo - 1, record)) return true;
    return TqmBaseStringVclFieldMapper::UntranslatedText(
        method, aField, record + dsMapperFieldOffset[size_t(fieldNo)], aText);
}

void TqmDataset::SetFieldData(TField* aField, const void* aBuffer)
{
    if (!dsWriteModes.Contains(State())) RaiseMsg(SqmNotEditing);
    uint8_t* record = GetActiveRecordBuffer();
    if (!record) RaiseMsg(SqmNoActiveBuffer);
    const int fieldNo = aField->FieldNo();
    if (fieldNo < 1)
    {
        uint8_t* slot = (BlockReading() ? TempBuffer() : record) + dsOffsetCalcFlds + aField->Offset();
        slot[0] = aBuffer ? 1 : 0;
        if (aBuffer) std::memcpy(slot + 1, aBuffer, size_t(aField->DataSize()));
    }
    else
    {
        const TDataSetState state = State();
        // No stored field may be written while calculated fields are worked out. A read-only field
        // can still be filled for a key search or a filter, as these do not change the stored
        // record; an internally calculated field, such as the revision, only for a key search.
        if (state == dsCalcFields || (aField->ReadOnly() && state != dsSetKey && state != dsFilter) ||
            (aField->FieldKind() == fkInternalCalc && state != dsSetKey))
            RaiseCode(qmdbReadOnlyField);
        // Runs before the record is touched, so a validation that raises leaves the old value in
        // place.
        aField->Validate(aBuffer);
        if (!aBuffer)
        {
            // DropPendingBlob reads the BLOB's number from the record, so it has to run before the
            // field is set to null.
            if (state == dsEdit || state == dsInsert) DropPendingBlob(record, *aField);
            dsFieldsDescriptor->SetRecordFieldNull(fieldNo - 1, record, true);
            if (BatchAppendBlobHasData(fieldNo - 1)) dsBatchAppendBlobs[size_t(fieldNo - 1)]->SetSize(0);
        }
        else
        {
            if (size_t(fieldNo) >= dsMapperVclToQumra.size() || !dsMapperVclToQumra[size_t(fieldNo)])
                RaiseCode(qmdbReadOnlyField);
            dsMapperVclToQumra[size_t(fieldNo)](aBuffer, record + dsMapperFieldOffset[size_t(fieldNo)]);
            // Cleared after the conversion, so a null field stays null when the mapper raises.
            dsFieldsDescriptor->SetRecordFieldNull(fieldNo - 1, record, false);
        }
    }
    // Calculating, filtering and reading new values fill fields in passing; the controls hear
    // nothing of it.
    if (State() != dsCalcFields && State() != dsFilter && State() != dsNewValue)
        DataEvent(deFieldChange, reinterpret_cast<intptr_t>(aField));
}

void TqmDataset::DropPendingBlob(uint8_t* aRecord, TField& aField)
{
    auto* blob = dynamic_cast<TBlobField*>(&aField);
    if (!blob) return;
    const int64_t number = BlobNumber(aRecord, aField);
    // Zero means that the record holds no BLOB for this field.
    if (number == 0) return;
    const int32_t engineField = aField.FieldNo() - 1;
    // A cursor that keeps no pending BLOB changes answers an error: there is nothing to tell it.
    bool modified = false;
    if (dsAbstractCursor->BlobModified(engineField, number, modified) != 0) return;
    uint32_t code = 0;
    // The same number in the old values means the BLOB belongs to the stored record. If the old
    // record has 7 and the edited one still has 7, it is marked for deletion; if the edit has put
    // 9 there, 9 is freed, provided the engine reports it as modified.
    if (State() == dsEdit && dsOldValuesBuffer && BlobNumber(dsOldValuesBuffer, aField) == number)
        // The stored record's BLOB: marked to go when the record is posted.
        code = dsAbstractCursor->BlobDelete(engineField, number);
    else if (modified)
    {
        // A BLOB this edit made: given back at once.
        code = dsAbstractCursor->BlobFree(engineField, number);
        if (code == qmdbBlobModified) code = 0;
    }
    if (code != 0) RaiseFieldError(aField, code);
    // A cancel takes the mark back.
    blob->SetModified(true);
}

void TqmDataset::ClearCalcFields(TRecordBuffer aBuffer)
{
    // A zero first byte in a slot means no value, so this makes the calculated fields null.
    std::memset(aBuffer + dsOffsetCalcFlds, 0, size_t(CalcFieldsSize()));
}

// ---------------------------------------------------------------------------------------------------
// Navigation and bookmarks

void TqmDataset::InternalFirst()
{
    if (State() == dsBlockRead)
    {
        // In block reading the records come from the block and not from the window of buffers, so
        // the start is a reset of the block read.
        ResetBlockRead();
        return;
    }
    if (dsInternalWriteOnly) return;
    // Leaves the engine cursor outside the data, where the next step meets the dataset's first
    // record. In flipped order that is the engine's end, from which the step goes backwards.
    CheckEngineResult(dsFlipOrder ? dsAbstractCursor->SetToEnd() : dsAbstractCursor->SetToBegin());
}

void TqmDataset::InternalLast()
{
    if (dsInternalWriteOnly) return;
    CheckEngineResult(dsFlipOrder ? dsAbstractCursor->SetToBegin() : dsAbstractCursor->SetToEnd());
}

void TqmDataset::InternalGotoBookmark(const TBookmark& aBookmark)
{
    if (dsInternalWriteOnly) return;
    // The engine receives raw bytes, so a bookmark of another length, as another index may give,
    // is refused beforehand.
    if (aBookmark.size() != BookmarkBytes()) RaiseCode(qmdbBookmarksDoNotMatch);
    CheckEngineResult(
        dsAbstractCursor->SetToBookmark(const_cast<uint8_t*>(aBookmark.data()), uint32_t(aBookmark.size())));
}

void TqmDataset::InternalSetToRecord(TRecordBuffer aBuffer)
{
    if (dsInternalWriteOnly) return;
    CheckEngineResult(dsAbstractCursor->SetToBookmark(SealedBookmarkOf(aBuffer), BookmarkBytes()));
}

uint8_t* TqmDataset::SealedBookmarkOf(uint8_t* aBuffer)
{
    // Completes a bookmark that a step left unsealed, and only once, since the mark is cleared.
    // Code that hands a buffer's bookmark to the engine or to the caller has to get it here and
    // not from BookmarkOf, which returns the bytes as they are.
    uint8_t& unsealed = aBuffer[dsOffsetRecInfos + cUnsealedOffset];
    if (unsealed && dsAbstractCursor)
    {
        dsAbstractCursor->SealBookmark(BookmarkOf(aBuffer), BookmarkBytes());
        unsealed = 0;
    }
    return BookmarkOf(aBuffer);
}

TBookmarkFlag TqmDataset::GetBookmarkFlag(TRecordBuffer aBuffer)
{
    if (State() == dsBlockRead) RaiseCodeMsg(qmdbNotSupported, SqmBookmarkFlagInBlockRead);
    return TBookmarkFlag(aBuffer[dsOffsetRecInfos + cBookmarkFlagOffset]);
}

void TqmDataset::SetBookmarkFlag(TRecordBuffer aBuffer, TBookmarkFlag aValue)
{
    if (State() == dsInactive || State() == dsBlockRead) return;
    aBuffer[dsOffsetRecInfos + cBookmarkFlagOffset] = uint8_t(aValue);
}

void TqmDataset::GetBookmarkData(TRecordBuffer aBuffer, TBookmark& aData)
{
    const uint8_t* bookmark = SealedBookmarkOf(aBuffer);
    aData.assign(bookmark, bookmark + BookmarkBytes());
}

void TqmDataset::SetBookmarkData(TRecordBuffer aBuffer, const TBookmark& aData)
{
    // The bytes set below are already complete; with the mark left on, the next use would seal
    // them again.
    aBuffer[dsOffsetRecInfos + cUnsealedOffset] = 0;
    if (aData.size() == BookmarkBytes())
    {
        std::memcpy(BookmarkOf(aBuffer), aData.data(), aData.size());
        return;
    }
    // A bookmark of the wrong length, an empty one included, is no error here: the buffer gets a
    // zeroed bookmark and is flagged as standing at the end.
    std::memset(BookmarkOf(aBuffer), 0, BookmarkBytes());
    aBuffer[dsOffsetRecInfos + cBookmarkFlagOffset] = uint8_t(bfEOF);
}

bool TqmDataset::BookmarkValid(const TBookmark& aBookmark)
{
    CheckBiDirectional();
    if (!Active() || aBookmark.empty() || dsInternalWriteOnly) return false;
    // The test moves the engine cursor, so the framework must learn that it no longer stands on
    // the shown record. Reading with a null buffer then checks that the record still exists,
    // without copying it.
    CursorPosChanged();
    return dsAbstractCursor->SetToBookmark(const_cast<uint8_t*>(aBookmark.data()),
                                           uint32_t(aBookmark.size())) == 0 &&
           dsAbstractCursor->RecordGet(qmltNoLock, nullptr) == 0;
}

int TqmDataset::CompareBookmarks(const TBookmark& aBookmark1, const TBookmark& aBookmark2)
{
    // Empty bookmarks sort last without asking the engine, whatever the order: both empty gives 0,
    // only the first empty 1, only the second empty -1.
    if (aBookmark1.empty() || aBookmark2.empty())
        return aBookmark1.empty() ? (aBookmark2.empty() ? 0 : 1) : -1;
    CheckActive();
    int32_t result = 0;
    const uint32_t code =
        dsAbstractCursor->CompareBookmarks(const_cast<uint8_t*>(aBookmark1.data()),
                                           const_cast<uint8_t*>(aBookmark2.data()), BookmarkBytes(), result);
    // A failing comparison is an error, not an order.
    CheckEngineResult(code);
    return dsFlipOrder ? -result : result;
}

Variant TqmDataset::KeyAsVariant()
{
    if (State() == dsBlockRead)
    {
        // Records in a block carry a bookmark only when the block was read with gboBookmarks; it
        // then follows the record directly, at dsRecordLength.
        if (!(dsBlockReadBatchOptions & gboBookmarks))
            RaiseCodeMsg(qmdbNotSupported, SqmKeyAsVariantInBlockRead);
        uint8_t* record = BlockReadRecord();
        if (!record) return Variant::Null();
        Variant key;
        CheckEngineResult(dsAbstractCursor->BookmarkAsVariant(record + dsRecordLength, BookmarkBytes(), key));
        return key;
    }
    if (IsEmpty() || !ActiveBuffer() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return Variant::Null();
    Variant key;
    CheckEngineResult(
        dsAbstractCursor->BookmarkAsVariant(SealedBookmarkOf(ActiveBuffer()), BookmarkBytes(), key));
    return key;
}

bool TqmDataset::IsSequenced()
{
    // RecNoSupported answers with an error code, so 0 is the yes.
    return !IsUniDirectional() && dsOptions.Contains(dsoRecNoSupport) && dsAbstractCursor &&
           dsAbstractCursor->RecNoSupported() == 0;
}

int TqmDataset::GetRecordCount()
{
    CheckActive();
    uint32_t count = 0;
    CheckEngineResult(dsAbstractCursor->GetRecordCount(count, false));
    return int(count);
}

int TqmDataset::GetRecNo()
{
    // The answer is -1 whenever there is no number to give, including when the engine refuses. The
    // engine is told of the flipped order, so that it counts from the dataset's own first record.
    if (IsUniDirectional() || !IsSequenced() || IsEmpty()) return -1;
    UpdateCursorPos();
    uint32_t recNo = 0;
    return dsAbstractCursor->RecNoGet(recNo, dsFlipOrder) == 0 ? int(recNo) : -1;
}

void TqmDataset::SetRecNoValue(int aValue)
{
    CheckBrowseMode();
    if (!IsSequenced()) return;
    CheckActive();
    CheckBiDirectional();
    DoBeforeScroll();
    // A refused number still moves the engine cursor (to an end): the shown record is sought again.
    CursorPosChanged();
    if (dsAbstractCursor->RecNoSet(uint32_t(aValue), dsFlipOrder) != 0) return;
    Resync({rmCenter});
    DoAfterScroll();
}

void TqmDataset::GotoCurrent(TqmDataset* aDataSet)
{
    CheckBiDirectional();
    CheckBrowseMode();
    aDataSet->CheckBrowseMode();
    if (dsInternalWriteOnly) return;
    if (aDataSet != this)
    {
        // Both datasets must share a session before one engine cursor can be set to the other. The
        // other dataset's cursor is first moved to its shown record, because SetToCursor works
        // from the engine cursor and not from the buffers. Called with itself, a dataset skips
        // this and only centres its window again.
        if (aDataSet->Session() != Session()) RaiseCode(qmdbCannotSetCursor);
        aDataSet->UpdateCursorPos();
        CheckEngineResult(dsAbstractCursor->SetToCursor(aDataSet->dsAbstractCursor));
    }
    DoBeforeScroll();
    Resync({rmExact, rmCenter});
    DoAfterScroll();
}

TqmAbstractTaskInfo* TqmDataset::RecordCountAsync()
{
    CheckActive();
    TqmAbstractTaskInfo* task = nullptr;
    CheckEngineResult(dsAbstractCursor->GetRecordCountAsync(task));
    return task;
}

void TqmDataset::DoBeforeScroll()
{
    // Checked before dsInsideScroll is set, so a check that raises does not leave the dataset
    // marked as scrolling.
    if (dsBlobStreamsHead) [[unlikely]]
        CheckNoBlobStreams();
    dsInsideScroll = true;
    TDataSet::DoBeforeScroll();
}

void TqmDataset::DoAfterScroll()
{
    // Cleared before the framework's part, so an after-scroll handler that closes a unidirectional
    // dataset gets a full close. In a before-scroll handler the flag is still on, and SetActive
    // only clears the buffers.
    dsInsideScroll = false;
    TDataSet::DoAfterScroll();
}

} // namespace qm
