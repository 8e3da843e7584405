#pragma once
// A statement's result table kept for its next execution. Making a result table and dropping it is
// most of what a query that returns one row or none costs; a SELECT run again with the same output
// columns empties the table it made last time and fills it anew.
//
// The caller reads a kept result through a second, read-only cursor on the table; the holder keeps
// the first, which keeps the table alive. The table is taken again only when no other cursor is left
// on it (the caller closed its cursor and every copy of it: a result still open is never
// overwritten), when it belongs to the same database and has the same columns (names, types, sizes,
// decimals, hidden flags, locales), and when it holds few rows. They go when the table is refilled:
// all at once, the table's blocks kept and its slots handed out again in scan order (else deleted
// last first, which gives the same order), so that the new rows read back in the order they were
// written. A result that was given an index (a sort), replaced by a copy (DISTINCT, TOP), a live
// result or one with BLOB columns is not kept.
//
// Used by the one thread that runs the statement; the cursor count is read under the table's padlock.

#include "dictionary/qmsdTypes.h"
#include "foundation/qmllMemoryManager.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qm
{

class TqmAbstractCursor;
class TqmLocaleDescriptor;
class TqmSqlDatabaseProxy;
class TqmSqlFieldDefList;
class TqmSqlTableProxy;
struct TqmSqlFieldDefProxyRec;

class TqmSqlKeptResult
{
  public:
    // More rows than this are dropped with their table: deleting them would cost more than a new one.
    static constexpr uint32_t cMaxKeptRows = 16;

    TqmSqlKeptResult() = default;
    ~TqmSqlKeptResult();
    TqmSqlKeptResult(const TqmSqlKeptResult&) = delete;
    TqmSqlKeptResult& operator=(const TqmSqlKeptResult&) = delete;

    // A result table of the columns aDefs, owned by aOwner: the kept table when it serves, else a new
    // one. Takes aDefs over. The kept table still holds its former rows: EmptyOpened must run before
    // the table is written or handed on (inside the transaction that refills it, so that emptying
    // costs no commit of its own).
    TqmSqlTableProxy* Open(TqmSqlDatabaseProxy* aDatabase, TqmObject* aOwner, TqmSqlFieldDefList* aDefs);
    // The columns of the kept table, nil when none is kept: a caller that finds its own columns equal
    // (SameColumn) opens it with OpenKept and builds no column list.
    const TqmSqlFieldDefList* KeptColumns() const { return fTable ? fDefs.get() : nullptr; }
    // Open for columns equal to KeptColumns: the kept table when it serves, else nil (the kept table
    // is dropped, and Open makes a new one).
    TqmSqlTableProxy* OpenKept(TqmSqlDatabaseProxy* aDatabase, TqmObject* aOwner);
    // The column aDef stands for one of that name, type, size, decimals, hidden flag and locale.
    static bool SameColumn(const TqmSqlFieldDefProxyRec& aDef, const std::u16string& aName,
                           TqmFieldType aType, int32_t aSize, int32_t aDecimals, bool aHidden,
                           const TqmLocaleDescriptor* aLocale);
    // Deletes the former rows of the table Open gave, when it was the kept one; once.
    void EmptyOpened();
    // EmptyOpened for a refill through aTable's batch (aTable in batch mode, written only by its posts):
    // when the kept table holds a single row, its emptying waits for the new rows (or the first flush),
    // so that a single new row can overwrite it in place, which leaves the table's header and free
    // chain as they were and writes one block instead of two. FinishRefill before the batch ends.
    void BeginRefill(TqmSqlTableProxy& aTable);
    // The new rows built: one new row over the one former row stored in place, else the former rows
    // deleted (the batch's rows then go in as usual). Inside the transaction the caller started for
    // the refill, which drops the table should it roll back: when no transaction encloses that one,
    // the one row goes straight into the table's committed image, outside the transaction.
    void FinishRefill(TqmSqlTableProxy& aTable);
    // The transaction that refilled aTable committed: what the refill left (one row, and where) holds
    // for as long as nothing writes the table again, so that neither Keep nor the next refill reads
    // the table to learn it.
    void Committed(TqmSqlTableProxy& aTable);
    // The cursor the caller is to read aTable through when aTable (the last table Open gave) can be
    // kept: the holder then owns aTable. Nil when it is not kept; aTable stays the caller's then.
    TqmAbstractCursor* Keep(TqmSqlTableProxy* aTable);
    // Open's table is no longer a candidate (an execution starts or failed).
    void Forget()
    {
        fOpened = nullptr;
        fStale = false;
        fStaleRows = 0;
        fRefilledSlot = 0;
        fOpenedContent = {};
    }
    // The kept table and its cursor freed now.
    void Release();
    bool HasTable() const { return fTable != nullptr; }

  private:
    struct TFree
    {
        void operator()(TqmObject* aObject) const { qmFree(aObject); }
    };

    // What a table holds as of its file's change stamp Changes (0: not known): Rows rows, the only one
    // at record number Slot (0: not known). While the stamp stays, nobody wrote the table and it holds
    // (counting reads the file's header, finding the slot its blocks).
    struct TContent
    {
        uint32_t Rows = 0;
        int64_t Slot = 0;
        uint64_t Changes = 0;
    };

    // aContent: what the table holds now.
    bool Serves(TqmSqlTableProxy& aTable, TqmSqlDatabaseProxy* aDatabase, TContent& aContent) const;
    // The kept table taken for this execution when it serves, else nil (and dropped).
    TqmSqlTableProxy* TakeKept(TqmSqlDatabaseProxy* aDatabase, TqmObject* aOwner);
    // aContent: what aTable (the table Open gave) holds now.
    bool CanKeep(TqmSqlTableProxy& aTable, TContent& aContent) const;
    static void Free(TqmSqlTableProxy* aTable);

    // Kept between Keep and the next Open.
    TqmSqlTableProxy* fTable = nullptr;
    // The last table Open gave, for Keep to recognise (not owned).
    TqmSqlTableProxy* fOpened = nullptr;
    // fOpened is the kept table with former rows not yet deleted.
    bool fStale = false;
    // The rows fOpened held when taken.
    uint32_t fStaleRows = 0;
    // The slot the refill wrote its one row over, until the refill commits.
    int64_t fRefilledSlot = 0;
    // What fOpened holds, when known.
    TContent fOpenedContent;
    // What the kept table held when kept.
    TContent fKeptContent;
    // The columns the kept (or last opened) table was made with.
    std::unique_ptr<TqmSqlFieldDefList, TFree> fDefs;
};

} // namespace qm
