// A statement's result table kept for its next execution.

#include "sql/qmsqlKeptResult.h"

#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "platform/Exceptions.h"
#include "server/qmsrServerEngineTable.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlProxiesTable.h"
#include "storage/qmseRecordEngineStatic.h"
#include "storage/qmsrBufferManager.h"

#include <mutex>
#include <typeinfo>
#include <utility>

namespace qm
{

namespace
{

bool SameLocale(const TqmLocaleDescriptor* aLeft, const TqmLocaleDescriptor* aRight)
{
    if (!aLeft || !aRight) return aLeft == aRight;
    return aLeft->IsEqual(aRight) &&
           aLeft->IsDefaultStringLiteralLocale() == aRight->IsDefaultStringLiteralLocale();
}

// The columns a result table is made from (see the database proxy's AddColumns).
bool SameColumns(const TqmSqlFieldDefList& aLeft, const TqmSqlFieldDefList& aRight)
{
    if (aLeft.Count() != aRight.Count()) return false;
    for (int32_t i = 0; i < aLeft.Count(); ++i)
    {
        const TqmSqlFieldDefProxyRec& b = *aRight.GetField(i);
        if (!TqmSqlKeptResult::SameColumn(*aLeft.GetField(i), b.fdName, b.fdType, b.fdUnits, b.fdDecimals,
                                          b.fdInternalField, b.fdLocaleDesc))
            return false;
    }
    return true;
}

TqmServerTableCursor* ServerCursor(TqmSqlTableProxy& aTable)
{
    try
    {
        TqmSqlAbstractCursor& cursor = aTable.LiveCursor();
        // Asked several times a run: the usual cursor, exactly a table cursor, is known by its type alone.
        if (typeid(cursor) == typeid(TqmServerTableCursor))
            return static_cast<TqmServerTableCursor*>(&cursor);
        return dynamic_cast<TqmServerTableCursor*>(&cursor);
    }
    catch (const EqmSqlDatabaseProxyException&)
    {
        // The database closed the cursor.
        return nullptr;
    }
}

// The table keeps its records in the static record engine (its exact class checked first, as above).
template <class TTable> bool StaticRecords(TTable& aTable)
{
    auto* engine = aTable.RecordEngine();
    return engine && (typeid(*engine) == typeid(TqmStaticRecordEngine) ||
                      dynamic_cast<TqmStaticRecordEngine*>(engine) != nullptr);
}

// The change stamp of the file that holds aCursor's records, 0 when there is none.
uint64_t ChangesOf(TqmServerTableCursor* aCursor)
{
    TqmServerBaseTable* table = aCursor ? aCursor->Table() : nullptr;
    TqmBaseRecordEngine* records = table ? table->RecordEngine() : nullptr;
    TqmBlockAccess* access = records ? records->DataFile() : nullptr;
    TqmBaseFile* file = access ? access->_File() : nullptr;
    return file ? file->Changes() : 0;
}

} // namespace

TqmSqlKeptResult::~TqmSqlKeptResult()
{
    Release();
}

void TqmSqlKeptResult::Free(TqmSqlTableProxy* aTable)
{
    if (!aTable) return;
    aTable->SetOwner(nullptr);
    qmFree(aTable);
}

void TqmSqlKeptResult::Release()
{
    Forget();
    Free(std::exchange(fTable, nullptr));
}

bool TqmSqlKeptResult::SameColumn(const TqmSqlFieldDefProxyRec& aDef, const std::u16string& aName,
                                  TqmFieldType aType, int32_t aSize, int32_t aDecimals, bool aHidden,
                                  const TqmLocaleDescriptor* aLocale)
{
    // A definition list gives a text column of no size 255 units.
    const int32_t size = aSize == 0 && qmStringFieldTypes.Contains(aType) ? 255 : aSize;
    return aDef.fdType == aType && aDef.fdUnits == size && aDef.fdDecimals == aDecimals &&
           aDef.fdInternalField == aHidden && aDef.fdName == aName && SameLocale(aDef.fdLocaleDesc, aLocale);
}

bool TqmSqlKeptResult::Serves(TqmSqlTableProxy& aTable, TqmSqlDatabaseProxy* aDatabase,
                              TContent& aContent) const
{
    if (aTable.Database() != aDatabase) return false;
    TqmServerTableCursor* cursor = ServerCursor(aTable);
    TqmServerBaseTable* table = cursor ? cursor->Table() : nullptr;
    if (!table) return false;
    {
        TqmServerRootTable* root = table->Root();
        std::lock_guard hold(root->CursorsPadlock());
        if (root->CursorCount() != 1) return false;
    }
    // Counted again when the table changed since it was kept: the caller's cursor could write to it.
    aContent.Changes = ChangesOf(cursor);
    if (aContent.Changes != 0 && aContent.Changes == fKeptContent.Changes)
    {
        aContent = fKeptContent;
        return true;
    }
    aContent.Slot = 0;
    return cursor->sbcGetRecordCount(rcoTotalRecordCount, aContent.Rows, false) == 0 &&
           aContent.Rows <= cMaxKeptRows;
}

TqmSqlTableProxy* TqmSqlKeptResult::TakeKept(TqmSqlDatabaseProxy* aDatabase, TqmObject* aOwner)
{
    TContent content;
    std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> kept(std::exchange(fTable, nullptr),
                                                                        &Free);
    if (!kept || !Serves(*kept, aDatabase, content)) return nullptr;
    kept->SetOwner(aOwner);
    fOpened = kept.release();
    fStale = content.Rows > 0;
    fStaleRows = content.Rows;
    fOpenedContent = content;
    return fOpened;
}

TqmSqlTableProxy* TqmSqlKeptResult::OpenKept(TqmSqlDatabaseProxy* aDatabase, TqmObject* aOwner)
{
    Forget();
    return TakeKept(aDatabase, aOwner);
}

TqmSqlTableProxy* TqmSqlKeptResult::Open(TqmSqlDatabaseProxy* aDatabase, TqmObject* aOwner,
                                         TqmSqlFieldDefList* aDefs)
{
    std::unique_ptr<TqmSqlFieldDefList, TFree> defs(aDefs);
    Forget();
    if (fTable && fDefs && SameColumns(*fDefs, *defs))
    {
        if (TqmSqlTableProxy* kept = TakeKept(aDatabase, aOwner)) return kept;
    }
    else
        Free(std::exchange(fTable, nullptr));
    fDefs.reset();
    TqmSqlTableProxy* table = aDatabase->CreateTemporaryTableWithoutIndex(aOwner, defs.get());
    fDefs = std::move(defs);
    fOpened = table;
    return table;
}

void TqmSqlKeptResult::EmptyOpened()
{
    if (!std::exchange(fStale, false)) return;
    // Emptied at once when nothing else reaches the table: the new rows fill its blocks in scan order.
    if (TqmServerTableCursor* cursor = ServerCursor(*fOpened))
    {
        bool done = false;
        if (uint32_t code = cursor->stcEmptyPrivate(done)) throw EqmSqlTableProxyException(int64_t(code));
        if (done) return;
    }
    // Else from the last row back: a slot freed later is taken sooner, so the new rows fill the freed slots
    // in scan order and are read back in the order they are written (an index read for ORDER BY
    // relies on it).
    for (bool more = fOpened->Last(); more; more = fOpened->Prior())
        if (uint32_t code = fOpened->Delete()) throw EqmSqlTableProxyException(int64_t(code));
}

void TqmSqlKeptResult::BeginRefill(TqmSqlTableProxy& aTable)
{
    if (fStale && fStaleRows == 1 && &aTable == fOpened &&
        aTable.HookBeforeFlush([](void* aKept) { static_cast<TqmSqlKeptResult*>(aKept)->EmptyOpened(); },
                               this))
        return;
    EmptyOpened();
}

void TqmSqlKeptResult::FinishRefill(TqmSqlTableProxy& aTable)
{
    if (!fStale || &aTable != fOpened) return EmptyOpened();
    uint32_t length = 0;
    if (uint8_t* record = aTable.OnlyBatchedRecord(length))
        if (TqmServerTableCursor* cursor = ServerCursor(aTable))
        {
            bool done = false;
            // The slot is known only while the table's stamp is the one it was learnt at.
            int64_t slot = fOpenedContent.Rows == 1 && fOpenedContent.Changes != 0 &&
                                   fOpenedContent.Changes == ChangesOf(cursor)
                               ? fOpenedContent.Slot
                               : 0;
            if (uint32_t code = cursor->stcReplaceOnlyPrivate(record, length, done, &slot, true))
                throw EqmSqlTableProxyException(int64_t(code));
            if (done)
            {
                aTable.DropBatched();
                fStale = false;
                fRefilledSlot = slot;
                return;
            }
        }
    EmptyOpened();
}

void TqmSqlKeptResult::Committed(TqmSqlTableProxy& aTable)
{
    if (&aTable != fOpened) return;
    if (const int64_t slot = std::exchange(fRefilledSlot, 0))
        fOpenedContent = {1, slot, ChangesOf(ServerCursor(aTable))};
}

bool TqmSqlKeptResult::CanKeep(TqmSqlTableProxy& aTable, TContent& aContent) const
{
    aContent = {};
    if (aTable.MappingCursor()) return false;
    TqmServerTableCursor* cursor = ServerCursor(aTable);
    // The refill relies on how the static record engine empties a table and hands its slots out again.
    if (!cursor || !cursor->Table() || !StaticRecords(*cursor->Table())) return false;
    TqmBaseTableDescriptor* descriptor = cursor->TableDescriptor();
    if (TqmMainIndicesDescriptor* indices = descriptor->IndicesDescriptor();
        indices && indices->IndexCount() > 0)
        return false;
    if (descriptor->FieldsDescriptor()->HasBlobFields()) return false;
    aContent.Changes = ChangesOf(cursor);
    // Nothing wrote the table since its content was last learnt.
    if (aContent.Changes != 0 && aContent.Changes == fOpenedContent.Changes)
    {
        aContent = fOpenedContent;
        return aContent.Rows <= cMaxKeptRows;
    }
    return cursor->sbcGetRecordCount(rcoTotalRecordCount, aContent.Rows, false) == 0 &&
           aContent.Rows <= cMaxKeptRows;
}

TqmAbstractCursor* TqmSqlKeptResult::Keep(TqmSqlTableProxy* aTable)
{
    // Rows written over former ones would be handed out with them.
    if (fStale) throw EAssertionFailed(u"A kept result table was handed on without being emptied");
    TqmSqlTableProxy* opened = std::exchange(fOpened, nullptr);
    TContent content;
    if (!aTable || aTable != opened || fTable || !CanKeep(*aTable, content)) return nullptr;
    // Read-only, as a result is handed out: only the refill changes the table's slots.
    TqmAbstractCursor* copy = nullptr;
    if (aTable->LiveCursor().sbcDuplicate(omReadOnly, copy, false) != 0 || !copy)
    {
        qmFree(copy);
        return nullptr;
    }
    copy->IsUnnamed = true;
    fTable = aTable;
    fKeptContent = content;
    return copy;
}

} // namespace qm
