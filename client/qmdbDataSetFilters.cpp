// Filters, searches and provider support of the client dataset: the filter text and OnFilterRecord
// become filters of the engine cursor, which skips records on its side for every read; Locate and
// Lookup hand the engine a one-off filter; the find operations honour the filter also while it is
// off.

#include "client/dataset/FilterExpr.h"
#include "client/qmdbBase.h"
#include "client/qmdbCursor.h"
#include "client/qmdbDataSet.h"
#include "client/qmdbDatabase.h"
#include "client/qmdbUtils.h"
#include "foundation/qmllLocales.h"
#include "platform/WideStrings.h"

#include <memory>

namespace qm
{

namespace
{

// Deleter that gives a descriptor back through qmFree, the counterpart of the qmNew that the two
// factory methods below allocate with. A plain delete would not match that allocation.
struct TFreeDescriptor
{
    void operator()(TqmBaseFilterDescriptor* aDescriptor) const { qmFree(aDescriptor); }
};
using TDescriptorPtr = std::unique_ptr<TqmBaseFilterDescriptor, TFreeDescriptor>;

// The number of times a located record may vanish before the dataset shows it.
constexpr int cLocateRetries = 100;

} // namespace

// ---------------------------------------------------------------------------------------------------
// Filter descriptors and the two engine filters

TqmBaseFilterDescriptor* TqmDataset::NewSimpleExpressionFilter(const TqmCANExpr& aExpression,
                                                               int32_t aCodePage)
{
    return qmNew<TqmSimpleExpressionFilterDescriptor>(aExpression, aCodePage);
}

TqmBaseFilterDescriptor* TqmDataset::NewSqlFilter(const std::u16string& aText)
{
    return qmNew<TqmSqlFilterDescriptor>(aText);
}

// Replaces the engine filter made from the filter text. The handle is zeroed as soon as the old
// filter is removed, so a text that fails to parse leaves "no filter" behind and not a handle the
// cursor has dropped. The new filter is only added here; activating it is left to the caller,
// because that depends on Filtered.
void TqmDataset::RebuildTextFilter(TqmFilterType aType, const std::u16string& aText, TFilterOptions aOptions)
{
    if (dsExprFilter)
    {
        dsAbstractCursor->FilterRemove(dsExprFilter);
        dsExprFilter = 0;
    }
    if (aText.empty()) return;
    TDescriptorPtr descriptor;
    switch (aType)
    {
    case ftSimple:
        descriptor.reset(
            NewSimpleExpressionFilter(ParseFilterExpr(*this, aText, aOptions), qmThreadLocaleCodePage()));
        break;
    case ftSqlWhere:
        descriptor.reset(NewSqlFilter(aText));
        break;
    default:
        RaiseCodeMsg(qmdbNotSupported, SqmFilterTypeNotSupported);
    }
    // The cursor writes the new handle into dsExprFilter. The descriptor stays owned by the smart
    // pointer and is freed on return, also when the engine refuses the filter and this line
    // raises.
    CheckEngineResult(dsAbstractCursor->FilterAddCustom(descriptor.get(), dsExprFilter));
}

// Called by the engine for a record under test; the cookie is the dataset that
// InstallCallbackFilter registered. The scope object has to outlive the handler call, since the
// handler reads the fields of the candidate record through the dataset. Without a handler the
// record is accepted.
bool TqmDataset::FilterCallback(void* aCookie, const void* aRecord)
{
    auto& dataSet = *static_cast<TqmDataset*>(aCookie);
    const TFilterScope scope(dataSet, static_cast<const uint8_t*>(aRecord));
    bool accept = true;
    if (dataSet.OnFilterRecord()) dataSet.OnFilterRecord()(dataSet, accept);
    return accept;
}

// Brings the engine's callback filter in line with the current OnFilterRecord. When the handler is
// gone, the old filter is removed and dsFuncFilter stays zero, which the activation code reads as
// "nothing to activate". A new filter is added but not activated here.
void TqmDataset::InstallCallbackFilter()
{
    if (dsFuncFilter)
    {
        dsAbstractCursor->FilterRemove(dsFuncFilter);
        dsFuncFilter = 0;
    }
    if (OnFilterRecord())
        CheckEngineResult(dsAbstractCursor->FilterAddCallback(this, FilterCallback, dsFuncFilter));
}

// Activates whichever of the two filters exist; a zero handle means that the filter was not
// installed.
void TqmDataset::ActivateFilters()
{
    if (dsExprFilter) CheckEngineResult(dsAbstractCursor->FilterActivate(dsExprFilter));
    if (dsFuncFilter) CheckEngineResult(dsAbstractCursor->FilterActivate(dsFuncFilter));
}

void TqmDataset::DeactivateFilters()
{
    if (dsExprFilter) CheckEngineResult(dsAbstractCursor->FilterDeactivate(dsExprFilter));
    if (dsFuncFilter) CheckEngineResult(dsAbstractCursor->FilterDeactivate(dsFuncFilter));
}

// Sets up both filters on the cursor from the properties the dataset already holds. Activation
// comes last, when both handles are known, and only if Filtered is set; otherwise the filters stay
// installed but idle, ready for FindRecord to switch on.
void TqmDataset::InstallFilters()
{
    RebuildTextFilter(dsFilterType, Filter(), FilterOptions());
    if (OnFilterRecord()) InstallCallbackFilter();
    // The timeout goes to the cursor only when it differs from 500.
    if (dsFilterTimeout != 500) dsAbstractCursor->FilterSetTimeout(dsFilterTimeout);
    if (Filtered()) ActivateFilters();
}

// ---------------------------------------------------------------------------------------------------
// The filter writers

template <class F>
void TqmDataset::ChangeTextFilter(TqmFilterType aType, const std::u16string& aText, TFilterOptions aOptions,
                                  F aStore)
{
    // On an open dataset the engine filter is rebuilt before aStore runs, so a text that cannot be
    // parsed raises while the stored text and options are still the old ones. On a closed dataset
    // nothing is parsed here and the values are just kept.
    if (Active())
    {
        CheckBrowseMode();
        LookupStateInvalid();
        dsFilterType = aType;
        RebuildTextFilter(aType, aText, aOptions);
        if (Filtered() && dsExprFilter) CheckEngineResult(dsAbstractCursor->FilterActivate(dsExprFilter));
    }
    else
        dsFilterType = aType;
    aStore();
    // Returns to the first record only when the filter is in force; an idle filter does not change
    // which records are visible.
    if (Active() && Filtered() && dsFilterResync) First();
}

void TqmDataset::SetFilterType(TqmFilterType aValue)
{
    // The store step is empty because ChangeTextFilter itself keeps the filter type.
    ChangeTextFilter(aValue, Filter(), FilterOptions(), [] {});
}

void TqmDataset::SetFilterTextValue(const std::u16string& aValue)
{
    ChangeTextFilter(dsFilterType, aValue, FilterOptions(), [&] { TDataSet::SetFilterTextValue(aValue); });
}

void TqmDataset::SetFilterOptions(TFilterOptions aValue)
{
    ChangeTextFilter(dsFilterType, Filter(), aValue, [&] { TDataSet::SetFilterOptions(aValue); });
}

void TqmDataset::SetOnFilterRecord(const TFilterRecordEvent& aValue)
{
    // Replacing no handler by no handler would only cost a browse-mode check and a reposition.
    if (!aValue && !OnFilterRecord()) return;
    if (!Active())
    {
        TDataSet::SetOnFilterRecord(aValue);
        return;
    }
    CheckBrowseMode();
    LookupStateInvalid();
    // The property has to be set before the next call, because InstallCallbackFilter reads
    // OnFilterRecord to decide whether a filter is added.
    TDataSet::SetOnFilterRecord(aValue);
    InstallCallbackFilter();
    if (Filtered())
    {
        // The handle is zero here when the handler was just removed, and then there is nothing to
        // activate.
        if (dsFuncFilter) CheckEngineResult(dsAbstractCursor->FilterActivate(dsFuncFilter));
        // A removed handler widens the view too: the buffered records no longer are the neighbours.
        if (dsFilterResync) First();
    }
}

void TqmDataset::SetFiltered(bool aValue)
{
    if (!Active())
    {
        TDataSet::SetFiltered(aValue);
        return;
    }
    CheckBrowseMode();
    if (aValue != Filtered())
    {
        LookupStateInvalid();
        // The cursor goes to the start while the old filter set still applies, so the switch does
        // not happen with the cursor on a record that the new set would hide.
        if (dsFilterResync) InternalFirst();
        if (aValue)
            ActivateFilters();
        else
            DeactivateFilters();
        // Stored after the engine has switched: if activation raises, Filtered keeps its old
        // value.
        TDataSet::SetFiltered(aValue);
    }
    // Runs also when the value did not change, so assigning the same value again still goes back
    // to the first record.
    if (dsFilterResync) First();
}

// ---------------------------------------------------------------------------------------------------
// Finding, locating and looking up

bool TqmDataset::FindRecord(bool aRestart, bool aGoForward)
{
    // Moves to the first, last, next or previous record that passes the filters, depending on the
    // two flags. The record is first read into the temporary buffer, and the dataset resyncs to it
    // only on success; running off either end gives false, while other engine errors are raised.
    CheckBrowseMode();
    DoBeforeScroll();
    SetFound(false);
    if (dsInternalWriteOnly)
    {
        AbandonScroll();
        return false;
    }
    UpdateCursorPos();
    CursorPosChanged();
    // The find operations honour the filter also while it is off.
    const bool switchFilters = !Filtered();
    if (switchFilters) ActivateFilters();
    uint32_t code;
    try
    {
        // A flipped order reverses the engine's direction. Finding the first record with FlipOrder
        // true gives forward = (true != true) = false, so the cursor is set to the end and read
        // backwards.
        const bool forward = aGoForward != FlipOrder();
        if (aRestart)
            CheckEngineResult(forward ? dsAbstractCursor->SetToBegin() : dsAbstractCursor->SetToEnd());
        code = ReadStep(forward, TempBuffer());
    }
    catch (...)
    {
        // The borrowed filters are switched off on the error path too, or the dataset would stay
        // filtered while Filtered says false.
        if (switchFilters) DeactivateFilters();
        throw;
    }
    if (switchFilters) DeactivateFilters();
    if (code != 0)
    {
        AbandonScroll();
        if (code == qmdbBof || code == qmdbEof || qmdbCategory(code) == qmdbNotFoundCategory) return false;
        RaiseCode(code);
    }
    Resync({rmExact, rmCenter});
    SetFound(true);
    DoAfterScroll();
    return true;
}

// Shared search of Locate and Lookup. It returns 0 or one of two "not found" codes and raises for
// other errors. With aPosition the cursor is left on the match for a later Resync; without it the
// match is read into TempBuffer, where Lookup picks it up.
uint32_t TqmDataset::LocateRecord(const std::u16string& aKeyFields, const Variant& aKeyValues,
                                  TLocateOptions aOptions, bool aPosition)
{
    CheckBrowseMode();
    CursorPosChanged();
    if (dsInternalWriteOnly) return qmdbRecordNotFound;
    const std::vector<TField*> fields = GetFieldList(aKeyFields);
    const TDescriptorPtr descriptor(NewSimpleExpressionFilter(
        BuildLocateExpr(*this, fields, aKeyValues, aOptions), qmThreadLocaleCodePage()));
    // The search runs from the current position of the cursor: it starts at the beginning, so that a
    // record before the current one is found too.
    const bool forward = !FlipOrder();
    CheckEngineResult(forward ? dsAbstractCursor->SetToBegin() : dsAbstractCursor->SetToEnd());
    uint32_t code = dsAbstractCursor->SetToFilter(descriptor.get(), nullptr, forward);
    if (code == 0 && !aPosition) code = dsAbstractCursor->RecordGet(qmltNoLock, TempBuffer());
    if (code == 0 || code == qmdbNoCurrentRecord || code == qmdbRecordNotFound) return code;
    RaiseCode(code);
}

bool TqmDataset::Locate(const std::u16string& aKeyFields, const Variant& aKeyValues, TLocateOptions aOptions)
{
    CheckBiDirectional();
    CheckBrowseMode();
    DoBeforeScroll();
    // With cLocateRetries at 100, attempts 0 to 99 may each lose their record and search again; at
    // attempt 100, the 101st search, the error is passed on. Errors other than a deleted key leave
    // the loop at once.
    for (int attempt = 0;; ++attempt)
    {
        if (LocateRecord(aKeyFields, aKeyValues, aOptions, true) != 0)
        {
            AbandonScroll();
            return false;
        }
        try
        {
            Resync({rmExact, rmCenter});
            break;
        }
        catch (const EqmDatabaseError& e)
        {
            // The record went away between the search and the read: search again.
            if (e.ErrorCode() != qmdbKeyDeleted || attempt >= cLocateRetries) throw;
        }
    }
    DoAfterScroll();
    return true;
}

// Reads the result fields of a matching record without moving the record the dataset shows. A
// failed search gives Null.
Variant TqmDataset::Lookup(const std::u16string& aKeyFields, const Variant& aKeyValues,
                           const std::u16string& aResultFields)
{
    CheckBiDirectional();
    if (LocateRecord(aKeyFields, aKeyValues, LookupOptions, false) != 0) return Variant::Null();
    // In the calculated-fields state, field reads go to the buffer handed to CalculateFields, here
    // the found record in TempBuffer. The scope guard restores the former state even if a
    // calculation handler raises.
    const TDataSetState saved = SetTempState(dsCalcFields);
    TqmScopeExit restore([&] { RestoreState(saved); });
    CalculateFields(TempBuffer());
    return FieldValues(aResultFields);
}

// ---------------------------------------------------------------------------------------------------
// Provider support

void TqmDataset::PSStartTransaction()
{
    TqmDatabase* database = Database();
    if (!database) RaiseMsg(SqmDataSetCannotOpenDatabase);
    database->StartTransaction();
}

void TqmDataset::PSEndTransaction(bool aCommit)
{
    TqmDatabase* database = Database();
    if (!database) RaiseMsg(SqmDataSetCannotOpenDatabase);
    if (aCommit)
        database->Commit();
    else
        database->Rollback();
}

bool TqmDataset::PSInTransaction()
{
    TqmDatabase* database = Database();
    // A missing or closed database counts as "not in a transaction" and raises nothing.
    return database && database->Active() && database->InTransaction();
}

void TqmDataset::PSReset()
{
    if (Active()) First();
}

// Turns an arbitrary exception into an update error by rethrowing it and catching the most
// specific type first, so that an engine error keeps its own code. Errors without an engine code
// get 1, and a missing predecessor is recorded as 0. The original exception travels along in the
// result.
EUpdateError TqmDataset::PSGetUpdateException(std::exception_ptr aError, const EUpdateError* aPrevious)
{
    const int32_t previous = aPrevious ? aPrevious->ErrorCode() : 0;
    try
    {
        std::rethrow_exception(aError);
    }
    catch (const EqmDatabaseError& e)
    {
        return EUpdateError(e.Message(), u"", int32_t(e.ErrorCode()), previous, aError);
    }
    catch (const Exception& e)
    {
        return EUpdateError(e.Message(), u"", 1, previous, aError);
    }
    catch (const std::exception& e)
    {
        return EUpdateError(Utf8ToUtf16(e.what()), u"", 1, previous, aError);
    }
    catch (...)
    {
        return EUpdateError(u"Unknown (unexpected exception object raised)", u"", 1, previous, aError);
    }
}

} // namespace qm
